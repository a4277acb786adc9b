/*
 * Keeps the MQTT view of each controller and encodes it as JSON. feedDevice builds a device record
 * from its first CAN frame, then decodes every frame into it and picks out alarm words.
 * NodeSensors keeps each node's latest sensor readings and the ids of its devices, so a new device
 * gets the readings already known. encodeDevice writes compact JSON by hand with keys in sorted
 * order. It returns both the message and a "content" copy without the lastHeard member, so the
 * caller can tell real changes from time-only updates. alarmMessage builds alarm JSON through
 * QJsonObject.
 */
#include "mqtt/DeviceJson.h"

#include "can/DeviceRegister.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLatin1StringView>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

namespace kelcon {

using namespace Qt::Literals::StringLiterals;

namespace {

QString trimmedName(const Name10& n) {
    return n.text().trimmed();
}

// An enum value not listed gives an empty string.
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

} // namespace

// Only device types 2, 4, 6 and 8 are published over MQTT.
bool isMqttDeviceType(int type) {
    return type == 2 || type == 4 || type == 6 || type == 8;
}

quint64 mqttDeviceId(UzelIdent node, int type, int number) {
    // The node fills the high 32 bits, the type byte bits 16–23 and the number the low 16 bits.
    // Node 5, type 8, number 3 gives 0x0000000500080003, and bits 24–31 stay zero.
    return (quint64(quint32(node)) << 32) | (quint64(type & 0xFF) << 16) | quint64(number & 0xFFFF);
}

void feedDevice(MqttDevice& d, const TCanFrame& f, UzelIdent node, qint64 nowMs, const DeviceSeed& seed) {
    // Node, type and number are taken from the first frame only. Every later frame just decodes
    // into the same record.
    if (!d.record) {
        d.node = node;
        d.type = deviceType(f.ident);
        d.number = deviceNumber(f.ident);
        d.record = createDeviceRecord(d.type, d.number, node, 0);
        // NomerUstr is set before the seed runs, so the seed sees the device number.
        d.record->NomerUstr = d.number;
        if (seed)
            seed(*d.record);
    }
    d.record->Decode(f);
    // Only alarm reports and alarm-status frames carry alarm words: the others need no item list.
    const std::uint32_t cls = f.ident & 0x8000FF0Fu;
    if (cls == 0 || cls == 1 || cls == 0x8000FF0Bu) {
        for (const RegisterItem& item : registerItems(f)) {
            // Alarm words 0–6 each go to their own slot. The KEL-06 alarm also lands in slot 0, so
            // whichever of the two arrives last wins there.
            if (item.kind >= register_item::kAlarmWord0 && item.kind <= register_item::kAlarmWord6)
                d.alarmWords[std::size_t(item.kind - register_item::kAlarmWord0)] = item.value;
            else if (item.kind == register_item::kKel06Alarm)
                d.alarmWords[0] = item.value;
        }
    }
    // The heard time moves on every frame, including frames that carry no alarm words.
    d.lastHeardMs = nowMs;
}

void NodeSensors::added(quint64 id, MqttDevice& d) {
    // operator[] creates the node entry with its first device. A device added later is given the
    // node's kept readings at once instead of waiting for the next report.
    Node& n = nodes_[d.node];
    n.devices.push_back(id);
    if (d.record && !n.last.empty())
        takeSensorReadings(*d.record, n.last);
}

void NodeSensors::removed(quint64 id, UzelIdent node) {
    // An unknown node is ignored. A node whose devices are all removed keeps its entry and its
    // readings.
    if (const auto it = nodes_.find(node); it != nodes_.end())
        std::erase(it->second.devices, id);
}

const std::vector<quint64>& NodeSensors::take(UzelIdent node, const std::vector<SensorReading>& readings) {
    Node& n = nodes_[node];
    for (const SensorReading& r : readings) {
        // A reading with the same channel and code replaces the older one and moves to the end, so
        // last runs from least to most recently updated.
        std::erase_if(n.last, [&](const SensorReading& k) {
            return k.channel == r.channel && k.reading.Kod == r.reading.Kod;
        });
        n.last.push_back(r);
    }
    // Only the newest kMaxKept readings survive. With kMaxKept 20 and 23 kept, the first three are
    // dropped.
    if (n.last.size() > kMaxKept)
        n.last.erase(n.last.begin(), n.last.end() - std::ptrdiff_t(kMaxKept));
    // The caller gets the node's device ids to hand the same readings to.
    return n.devices;
}

MqttDevice deviceSnapshot(const MqttDevice& d) {
    MqttDevice s;
    // KEL-06 records are copied as TUstrKel06 so their zone and floor fields survive. d.record
    // must be set.
    if (d.type == 6)
        s.record = std::make_unique<TUstrKel06>(static_cast<const TUstrKel06&>(*d.record));
    else
        s.record = std::make_unique<TUstr>(*d.record);
    s.node = d.node;
    s.type = d.type;
    s.number = d.number;
    s.lastHeardMs = d.lastHeardMs;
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
    // An invalid time gives an empty string.
    if (!time.isValid())
        return {};
    // An offset of 10800 s is 180 minutes and gives "+03:00". An offset of −12600 s gives
    // "−03:30", and UTC gives "+00:00".
    const int offset = time.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + (offset < 0 ? u'-' : u'+') +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString deviceTopicPart(UzelIdent node, int type, int number) {
    // Node 12, type 8, number 3 gives "12/", then typeName(8), then "/3".
    return QStringLiteral("%1/%2/%3").arg(node).arg(typeName(type)).arg(number);
}

QByteArray alarmMessage(const Alarm& a, const QString& id) {
    QJsonObject o;
    o[QStringLiteral("id")] = id;
    o[QStringLiteral("time")] = isoTime(a.time);
    o[QStringLiteral("node")] = qint64(a.node);
    // Device fields are filled only for frame or forwarded alarms whose ident names a device.
    // Every other alarm still carries the three keys as null, so all alarm messages have the same
    // members.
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
    // A device is in alarm when any alarm word or any Avar entry is nonzero.
    const bool anyWord =
        std::any_of(d.alarmWords.begin(), d.alarmWords.end(), [](std::uint8_t w) { return w != 0; });
    const auto& items = d.record->Avar;
    return anyWord || std::any_of(items.begin(), items.end(), [](std::uint8_t a) { return a != 0; });
}

namespace {

// Compact JSON written straight into bytes, as QJsonDocument::Compact writes it: the callers give
// each object's members sorted by key, as QJsonObject keeps them. A city's controllers need over
// a thousand device messages a second; building the object tree for each cost three times as much.
class JsonBytes {
public:
    explicit JsonBytes(QByteArray& out) : out_(out) {}

    // begin resets first_ so the object's first member gets no comma. end sets first_ to false so
    // a member after a nested object gets one, as in {"a":{"b":1},"c":2}.
    void begin() {
        out_ += '{';
        first_ = true;
    }
    void begin(QLatin1StringView key) {
        name(key);
        begin();
    }
    void end() {
        out_ += '}';
        first_ = false;
    }
    // Keys are copied without escaping, so every key passed in must need none.
    void name(QLatin1StringView key) {
        if (!first_)
            out_ += ',';
        first_ = false;
        out_ += '"';
        out_.append(key.data(), key.size());
        out_ += "\":";
    }
    void number(QLatin1StringView key, qint64 v) {
        name(key);
        appendNumber(v);
    }
    void real(QLatin1StringView key, double v) {
        name(key);
        // JSON has no NaN or infinity, so those become null. Finite values use the shortest form
        // that reads back the same, so 2.5 gives "2.5".
        if (std::isfinite(v))
            out_ += QByteArray::number(v, 'g', QLocale::FloatingPointShortest);
        else
            out_ += "null";
    }
    void null(QLatin1StringView key) {
        name(key);
        out_ += "null";
    }
    // A number, or null where the controller has none (0 for set-points, kNoValue for readings).
    void numberOr(QLatin1StringView key, qint64 v, bool none) {
        if (none)
            null(key);
        else
            number(key, v);
    }
    void temperature(QLatin1StringView key, int t) { numberOr(key, t, isNoValue(t)); }
    // Historians store numbers: a flag is 0 or 1.
    void flag(QLatin1StringView key, bool on) { number(key, on ? 1 : 0); }
    void text(QLatin1StringView key, QStringView s) {
        name(key);
        appendString(s);
    }
    // Each element is cast to qint64, so byte arrays and int spans both come out as plain numbers.
    template <typename Range> void numbers(QLatin1StringView key, const Range& values) {
        name(key);
        out_ += '[';
        bool first = true;
        for (const auto v : values) {
            if (!first)
                out_ += ',';
            first = false;
            appendNumber(qint64(v));
        }
        out_ += ']';
    }

private:
    void appendNumber(qint64 v) {
        char buf[24];
        // Twenty-four chars hold any qint64, whose longest form, the minimum with its sign, is 20
        // chars.
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr - buf);
    }
    // Escapes as Qt's writer does: the two JSON specials and control characters, everything else
    // as UTF-8, a lone surrogate as \u escape.
    void appendString(QStringView s) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += '"';
        for (qsizetype i = 0; i < s.size(); ++i) {
            const char16_t u = s[i].unicode();
            if (u < 0x80) {
                // Printable ASCII other than quote and backslash is copied as is.
                if (u >= 0x20 && u != '"' && u != '\\') {
                    out_ += char(u);
                    continue;
                }
                out_ += '\\';
                switch (u) {
                case '"':
                    out_ += '"';
                    break;
                case '\\':
                    out_ += '\\';
                    break;
                case '\b':
                    out_ += 'b';
                    break;
                case '\f':
                    out_ += 'f';
                    break;
                case '\n':
                    out_ += 'n';
                    break;
                case '\r':
                    out_ += 'r';
                    break;
                case '\t':
                    out_ += 't';
                    break;
                default:
                    out_ += "u00";
                    out_ += kHex[u >> 4];
                    out_ += kHex[u & 0xF];
                }
            } else if (u < 0x800) {
                // Two-byte UTF-8: U+00E9 gives C3 A9.
                out_ += char(0xC0 | (u >> 6));
                out_ += char(0x80 | (u & 0x3F));
            } else if (!QChar::isSurrogate(u)) {
                // Three-byte UTF-8: U+20AC gives E2 82 AC.
                out_ += char(0xE0 | (u >> 12));
                out_ += char(0x80 | ((u >> 6) & 0x3F));
                out_ += char(0x80 | (u & 0x3F));
            } else if (QChar::isHighSurrogate(u) && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
                // A valid surrogate pair becomes one code point in four-byte UTF-8, and the index
                // skips the low half.
                const char32_t c = QChar::surrogateToUcs4(u, s[++i].unicode());
                out_ += char(0xF0 | (c >> 18));
                out_ += char(0x80 | ((c >> 12) & 0x3F));
                out_ += char(0x80 | ((c >> 6) & 0x3F));
                out_ += char(0x80 | (c & 0x3F));
            } else {
                out_ += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4)
                    out_ += kHex[(u >> shift) & 0xF];
            }
        }
        out_ += '"';
    }

    QByteArray& out_;
    bool first_ = true;
};

// "1" to "9": the keys of circuits, zones and boilers, which a controller has fewer of than ten
// (so their numeric order is their text's order too).
QLatin1StringView indexKey(std::size_t i) {
    static constexpr const char* kKeys[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
    // These asserts stop the build if zones, circuits or boilers ever outnumber the nine keys.
    static_assert(std::size(kKeys) >= std::tuple_size_v<decltype(TUstrKel06::KonturZon)>);
    static_assert(std::size(kKeys) >= std::tuple_size_v<decltype(TUstr::Kontur)>);
    static_assert(std::size(kKeys) >= std::tuple_size_v<decltype(TUstr::Kotel)>);
    return QLatin1StringView(kKeys[i]);
}

// Members are written in alphabetical key order to match QJsonObject's sorting. Any new key must
// be placed where its name sorts.
void writeCircuit(JsonBytes& j, QLatin1StringView key, const TKonturKel& k) {
    j.begin(key);
    // The controller follows a heating curve (11: the user's, from its two points) above a minimum.
    j.number("curve"_L1, k.curveNumber());
    j.flag("curveByReturn"_L1, k.curveByReturn());
    // A minimum of 0 means none and is written as null.
    j.numberOr("minimum"_L1, k.TempMin, k.TempMin == 0);
    j.text("name"_L1, trimmedName(k.Name));
    j.flag("off"_L1, k.Status.Otkl);
    j.flag("pump1"_L1, k.Nasos.Rabota1);
    // A single-pump circuit still has the pump2 key, set to null.
    if (k.Nasos.DvaNasosa)
        j.flag("pump2"_L1, k.Nasos.Rabota2);
    else
        j.null("pump2"_L1);
    j.flag("pumpAlarm"_L1, k.Nasos.Avar1 || k.Nasos.Avar2);
    j.temperature("return"_L1, k.TempObrat);
    j.numberOr("setPointAtMinus8"_L1, k.KrivMinus8, k.KrivMinus8 == 0);
    j.numberOr("setPointAtPlus8"_L1, k.KrivPlus8, k.KrivPlus8 == 0);
    j.temperature("supply"_L1, k.Temp);
    // Circuits without a valve leave out both valve keys rather than writing null. If Otkr and
    // Zakr are both set, 1 wins.
    if (!k.Status.BezKlapa) {
        // 1 opening, -1 closing, 0 still.
        j.number("valve"_L1, k.Klap.Otkr ? 1 : k.Klap.Zakr ? -1 : 0);
        j.flag("valveAlarm"_L1, k.Klap.Avar);
    }
    j.end();
}

// Pressure sensors a GSM node reports with the controller, in bar, keyed by their code: the last
// reading of a code counts, and the keys go in their text's order.
void writePressures(JsonBytes& j, const TUstr& u) {
    std::vector<std::pair<QByteArray, double>> byCode;
    for (const AnalogReading& a : u.AnalogDatc) {
        // Entries with code 0 are skipped.
        if (a.Kod == 0)
            continue;
        const QByteArray key = QByteArray::number(a.Kod);
        const auto same =
            std::find_if(byCode.begin(), byCode.end(), [&](const auto& p) { return p.first == key; });
        // A later reading of the same code overwrites the value but keeps the place of the first
        // one.
        if (same != byCode.end())
            same->second = double(a.Znac);
        else
            byCode.emplace_back(key, double(a.Znac));
    }
    // With no coded readings, the "pressures" key is left out entirely.
    if (byCode.empty())
        return;
    // Codes sort as text, so code 10 comes before code 9, matching the key order Qt's writer uses.
    std::sort(byCode.begin(), byCode.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    j.begin("pressures"_L1);
    for (const auto& [key, value] : byCode)
        j.real(QLatin1StringView(key), value);
    j.end();
}

void writeZones(JsonBytes& j, const TUstrKel06& z) {
    j.begin("zones"_L1);
    for (std::size_t i = 0; i < z.KonturZon.size(); ++i) {
        const KonturKel06& k = z.KonturZon[i];
        const QString name = trimmedName(k.Name);
        // A slot with no temperature, no set-point and no name counts as unused and is skipped.
        if (isNoValue(k.Temp) && k.Ustavka == kNoValue && name.isEmpty())
            continue;
        // The key is the slot index, so gaps stay visible, as in "1" and "3" with no "2".
        j.begin(indexKey(i));
        j.flag("heating"_L1, k.Vyh.Nagrev);
        j.text("name"_L1, name);
        j.temperature("setPoint"_L1, k.Ustavka);
        j.temperature("temperature"_L1, k.Temp);
        j.flag("weekend"_L1, k.Upr.Vyhodn);
        j.number("zone"_L1, k.NomZon);
        j.end();
    }
    j.end();
}

void writeBoilerRoom(JsonBytes& j, const TUstr& u) {
    j.begin("boilerRoom"_L1);
    j.begin("boilers"_L1);
    // The loop is bounded by both the reported boiler count and the array size, so a count of 5 on
    // a 3-element array writes three boilers.
    for (std::size_t i = 0; i < u.Kotelnaya.KolKotlov && i < u.Kotel.size(); ++i) {
        j.begin(indexKey(i));
        j.flag("burner"_L1, u.Kotel[i].Gorelka);
        j.number("modulation"_L1, u.Kotel[i].UrovModul);
        j.flag("pump"_L1, u.Kotel[i].Nasos);
        j.flag("stage2"_L1, u.Kotel[i].Stup2);
        j.end();
    }
    j.end();
    j.temperature("return"_L1, u.KotTempObrat);
    j.numberOr("setPoint"_L1, u.KotUstavka, u.KotUstavka == 0); // 0: adaptive
    j.temperature("supply"_L1, u.KotTempPodac);
    j.end();
}

void writeHotWater(JsonBytes& j, const TUstr& u) {
    j.begin("hotWater"_L1);
    j.text("name"_L1, trimmedName(u.GVS.Name));
    j.flag("off"_L1, u.GVS.Status.Otkl);
    j.flag("pump"_L1, u.GVS.NasosGVS);
    j.temperature("recirculation"_L1, u.GVS.TempRecirc);
    j.flag("recirculationPump"_L1, u.GVS.NasosRecirc);
    j.numberOr("setPoint"_L1, u.GVS.Ustavka, u.GVS.Ustavka == 0);
    j.temperature("temperature"_L1, u.GVS.Temp);
    j.end();
}

} // namespace

// Numbers (°C, %, bar, seconds; 0 and 1 for off and on), names, or null for no value; the members
// in key order, as every JSON writer of Qt gives them.
DeviceBytes encodeDevice(const MqttDevice& d) {
    // d.record must be set. The top-level keys below are written in alphabetical order, and blocks
    // that do not apply leave their key out.
    const TUstr& u = *d.record;
    const bool kel06 = d.type == 6;
    DeviceBytes b;
    // The reserve sizes only avoid regrowth. The output may be longer.
    b.message.reserve(kel06 ? 768 : 1536);
    JsonBytes j(b.message);
    j.begin();
    j.flag("active"_L1, d.active);
    // One number a dashboard can light a lamp with.
    j.flag("alarm"_L1, deviceAlarm(d));
    j.numbers("alarmWords"_L1, d.alarmWords);
    std::array<int, kAvarCount> alarms{};
    std::size_t alarmCount = 0;
    // Set alarm indices are listed, so Avar[2] and Avar[5] set give [2,5].
    for (int i = 0; i < kAvarCount; ++i) {
        if (u.Avar[std::size_t(i)])
            alarms[alarmCount++] = i;
    }
    j.numbers("alarms"_L1, std::span(alarms.data(), alarmCount));
    if (!kel06 && !u.Kotelnaya.NeIspolz)
        writeBoilerRoom(j, u);
    j.text("building"_L1, trimmedName(u.Name));
    j.number("buildingNumber"_L1, u.NomZdan);
    if (!kel06) {
        j.begin("circuits"_L1);
        for (std::size_t i = 0; i < u.Kontur.size(); ++i) {
            if (!u.Kontur[i].Status.NeIspolz)
                writeCircuit(j, indexKey(i), u.Kontur[i]);
        }
        j.end();
    }
    // Type 6 records are read as TUstrKel06.
    const auto* z = kel06 ? static_cast<const TUstrKel06*>(&u) : nullptr;
    if (z) {
        j.text("floor"_L1, trimmedName(z->NameEtaz));
        j.number("floorNumber"_L1, z->NomEtaz);
    } else if (!u.GVS.Status.NeIspolz) {
        writeHotWater(j, u);
    }
    // The content that says whether a message is news is the message without its time.
    const qsizetype heardFrom = b.message.size();
    j.text("lastHeard"_L1,
           d.lastHeardMs ? isoTime(QDateTime::fromMSecsSinceEpoch(d.lastHeardMs)) : QString());
    const qsizetype heardTo = b.message.size();
    if (!z) {
        // Make-up of the heating water and the pressure alarms the controller reports.
        j.begin("makeUp"_L1);
        j.number("count"_L1, u.SchetPodpit);
        j.flag("impossible"_L1, u.Sostoyanie.NevozmPodpit);
        j.flag("required"_L1, u.Sostoyanie.NuzhnaPodpit);
        j.number("time"_L1, u.VremPodpit);
        j.flag("valve"_L1, u.KlapPodpit);
        j.end();
        j.begin("mode"_L1);
        j.flag("stopped"_L1, u.Rezim[kRezimStop]);
        j.flag("weekend"_L1, u.Rezim[kRezimVyhodn]);
        j.end();
    }
    j.number("node"_L1, qint64(d.node));
    j.number("number"_L1, d.number);
    if (!z) {
        j.temperature("outsideTemperature"_L1, u.TempUlic);
        j.begin("pressureAlarm"_L1);
        j.flag("gas"_L1, u.Avar[avar::kGasPressure]);
        j.flag("heatCarrier"_L1, u.Avar[avar::kPressure]);
        j.end();
    }
    writePressures(j, u);
    j.number("software"_L1, u.VersPO);
    j.text("type"_L1, typeName(d.type));
    if (z)
        writeZones(j, *z);
    j.end();
    b.content = b.message;
    // Two messages that differ only in lastHeard have equal content.
    b.content.remove(heardFrom, heardTo - heardFrom);
    return b;
}

QByteArray deviceMessage(const MqttDevice& d) {
    return encodeDevice(d).message;
}

} // namespace kelcon
