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
#include <memory>

namespace kelcon {

// What a controller looks like to the broker (and to any other reader of its state): the decoded
// record the device windows use, fed with every frame of that controller, and what its register
// row holds.
struct MqttDevice {
    std::unique_ptr<TUstr> record;
    UzelIdent node = 0;
    int type = 0;
    int number = 0;
    QDateTime lastHeard;
    std::array<std::uint8_t, 7> alarmWords{};
    bool active = true;
};

// "2030-01-14T12:00:00.250+03:00": ISO 8601 with milliseconds and the offset always written out.
QString isoTime(const QDateTime& time);
// The alarm message; `id` stays with it in the outbox, so a message sent again carries it too.
QByteArray alarmMessage(const Alarm& alarm, const QString& id);
// The device message without "lastHeard" (what decides whether it changed) and with it.
// Circuits, zones and boilers are objects keyed by their number ("1", "2", ...), each with flat
// fields: numbers (°C, %, bar, seconds; 0 and 1 for off and on), a name, or null for no value.
QJsonObject deviceContent(const MqttDevice& d);
QByteArray deviceMessage(const MqttDevice& d);
// "<node>/KEL-08/<number>", the part of the device topic after "device/".
QString deviceTopicPart(UzelIdent node, int type, int number);

} // namespace kelcon
