/*
 * Keeps the web page's picture of the plant. frame and sensors update a controller's record and
 * put its id once into dirty_. encodeChanged later takes queued ids in turn, encodes each at most
 * once per kDeviceIntervalMs and at most limit per call, and reports those whose content changed.
 * The device list joins these cached messages instead of encoding again. Alarms are kept newest
 * first, up to kMaxAlarms of them.
 */
#include "web/WebBoard.h"

#include "can/DeviceRegister.h"

#include <QUuid>

#include <algorithm>

namespace kelcon {

namespace {

// The reserve counts two brackets plus each item and one comma: three items of 10 bytes reserve 35
// bytes, and 34 are used.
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

// Only frames of MQTT device types are kept. try_emplace makes the entry on a controller's first
// frame, and sensors_.added then links the new controller to its node so that later sensor
// readings reach it.
void WebBoard::frame(const TCanFrame& f, UzelIdent node) {
    const int type = deviceType(f.ident);
    if (!isMqttDeviceType(type))
        return;
    const quint64 id = mqttDeviceId(node, type, deviceNumber(f.ident));
    const auto [it, added] = devices_.try_emplace(id);
    Entry& e = it->second;
    feedDevice(e.device, f, node, clock_.nowMs(), seed_);
    if (added)
        sensors_.added(id, e.device);
    e.device.active = true;
    markDirty(id, e);
}

void WebBoard::sensors(UzelIdent node, const std::vector<SensorReading>& readings) {
    // The ids that take gives must already be in devices_, since at() fails otherwise; an id is
    // marked only when it has a record and the readings changed it.
    for (quint64 id : sensors_.take(node, readings)) {
        Entry& e = devices_.at(id);
        if (e.device.record && takeSensorReadings(*e.device.record, readings))
            markDirty(id, e);
    }
}

QByteArray WebBoard::alarm(const Alarm& a) {
    // Each message gets a new UUID; once there are more than kMaxAlarms, the oldest one is
    // dropped.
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

// queued keeps each id in dirty_ only once, however often it changes before it is encoded.
void WebBoard::markDirty(quint64 id, Entry& e) {
    e.dirty = true;
    if (!e.queued) {
        e.queued = true;
        dirty_.push_back(id);
    }
}

void WebBoard::refreshActive() {
    const qint64 now = clock_.nowMs();
    for (auto& [id, e] : devices_) {
        MqttDevice& d = e.device;
        // Type 6 uses the neact06_ threshold and every other type uses neact02_. With the default
        // of 5 minutes, a controller last heard 301 seconds ago turns inactive.
        const int minutes = d.type == 6 ? neact06_ : neact02_;
        const bool active = now - d.lastHeardMs < qint64(minutes) * 60'000;
        if (active != d.active) {
            d.active = active;
            markDirty(id, e);
        }
    }
}

QByteArray WebBoard::devicesJson() const {
    std::vector<const Entry*> order;
    order.reserve(devices_.size());
    for (const auto& [id, e] : devices_) {
        // Controllers not yet encoded have no message and are left out of the list.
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
    const auto it = devices_.find(mqttDeviceId(node, type, number));
    if (it == devices_.end())
        return std::nullopt;
    return deviceMessage(it->second.device);
}

std::vector<WebBoard::Change> WebBoard::encodeChanged(qint64 nowMs, std::size_t limit) {
    // The thresholds are minutes: a look at every controller now and then is enough, and a city
    // has ten thousand of them.
    if (!refreshedAtMs_ || nowMs - *refreshedAtMs_ >= kRefreshActiveMs || nowMs < *refreshedAtMs_) {
        refreshedAtMs_ = nowMs;
        refreshActive();
    }
    std::vector<Change> changed;
    std::size_t encoded = 0;
    // n is the queue's length on entry, so an id pushed back here is not seen twice in one call.
    for (std::size_t n = dirty_.size(); n > 0 && encoded < limit; --n) {
        const quint64 id = dirty_.front();
        dirty_.pop_front();
        Entry& e = devices_.at(id);
        // A controller never encoded has an empty message and goes through at once.
        if (!e.message.isEmpty() && nowMs - e.sentAtMs < kDeviceIntervalMs) {
            dirty_.push_back(id); // its second is not over: to the back, still marked
            continue;
        }
        MqttDevice& d = e.device;
        ++encoded;
        e.queued = false;
        e.dirty = false;
        e.sentAtMs = nowMs;
        DeviceBytes bytes = encodeDevice(d);
        e.message = std::move(bytes.message);
        // Only what the page shows decides: the time alone is no news.
        if (bytes.content == e.content)
            continue;
        e.content = std::move(bytes.content);
        Change& c = changed.emplace_back(Change{id, e.message, {}});
        // alarm starts at -1, so the first encoding with new content always gives a state.
        const int alarm = deviceAlarm(d) ? 1 : 0;
        if (alarm != e.alarm) {
            e.alarm = alarm;
            c.state = QStringLiteral(R"({"node":%1,"type":"%2","number":%3,"alarm":%4})")
                          .arg(qint64(d.node))
                          .arg(typeName(d.type))
                          .arg(d.number)
                          .arg(alarm)
                          .toUtf8();
        }
    }
    return changed;
}

} // namespace kelcon
