#pragma once

#include "alarms/AlarmOutbox.h"
#include "can/CanFrame.h"
#include "can/DeviceRecord.h"
#include "core/Alarm.h"
#include "core/DateTime.h"
#include "core/EventSink.h"
#include "core/MqttSettings.h"
#include "mqtt/DeviceJson.h"
#include "mqtt/MqttClient.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelcon {

// This installation's own id for the default client id: 16 hexadecimal digits, made once at random
// and kept in `folder` ("mqtt-client-id"). A folder that cannot be written gets a new one each run.
QString mqttInstallationId(const QString& folder);

// The console's alarms and plant state on the site's MQTT broker, read-only: nothing is
// subscribed to. Alarms go through the outbox and leave it on the broker's acknowledgement;
// device and node states are sent again whole after every reconnection instead of being queued.
// Device messages are built on a thread of their own from copies of the records handed over when
// they changed; the console's thread only decodes frames and hands bytes to the library.
class MqttPublisher : public QObject {
    Q_OBJECT
public:
    struct Deps {
        const Clock& clock;
        EventSink postEvent;
        // Milliseconds of a clock that never steps (rate limits, retries); empty: the system's.
        std::function<qint64()> elapsedMs = {};
        DeviceSeed seed = {};
    };
    // Bytes the library may hold for the broker before device states are skipped.
    static constexpr qint64 kDeviceBacklogLimit = 4 * 1024 * 1024;
    static constexpr int kAlarmsInFlight = 16;

    explicit MqttPublisher(Deps deps, QObject* parent = nullptr);
    ~MqttPublisher() override;

    void setInstallationId(const QString& id) { installationId_ = id; }
    // Settings of start-up, the dialog or SIGHUP; only a change of the broker's own settings
    // reconnects. Never waits for the broker.
    void apply(const MqttSettings& settings, const QString& nodeName, int neact02, int neact06);
    bool enabled() const { return settings_.enabled(); }
    // Alarms for the broker are kept: it is configured, or its stored settings wait to be mended.
    bool keepsAlarms() const { return settings_.enabled() || settings_.held; }
    const QString& prefix() const { return prefix_; }
    MqttClient& client() { return client_; }

    void setOutbox(AlarmOutbox* outbox) { outbox_ = outbox; }
    // Every alarm the console records.
    void publishAlarm(const Alarm& alarm);
    // An alarm an earlier run left in the outbox; false when MQTT is switched off.
    bool restore(const AlarmOutbox::Entry& entry);
    int alarmsWaiting() const { return int(alarms_.size()); }

    // Every frame of the own bus or relayed by a GSM node.
    void frame(const TCanFrame& frame, UzelIdent node);
    // A GSM node's sensor readings: into the records of its controllers heard so far.
    void sensors(UzelIdent node, const std::vector<SensorReading>& readings);
    // The controller left the register: its retained topics are emptied.
    void forget(UzelIdent node, int number, int type);
    // A GSM node's name, address and whether it is connected.
    void nodeState(UzelIdent node, const QString& name, const QString& address, bool connected);

    // The orderly stop: "offline" and disconnect.
    void shutDown();
    // Checks activity and sends what changed; the timer calls it a few times a second.
    void housekeeping();
    // Device messages handed to the library since the start.
    quint64 devicesSent() const { return devicesSent_; }

private:
    struct QueuedAlarm {
        std::uint64_t outboxId = 0; // 0: not kept durably (the outbox could not write)
        std::uint64_t seq = 0;
        QByteArray message;
        bool inFlight = false;
        bool durable = false; // its outbox record is synced: it may go out
    };
    struct NodeState {
        QString name, address;
        bool connected = false;
        bool sent = false;
    };
    struct Device {
        MqttDevice d;
        bool dirty = true;
        bool queued = false;    // in dirty_
        bool building = false;  // handed to the builder
        bool force = false;     // send even when unchanged (a new connection)
        bool announced = false; // discovery configs sent on this connection
        qint64 heardMs = 0;     // monotonic time of the last frame
        qint64 sentAtMs = -1;
        qint64 sentHeardMs = 0;
        QByteArray sentContent;
    };
    struct Built {
        quint64 id = 0;
        QByteArray content, message;
    };
    struct Builder;

    qint64 elapsed() const;
    void onConnected();
    void onDisconnected();
    void onDelivered(int mid);
    void onRefused(int mid, int reason);
    void sendAlarms();
    void markDirty(quint64 id, Device& dev);
    void sendDevices();
    void takeBuilt(std::vector<Built> built);
    void announce(Device& dev);
    void sendNode(UzelIdent node, NodeState& n);
    void releaseAcknowledged();
    void syncOutbox();
    void dropAlarms();
    void checkActivity();
    QString objectId(const MqttDevice& d) const;

    Deps d_;
    MqttClient client_;
    MqttSettings settings_;
    QString prefix_;
    QString installationId_;
    int neact02_ = 5, neact06_ = 60;
    AlarmOutbox* outbox_ = nullptr;
    std::deque<QueuedAlarm> alarms_;
    std::uint64_t nextSeq_ = 1;
    // Alarms handed to the library, by connection and message id: ids repeat after 65,535.
    std::map<std::pair<quint64, int>, std::uint64_t> inFlight_;
    // Acknowledged, leaving the outbox together at the next housekeeping: one disk sync for many.
    std::vector<std::uint64_t> acknowledged_;
    // A refused alarm waits: 1 s, doubling up to a minute; the reason is named once.
    qint64 retryAtMs_ = 0;
    qint64 retryDelayMs_ = 0;
    int lastRefusal_ = 0;
    std::unordered_map<quint64, Device> devices_;
    NodeSensors sensors_;
    std::vector<quint64> dirty_;
    std::map<UzelIdent, NodeState> nodes_;
    std::shared_ptr<Builder> builder_;
    std::uint64_t building_ = 0; // handed over, not back yet
    QTimer timer_;
    QTimer syncTimer_;
    qint64 activityAtMs_ = 0;
    bool skipping_ = false;
    quint64 devicesSent_ = 0;
};

} // namespace kelcon
