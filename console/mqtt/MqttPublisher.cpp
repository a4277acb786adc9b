#include "mqtt/MqttPublisher.h"

#include "can/DeviceRegister.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

namespace kelcon {

namespace {

constexpr int kHousekeepingMs = 250;
constexpr qint64 kDeviceIntervalMs = 1000;
// The time alone changed: sent again now and then, so that "lastHeard" does not grow stale.
constexpr qint64 kHeardRefreshSecs = 60;
// New alarms' outbox records are synced together this long after the first of them; none is sent
// before. Well inside the event database's own commit pace.
constexpr int kOutboxSyncMs = 100;

QJsonValue temperature(int t) {
    return isNoValue(t) ? QJsonValue() : QJsonValue(t);
}

QString trimmedName(const Name10& n) {
    return n.text().trimmed();
}

QString sourceName(AlarmSource s) {
    switch (s) {
    case AlarmSource::Frame:
        return QStringLiteral("controller");
    case AlarmSource::NodeMessage:
        return QStringLiteral("node");
    case AlarmSource::Forwarded:
        return QStringLiteral("forwarded");
    case AlarmSource::Inactivity:
        return QStringLiteral("inactivity");
    }
    return {};
}

quint64 deviceId(UzelIdent node, std::uint32_t key) {
    return (quint64(quint32(node)) << 32) | key;
}

QJsonObject circuit(const TKonturKel& k, int index) {
    QJsonObject o;
    o[QStringLiteral("circuit")] = index;
    o[QStringLiteral("name")] = trimmedName(k.Name);
    o[QStringLiteral("off")] = k.Status.Otkl != 0;
    o[QStringLiteral("supply")] = temperature(k.Temp);
    o[QStringLiteral("return")] = temperature(k.TempObrat);
    // The controller follows a heating curve (11: the user's, from its two points) above a minimum.
    o[QStringLiteral("curve")] = k.Kriv & 0x7F;
    o[QStringLiteral("curveByReturn")] = (k.Kriv & 0x80) != 0;
    if (k.KrivPlus8 || k.KrivMinus8) {
        o[QStringLiteral("setPointAtPlus8")] = k.KrivPlus8;
        o[QStringLiteral("setPointAtMinus8")] = k.KrivMinus8;
    }
    o[QStringLiteral("minimum")] = k.TempMin ? QJsonValue(k.TempMin) : QJsonValue();
    o[QStringLiteral("pump1")] = k.Nasos.Rabota1 != 0;
    o[QStringLiteral("pump2")] = k.Nasos.DvaNasosa ? QJsonValue(k.Nasos.Rabota2 != 0) : QJsonValue();
    o[QStringLiteral("pumpAlarm")] = k.Nasos.Avar1 != 0 || k.Nasos.Avar2 != 0;
    if (!k.Status.BezKlapa) {
        o[QStringLiteral("valve")] = k.Klap.Otkr   ? QStringLiteral("opening")
                                     : k.Klap.Zakr ? QStringLiteral("closing")
                                                   : QStringLiteral("still");
        o[QStringLiteral("valveAlarm")] = k.Klap.Avar != 0;
    }
    return o;
}

} // namespace

QString isoTime(const QDateTime& time) {
    if (!time.isValid())
        return {};
    const int offset = time.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? u'-' : u'+') +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString deviceTopicPart(UzelIdent node, int type, int number) {
    return QStringLiteral("%1/%2/%3").arg(node).arg(typeName(type)).arg(number);
}

QByteArray alarmMessage(const Alarm& a, const QString& id) {
    QJsonObject o;
    o[QStringLiteral("id")] = id;
    o[QStringLiteral("time")] = isoTime(a.time);
    o[QStringLiteral("node")] = qint64(a.node);
    const bool ofDevice = (a.source == AlarmSource::Frame || a.source == AlarmSource::Forwarded) &&
                          deviceKey(a.frame.ident) != 0;
    if (ofDevice) {
        const int type = deviceType(a.frame.ident), number = deviceNumber(a.frame.ident);
        o[QStringLiteral("device")] = deviceTopicPart(a.node, type, number);
        o[QStringLiteral("type")] = typeName(type);
        o[QStringLiteral("number")] = number;
    } else {
        o[QStringLiteral("device")] = QJsonValue();
        o[QStringLiteral("type")] = QJsonValue();
        o[QStringLiteral("number")] = QJsonValue();
    }
    o[QStringLiteral("text")] = a.text;
    o[QStringLiteral("source")] = sourceName(a.source);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QJsonObject deviceContent(const MqttDevice& d) {
    const TUstr& u = *d.record;
    QJsonObject o;
    o[QStringLiteral("node")] = qint64(d.node);
    o[QStringLiteral("type")] = typeName(d.type);
    o[QStringLiteral("number")] = d.number;
    o[QStringLiteral("building")] = trimmedName(u.Name);
    o[QStringLiteral("active")] = d.active;
    QJsonArray words;
    for (std::uint8_t w : d.alarmWords)
        words.append(int(w));
    o[QStringLiteral("alarmWords")] = words;
    QJsonArray alarms;
    for (int i = 0; i < kAvarCount; ++i) {
        if (u.Avar[std::size_t(i)])
            alarms.append(i);
    }
    o[QStringLiteral("alarms")] = alarms;
    o[QStringLiteral("software")] = u.VersPO;

    if (d.type == 6) {
        const auto& z = static_cast<const TUstrKel06&>(u);
        o[QStringLiteral("floor")] = trimmedName(z.NameEtaz);
        o[QStringLiteral("floorNumber")] = z.NomEtaz;
        QJsonArray zones;
        for (std::size_t i = 0; i < z.KonturZon.size(); ++i) {
            const KonturKel06& k = z.KonturZon[i];
            if (isNoValue(k.Temp) && k.Ustavka == kNoValue && trimmedName(k.Name).isEmpty())
                continue;
            QJsonObject zone;
            zone[QStringLiteral("circuit")] = int(i);
            zone[QStringLiteral("zone")] = k.NomZon;
            zone[QStringLiteral("name")] = trimmedName(k.Name);
            zone[QStringLiteral("temperature")] = temperature(k.Temp);
            zone[QStringLiteral("setPoint")] = temperature(k.Ustavka);
            zone[QStringLiteral("heating")] = k.Vyh.Nagrev != 0;
            zone[QStringLiteral("weekend")] = k.Upr.Vyhodn != 0;
            zones.append(zone);
        }
        o[QStringLiteral("zones")] = zones;
        return o;
    }

    o[QStringLiteral("outsideTemperature")] = temperature(u.TempUlic);
    QJsonObject mode;
    mode[QStringLiteral("weekend")] = u.Rezim[kRezimVyhodn] != 0;
    mode[QStringLiteral("stopped")] = u.Rezim[kRezimStop] != 0;
    o[QStringLiteral("mode")] = mode;
    QJsonArray circuits;
    for (std::size_t i = 0; i < u.Kontur.size(); ++i) {
        if (!u.Kontur[i].Status.NeIspolz)
            circuits.append(circuit(u.Kontur[i], int(i) + 1));
    }
    o[QStringLiteral("circuits")] = circuits;
    if (!u.GVS.Status.NeIspolz) {
        QJsonObject w;
        w[QStringLiteral("name")] = trimmedName(u.GVS.Name);
        w[QStringLiteral("off")] = u.GVS.Status.Otkl != 0;
        w[QStringLiteral("temperature")] = temperature(u.GVS.Temp);
        w[QStringLiteral("setPoint")] = u.GVS.Ustavka ? QJsonValue(u.GVS.Ustavka) : QJsonValue();
        w[QStringLiteral("recirculation")] = temperature(u.GVS.TempRecirc);
        w[QStringLiteral("pump")] = u.GVS.NasosGVS != 0;
        w[QStringLiteral("recirculationPump")] = u.GVS.NasosRecirc != 0;
        o[QStringLiteral("hotWater")] = w;
    }
    if (!u.Kotelnaya.NeIspolz) {
        QJsonObject b;
        b[QStringLiteral("supply")] = temperature(u.KotTempPodac);
        b[QStringLiteral("return")] = temperature(u.KotTempObrat);
        b[QStringLiteral("setPoint")] = u.KotUstavka ? QJsonValue(u.KotUstavka) : QJsonValue(); // 0: adaptive
        QJsonArray units;
        for (std::size_t i = 0; i < u.Kotelnaya.KolKotlov && i < u.Kotel.size(); ++i) {
            QJsonObject k;
            k[QStringLiteral("boiler")] = int(i) + 1;
            k[QStringLiteral("burner")] = u.Kotel[i].Gorelka != 0;
            k[QStringLiteral("stage2")] = u.Kotel[i].Stup2 != 0;
            k[QStringLiteral("pump")] = u.Kotel[i].Nasos != 0;
            k[QStringLiteral("modulation")] = u.Kotel[i].UrovModul;
            units.append(k);
        }
        b[QStringLiteral("boilers")] = units;
        o[QStringLiteral("boilerRoom")] = b;
    }
    return o;
}

QByteArray deviceMessage(const MqttDevice& d) {
    QJsonObject o = deviceContent(d);
    o[QStringLiteral("lastHeard")] = isoTime(d.lastHeard);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

MqttPublisher::MqttPublisher(Deps deps, QObject* parent)
    : QObject(parent), d_(std::move(deps)), client_(d_.postEvent) {
    connect(&client_, &MqttClient::connected, this, &MqttPublisher::onConnected);
    connect(&client_, &MqttClient::disconnected, this, &MqttPublisher::onDisconnected);
    connect(&client_, &MqttClient::delivered, this, &MqttPublisher::onDelivered);
    connect(&timer_, &QTimer::timeout, this, &MqttPublisher::housekeeping);
    syncTimer_.setSingleShot(true);
    syncTimer_.setInterval(kOutboxSyncMs);
    connect(&syncTimer_, &QTimer::timeout, this, &MqttPublisher::syncOutbox);
}

MqttPublisher::~MqttPublisher() {
    releaseAcknowledged();
}

void MqttPublisher::releaseAcknowledged() {
    if (acknowledged_.empty())
        return;
    if (outbox_)
        outbox_->remove(acknowledged_);
    acknowledged_.clear();
}

void MqttPublisher::apply(const MqttSettings& settings, const QString& nodeName, int neact02, int neact06) {
    releaseAcknowledged();
    neact02_ = neact02;
    neact06_ = neact06;
    settings_ = settings;
    prefix_ = mqttTopicPrefix(settings, nodeName);
    MqttClient::Config c;
    if (settings.enabled()) {
        c.host = settings.host.trimmed();
        c.port = mqttPort(settings);
        c.tls = settings.tls;
        c.ca = settings.ca.trimmed();
        c.user = settings.user;
        c.pass = settings.pass;
        c.clientId = mqttClientId(settings, prefix_);
        c.statusTopic = prefix_ + QStringLiteral("/status");
        if (!timer_.isActive())
            timer_.start(kHousekeepingMs);
    } else {
        timer_.stop();
    }
    client_.configure(c);
}

void MqttPublisher::publishAlarm(const Alarm& alarm) {
    if (!enabled())
        return;
    QueuedAlarm q;
    q.message = alarmMessage(alarm, QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (outbox_) {
        q.outboxId = outbox_->append(AlarmOutbox::Kind::Broker, q.message, false);
        if (!syncTimer_.isActive())
            syncTimer_.start();
    } else {
        q.durable = true;
    }
    alarms_.push_back(std::move(q));
    sendAlarms();
}

void MqttPublisher::syncOutbox() {
    // A failed sync is reported by the outbox; the alarms still go out from memory.
    if (outbox_)
        outbox_->sync();
    for (QueuedAlarm& q : alarms_)
        q.durable = true;
    sendAlarms();
}

bool MqttPublisher::restore(const AlarmOutbox::Entry& entry) {
    if (!enabled())
        return false;
    QueuedAlarm q;
    q.outboxId = entry.id;
    q.message = entry.body;
    q.durable = true;
    alarms_.push_back(std::move(q));
    return true;
}

void MqttPublisher::frame(const TCanFrame& f, UzelIdent node) {
    if (!enabled())
        return;
    const std::uint32_t key = deviceKey(f.ident);
    const int type = deviceType(f.ident);
    if (type != 2 && type != 4 && type != 6 && type != 8)
        return;
    MqttDevice& d = devices_[deviceId(node, key)];
    if (!d.record) {
        d.node = node;
        d.type = type;
        d.number = deviceNumber(f.ident);
        d.record = createDeviceRecord(type, d.number, node, 0);
    }
    d.record->Decode(f);
    for (const RegisterItem& item : registerItems(f)) {
        if (item.kind >= register_item::kAlarmWord0 && item.kind <= register_item::kAlarmWord6)
            d.alarmWords[std::size_t(item.kind - register_item::kAlarmWord0)] = item.value;
        else if (item.kind == register_item::kKel06Alarm)
            d.alarmWords[0] = item.value;
    }
    d.lastHeard = d_.clock.now();
    d.dirty = true;
}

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

void MqttPublisher::sendNode(UzelIdent node, NodeState& n) {
    if (!client_.isConnected())
        return;
    QJsonObject o;
    o[QStringLiteral("node")] = qint64(node);
    o[QStringLiteral("name")] = n.name;
    o[QStringLiteral("address")] = n.address;
    o[QStringLiteral("connected")] = n.connected;
    n.sent = client_.publish(prefix_ + QStringLiteral("/node/%1").arg(node),
                             QJsonDocument(o).toJson(QJsonDocument::Compact), 1, true) >= 0;
}

void MqttPublisher::shutDown() {
    if (syncTimer_.isActive()) {
        syncTimer_.stop();
        syncOutbox();
    }
    timer_.stop();
    client_.stop();
    releaseAcknowledged();
}

void MqttPublisher::housekeeping() {
    // A crash before this only sends these alarms once more, with their ids.
    releaseAcknowledged();
    const QDateTime now = d_.clock.now();
    for (auto& [id, d] : devices_) {
        const int minutes = d.type == 6 ? neact06_ : neact02_;
        const bool active = d.lastHeard.secsTo(now) < qint64(minutes) * 60;
        if (active != d.active) {
            d.active = active;
            d.dirty = true;
        }
    }
    sendDevices(false);
}

void MqttPublisher::sendDevices(bool all) {
    if (!client_.isConnected())
        return;
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    bool skipped = false;
    for (auto& [id, d] : devices_) {
        if (!all && (!d.dirty || nowMs - d.sentAt < kDeviceIntervalMs))
            continue;
        const QJsonObject content = deviceContent(d);
        const QByteArray bytes = QJsonDocument(content).toJson(QJsonDocument::Compact);
        d.dirty = false;
        if (!all && bytes == d.sentContent && d.sentHeard.secsTo(d.lastHeard) < kHeardRefreshSecs)
            continue;
        // A broker that does not read: the state stays marked and goes out once it reads again.
        if (client_.pendingBytes() > kDeviceBacklogLimit) {
            d.dirty = true;
            skipped = true;
            continue;
        }
        if (client_.publish(prefix_ + QStringLiteral("/device/") + deviceTopicPart(d.node, d.type, d.number),
                            deviceMessage(d), 0, true) < 0) {
            d.dirty = true;
            continue;
        }
        d.sentAt = nowMs;
        d.sentHeard = d.lastHeard;
        d.sentContent = bytes;
    }
    if (skipped && !skipping_)
        d_.postEvent(QStringLiteral("MQTT: брокер не успевает принимать, состояния устройств пропущены"));
    skipping_ = skipped;
}

void MqttPublisher::sendAlarms() {
    if (!client_.isConnected())
        return;
    const QString topic = prefix_ + QStringLiteral("/alarm");
    for (QueuedAlarm& q : alarms_) {
        if (inFlight_ >= kAlarmsInFlight)
            break;
        if (q.mid >= 0)
            continue;
        // Order holds: nothing passes an alarm that is not on the disk yet.
        if (!q.durable)
            break;
        q.mid = client_.publish(topic, q.message, 1, false);
        if (q.mid < 0)
            break;
        ++inFlight_;
    }
}

void MqttPublisher::onConnected() {
    client_.publish(prefix_ + QStringLiteral("/status"), QByteArrayLiteral("online"), 1, true);
    for (auto& [node, n] : nodes_)
        sendNode(node, n);
    sendAlarms();
    sendDevices(true);
}

void MqttPublisher::onDisconnected() {
    // What was not acknowledged goes out again on the next connection, with the same id.
    for (QueuedAlarm& q : alarms_)
        q.mid = -1;
    inFlight_ = 0;
    for (auto& [node, n] : nodes_)
        n.sent = false;
}

void MqttPublisher::onDelivered(int mid) {
    for (auto it = alarms_.begin(); it != alarms_.end(); ++it) {
        if (it->mid != mid)
            continue;
        if (it->outboxId != 0)
            acknowledged_.push_back(it->outboxId);
        alarms_.erase(it);
        --inFlight_;
        sendAlarms();
        return;
    }
}

} // namespace kelcon
