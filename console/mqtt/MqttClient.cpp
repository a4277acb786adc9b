#include "mqtt/MqttClient.h"

#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace kelcon {

namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr int kFirstDelaySeconds = 1;
constexpr int kLastDelaySeconds = 60;
constexpr auto kConnackTimeout = std::chrono::seconds(30);
constexpr auto kOrderlyStopTimeout = std::chrono::milliseconds(1500);
constexpr auto kStopWait = std::chrono::milliseconds(2500);
const QByteArray kOffline("offline");

std::atomic<quint64> nextSession{1};

QString connackText(int rc) {
    switch (rc) {
    case CONNACK_REFUSED_BAD_USERNAME_PASSWORD:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
        return QStringLiteral("неверное имя пользователя или пароль");
    case CONNACK_REFUSED_NOT_AUTHORIZED:
    case MQTT_RC_NOT_AUTHORIZED:
        // What the broker answers a wrong password in MQTT 5, as well as a missing right.
        return QStringLiteral("отказано в доступе: пользователь или пароль");
    case CONNACK_REFUSED_IDENTIFIER_REJECTED:
    case MQTT_RC_CLIENTID_NOT_VALID:
        return QStringLiteral("идентификатор клиента отклонен");
    case CONNACK_REFUSED_SERVER_UNAVAILABLE:
    case MQTT_RC_SERVER_UNAVAILABLE:
    case MQTT_RC_SERVER_BUSY:
        return QStringLiteral("брокер недоступен");
    default:
        return QStringLiteral("брокер отказал в подключении: %1")
            .arg(QString::fromUtf8(mosquitto_reason_string(rc)));
    }
}

QString errorText(int rc, int err) {
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(err));
    if (rc == MOSQ_ERR_TLS)
        return QStringLiteral("ошибка TLS");
    if (rc == MOSQ_ERR_CONN_LOST)
        return QStringLiteral("соединение потеряно");
    if (rc == MOSQ_ERR_EAI)
        return QStringLiteral("адрес не найден");
    return QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace

struct MqttClient::Worker {
    explicit Worker(MqttClient* owner, MqttClient::Config c) : owner_(owner), config(std::move(c)) {}

    // Runs on the connection's thread from here on.
    void run();
    bool stopping() {
        std::lock_guard lock(mutex);
        return stop;
    }
    // Queued to the owner's thread; dropped once the owner let go of this worker.
    template <class Fn> void post(Fn fn) {
        std::lock_guard lock(postMutex);
        if (owner_)
            QMetaObject::invokeMethod(
                owner_, [o = owner_, fn] { fn(*o); }, Qt::QueuedConnection);
    }
    void event(const QString& text) {
        post([text](MqttClient& c) {
            if (c.postEvent_)
                c.postEvent_(text);
        });
    }
    void release() {
        std::lock_guard lock(postMutex);
        owner_ = nullptr;
    }
    QString where() const { return QStringLiteral("%1:%2").arg(config.host).arg(config.port); }
    mosquitto* open(bool v5);
    // Waits out the reconnect delay; false when asked to stop meanwhile.
    bool pause(int seconds) {
        std::unique_lock lock(mutex);
        return !wake.wait_for(lock, std::chrono::seconds(seconds), [this] { return stop; });
    }
    void orderlyStop(mosquitto* m);

    std::mutex postMutex;
    MqttClient* owner_;

    const MqttClient::Config config;
    std::mutex mutex; // the fields below
    std::condition_variable wake;
    mosquitto* mosq = nullptr; // while connected
    quint64 session = 0;
    bool stop = false;
    bool finished = false;
    std::thread thread;

    // Only the connection's thread touches these, in its callbacks.
    int connack = -1;
    int offlineMid = -1;
    bool offlineDelivered = false;
};

mosquitto* MqttClient::Worker::open(bool v5) {
    const QByteArray id = config.clientId.toUtf8();
    mosquitto* m = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, this);
    if (!m)
        return nullptr;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_threaded_set(m, true);
    if (!config.user.isEmpty())
        mosquitto_username_pw_set(m, config.user.toUtf8().constData(),
                                  config.pass.isEmpty() ? nullptr : config.pass.toUtf8().constData());
    if (config.tls) {
        const QByteArray ca = config.ca.toLocal8Bit();
        mosquitto_tls_set(m, ca.isEmpty() ? nullptr : ca.constData(),
                          ca.isEmpty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    }
    const QByteArray status = config.statusTopic.toUtf8();
    mosquitto_will_set(m, status.constData(), int(kOffline.size()), kOffline.constData(), 1, true);
    mosquitto_connect_v5_callback_set(m, [](mosquitto*, void* obj, int rc, int, const mosquitto_property*) {
        static_cast<Worker*>(obj)->connack = rc;
    });
    mosquitto_publish_v5_callback_set(m,
                                      [](mosquitto*, void* obj, int mid, int rc, const mosquitto_property*) {
                                          auto* w = static_cast<Worker*>(obj);
                                          if (mid == w->offlineMid) {
                                              w->offlineDelivered = true;
                                              return;
                                          }
                                          // A broker that refuses a message (MQTT 5 reason codes from 0x80)
                                          // has not taken it.
                                          if (rc >= 0x80)
                                              return;
                                          const quint64 s = w->session;
                                          w->post([s, mid](MqttClient& c) { c.onDelivered(s, mid); });
                                      });
    return m;
}

void MqttClient::Worker::orderlyStop(mosquitto* m) {
    offlineDelivered = false;
    const QByteArray status = config.statusTopic.toUtf8();
    if (mosquitto_publish(m, &offlineMid, status.constData(), int(kOffline.size()), kOffline.constData(), 1,
                          true) == MOSQ_ERR_SUCCESS) {
        const auto until = std::chrono::steady_clock::now() + kOrderlyStopTimeout;
        while (!offlineDelivered && std::chrono::steady_clock::now() < until &&
               mosquitto_loop(m, 50, 1) == MOSQ_ERR_SUCCESS) {
        }
    }
    mosquitto_disconnect(m);
    mosquitto_loop(m, 50, 1);
}

void MqttClient::Worker::run() {
    int delay = kFirstDelaySeconds;
    bool v5 = true;
    QString lastReason;
    const QByteArray host = config.host.toUtf8();
    while (!stopping()) {
        mosquitto* m = open(v5);
        if (!m) {
            event(QStringLiteral("MQTT: нет связи с %1 (%2)").arg(where(), QStringLiteral("нет памяти")));
            break;
        }
        connack = -1;
        QString reason;
        bool up = false;
        bool again = false;
        int rc = mosquitto_connect(m, host.constData(), config.port, kKeepAliveSeconds);
        int err = errno;
        if (rc != MOSQ_ERR_SUCCESS) {
            reason = errorText(rc, err);
        } else {
            const auto connackBy = std::chrono::steady_clock::now() + kConnackTimeout;
            while (!stopping()) {
                rc = mosquitto_loop(m, 100, 1);
                err = errno;
                if (rc != MOSQ_ERR_SUCCESS) {
                    reason = connack > 0 ? connackText(connack) : errorText(rc, err);
                    break;
                }
                if (connack == 0 && !up) {
                    up = true;
                    delay = kFirstDelaySeconds;
                    lastReason.clear();
                    quint64 s = 0;
                    {
                        std::lock_guard lock(mutex);
                        mosq = m;
                        s = session = nextSession++;
                    }
                    post([s](MqttClient& c) { c.onConnected(s); });
                    event(QStringLiteral("MQTT: подключено к %1").arg(where()));
                } else if (connack > 0) {
                    // A broker of MQTT 3.1.1 only: the same connection once more in its protocol.
                    if (v5 && (connack == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION ||
                               connack == CONNACK_REFUSED_PROTOCOL_VERSION)) {
                        v5 = false;
                        again = true;
                    } else {
                        reason = connackText(connack);
                    }
                    break;
                } else if (!up && std::chrono::steady_clock::now() > connackBy) {
                    reason = QStringLiteral("брокер не ответил на подключение");
                    break;
                }
            }
            if (up) {
                quint64 s = 0;
                {
                    std::lock_guard lock(mutex);
                    mosq = nullptr;
                    s = session;
                }
                if (stopping())
                    orderlyStop(m);
                post([s](MqttClient& c) { c.onDisconnected(s); });
            }
        }
        mosquitto_destroy(m);
        if (stopping())
            break;
        if (again)
            continue;
        // The same cause again is not news: a wrong password is named once, not every minute.
        if (!reason.isEmpty() && reason != lastReason) {
            event(QStringLiteral("MQTT: нет связи с %1 (%2)").arg(where(), reason));
            lastReason = reason;
        }
        if (!pause(delay))
            break;
        delay = std::min(delay * 2, kLastDelaySeconds);
    }
    std::lock_guard lock(mutex);
    finished = true;
    wake.notify_all();
}

MqttClient::MqttClient(EventSink postEvent, QObject* parent)
    : QObject(parent), postEvent_(std::move(postEvent)) {
    static std::once_flag init;
    std::call_once(init, [] { mosquitto_lib_init(); });
}

MqttClient::~MqttClient() {
    stop();
}

void MqttClient::configure(const Config& config) {
    if (config == config_ && (worker_ || config.host.isEmpty()))
        return;
    stop();
    config_ = config;
    if (config_.host.isEmpty())
        return;
    worker_ = std::make_shared<Worker>(this, config_);
    std::shared_ptr<Worker> w = worker_;
    w->thread = std::thread([w] { w->run(); });
}

void MqttClient::stop() {
    if (!worker_)
        return;
    std::shared_ptr<Worker> w = std::move(worker_);
    bool finished = false;
    {
        std::unique_lock lock(w->mutex);
        w->stop = true;
        w->wake.notify_all();
        // A connect still waiting for an unreachable host keeps its thread; it ends on its own.
        finished = w->wake.wait_for(lock, kStopWait, [&] { return w->finished; });
    }
    w->release();
    if (finished)
        w->thread.join();
    else
        w->thread.detach();
    if (connected_) {
        connected_ = false;
        pending_.clear();
        pendingBytes_ = 0;
        emit disconnected();
    }
}

int MqttClient::publish(const QString& topic, const QByteArray& payload, int qos, bool retain) {
    if (!worker_ || !connected_)
        return -1;
    int mid = -1;
    {
        std::lock_guard lock(worker_->mutex);
        if (!worker_->mosq || worker_->session != session_)
            return -1;
        if (mosquitto_publish(worker_->mosq, &mid, topic.toUtf8().constData(), int(payload.size()),
                              payload.constData(), qos, retain) != MOSQ_ERR_SUCCESS)
            return -1;
    }
    pending_[mid] = payload.size();
    pendingBytes_ += payload.size();
    return mid;
}

void MqttClient::onConnected(quint64 session) {
    session_ = session;
    connected_ = true;
    pending_.clear();
    pendingBytes_ = 0;
    emit connected();
}

void MqttClient::onDisconnected(quint64 session) {
    if (session != session_ || !connected_)
        return;
    connected_ = false;
    pending_.clear();
    pendingBytes_ = 0;
    emit disconnected();
}

void MqttClient::onDelivered(quint64 session, int mid) {
    if (session != session_ || !connected_)
        return;
    const auto it = pending_.find(mid);
    if (it == pending_.end())
        return;
    pendingBytes_ -= it->second;
    pending_.erase(it);
    emit delivered(mid);
}

} // namespace kelcon
