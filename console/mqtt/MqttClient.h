#pragma once

#include "core/EventSink.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace kelcon {

// One connection to an MQTT broker through libmosquitto, on a thread of its own: connecting,
// waiting for the broker and reconnecting (1 s, doubling up to 60 s) never hold the event loop.
// What the thread learns comes over as queued calls. The will is "offline", retained, on the
// status topic; an orderly stop publishes it itself before it disconnects.
class MqttClient : public QObject {
    Q_OBJECT
public:
    struct Config {
        QString host;
        quint16 port = 1883;
        bool tls = false;
        QString ca; // empty with tls: the system's CAs
        QString user;
        QString pass;
        QString clientId;
        QString statusTopic;
        bool operator==(const Config&) const = default;
    };

    explicit MqttClient(EventSink postEvent, QObject* parent = nullptr);
    ~MqttClient() override;

    // A new broker or new credentials: the old connection is stopped in order and a new one
    // started. An empty host stops it only. The same config again changes nothing. Never waits:
    // the old connection ends on its own thread, and the new one connects after it.
    void configure(const Config& config);
    // The orderly stop at the end: waits (a moment at most) for "offline" to reach the broker.
    void stop();
    const Config& config() const { return config_; }

    bool isConnected() const { return connected_; }
    // Each connection has its own; a message id means something only with it.
    quint64 session() const { return session_; }
    // Hands a message to the library, which sends it from its thread. -1 when there is no
    // connection or the library refused it; the message id otherwise.
    int publish(const QString& topic, const QByteArray& payload, int qos, bool retain);
    // Bytes handed over and not yet written (QoS 0) or acknowledged (QoS 1).
    qint64 pendingBytes() const { return pendingBytes_; }

    // The broker's reason code as text ("not authorized").
    static QString reasonText(int reason);

    // Shared by the connection's thread and this object; opaque outside the source file.
    struct Worker;

signals:
    void connected();
    void disconnected();
    // QoS 1: the broker acknowledged it; QoS 0: it was written to the socket.
    void delivered(int mid);
    // QoS 1: the broker answered with a failure (MQTT 5 reason code from 0x80, e.g. 0x87 when an
    // ACL forbids the topic): it did not take the message.
    void refused(int mid, int reason);

private:
    void onConnected(quint64 session);
    void onDisconnected(quint64 session);
    void onDelivered(quint64 session, int mid, int reason);
    void halt(bool wait);

    EventSink postEvent_;
    Config config_;
    std::shared_ptr<Worker> worker_;
    quint64 session_ = 0; // deliveries of an older connection are stale
    bool connected_ = false;
    std::map<int, qint64> pending_;
    qint64 pendingBytes_ = 0;

    friend struct Worker;
};

} // namespace kelcon
