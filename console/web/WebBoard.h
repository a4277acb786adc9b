#pragma once

#include "core/Alarm.h"
#include "core/DateTime.h"
#include "mqtt/DeviceJson.h"

#include <QByteArray>

#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kelcon {

// What the web page shows of the plant as it runs: every controller heard since start, decoded
// as the device windows decode it, and the alarms recorded since start. Messages are the MQTT
// payloads (one encoder for the broker and the page).
class WebBoard {
public:
    static constexpr std::size_t kMaxAlarms = 500;
    static constexpr qint64 kRefreshActiveMs = 5000;

    explicit WebBoard(const Clock& clock, DeviceSeed seed = {}) : clock_(clock), seed_(std::move(seed)) {}

    void setThresholds(int neact02, int neact06) {
        neact02_ = neact02;
        neact06_ = neact06;
    }
    // Every frame the device windows could show; cheap: the record is decoded, nothing encoded.
    void frame(const TCanFrame& frame, UzelIdent node);
    // A GSM node's sensor readings: into the records of its controllers heard so far.
    void sensors(UzelIdent node, const std::vector<SensorReading>& readings);
    // Every alarm the console records; gives its message.
    QByteArray alarm(const Alarm& alarm);

    // JSON arrays: alarms newest first; devices by node, type and number.
    QByteArray alarmsJson() const;
    QByteArray devicesJson() const;
    std::optional<QByteArray> deviceJson(UzelIdent node, int type, int number) const;

    // Encodes again the messages of controllers heard since, each at most once a second and at
    // most `limit` of them (the rest wait for the next call), so that the console's thread never
    // spends long on it; gives those whose content changed. They take turns in the order they
    // changed: controllers that change all the time never keep the others waiting. The device list is made of
    // these messages, so it costs a copy, not an encoding of every controller.
    struct Change {
        quint64 id = 0; // mqttDeviceId()
        QByteArray message;
        // What the lists show of it ({"node","type","number","alarm"}) when its alarm lamp went on
        // or off at this change, else empty.
        QByteArray state;
    };
    std::vector<Change> encodeChanged(qint64 nowMs, std::size_t limit);
    std::size_t deviceCount() const { return devices_.size(); }

private:
    struct Entry {
        MqttDevice device;
        bool dirty = true;
        bool queued = false; // in dirty_
        qint64 sentAtMs = 0;
        int alarm = -1;     // the lamp as the last state gave it; -1 before the first
        QByteArray content; // without "lastHeard": what decides whether it changed
        QByteArray message; // with it, as the broker gets it
    };
    void refreshActive();
    void markDirty(quint64 id, Entry& e);

    const Clock& clock_;
    DeviceSeed seed_;
    int neact02_ = 5, neact06_ = 60;
    std::unordered_map<quint64, Entry> devices_;
    NodeSensors sensors_;
    std::deque<quint64> dirty_;     // changed controllers, in the order they changed
    std::deque<QByteArray> alarms_; // newest first
    std::optional<qint64> refreshedAtMs_;
};

} // namespace kelcon
