#pragma once

#include "can/CanFrame.h"
#include "can/DeviceRecord.h"
#include "core/Alarm.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kelcon {

// What a controller looks like to the broker (and to any other reader of its state): the decoded
// record the device windows use, fed with every frame of that controller, and what its register
// row holds.
struct MqttDevice {
    std::unique_ptr<TUstr> record;
    UzelIdent node = 0;
    int type = 0;
    int number = 0;
    qint64 lastHeardMs = 0; // since the epoch, UTC; 0 until a frame came
    std::array<std::uint8_t, 7> alarmWords{};
    bool active = true;
};

// Fills a new record from the controller's register row (building number and name).
using DeviceSeed = std::function<void(TUstr&)>;

// Controllers with a record of their own: KEL-02, -04, -06 and -08.
bool isMqttDeviceType(int type);
// One controller among all nodes' ones: node, type and number.
quint64 mqttDeviceId(UzelIdent node, int type, int number);
// Every frame of the controller (its type is one of isMqttDeviceType()): decoded into its record,
// which the first frame makes and seeds, so that the building's name and number (and with them the
// outside temperature of the building's broadcasts) are known before the controller's name frame.
// Cheap enough for the console's thread: a decode, and the item list for alarm frames only.
void feedDevice(MqttDevice& d, const TCanFrame& frame, UzelIdent node, qint64 nowMs, const DeviceSeed& seed);
// Each GSM node's controllers and its last sensor readings, which a controller heard later gets
// too: a node sends them once a minute.
class NodeSensors {
public:
    // The controller's record was just made: it takes the node's last readings.
    void added(quint64 id, MqttDevice& d);
    void removed(quint64 id, UzelIdent node);
    // The node's new readings, kept; gives its controllers, whose records the caller updates.
    const std::vector<quint64>& take(UzelIdent node, const std::vector<SensorReading>& readings);

private:
    static constexpr std::size_t kMaxKept = 32; // per node, the newest
    struct Node {
        std::vector<quint64> devices;
        std::vector<SensorReading> last;
    };
    std::unordered_map<UzelIdent, Node> nodes_;
};

// A copy of the record for another thread: the console keeps decoding into its own.
MqttDevice deviceSnapshot(const MqttDevice& d);

// "2030-01-14T12:00:00.250+03:00": ISO 8601 with milliseconds and the offset always written out.
QString isoTime(const QDateTime& time);
// The alarm message; `id` stays with it in the outbox, so a message sent again carries it too.
QByteArray alarmMessage(const Alarm& alarm, const QString& id);
// Whether the controller is in alarm: an alarm word or an alarm item set (the messages' "alarm").
bool deviceAlarm(const MqttDevice& d);
// The device message (compact JSON), and its content: the message without "lastHeard", which
// decides whether it is news. Circuits, zones and boilers are objects keyed by their number ("1",
// "2", ...), each with flat fields: numbers (°C, %, bar, seconds; 0 and 1 for off and on), a name,
// or null for no value.
struct DeviceBytes {
    QByteArray content, message;
};
DeviceBytes encodeDevice(const MqttDevice& d);
QByteArray deviceMessage(const MqttDevice& d);
// A controller's message goes out at most this often, however often it is heard.
inline constexpr qint64 kDeviceIntervalMs = 1000;
// A GSM node's state: "node", "name", "address", "connected".
QJsonObject nodeContent(UzelIdent node, const QString& name, const QString& address, bool connected);
// "<node>/KEL-08/<number>", the part of the device topic after "device/".
QString deviceTopicPart(UzelIdent node, int type, int number);

} // namespace kelcon
