#pragma once

#include "alarms/Outbox.h"
#include "can/CanFrame.h"
#include "can/DeviceRecord.h"
#include "core/Alarm.h"
#include "core/DateTime.h"
#include "core/EventSink.h"
#include "core/MqttSettings.h"
#include "mqtt/MqttClient.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

namespace kelcon {

// What a controller looks like to the broker: the decoded record the device windows use, fed
// with every frame of that controller, and what its register row holds.
struct MqttDevice {
    std::unique_ptr<TUstr> record;
    UzelIdent node = 0;
    int type = 0;
    int number = 0;
    QDateTime lastHeard;
    std::array<std::uint8_t, 7> alarmWords{};
    bool active = true;
    // Publishing: at most once a second, and only when something but the time changed.
    bool dirty = true;
    qint64 sentAt = 0; // ms since the epoch of the last message
    QDateTime sentHeard;
    QByteArray sentContent;
};

// "2030-01-14T12:00:00+03:00": ISO 8601 with the offset always written out.
QString isoTime(const QDateTime& time);
// The alarm message; `id` stays with it in the outbox, so a message sent again carries it too.
QByteArray alarmMessage(const Alarm& alarm, const QString& id);
// The device message without "lastHeard" (what decides whether it changed) and with it.
QJsonObject deviceContent(const MqttDevice& d);
QByteArray deviceMessage(const MqttDevice& d);
// "<node>/KEL-08/<number>", the part of the device topic after "device/".
QString deviceTopicPart(UzelIdent node, int type, int number);

// The console's alarms and plant state on the site's MQTT broker, read-only: nothing is
// subscribed to. Alarms go through the outbox and leave it on the broker's acknowledgement;
// device and node states are sent again whole after every reconnection instead of being queued.
class MqttPublisher : public QObject {
    Q_OBJECT
public:
    struct Deps {
        const Clock& clock;
        EventSink postEvent;
    };
    // Bytes the library may hold for the broker before device states are skipped.
    static constexpr qint64 kDeviceBacklogLimit = 4 * 1024 * 1024;
    static constexpr int kAlarmsInFlight = 16;

    explicit MqttPublisher(Deps deps, QObject* parent = nullptr);
    ~MqttPublisher() override;

    // Settings of start-up, the dialog or SIGHUP; only a change of the broker's own settings
    // reconnects.
    void apply(const MqttSettings& settings, const QString& nodeName, int neact02, int neact06);
    bool enabled() const { return settings_.enabled(); }
    const QString& prefix() const { return prefix_; }
    MqttClient& client() { return client_; }

    void setOutbox(AlarmOutbox* outbox) { outbox_ = outbox; }
    // Every alarm the console records.
    void publishAlarm(const Alarm& alarm);
    // An alarm an earlier run left in the outbox; false while there is no broker to send it to.
    bool restore(const AlarmOutbox::Entry& entry);
    int alarmsWaiting() const { return int(alarms_.size()); }

    // Every frame of the own bus or relayed by a GSM node.
    void frame(const TCanFrame& frame, UzelIdent node);
    // A GSM node's name, address and whether it is connected.
    void nodeState(UzelIdent node, const QString& name, const QString& address, bool connected);

    // The orderly stop: "offline" and disconnect.
    void shutDown();
    // Checks activity and sends what changed; the timer calls it a few times a second.
    void housekeeping();

private:
    struct QueuedAlarm {
        std::uint64_t outboxId = 0; // 0: not kept durably (the outbox could not write)
        QByteArray message;
        int mid = -1;         // handed to the library under this id
        bool durable = false; // its outbox record is synced: it may go out
    };
    struct NodeState {
        QString name, address;
        bool connected = false;
        bool sent = false;
    };

    void onConnected();
    void onDisconnected();
    void onDelivered(int mid);
    void sendAlarms();
    void sendDevices(bool all);
    void sendNode(UzelIdent node, NodeState& n);
    void releaseAcknowledged();
    void syncOutbox();

    Deps d_;
    MqttClient client_;
    MqttSettings settings_;
    QString prefix_;
    int neact02_ = 5, neact06_ = 60;
    AlarmOutbox* outbox_ = nullptr;
    std::deque<QueuedAlarm> alarms_;
    // Acknowledged, leaving the outbox together at the next housekeeping: one disk sync for many.
    std::vector<std::uint64_t> acknowledged_;
    int inFlight_ = 0;
    std::unordered_map<quint64, MqttDevice> devices_;
    std::map<UzelIdent, NodeState> nodes_;
    QTimer timer_;
    QTimer syncTimer_;
    bool skipping_ = false;
};

} // namespace kelcon
