/*
 * Runs the MQTT connection on a thread of its own, one Worker per configuration, and reports back
 * to the owner's thread only through queued calls. The worker retries with a doubling delay, tries
 * MQTT 5 first and falls back to 3.1.1, and leaves a retained "offline" will on the status topic.
 * Each successful connection gets a new session number, so the owner can ignore calls queued by a
 * connection it has already replaced. publish() reaches the library's client under the worker's
 * mutex. pending_ counts the bytes of messages the library has not yet confirmed.
 */
#include "mqtt/MqttClient.h"

#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
// The reconnect delay starts here and doubles after each failed round until it reaches
// kLastDelaySeconds: 1, 2, 4, 8, 16, 32, then min(64, 60) = 60.
constexpr int kFirstDelaySeconds = 1;
constexpr int kLastDelaySeconds = 60;
// Time allowed between a successful TCP connect and the broker's CONNACK before the attempt counts
// as failed.
constexpr auto kConnackTimeout = std::chrono::seconds(30);
// Time allowed for the broker to acknowledge the "offline" message before the worker disconnects
// anyway.
constexpr auto kOrderlyStopTimeout = std::chrono::milliseconds(1500);
// How long halt(true) blocks waiting for the thread to finish; after that the thread is detached
// instead of joined.
constexpr auto kStopWait = std::chrono::milliseconds(2500);
// A connection has to last this long before the backoff goes back to the first delay.
constexpr auto kSteadyAfter = std::chrono::seconds(60);
const QByteArray kOffline("offline");

// Shared by all workers, so a session number is never reused within the process.
std::atomic<quint64> nextSession{1};

// Maps the 3.1.1 CONNACK codes and their MQTT 5 reason codes to the same Russian text. Any other
// code falls back to the library's reason string.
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

// The caller passes errno as it was right after the failing call, because later calls may
// overwrite it.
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

// Shared by the owner and its thread through shared_ptr, so it stays alive after the owner drops
// it or detaches the thread.
struct MqttClient::Worker {
    explicit Worker(MqttClient* owner, MqttClient::Config c, std::shared_ptr<Worker> before)
        : owner_(owner), config(std::move(c)), previous(std::move(before)) {}

    // Runs on the connection's thread from here on.
    void run();
    void connectLoop();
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
    // The connection this one replaces ends first: its "offline" must not land after our "online".
    // False when asked to stop meanwhile.
    bool awaitPrevious() {
        if (!previous)
            return true;
        std::shared_ptr<Worker> p = std::move(previous);
        while (!stopping()) {
            std::unique_lock lock(p->mutex);
            if (p->wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return p->finished; }))
                return true;
        }
        return false;
    }
    void orderlyStop(mosquitto* m);

    std::mutex postMutex;
    MqttClient* owner_;

    // const and never written after construction, so the thread reads it without a lock.
    const MqttClient::Config config;
    std::shared_ptr<Worker> previous;
    std::mutex mutex; // the fields below
    std::condition_variable wake;
    // Set together with session under `mutex` once CONNACK succeeds, and cleared before the client
    // is destroyed. While publish() holds the lock it therefore never sees a freed client.
    mosquitto* mosq = nullptr; // while connected
    quint64 session = 0;
    bool stop = false;
    bool finished = false;
    std::thread thread;

    // Only the connection's thread touches these, in its callbacks.
    int connack = -1;
    int disconnectReason = -1; // the broker's DISCONNECT (MQTT 5)
    // Message id of the orderly "offline" publish. The publish callback matches it so that this
    // message is never reported to the owner as delivered.
    int offlineMid = -1;
    bool offlineDelivered = false;
};

// Builds a fresh client for every attempt with a clean session, passing the worker as userdata for
// the callbacks. The will is "offline", QoS 1, retained, on the status topic.
mosquitto* MqttClient::Worker::open(bool v5) {
    const QByteArray id = config.clientId.toUtf8();
    // With an empty id the library is given no id and generates one itself.
    mosquitto* m = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, this);
    if (!m)
        return nullptr;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // Needed because publish() calls into the client from the owner's thread while this thread
    // runs the loop.
    mosquitto_threaded_set(m, true);
    if (!config.user.isEmpty())
        mosquitto_username_pw_set(m, config.user.toUtf8().constData(),
                                  config.pass.isEmpty() ? nullptr : config.pass.toUtf8().constData());
    if (config.tls) {
        const QByteArray ca = config.ca.toLocal8Bit();
        // Without a CA file, the system certificate directory is used for verification.
        mosquitto_tls_set(m, ca.isEmpty() ? nullptr : ca.constData(),
                          ca.isEmpty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
    }
    const QByteArray status = config.statusTopic.toUtf8();
    mosquitto_will_set(m, status.constData(), int(kOffline.size()), kOffline.constData(), 1, true);
    mosquitto_connect_v5_callback_set(m, [](mosquitto*, void* obj, int rc, int, const mosquitto_property*) {
        static_cast<Worker*>(obj)->connack = rc;
    });
    // The broker's DISCONNECT comes first, the lost socket after it: the reason is the first.
    mosquitto_disconnect_v5_callback_set(m, [](mosquitto*, void* obj, int rc, const mosquitto_property*) {
        auto* w = static_cast<Worker*>(obj);
        // A later callback can replace the first reason only with "session taken over", because
        // that reason is reported specifically.
        if (w->disconnectReason < 0 || rc == MQTT_RC_SESSION_TAKEN_OVER)
            w->disconnectReason = rc;
    });
    mosquitto_publish_v5_callback_set(m,
                                      [](mosquitto*, void* obj, int mid, int rc, const mosquitto_property*) {
                                          auto* w = static_cast<Worker*>(obj);
                                          if (mid == w->offlineMid) {
                                              w->offlineDelivered = true;
                                              return;
                                          }
                                          const quint64 s = w->session;
                                          w->post([s, mid, rc](MqttClient& c) { c.onDelivered(s, mid, rc); });
                                      });
    return m;
}

// A clean DISCONNECT makes the broker discard the will, so "offline" is published explicitly. The
// loop then runs until that message is acknowledged, the timeout passes or the loop fails.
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
    // One more pass of the loop so the DISCONNECT packet is actually written.
    mosquitto_loop(m, 50, 1);
}

// finished is set on every path, including an early stop. This wakes both a halt(true) and a
// successor waiting in awaitPrevious().
void MqttClient::Worker::run() {
    if (awaitPrevious())
        connectLoop();
    std::lock_guard lock(mutex);
    finished = true;
    wake.notify_all();
}

void MqttClient::Worker::connectLoop() {
    int delay = kFirstDelaySeconds;
    bool v5 = true;
    bool refusedV5 = false; // the broker said it speaks 3.1.1 only: it stays so for this connection
    QString lastReason;
    bool sayConnected = true; // a cause was named since the last "подключено"
    const QByteArray host = config.host.toUtf8();
    while (!stopping()) {
        mosquitto* m = open(v5);
        if (!m) {
            // The library refuses an id that is not valid UTF-8 or too long; nothing else will change
            // until the settings do.
            event(QStringLiteral("MQTT: нет связи с %1 (%2)")
                      .arg(where(), errno == EINVAL ? QStringLiteral("идентификатор клиента недопустим")
                                                    : QStringLiteral("нет памяти")));
            break;
        }
        // The callbacks write these, so each attempt starts without the previous attempt's values.
        connack = -1;
        disconnectReason = -1;
        QString reason;
        bool up = false;
        bool again = false;
        int rc = mosquitto_connect(m, host.constData(), config.port, kKeepAliveSeconds);
        int err = errno;
        if (rc != MOSQ_ERR_SUCCESS) {
            reason = errorText(rc, err);
        } else {
            const auto connackBy = std::chrono::steady_clock::now() + kConnackTimeout;
            auto upAt = std::chrono::steady_clock::now();
            bool steady = false;
            while (!stopping()) {
                // Returns at least every 100 ms, so stop, the CONNACK timeout and the steady check
                // are all re-examined on that schedule.
                rc = mosquitto_loop(m, 100, 1);
                err = errno;
                // Looked at before the loop's error: a broker closes the socket right after a
                // refusing CONNACK.
                if (!up && connack > 0) {
                    // A broker of MQTT 3.1.1 only: the same connection once more in its protocol.
                    if (v5 && (connack == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION ||
                               connack == CONNACK_REFUSED_PROTOCOL_VERSION)) {
                        // again skips both the pause and the error report; refusedV5 keeps the
                        // next rounds on 3.1.1.
                        v5 = false;
                        refusedV5 = true;
                        again = true;
                    } else {
                        reason = connackText(connack);
                    }
                    break;
                }
                if (rc != MOSQ_ERR_SUCCESS) {
                    if (up && disconnectReason == MQTT_RC_SESSION_TAKEN_OVER) {
                        reason = QStringLiteral("сессию занял другой клиент с идентификатором %1")
                                     .arg(config.clientId);
                    } else if (!up && v5) {
                        // Some brokers of 3.1.1 close the socket on a CONNECT of MQTT 5 instead
                        // of answering it.
                        v5 = false;
                        again = true;
                    } else {
                        reason = errorText(rc, err);
                    }
                    break;
                }
                // Publishing mosq and the new session under the lock is what lets publish() start
                // sending.
                if (connack == 0 && !up) {
                    up = true;
                    upAt = std::chrono::steady_clock::now();
                    quint64 s = 0;
                    {
                        std::lock_guard lock(mutex);
                        mosq = m;
                        s = session = nextSession++;
                    }
                    post([s](MqttClient& c) { c.onConnected(s); });
                    // Announced on the first connection, and afterwards only after a failure has
                    // been reported, so quiet reconnects stay quiet.
                    if (sayConnected)
                        event(QStringLiteral("MQTT: подключено к %1").arg(where()));
                    sayConnected = false;
                } else if (up && !steady && std::chrono::steady_clock::now() - upAt >= kSteadyAfter) {
                    // Only a connection that held resets the pace: two clients taking one id from
                    // each other back off instead of flapping every second.
                    steady = true;
                    delay = kFirstDelaySeconds;
                    lastReason.clear();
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
                // Only a requested stop sends "offline" itself; a lost connection leaves it to the
                // broker's will.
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
        // A fallback caused by a closed socket lasts only one round: the next round tries MQTT 5
        // again, unless the broker explicitly refused it.
        if (!refusedV5)
            v5 = true;
        // The same cause again is not news: a wrong password is named once, not every minute.
        if (!reason.isEmpty() && reason != lastReason) {
            event(QStringLiteral("MQTT: нет связи с %1 (%2)").arg(where(), reason));
            lastReason = reason;
            sayConnected = true;
        }
        if (!pause(delay))
            break;
        // The delay is doubled after the pause, so the first failure waits kFirstDelaySeconds.
        delay = std::min(delay * 2, kLastDelaySeconds);
    }
}

// Gives a two-digit hex code and the library's text, e.g. reason 5 gives "0x05 " followed by that
// text.
QString MqttClient::reasonText(int reason) {
    return QStringLiteral("0x%1 %2")
        .arg(reason, 2, 16, QLatin1Char('0'))
        .arg(QString::fromUtf8(mosquitto_reason_string(reason)));
}

MqttClient::MqttClient(EventSink postEvent, QObject* parent)
    : QObject(parent), postEvent_(std::move(postEvent)) {
    // The library is initialised once per process, however many clients are created.
    static std::once_flag init;
    std::call_once(init, [] { mosquitto_lib_init(); });
}

MqttClient::~MqttClient() {
    stop();
}

void MqttClient::configure(const Config& config) {
    // Returns early when nothing changed and a worker is already running, or when there is no
    // host. An equal config after stop() still starts a new worker.
    if (config == config_ && (worker_ || config.host.isEmpty()))
        return;
    std::shared_ptr<Worker> previous = worker_;
    // Does not block the owner's thread. The new worker instead waits in awaitPrevious() for the
    // old one, so the old "offline" cannot arrive after the new connection.
    halt(false);
    config_ = config;
    if (config_.host.isEmpty())
        return;
    worker_ = std::make_shared<Worker>(this, config_, std::move(previous));
    std::shared_ptr<Worker> w = worker_;
    // The thread holds its own reference, so the worker outlives worker_ being reset.
    w->thread = std::thread([w] { w->run(); });
}

void MqttClient::stop() {
    halt(true);
}

// After release() the worker's queued onDisconnected can no longer reach the owner, so
// disconnected() is emitted here instead. An unfinished thread is detached, not joined.
void MqttClient::halt(bool wait) {
    if (!worker_)
        return;
    std::shared_ptr<Worker> w = std::move(worker_);
    bool finished = false;
    {
        std::unique_lock lock(w->mutex);
        w->stop = true;
        w->wake.notify_all();
        // A connect still waiting for an unreachable host keeps its thread; it ends on its own.
        if (wait)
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

// Returns -1 when not connected, or when the worker's session differs from session_ because
// onConnected for it is still queued or the connection is gone. Otherwise it returns the library's
// message id.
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
    // The library counts ids round to 1 after 65,535: an id still pending is another message's
    // no longer.
    if (const auto old = pending_.find(mid); old != pending_.end())
        pendingBytes_ -= old->second;
    // The bytes are kept per message id until onDelivered or a disconnect clears them.
    pending_[mid] = payload.size();
    pendingBytes_ += payload.size();
    return mid;
}

// Messages pending on an earlier connection will never be confirmed on this one, so they are
// dropped.
void MqttClient::onConnected(quint64 session) {
    session_ = session;
    connected_ = true;
    pending_.clear();
    pendingBytes_ = 0;
    emit connected();
}

// A stale session's disconnect must not end the current connection.
void MqttClient::onDisconnected(quint64 session) {
    if (session != session_ || !connected_)
        return;
    connected_ = false;
    pending_.clear();
    pendingBytes_ = 0;
    emit disconnected();
}

void MqttClient::onDelivered(quint64 session, int mid, int reason) {
    if (session != session_ || !connected_)
        return;
    const auto it = pending_.find(mid);
    if (it == pending_.end())
        return;
    pendingBytes_ -= it->second;
    pending_.erase(it);
    // Reason codes of 0x80 and above are MQTT 5 failures.
    if (reason >= 0x80)
        emit refused(mid, reason);
    else
        emit delivered(mid);
}

} // namespace kelcon
