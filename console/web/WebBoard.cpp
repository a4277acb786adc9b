#include "web/WebBoard.h"

#include "can/DeviceRegister.h"
#include "core/Cp1251.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <algorithm>

namespace kelcon {

namespace {

quint64 deviceId(UzelIdent node, int type, int number) {
    return (quint64(quint32(node)) << 32) | (quint64(type & 0xFF) << 16) | quint64(number & 0xFFFF);
}

QByteArray joinArray(const std::vector<const QByteArray*>& items) {
    qsizetype size = 2;
    for (const QByteArray* b : items)
        size += b->size() + 1;
    QByteArray out;
    out.reserve(size);
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        out += *items[i];
    }
    out += ']';
    return out;
}

} // namespace

void WebBoard::frame(const TCanFrame& f, UzelIdent node) {
    const int type = deviceType(f.ident);
    if (type != 2 && type != 4 && type != 6 && type != 8)
        return;
    Entry& e = devices_[deviceId(node, type, deviceNumber(f.ident))];
    MqttDevice& d = e.device;
    if (!d.record) {
        d.node = node;
        d.type = type;
        d.number = deviceNumber(f.ident);
        d.record = createDeviceRecord(type, d.number, node, 0);
    }
    d.record->Decode(f);
    if (buildingName_ && d.record->Name.text().trimmed().isEmpty()) {
        const QByteArray name = toCp1251(buildingName_(node, d.number, type).trimmed()).left(10);
        std::copy(name.begin(), name.end(), d.record->Name.c.begin());
    }
    for (const RegisterItem& item : registerItems(f)) {
        if (item.kind >= register_item::kAlarmWord0 && item.kind <= register_item::kAlarmWord6)
            d.alarmWords[std::size_t(item.kind - register_item::kAlarmWord0)] = item.value;
        else if (item.kind == register_item::kKel06Alarm)
            d.alarmWords[0] = item.value;
    }
    d.lastHeard = clock_.now();
    d.active = true;
    d.dirty = true;
}

QByteArray WebBoard::alarm(const Alarm& a) {
    QByteArray message = alarmMessage(a, QUuid::createUuid().toString(QUuid::WithoutBraces));
    alarms_.push_front(message);
    if (alarms_.size() > kMaxAlarms)
        alarms_.pop_back();
    return message;
}

QByteArray WebBoard::alarmsJson() const {
    std::vector<const QByteArray*> items;
    items.reserve(alarms_.size());
    for (const QByteArray& a : alarms_)
        items.push_back(&a);
    return joinArray(items);
}

void WebBoard::refreshActive() {
    const QDateTime now = clock_.now();
    for (auto& [id, e] : devices_) {
        MqttDevice& d = e.device;
        const int minutes = d.type == 6 ? neact06_ : neact02_;
        const bool active = d.lastHeard.secsTo(now) < qint64(minutes) * 60;
        if (active != d.active) {
            d.active = active;
            d.dirty = true;
        }
    }
}

QByteArray WebBoard::devicesJson() const {
    std::vector<const Entry*> order;
    order.reserve(devices_.size());
    for (const auto& [id, e] : devices_) {
        if (!e.message.isEmpty())
            order.push_back(&e);
    }
    std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
        return std::tie(a->device.node, a->device.type, a->device.number) <
               std::tie(b->device.node, b->device.type, b->device.number);
    });
    std::vector<const QByteArray*> items;
    items.reserve(order.size());
    for (const Entry* e : order)
        items.push_back(&e->message);
    return joinArray(items);
}

std::optional<QByteArray> WebBoard::deviceJson(UzelIdent node, int type, int number) const {
    const auto it = devices_.find(deviceId(node, type, number));
    if (it == devices_.end())
        return std::nullopt;
    return deviceMessage(it->second.device);
}

std::vector<QByteArray> WebBoard::encodeChanged(qint64 nowMs, std::size_t limit) {
    refreshActive();
    std::vector<QByteArray> changed;
    std::size_t encoded = 0;
    for (auto& [id, e] : devices_) {
        MqttDevice& d = e.device;
        if (encoded >= limit)
            break;
        if (!d.dirty || (!e.message.isEmpty() && nowMs - d.sentAt < kDeviceIntervalMs))
            continue;
        ++encoded;
        d.dirty = false;
        d.sentAt = nowMs;
        // deviceMessage() is this content with "lastHeard": encoded once for both.
        QJsonObject o = deviceContent(d);
        QByteArray content = QJsonDocument(o).toJson(QJsonDocument::Compact);
        o[QStringLiteral("lastHeard")] = isoTime(d.lastHeard);
        e.message = QJsonDocument(o).toJson(QJsonDocument::Compact);
        // Only what the page shows decides: the time alone is no news.
        if (content == e.content)
            continue;
        e.content = std::move(content);
        changed.push_back(e.message);
    }
    return changed;
}

} // namespace kelcon
