/*
 * Publishes the console's alarms, controller states and GSM node states to an MQTT broker through
 * MqttClient. An alarm is appended to the outbox and becomes sendable only after the 100 ms sync,
 * then goes out in queue order at QoS 1. On acknowledgement its outbox record is removed at the
 * next housekeeping tick. Each CAN frame updates a device record and marks it dirty. Every 250 ms
 * housekeeping hands snapshots of dirty devices to the Builder thread, whose encoded bytes come
 * back through a queued takeBuilt call and are published retained at QoS 0 only when they differ,
 * are forced or the heard time is due. A new connection resends the status, the nodes and every
 * device.
 */
#include "mqtt/MqttPublisher.h"

#include "can/DeviceRegister.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>
#include <chrono>

namespace kelcon {

namespace {

// Interval of timer_, which drives housekeeping; checkActivity runs only every kActivityCheckMs,
// so about every 20th tick.
constexpr int kHousekeepingMs = 250;
// The time alone changed: sent again now and then, so that "lastHeard" does not grow stale.
constexpr qint64 kHeardRefreshMs = 60'000;
// New alarms' outbox records are synced together this long after the first of them; none is sent
// before. Well inside the event database's own commit pace.
constexpr int kOutboxSyncMs = 100;
// Bounds of the alarm retry pause in onRefused: the first refusal waits this long, and each later
// one doubles the pause up to kLastRetryMs.
constexpr qint64 kFirstRetryMs = 1000;
constexpr qint64 kLastRetryMs = 60'000;
constexpr qint64 kActivityCheckMs = 5000;
// Name of the installation id file inside the folder passed to mqttInstallationId.
const QString kIdFile = QStringLiteral("mqtt-client-id");

// 64 random bits as 16 lowercase hex digits, zero-padded, so 0xAB gives "00000000000000ab". The
// result always passes isInstallationId.
QString randomId() {
    const quint64 n = QRandomGenerator::system()->generate64();
    return QStringLiteral("%1").arg(n, 16, 16, QLatin1Char('0'));
}

// Only exactly 16 characters from 0-9 and a-f are accepted: uppercase, a shorter id or stray text
// make the caller make a new one.
bool isInstallationId(const QByteArray& id) {
    if (id.size() != 16)
        return false;
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Single-line JSON, without whitespace, for payloads.
QByteArray compact(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

// The newline written after the id is removed by trimmed() when it is read back. Unreadable or
// invalid content falls through and is overwritten. The file is closed first so it can be reopened
// for writing. A failed write is ignored, and the new id is returned anyway.
QString mqttInstallationId(const QString& folder) {
    QFile f(QDir(folder).filePath(kIdFile));
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray id = f.readAll().trimmed();
        if (isInstallationId(id))
            return QString::fromLatin1(id);
        f.close();
    }
    const QString id = randomId();
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(id.toLatin1() + '\n');
    return id;
}

// The device messages' own thread: it takes copies of the records and gives back the bytes.
struct MqttPublisher::Builder {
    // Guards pending, stop and owner: they are shared between the builder thread and the
    // publisher's thread.
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::pair<quint64, MqttDevice>> pending;
    bool stop = false;
    MqttPublisher* owner = nullptr; // under mutex; null once the publisher is gone
    std::thread thread;

    // Swaps the whole queue out and encodes it without the lock, so sendDevices can queue more
    // meanwhile. The result goes back as one batch per wake-up.
    void run() {
        std::unique_lock lock(mutex);
        while (!stop) {
            // The predicate also covers a notify that came before the wait began, and spurious
            // wake-ups.
            wake.wait(lock, [this] { return stop || !pending.empty(); });
            if (stop)
                break;
            std::vector<std::pair<quint64, MqttDevice>> work;
            work.swap(pending);
            lock.unlock();
            std::vector<Built> built;
            built.reserve(work.size());
            for (const auto& [id, d] : work) {
                DeviceBytes bytes = encodeDevice(d);
                built.push_back(Built{id, std::move(bytes.content), std::move(bytes.message)});
            }
            lock.lock();
            // owner is read under the lock. Once the destructor has cleared it, no further
            // takeBuilt call is queued.
            if (owner) {
                MqttPublisher* o = owner;
                QMetaObject::invokeMethod(
                    o, [o, b = std::move(built)]() mutable { o->takeBuilt(std::move(b)); },
                    Qt::QueuedConnection);
            }
        }
    }
};

// The client's signals and both timers are wired here. The thread lambda holds its own shared_ptr
// to the Builder, and owner is set before the thread starts.
MqttPublisher::MqttPublisher(Deps deps, QObject* parent)
    : QObject(parent), d_(std::move(deps)), client_(d_.postEvent), builder_(std::make_shared<Builder>()) {
    connect(&client_, &MqttClient::connected, this, &MqttPublisher::onConnected);
    connect(&client_, &MqttClient::disconnected, this, &MqttPublisher::onDisconnected);
    connect(&client_, &MqttClient::delivered, this, &MqttPublisher::onDelivered);
    connect(&client_, &MqttClient::refused, this, &MqttPublisher::onRefused);
    connect(&timer_, &QTimer::timeout, this, &MqttPublisher::housekeeping);
    syncTimer_.setSingleShot(true);
    syncTimer_.setInterval(kOutboxSyncMs);
    connect(&syncTimer_, &QTimer::timeout, this, &MqttPublisher::syncOutbox);
    builder_->owner = this;
    std::shared_ptr<Builder> b = builder_;
    builder_->thread = std::thread([b] { b->run(); });
}

// Stop and owner are set under the lock before the notify, so run() cannot miss them. After the
// join no batch can be posted back. Acknowledged alarms still held are removed from the outbox
// last.
MqttPublisher::~MqttPublisher() {
    {
        std::lock_guard lock(builder_->mutex);
        builder_->stop = true;
        builder_->owner = nullptr;
        builder_->wake.notify_all();
    }
    builder_->thread.join();
    releaseAcknowledged();
}

// The injected clock when one is given (Deps::elapsedMs), otherwise steady_clock in milliseconds;
// only differences of these values are used.
qint64 MqttPublisher::elapsed() const {
    if (d_.elapsedMs)
        return d_.elapsedMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Removes all acknowledged outbox records in one call. Without an outbox the list is just cleared.
void MqttPublisher::releaseAcknowledged() {
    if (acknowledged_.empty())
        return;
    if (outbox_)
        outbox_->remove(acknowledged_);
    acknowledged_.clear();
}

// Acknowledged records are released first, so a change of outbox state cannot leave them behind.
// wasDiscovery is read before settings_ is overwritten. A missing installation id falls back to a
// random one for this run only. When MQTT is disabled an empty Config goes to the client, which
// only stops it. Alarms are dropped only when the settings are not held.
void MqttPublisher::apply(const MqttSettings& settings, const QString& nodeName, int neact02, int neact06) {
    releaseAcknowledged();
    neact02_ = neact02;
    neact06_ = neact06;
    const bool wasDiscovery = settings_.discovery;
    settings_ = settings;
    prefix_ = mqttTopicPrefix(settings, nodeName);
    if (installationId_.isEmpty())
        installationId_ = randomId();
    MqttClient::Config c;
    if (settings.enabled()) {
        c.host = settings.host.trimmed();
        c.port = mqttPort(settings);
        c.tls = settings.tls;
        c.ca = settings.ca.trimmed();
        c.user = settings.user;
        c.pass = settings.pass;
        c.clientId = mqttClientId(settings, installationId_);
        c.statusTopic = prefix_ + QStringLiteral("/status");
        if (!timer_.isActive())
            timer_.start(kHousekeepingMs);
    } else {
        timer_.stop();
        if (!settings.held)
            dropAlarms();
    }
    // Discovery just switched on: each device sends its configs again after its next state
    // message, since announce runs from takeBuilt.
    if (settings_.discovery && !wasDiscovery) {
        for (auto& [id, dev] : devices_)
            dev.announced = false;
    }
    // The client ignores an unchanged Config, so settings that do not touch the broker do not
    // reconnect.
    client_.configure(c);
}

// Switched off on purpose: nothing is to go to a broker any more.
void MqttPublisher::dropAlarms() {
    // Outbox ids are collected before the queue is cleared; alarms with outboxId 0 have no record
    // to remove.
    std::vector<std::uint64_t> ids;
    for (const QueuedAlarm& q : alarms_) {
        if (q.outboxId != 0)
            ids.push_back(q.outboxId);
    }
    const std::size_t count = alarms_.size();
    alarms_.clear();
    inFlight_.clear();
    if (count == 0)
        return;
    // A sync that was still due is run now, and its timer stopped, before the records are removed.
    if (syncTimer_.isActive()) {
        syncTimer_.stop();
        if (outbox_)
            outbox_->sync();
    }
    if (outbox_ && !ids.empty())
        outbox_->remove(ids);
    d_.postEvent(QStringLiteral("MQTT отключен: из очереди удалено аварий: %1").arg(count));
}

// Each alarm gets the next seq and a fresh UUID in its message, so a resend carries the same id.
// With an outbox it stays non-durable until syncOutbox. The first alarm starts the 100 ms timer
// and later ones join it: alarms at 0, 40 and 90 ms share one sync at 100 ms. Without an outbox it
// is durable at once, with outboxId 0.
void MqttPublisher::publishAlarm(const Alarm& alarm) {
    if (!keepsAlarms())
        return;
    QueuedAlarm q;
    q.seq = nextSeq_++;
    q.message = alarmMessage(alarm, QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (outbox_) {
        q.outboxId = outbox_->append(AlarmOutbox::Kind::Broker, q.message, false);
        if (!syncTimer_.isActive())
            syncTimer_.start();
    } else {
        q.durable = true;
    }
    alarms_.push_back(std::move(q));
    // Sends at once only what is already durable; sendAlarms stops at the first alarm that is not.
    sendAlarms();
}

// Marks every queued alarm durable, including restored and earlier ones, then sends them in order.
void MqttPublisher::syncOutbox() {
    // A failed sync is reported by the outbox; the alarms still go out from memory.
    if (outbox_)
        outbox_->sync();
    for (QueuedAlarm& q : alarms_)
        q.durable = true;
    sendAlarms();
}

// Restored alarms are already on disk, so they are durable at once. They are queued behind any
// present alarm and go out at the next sendAlarms.
bool MqttPublisher::restore(const AlarmOutbox::Entry& entry) {
    if (!keepsAlarms())
        return false;
    QueuedAlarm q;
    q.outboxId = entry.id;
    q.seq = nextSeq_++;
    q.message = entry.body;
    q.durable = true;
    alarms_.push_back(std::move(q));
    return true;
}

// queued keeps each id in dirty_ at most once, however many frames arrive.
void MqttPublisher::markDirty(quint64 id, Device& dev) {
    dev.dirty = true;
    if (!dev.queued) {
        dev.queued = true;
        dirty_.push_back(id);
    }
}

// The device id comes from node, type and number. try_emplace creates the record on its first
// frame, and only then is it registered with sensors_. A device that was inactive is forced out
// even if its content matches the last message.
void MqttPublisher::frame(const TCanFrame& f, UzelIdent node) {
    if (!enabled())
        return;
    const int type = deviceType(f.ident);
    if (!isMqttDeviceType(type))
        return;
    const quint64 id = mqttDeviceId(node, type, deviceNumber(f.ident));
    const auto [it, added] = devices_.try_emplace(id);
    Device& dev = it->second;
    MqttDevice& d = dev.d;
    feedDevice(d, f, node, d_.clock.nowMs(), d_.seed);
    if (added)
        sensors_.added(id, d);
    dev.heardMs = elapsed();
    if (!d.active) {
        d.active = true;
        dev.force = true;
    }
    markDirty(id, dev);
}

// sensors_.take picks the devices of this node. Only those with a record whose readings changed
// are marked dirty.
void MqttPublisher::sensors(UzelIdent node, const std::vector<SensorReading>& readings) {
    if (!enabled())
        return;
    for (quint64 id : sensors_.take(node, readings)) {
        const auto it = devices_.find(id);
        if (it != devices_.end() && it->second.d.record && takeSensorReadings(*it->second.d.record, readings))
            markDirty(id, it->second);
    }
}

// Installation id, node, lowercased type name without hyphens and number joined by underscores:
// unique per installation, so several consoles on one broker do not collide.
QString MqttPublisher::objectId(const MqttDevice& d) const {
    QString type = typeName(d.type).toLower();
    type.remove(u'-');
    return QStringLiteral("kelcon_%1_%2_%3_%4").arg(installationId_).arg(d.node).arg(type).arg(d.number);
}

namespace {

struct DiscoveryEntity {
    const char* component;
    const char* suffix;
    const char* name;
    const char* value; // Jinja template over the device message
    bool temperature;
};

// Three temperature sensors (circuit 1 supply and return, outside) and one binary alarm. Each
// value is a template evaluated over the retained device message.
const DiscoveryEntity kEntities[] = {
    {"sensor", "supply", "подача", "{{ value_json.circuits['1'].supply }}", true},
    {"sensor", "return", "обратка", "{{ value_json.circuits['1']['return'] }}", true},
    {"sensor", "outside", "наружная температура", "{{ value_json.outsideTemperature }}", true},
    {"binary_sensor", "alarm", "авария", "{{ 'ON' if value_json.alarm else 'OFF' }}", false},
};

// Example pattern: homeassistant/sensor/<objectId>_supply/config.
QString discoveryTopic(const DiscoveryEntity& e, const QString& objectId) {
    return QStringLiteral("homeassistant/%1/%2_%3/config")
        .arg(QLatin1String(e.component), objectId, QLatin1String(e.suffix));
}

// Temperature entities are left out for type 6; the alarm entity fits every type.
bool entityFits(const DiscoveryEntity& e, int type) {
    return !e.temperature || type != 6;
}

} // namespace

// Home Assistant learns of the controller's temperatures and alarm state from retained configs.
void MqttPublisher::announce(Device& dev) {
    const MqttDevice& d = dev.d;
    const QString object = objectId(d);
    const QString stateTopic =
        prefix_ + QStringLiteral("/device/") + deviceTopicPart(d.node, d.type, d.number);
    const QString building = d.record->Name.text().trimmed();
    QJsonObject device;
    device[QStringLiteral("identifiers")] = QJsonArray{object};
    device[QStringLiteral("name")] =
        QStringLiteral("%1 %2 № %3")
            .arg(building.isEmpty() ? QStringLiteral("Kelcon") : building, typeName(d.type))
            .arg(d.number);
    device[QStringLiteral("model")] = typeName(d.type);
    device[QStringLiteral("manufacturer")] = QStringLiteral("Kelcon");
    for (const DiscoveryEntity& e : kEntities) {
        if (!entityFits(e, d.type))
            continue;
        QJsonObject c;
        c[QStringLiteral("name")] = QString::fromUtf8(e.name);
        const QString entity = object + u'_' + QString::fromLatin1(e.suffix);
        c[QStringLiteral("unique_id")] = entity;
        c[QStringLiteral("object_id")] = entity;
        c[QStringLiteral("state_topic")] = stateTopic;
        c[QStringLiteral("value_template")] = QString::fromUtf8(e.value);
        c[QStringLiteral("availability_topic")] = prefix_ + QStringLiteral("/status");
        c[QStringLiteral("payload_available")] = QStringLiteral("online");
        c[QStringLiteral("payload_not_available")] = QStringLiteral("offline");
        c[QStringLiteral("device")] = device;
        if (e.temperature) {
            c[QStringLiteral("device_class")] = QStringLiteral("temperature");
            c[QStringLiteral("unit_of_measurement")] = QStringLiteral("°C");
            c[QStringLiteral("state_class")] = QStringLiteral("measurement");
        } else {
            c[QStringLiteral("device_class")] = QStringLiteral("problem");
        }
        // The publish result is not checked; announced is set regardless and reset on the next
        // connection.
        client_.publish(discoveryTopic(e, object), compact(c), 1, true);
    }
    dev.announced = true;
}

// Retained topics are emptied only while connected. Otherwise the device is only dropped locally
// and in sensors_.
void MqttPublisher::forget(UzelIdent node, int number, int type) {
    const auto it = devices_.find(mqttDeviceId(node, type, number));
    if (it == devices_.end())
        return;
    const MqttDevice& d = it->second.d;
    if (client_.isConnected()) {
        // An empty retained message takes the retained one away: the device is gone from the
        // broker and from Home Assistant.
        client_.publish(prefix_ + QStringLiteral("/device/") + deviceTopicPart(d.node, d.type, d.number),
                        QByteArray(), 1, true);
        if (settings_.discovery) {
            for (const DiscoveryEntity& e : kEntities) {
                if (entityFits(e, d.type))
                    client_.publish(discoveryTopic(e, objectId(d)), QByteArray(), 1, true);
            }
        }
    }
    sensors_.removed(it->first, d.node);
    devices_.erase(it);
}

// Nothing is sent when the state equals the one already sent. Any change clears sent, and sendNode
// sets it again only on success.
void MqttPublisher::nodeState(UzelIdent node, const QString& name, const QString& seenAddress,
                              bool connected) {
    NodeState& n = nodes_[node];
    // A node without a connection keeps the address it last came from.
    const QString address = seenAddress.isEmpty() ? n.address : seenAddress;
    if (n.sent && n.name == name && n.address == address && n.connected == connected)
        return;
    n.name = name;
    n.address = address;
    n.connected = connected;
    n.sent = false;
    sendNode(node, n);
}

// sent becomes true only when the library accepts the message (id >= 0). Unsent nodes go out again
// in onConnected.
void MqttPublisher::sendNode(UzelIdent node, NodeState& n) {
    if (!client_.isConnected())
        return;
    n.sent = client_.publish(prefix_ + QStringLiteral("/node/%1").arg(node),
                             compact(nodeContent(node, n.name, n.address, n.connected)), 1, true) >= 0;
}

// A sync still due runs first, so queued alarms reach the disk before the client publishes
// "offline" and stops. Acknowledged records are released last.
void MqttPublisher::shutDown() {
    if (syncTimer_.isActive()) {
        syncTimer_.stop();
        syncOutbox();
    }
    timer_.stop();
    client_.stop();
    releaseAcknowledged();
}

// Order matters: activity changes are marked before sendDevices runs in the same tick.
void MqttPublisher::housekeeping() {
    // A crash before this only sends these alarms once more, with their ids.
    releaseAcknowledged();
    const qint64 now = elapsed();
    if (now - activityAtMs_ >= kActivityCheckMs) {
        activityAtMs_ = now;
        checkActivity();
    }
    sendAlarms();
    sendDevices();
}

// Once every few seconds rather than with every frame or tick: a controller falls silent over
// minutes.
void MqttPublisher::checkActivity() {
    // The timeout in minutes is neact06_ for type 6, neact02_ otherwise. With neact02_ = 5 a
    // device silent for 300000 ms or more turns inactive. Each change is forced out.
    const qint64 now = elapsed();
    for (auto& [id, dev] : devices_) {
        const int minutes = dev.d.type == 6 ? neact06_ : neact02_;
        const bool active = now - dev.heardMs < qint64(minutes) * 60'000;
        if (active != dev.d.active) {
            dev.d.active = active;
            dev.force = true;
            markDirty(id, dev);
        }
    }
}

// Dirty devices still building, or sent less than kDeviceIntervalMs ago, stay in dirty_ with
// queued still set. Ids of erased devices are dropped. The rest are snapshotted, counted in
// building_ and handed to the builder under its lock. sentAtMs -1 means nothing went out yet, so
// the interval does not hold it back.
void MqttPublisher::sendDevices() {
    // A broker that does not read gets nothing new built for it: what changed waits, marked.
    if (!client_.isConnected() || dirty_.empty() || client_.pendingBytes() > kDeviceBacklogLimit)
        return;
    const qint64 now = elapsed();
    std::vector<quint64> later;
    std::vector<std::pair<quint64, MqttDevice>> work;
    for (quint64 id : dirty_) {
        const auto it = devices_.find(id);
        if (it == devices_.end())
            continue;
        Device& dev = it->second;
        // At most once a second: what changes meanwhile goes with the next message.
        if (dev.building || (dev.sentAtMs >= 0 && now - dev.sentAtMs < kDeviceIntervalMs)) {
            later.push_back(id);
            continue;
        }
        dev.queued = false;
        dev.dirty = false;
        dev.building = true;
        dev.sentAtMs = now;
        work.emplace_back(id, deviceSnapshot(dev.d));
    }
    dirty_.swap(later);
    if (work.empty())
        return;
    building_ += work.size();
    std::lock_guard lock(builder_->mutex);
    for (auto& w : work)
        builder_->pending.push_back(std::move(w));
    builder_->wake.notify_one();
}

// building_ is decreased without going below zero. For each result: erased devices are ignored,
// and a lost connection marks the device again. A result is skipped when it is not forced, its
// content equals the last one sent and the heard time is not due. That refresh is due once heardMs
// is 60000 ms or more past sentHeardMs. The message itself is published retained at QoS 0.
void MqttPublisher::takeBuilt(std::vector<Built> built) {
    building_ -= std::min<std::uint64_t>(building_, built.size());
    bool skipped = false;
    for (Built& b : built) {
        const auto it = devices_.find(b.id);
        if (it == devices_.end())
            continue;
        Device& dev = it->second;
        dev.building = false;
        if (!client_.isConnected()) {
            markDirty(b.id, dev);
            continue;
        }
        const bool heardDue = dev.heardMs - dev.sentHeardMs >= kHeardRefreshMs;
        if (!dev.force && b.content == dev.sentContent && !heardDue)
            continue;
        // A broker that does not read: the state stays marked and goes out once it reads again.
        if (client_.pendingBytes() > kDeviceBacklogLimit) {
            dev.sentAtMs = -1; // nothing went out: it may go as soon as the broker has read
            markDirty(b.id, dev);
            skipped = true;
            continue;
        }
        const MqttDevice& d = dev.d;
        const int mid =
            client_.publish(prefix_ + QStringLiteral("/device/") + deviceTopicPart(d.node, d.type, d.number),
                            b.message, 0, true);
        if (mid < 0) {
            markDirty(b.id, dev);
            continue;
        }
        // The library counts message ids round: an alarm still waiting under this one is sent
        // again rather than taken for acknowledged by this message.
        if (const auto a = inFlight_.find({client_.session(), mid}); a != inFlight_.end()) {
            for (QueuedAlarm& q : alarms_) {
                if (q.seq == a->second)
                    q.inFlight = false;
            }
            inFlight_.erase(a);
        }
        ++devicesSent_;
        dev.force = false;
        dev.sentHeardMs = dev.heardMs;
        dev.sentContent = std::move(b.content);
        if (settings_.discovery && !dev.announced)
            announce(dev);
    }
    // The event is posted only on entering the skipping state. skipping_ changes only when a batch
    // arrived, so one event per episode.
    if (skipped && !skipping_)
        d_.postEvent(QStringLiteral("MQTT: брокер не успевает принимать, состояния устройств пропущены"));
    if (!built.empty())
        skipping_ = skipped;
}

// Stops at the retry time, at kAlarmsInFlight alarms in flight, at the first non-durable alarm or
// at a publish the library refuses. In-flight alarms are stepped over, and the map is keyed by
// session and message id.
void MqttPublisher::sendAlarms() {
    if (!client_.isConnected() || elapsed() < retryAtMs_)
        return;
    const QString topic = prefix_ + QStringLiteral("/alarm");
    for (QueuedAlarm& q : alarms_) {
        if (int(inFlight_.size()) >= kAlarmsInFlight)
            break;
        if (q.inFlight)
            continue;
        // Order holds: nothing passes an alarm that is not on the disk yet.
        if (!q.durable)
            break;
        const int mid = client_.publish(topic, q.message, 1, false);
        if (mid < 0)
            break;
        q.inFlight = true;
        inFlight_[{client_.session(), mid}] = q.seq;
    }
}

void MqttPublisher::onConnected() {
    // Retained "online" overwrites the will's retained "offline" on the same topic.
    client_.publish(prefix_ + QStringLiteral("/status"), QByteArrayLiteral("online"), 1, true);
    for (auto& [node, n] : nodes_)
        sendNode(node, n);
    // A refusal pause does not carry over into a new connection.
    retryAtMs_ = 0;
    sendAlarms();
    // The broker may have lost retained state, so every device is forced, sendable at once and
    // announced again.
    for (auto& [id, dev] : devices_) {
        dev.force = true;
        dev.announced = false;
        dev.sentAtMs = -1;
        markDirty(id, dev);
    }
    sendDevices();
}

// Node states are marked unsent, so onConnected sends them again.
void MqttPublisher::onDisconnected() {
    // What was not acknowledged goes out again on the next connection, with the same id.
    for (QueuedAlarm& q : alarms_)
        q.inFlight = false;
    inFlight_.clear();
    for (auto& [node, n] : nodes_)
        n.sent = false;
}

void MqttPublisher::onDelivered(int mid) {
    // An id from an earlier session, or a delivered device message, finds no entry and is ignored.
    const auto a = inFlight_.find({client_.session(), mid});
    if (a == inFlight_.end())
        return;
    const std::uint64_t seq = a->second;
    inFlight_.erase(a);
    for (auto it = alarms_.begin(); it != alarms_.end(); ++it) {
        if (it->seq != seq)
            continue;
        // An alarm with outboxId 0 has no record, so it just leaves the queue.
        if (it->outboxId != 0)
            acknowledged_.push_back(it->outboxId);
        alarms_.erase(it);
        break;
    }
    // A delivery ends the backoff and re-enables the refusal event for any reason.
    retryDelayMs_ = 0;
    lastRefusal_ = 0;
    sendAlarms();
}

// The broker answered the alarm with a failure (an ACL, a quota): it stays queued, in its place,
// and is offered again after a pause.
void MqttPublisher::onRefused(int mid, int reason) {
    const auto a = inFlight_.find({client_.session(), mid});
    if (a == inFlight_.end())
        return;
    const std::uint64_t seq = a->second;
    inFlight_.erase(a);
    for (QueuedAlarm& q : alarms_) {
        if (q.seq == seq)
            q.inFlight = false;
    }
    // From 0 the clamp gives 1000; then 2000, 4000 and so on until 32000 doubles to 64000 and is
    // held at 60000.
    retryDelayMs_ = std::clamp(retryDelayMs_ * 2, kFirstRetryMs, kLastRetryMs);
    retryAtMs_ = elapsed() + retryDelayMs_;
    // The same reason twice in a row is reported once.
    if (reason != lastRefusal_) {
        lastRefusal_ = reason;
        d_.postEvent(QStringLiteral("MQTT: брокер не принял аварию (%1), она остается в очереди")
                         .arg(MqttClient::reasonText(reason)));
    }
}

} // namespace kelcon
