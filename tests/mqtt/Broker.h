/*
 * Test helpers for MQTT: a poll loop that keeps Qt events flowing, a runner for command-line
 * tools, an openssl-made CA, a mosquitto run as a child process, a proxy that refuses MQTT 5
 * connects, and a libmosquitto subscriber. Broker writes its password, config and optional ACL
 * files into its folder and counts as started only once its port accepts TCP. With TLS, makeTestCa
 * must first fill that same folder with the files the config names. Only311 sits between a client
 * and a Broker's port. Subscriber receives on libmosquitto's own thread and hands out copies under
 * a mutex.
 */
#pragma once

// A real mosquitto for the tests: its own config, password file and (optionally) TLS with a test CA
// in a folder of the test, on a free loopback port; and a subscriber through libmosquitto.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <mosquitto.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <vector>

namespace mqtt_test {

// Runs the event loop until `done` holds or the time is up.
inline bool waitFor(const std::function<bool()>& done, int ms) {
    // done is checked before the deadline, so a condition already true returns at once. The short
    // sleep lets other threads, such as a subscriber's network thread, progress between polls.
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// True only when the tool started, finished within 20 seconds and exited with code 0. With no
// folder it runs in the current working folder, and its merged output is never read.
inline bool run(const QString& program, const QStringList& args, const QString& folder = {}) {
    QProcess p;
    if (!folder.isEmpty())
        p.setWorkingDirectory(folder);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    return p.waitForFinished(20000) && p.exitCode() == 0;
}

// A CA and a server certificate for 127.0.0.1 and localhost, made with openssl.
inline bool makeTestCa(const QString& folder) {
    QFile ext(QDir(folder).filePath(QStringLiteral("san.ext")));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    ext.close();
    const QString ssl = QStringLiteral("openssl");
    // Three openssl steps joined by &&, so a failure skips the rest: a self-signed CA, a server
    // key with a signing request, then the request signed by the CA. -nodes leaves the keys
    // unencrypted for mosquitto to read. All files land in folder, where Broker's TLS config
    // expects ca.pem, server.pem and server.key.
    return run(ssl,
               {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Kelcon Test CA",
                "-keyout", "ca.key", "-out", "ca.pem"},
               folder) &&
           run(ssl,
               {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
                "-out", "server.csr"},
               folder) &&
           run(ssl,
               {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", "san.ext", "-out", "server.pem"},
               folder);
}

// Owns one mosquitto process. The destructor calls stop, which does nothing once the process is
// not running, so an earlier explicit stop is not repeated.
class Broker {
public:
    Broker(QString folder, quint16 port, bool tls = false)
        : folder_(std::move(folder)), port_(port), tls_(tls) {}
    ~Broker() { stop(); }

    // Rights per user in mosquitto's ACL syntax; before start(), or followed by reload().
    bool setAcl(const QString& text) {
        // Creates the folder if needed, since setAcl may come before start; acl_ makes start add
        // acl_file to the config.
        QDir(folder_).mkpath(QStringLiteral("."));
        QFile f(QDir(folder_).filePath(QStringLiteral("acl")));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(text.toUtf8());
        acl_ = true;
        return true;
    }
    // SIGHUP: mosquitto reads its ACL file again.
    bool reload() { return ::kill(pid_t(process_.processId()), SIGHUP) == 0; }

    bool start() {
        QDir dir(folder_);
        dir.mkpath(QStringLiteral("."));
        // The password file is made only once per folder, so a broker started again there keeps
        // it. -c creates the file with the first user, and the second call adds the user
        // Subscriber logs in as.
        if (!QFile::exists(dir.filePath(QStringLiteral("passwd")))) {
            if (!run(QStringLiteral("mosquitto_passwd"),
                     {"-c", "-b", dir.filePath(QStringLiteral("passwd")), "kelcon", "secret"}) ||
                !run(QStringLiteral("mosquitto_passwd"),
                     {"-b", dir.filePath(QStringLiteral("passwd")), "watcher", "watch"}))
                return false;
        }
        QFile conf(dir.filePath(QStringLiteral("mosquitto.conf")));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        // Binds only to loopback and refuses anonymous clients. Persistence keeps mosquitto's
        // database in the folder, so a broker restarted there keeps retained messages and
        // persistent sessions. The second arg call fills %2 and %3 together.
        QString text = QStringLiteral("listener %1 127.0.0.1\nallow_anonymous false\npassword_file %2\n"
                                      "persistence true\npersistence_location %3/\nlog_dest stdout\n")
                           .arg(port_)
                           .arg(dir.filePath(QStringLiteral("passwd")), dir.absolutePath());
        // Started as root it would drop to its own user, who may not read the test's folder.
        if (const passwd* me = ::getpwuid(::geteuid()))
            text += QStringLiteral("user %1\n").arg(QString::fromLocal8Bit(me->pw_name));
        if (acl_)
            text += QStringLiteral("acl_file %1\n").arg(dir.filePath(QStringLiteral("acl")));
        if (tls_)
            text +=
                QStringLiteral("cafile %1\ncertfile %2\nkeyfile %3\n")
                    .arg(dir.filePath(QStringLiteral("ca.pem")), dir.filePath(QStringLiteral("server.pem")),
                         dir.filePath(QStringLiteral("server.key")));
        conf.write(text.toUtf8());
        conf.close();
        // Logging goes to stdout, merged here and read back through output().
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("/usr/sbin/mosquitto"), {"-c", conf.fileName()});
        if (!process_.waitForStarted(5000))
            return false;
        // The process is up before it listens, so readiness is polled by connecting to the port,
        // 200 ms per try for up to 10 seconds.
        return waitFor(
            [this] {
                QTcpSocket s;
                s.connectToHost(QStringLiteral("127.0.0.1"), port_);
                return s.waitForConnected(200);
            },
            10000);
    }
    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        // terminate sends SIGTERM, letting mosquitto shut down in order and write its persistence
        // database.
        process_.terminate();
        process_.waitForFinished(10000);
    }
    // readAll drains what has arrived, so each call returns only the output since the previous
    // call.
    QString output() { return QString::fromUtf8(process_.readAll()); }
    quint16 port() const { return port_; }
    qint64 processId() const { return process_.processId(); }

private:
    QString folder_;
    quint16 port_;
    bool tls_;
    bool acl_ = false;
    QProcess process_;
};

// A broker of MQTT 3.1.1 only, in front of a real mosquitto: a CONNECT of MQTT 5 is answered
// with CONNACK 0x01 (unacceptable protocol version), or the socket is closed, as such brokers do;
// any other connection is passed through.
class Only311 : public QObject {
public:
    // Listens on a free loopback port, reported by port(); every pending connection is handed to
    // take.
    Only311(quint16 brokerPort, bool answer) : brokerPort_(brokerPort), answer_(answer) {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* c = server_.nextPendingConnection())
                take(c);
        });
    }
    quint16 port() const { return server_.serverPort(); }
    int refused() const { return refused_; }

private:
    void take(QTcpSocket* c) {
        // One buffer per client socket collects bytes until the protocol level can be read, and is
        // deleted together with the socket.
        auto* buffer = new QByteArray;
        QObject::connect(c, &QObject::destroyed, [buffer] { delete buffer; });
        QObject::connect(c, &QTcpSocket::readyRead, this, [this, c, buffer] {
            buffer->append(c->readAll());
            // Fixed header, remaining length (1-4 bytes), "\0\4MQTT", level.
            int at = 1;
            // at ends on the last remaining-length byte; bytes with 0x80 set continue the length,
            // at most four from index 1. With a one-byte length, at is 1 and level is 8: two bytes
            // of name length, four of "MQTT", then the level.
            while (at < buffer->size() && at < 5 && (quint8((*buffer)[at]) & 0x80))
                ++at;
            const int level = at + 7;
            // Too few bytes so far: keep the buffer and wait for the next readyRead.
            if (buffer->size() <= level)
                return;
            // The level is checked once per connection; from here the socket is either closed or
            // relayed.
            QObject::disconnect(c, &QTcpSocket::readyRead, this, nullptr);
            // Level 5 is MQTT 5. The client is counted in refused_, and without answer it is
            // closed with nothing written.
            if (quint8((*buffer)[level]) == 5) {
                ++refused_;
                if (answer_)
                    c->write(QByteArray::fromHex("20020001"));
                c->flush();
                c->disconnectFromHost();
                c->deleteLater();
                return;
            }
            // The upstream socket is a child of the client socket, so it is deleted with it once
            // the client disconnects.
            auto* up = new QTcpSocket(c);
            up->connectToHost(QHostAddress::LocalHost, brokerPort_);
            // The bytes read so far, the CONNECT included, are copied and sent first once upstream
            // connects. After that data is relayed both ways, and a close on either side ends the
            // pair.
            const QByteArray first = *buffer;
            QObject::connect(up, &QTcpSocket::connected, up, [up, first] { up->write(first); });
            QObject::connect(up, &QTcpSocket::readyRead, c, [up, c] { c->write(up->readAll()); });
            QObject::connect(c, &QTcpSocket::readyRead, up, [up, c] { up->write(c->readAll()); });
            QObject::connect(up, &QTcpSocket::disconnected, c, [c] { c->disconnectFromHost(); });
            QObject::connect(c, &QTcpSocket::disconnected, c, [c] { c->deleteLater(); });
        });
    }

    QTcpServer server_;
    quint16 brokerPort_;
    bool answer_;
    int refused_ = 0;
};

// One received message as Subscriber keeps it; retained carries the broker's retain flag.
struct Message {
    QString topic;
    QByteArray payload;
    bool retained = false;
};

// Everything under `filter`, kept in arrival order. A fixed id and a persistent session, so that
// QoS 1 messages wait at the broker while the subscriber is away.
class Subscriber {
public:
    Subscriber(quint16 port, const QString& filter, const QString& id = QStringLiteral("kelcon-test-watcher"),
               const QString& ca = {}) {
        // libmosquitto is initialised once per process, however many subscribers are made.
        static std::once_flag init;
        std::call_once(init, [] { mosquitto_lib_init(); });
        // this is handed to every callback as obj, so the callbacks below reach this Subscriber.
        mosq_ = mosquitto_new(id.toUtf8().constData(), false, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_username_pw_set(mosq_, "watcher", "watch");
        if (!ca.isEmpty())
            mosquitto_tls_set(mosq_, ca.toLocal8Bit().constData(), nullptr, nullptr, nullptr, nullptr);
        // Kept as UTF-8 in a member because the connect callback needs it after the constructor
        // has returned.
        filter_ = filter.toUtf8();
        // Subscribes at QoS 1 after every successful connect, reconnects included.
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* obj, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(obj)->filter_.constData(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* obj, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(obj);
            // Callbacks run on libmosquitto's network thread, so every access to subscribed_ and
            // messages_ takes mutex_.
            std::lock_guard lock(s->mutex_);
            s->subscribed_ = true;
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* obj, const mosquitto_message* m) {
            auto* s = static_cast<Subscriber*>(obj);
            std::lock_guard lock(s->mutex_);
            // Topic and payload are copied, as the message belongs to the library.
            s->messages_.push_back({QString::fromUtf8(m->topic),
                                    QByteArray(static_cast<const char*>(m->payload), m->payloadlen),
                                    m->retain});
        });
        // Retries every second without growing back-off, so a restarted broker is reached again
        // quickly.
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        // Returns at once; connecting and all callbacks happen on the thread that loop_start
        // starts, with a keepalive of 30 seconds.
        mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
    }
    ~Subscriber() {
        // The network thread is stopped before the client is destroyed, so no callback runs on a
        // freed Subscriber.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    bool waitSubscribed(int ms = 10000) {
        return waitFor(
            [this] {
                std::lock_guard lock(mutex_);
                // subscribed_ is never reset, so after a reconnect this still returns true at
                // once.
                return subscribed_;
            },
            ms);
    }
    std::vector<Message> messages() {
        std::lock_guard lock(mutex_);
        // Returns a copy, so the caller can read it while the network thread keeps appending.
        return messages_;
    }
    std::vector<Message> on(const QString& topic) {
        std::vector<Message> out;
        // Exact topic equality rather than MQTT wildcard matching, kept in arrival order.
        for (const Message& m : messages())
            if (m.topic == topic)
                out.push_back(m);
        return out;
    }
    // The last message of a topic, empty when none came.
    QByteArray last(const QString& topic) {
        const auto all = on(topic);
        return all.empty() ? QByteArray() : all.back().payload;
    }

private:
    mosquitto* mosq_ = nullptr;
    QByteArray filter_;
    std::mutex mutex_;
    bool subscribed_ = false;
    std::vector<Message> messages_;
};

} // namespace mqtt_test
