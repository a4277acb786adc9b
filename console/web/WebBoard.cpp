#include "web/WebBoard.h"

#include "can/DeviceRegister.h"
#include "core/Cp1251.h"

#include <QJsonDocument>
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
    std::vector<const MqttDevice*> order;
    order.reserve(devices_.size());
    for (const auto& [id, e] : devices_)
        order.push_back(&e.device);
    std::sort(order.begin(), order.end(), [](const MqttDevice* a, const MqttDevice* b) {
        return std::tie(a->node, a->type, a->number) < std::tie(b->node, b->type, b->number);
    });
    std::vector<QByteArray> messages;
    messages.reserve(order.size());
    for (const MqttDevice* d : order)
        messages.push_back(deviceMessage(*d));
    std::vector<const QByteArray*> items;
    items.reserve(messages.size());
    for (const QByteArray& m : messages)
        items.push_back(&m);
    return joinArray(items);
}

std::optional<QByteArray> WebBoard::deviceJson(UzelIdent node, int type, int number) const {
    const auto it = devices_.find(deviceId(node, type, number));
    if (it == devices_.end())
        return std::nullopt;
    return deviceMessage(it->second.device);
}

std::vector<QByteArray> WebBoard::takeChanges(qint64 nowMs, std::size_t limit) {
    refreshActive();
    std::vector<QByteArray> out;
    for (auto& [id, e] : devices_) {
        MqttDevice& d = e.device;
        if (out.size() >= limit)
            break;
        if (!d.dirty || nowMs - d.sentAt < kDeviceIntervalMs)
            continue;
        d.dirty = false;
        // Only what the page shows decides: the time alone is no news.
        const QByteArray content = QJsonDocument(deviceContent(d)).toJson(QJsonDocument::Compact);
        if (content == e.sentContent)
            continue;
        e.sentContent = content;
        d.sentAt = nowMs;
        out.push_back(deviceMessage(d));
    }
    return out;
}

} // namespace kelcon
