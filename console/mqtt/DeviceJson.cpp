#include "mqtt/DeviceJson.h"

#include "can/DeviceRegister.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace kelcon {

namespace {

QJsonValue temperature(int t) {
    return isNoValue(t) ? QJsonValue() : QJsonValue(t);
}

// Historians store numbers: a flag is 0 or 1.
QJsonValue flag(std::uint8_t v) {
    return QJsonValue(v != 0 ? 1 : 0);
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

QJsonObject circuit(const TKonturKel& k) {
    QJsonObject o;
    o[QStringLiteral("name")] = trimmedName(k.Name);
    o[QStringLiteral("off")] = flag(k.Status.Otkl);
    o[QStringLiteral("supply")] = temperature(k.Temp);
    o[QStringLiteral("return")] = temperature(k.TempObrat);
    // The controller follows a heating curve (11: the user's, from its two points) above a minimum.
    o[QStringLiteral("curve")] = k.curveNumber();
    o[QStringLiteral("curveByReturn")] = k.curveByReturn() ? 1 : 0;
    o[QStringLiteral("setPointAtPlus8")] = k.KrivPlus8 ? QJsonValue(k.KrivPlus8) : QJsonValue();
    o[QStringLiteral("setPointAtMinus8")] = k.KrivMinus8 ? QJsonValue(k.KrivMinus8) : QJsonValue();
    o[QStringLiteral("minimum")] = k.TempMin ? QJsonValue(k.TempMin) : QJsonValue();
    o[QStringLiteral("pump1")] = flag(k.Nasos.Rabota1);
    o[QStringLiteral("pump2")] = k.Nasos.DvaNasosa ? flag(k.Nasos.Rabota2) : QJsonValue();
    o[QStringLiteral("pumpAlarm")] = flag(k.Nasos.Avar1 || k.Nasos.Avar2);
    if (!k.Status.BezKlapa) {
        // 1 opening, -1 closing, 0 still.
        o[QStringLiteral("valve")] = k.Klap.Otkr ? 1 : k.Klap.Zakr ? -1 : 0;
        o[QStringLiteral("valveAlarm")] = flag(k.Klap.Avar);
    }
    return o;
}

} // namespace

bool isMqttDeviceType(int type) {
    return type == 2 || type == 4 || type == 6 || type == 8;
}

quint64 mqttDeviceId(UzelIdent node, int type, int number) {
    return (quint64(quint32(node)) << 32) | (quint64(type & 0xFF) << 16) | quint64(number & 0xFFFF);
}

void feedDevice(MqttDevice& d, const TCanFrame& f, UzelIdent node, const QDateTime& now,
                const DeviceSeed& seed) {
    if (!d.record) {
        d.node = node;
        d.type = deviceType(f.ident);
        d.number = deviceNumber(f.ident);
        d.record = createDeviceRecord(d.type, d.number, node, 0);
        d.record->NomerUstr = d.number;
        if (seed)
            seed(*d.record);
    }
    d.record->Decode(f);
    // Only alarm reports and alarm-status frames carry alarm words: the others need no item list.
    const std::uint32_t cls = f.ident & 0x8000FF0Fu;
    if (cls == 0 || cls == 1 || cls == 0x8000FF0Bu) {
        for (const RegisterItem& item : registerItems(f)) {
            if (item.kind >= register_item::kAlarmWord0 && item.kind <= register_item::kAlarmWord6)
                d.alarmWords[std::size_t(item.kind - register_item::kAlarmWord0)] = item.value;
            else if (item.kind == register_item::kKel06Alarm)
                d.alarmWords[0] = item.value;
        }
    }
    d.lastHeard = now;
}

void NodeSensors::added(quint64 id, MqttDevice& d) {
    Node& n = nodes_[d.node];
    n.devices.push_back(id);
    if (d.record && !n.last.empty())
        takeSensorReadings(*d.record, n.last);
}

void NodeSensors::removed(quint64 id, UzelIdent node) {
    if (const auto it = nodes_.find(node); it != nodes_.end())
        std::erase(it->second.devices, id);
}

const std::vector<quint64>& NodeSensors::take(UzelIdent node, const std::vector<SensorReading>& readings) {
    Node& n = nodes_[node];
    for (const SensorReading& r : readings) {
        std::erase_if(n.last, [&](const SensorReading& k) {
            return k.channel == r.channel && k.reading.Kod == r.reading.Kod;
        });
        n.last.push_back(r);
    }
    if (n.last.size() > kMaxKept)
        n.last.erase(n.last.begin(), n.last.end() - std::ptrdiff_t(kMaxKept));
    return n.devices;
}

MqttDevice deviceSnapshot(const MqttDevice& d) {
    MqttDevice s;
    if (d.type == 6)
        s.record = std::make_unique<TUstrKel06>(static_cast<const TUstrKel06&>(*d.record));
    else
        s.record = std::make_unique<TUstr>(*d.record);
    s.node = d.node;
    s.type = d.type;
    s.number = d.number;
    s.lastHeard = d.lastHeard;
    s.alarmWords = d.alarmWords;
    s.active = d.active;
    return s;
}

QJsonObject nodeContent(UzelIdent node, const QString& name, const QString& address, bool connected) {
    QJsonObject o;
    o[QStringLiteral("node")] = qint64(node);
    o[QStringLiteral("name")] = name;
    o[QStringLiteral("address")] = address;
    o[QStringLiteral("connected")] = connected;
    return o;
}

QString isoTime(const QDateTime& time) {
    if (!time.isValid())
        return {};
    const int offset = time.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + (offset < 0 ? u'-' : u'+') +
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

bool deviceAlarm(const MqttDevice& d) {
    const bool anyWord =
        std::any_of(d.alarmWords.begin(), d.alarmWords.end(), [](std::uint8_t w) { return w != 0; });
    const auto& items = d.record->Avar;
    return anyWord || std::any_of(items.begin(), items.end(), [](std::uint8_t a) { return a != 0; });
}

QJsonObject deviceContent(const MqttDevice& d) {
    const TUstr& u = *d.record;
    QJsonObject o;
    o[QStringLiteral("node")] = qint64(d.node);
    o[QStringLiteral("type")] = typeName(d.type);
    o[QStringLiteral("number")] = d.number;
    o[QStringLiteral("building")] = trimmedName(u.Name);
    o[QStringLiteral("buildingNumber")] = u.NomZdan;
    o[QStringLiteral("active")] = d.active ? 1 : 0;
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
    // One number a dashboard can light a lamp with.
    o[QStringLiteral("alarm")] = deviceAlarm(d) ? 1 : 0;
    o[QStringLiteral("software")] = u.VersPO;

    // Pressure sensors a GSM node reports with the controller, in bar, keyed by their code.
    QJsonObject pressures;
    for (const AnalogReading& a : u.AnalogDatc) {
        if (a.Kod != 0)
            pressures[QString::number(a.Kod)] = double(a.Znac);
    }
    if (!pressures.isEmpty())
        o[QStringLiteral("pressures")] = pressures;

    if (d.type == 6) {
        const auto& z = static_cast<const TUstrKel06&>(u);
        o[QStringLiteral("floor")] = trimmedName(z.NameEtaz);
        o[QStringLiteral("floorNumber")] = z.NomEtaz;
        QJsonObject zones;
        for (std::size_t i = 0; i < z.KonturZon.size(); ++i) {
            const KonturKel06& k = z.KonturZon[i];
            if (isNoValue(k.Temp) && k.Ustavka == kNoValue && trimmedName(k.Name).isEmpty())
                continue;
            QJsonObject zone;
            zone[QStringLiteral("zone")] = k.NomZon;
            zone[QStringLiteral("name")] = trimmedName(k.Name);
            zone[QStringLiteral("temperature")] = temperature(k.Temp);
            zone[QStringLiteral("setPoint")] = temperature(k.Ustavka);
            zone[QStringLiteral("heating")] = flag(k.Vyh.Nagrev);
            zone[QStringLiteral("weekend")] = flag(k.Upr.Vyhodn);
            zones[QString::number(i + 1)] = zone;
        }
        o[QStringLiteral("zones")] = zones;
        return o;
    }

    o[QStringLiteral("outsideTemperature")] = temperature(u.TempUlic);
    QJsonObject mode;
    mode[QStringLiteral("weekend")] = flag(u.Rezim[kRezimVyhodn]);
    mode[QStringLiteral("stopped")] = flag(u.Rezim[kRezimStop]);
    o[QStringLiteral("mode")] = mode;
    QJsonObject circuits;
    for (std::size_t i = 0; i < u.Kontur.size(); ++i) {
        if (!u.Kontur[i].Status.NeIspolz)
            circuits[QString::number(i + 1)] = circuit(u.Kontur[i]);
    }
    o[QStringLiteral("circuits")] = circuits;
    if (!u.GVS.Status.NeIspolz) {
        QJsonObject w;
        w[QStringLiteral("name")] = trimmedName(u.GVS.Name);
        w[QStringLiteral("off")] = flag(u.GVS.Status.Otkl);
        w[QStringLiteral("temperature")] = temperature(u.GVS.Temp);
        w[QStringLiteral("setPoint")] = u.GVS.Ustavka ? QJsonValue(u.GVS.Ustavka) : QJsonValue();
        w[QStringLiteral("recirculation")] = temperature(u.GVS.TempRecirc);
        w[QStringLiteral("pump")] = flag(u.GVS.NasosGVS);
        w[QStringLiteral("recirculationPump")] = flag(u.GVS.NasosRecirc);
        o[QStringLiteral("hotWater")] = w;
    }
    // Make-up of the heating water and the pressure alarms the controller reports.
    QJsonObject makeUp;
    makeUp[QStringLiteral("valve")] = flag(u.KlapPodpit);
    makeUp[QStringLiteral("time")] = qint64(u.VremPodpit);
    makeUp[QStringLiteral("count")] = qint64(u.SchetPodpit);
    makeUp[QStringLiteral("required")] = flag(u.Sostoyanie.NuzhnaPodpit);
    makeUp[QStringLiteral("impossible")] = flag(u.Sostoyanie.NevozmPodpit);
    o[QStringLiteral("makeUp")] = makeUp;
    QJsonObject pressureAlarms;
    pressureAlarms[QStringLiteral("heatCarrier")] = flag(u.Avar[avar::kPressure]);
    pressureAlarms[QStringLiteral("gas")] = flag(u.Avar[avar::kGasPressure]);
    o[QStringLiteral("pressureAlarm")] = pressureAlarms;
    if (!u.Kotelnaya.NeIspolz) {
        QJsonObject b;
        b[QStringLiteral("supply")] = temperature(u.KotTempPodac);
        b[QStringLiteral("return")] = temperature(u.KotTempObrat);
        b[QStringLiteral("setPoint")] = u.KotUstavka ? QJsonValue(u.KotUstavka) : QJsonValue(); // 0: adaptive
        QJsonObject units;
        for (std::size_t i = 0; i < u.Kotelnaya.KolKotlov && i < u.Kotel.size(); ++i) {
            QJsonObject k;
            k[QStringLiteral("burner")] = flag(u.Kotel[i].Gorelka);
            k[QStringLiteral("stage2")] = flag(u.Kotel[i].Stup2);
            k[QStringLiteral("pump")] = flag(u.Kotel[i].Nasos);
            k[QStringLiteral("modulation")] = u.Kotel[i].UrovModul;
            units[QString::number(i + 1)] = k;
        }
        b[QStringLiteral("boilers")] = units;
        o[QStringLiteral("boilerRoom")] = b;
    }
    return o;
}

QByteArray deviceMessage(const MqttDevice& d) {
    return encodeDevice(d).message;
}

DeviceBytes encodeDevice(const MqttDevice& d) {
    QJsonObject o = deviceContent(d);
    const QString heard = isoTime(d.lastHeard);
    o[QStringLiteral("lastHeard")] = heard;
    DeviceBytes b;
    b.message = QJsonDocument(o).toJson(QJsonDocument::Compact);
    // The content is the message without its time: one encoding. Compact JSON has no blanks, so
    // cutting the member out (with the comma after it, or before it when it is the last) leaves
    // exactly what the object without it would give.
    const QByteArray member = "\"lastHeard\":\"" + heard.toUtf8() + '"';
    b.content = b.message;
    if (const qsizetype at = b.content.indexOf(member); at >= 0) {
        const bool commaAfter = b.content.at(at + member.size()) == ',';
        b.content.remove(commaAfter ? at : at - 1, member.size() + 1);
    }
    return b;
}

} // namespace kelcon
