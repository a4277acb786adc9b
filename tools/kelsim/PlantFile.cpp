/*
 * Reads a line-oriented plant description into a PlantDesc of buildings, nodes, controllers and
 * planned faults, and also builds plants directly in code. parsePlant trims each line, skips
 * blanks and '#' lines, splits the rest with tokens and dispatches on the first word. The helpers
 * report any bad value by throwing ParseError, which parsePlant catches and turns into an error
 * text prefixed with the line number. References between lines are checked only after the whole
 * text is read, so lines may come in any order. parseFaultLine runs the same fault parser on a
 * single line against an already built plant.
 */
#include "PlantFile.h"

#include <QHash>

namespace kelcon::kelsim {

// Linear search that returns the first building with this number, or null; the pointer stays valid
// only while zdaniya is not resized.
const ZdanDesc* PlantDesc::zdan(int number) const {
    for (const auto& z : zdaniya)
        if (z.number == number)
            return &z;
    return nullptr;
}

// Linear search that returns the first node with this ident, or null.
const UzelDesc* PlantDesc::uzel(UzelIdent ident) const {
    for (const auto& u : uzly)
        if (u.ident == ident)
            return &u;
    return nullptr;
}

namespace {

// Longest building, floor, zone and circuit name that checkedName accepts, counted in QChar units.
constexpr int kNameLength = 10;

struct ParseError {
    QString text;
};

// Splits at blanks; a double quote opens and closes a group that may hold blanks (the quotes are dropped).
QStringList tokens(const QString& line) {
    QStringList out;
    QString current;
    bool quoted = false, any = false;
    for (QChar c : line) {
        if (c == u'"') {
            quoted = !quoted;
            // A quote sets `any` so that an empty group "" still yields an empty token; quotes
            // inside a word join, so ab"c d" becomes the single token abc d.
            any = true;
        } else if (!quoted && c.isSpace()) {
            if (any)
                out << current;
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (quoted)
        throw ParseError{QStringLiteral("unclosed quote")};
    if (any)
        out << current;
    return out;
}

// A missing option comes in as an empty string, which fails toInt, so required options such as
// building=, floor= and every positional number are enforced here with the option's name in the
// message.
int toInt(const QString& text, int min, int max, const char* what) {
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < min || v > max)
        throw ParseError{
            QStringLiteral("%1 must be a number %2..%3, not \"%4\"").arg(what).arg(min).arg(max).arg(text)};
    return v;
}

UzelIdent toIdent(const QString& text) {
    bool ok = false;
    const quint32 v = text.toUInt(&ok, 16);
    // Anything longer than eight hex digits is rejected, and so is zero, since elsewhere uzel 0
    // means "no node".
    if (!ok || text.size() > 8 || v == 0)
        throw ParseError{QStringLiteral("a node identifier is 1-8 hex digits, not 0: \"%1\"").arg(text)};
    return UzelIdent(v);
}

QString checkedName(const QString& name) {
    if (name.size() > kNameLength)
        throw ParseError{
            QStringLiteral("name \"%1\" is longer than %2 characters").arg(name).arg(kNameLength)};
    return name;
}

// "[h:]mm:ss" or plain seconds.
qint64 toSeconds(const QString& text) {
    // Each part folds in as total*60+v, so "1:02:03" gives 3723 and "90" gives 90; parts are not
    // bounded at 59, so "1:75" gives 135; an empty part such as in "1::3" fails toInt and throws.
    const QStringList parts = text.split(u':');
    if (parts.size() > 3)
        throw ParseError{QStringLiteral("bad time \"%1\"").arg(text)};
    qint64 total = 0;
    for (const QString& p : parts) {
        bool ok = false;
        const int v = p.toInt(&ok);
        if (!ok || v < 0)
            throw ParseError{QStringLiteral("bad time \"%1\"").arg(text)};
        total = total * 60 + v;
    }
    return total;
}

bool toFlag(const QString& text) {
    // Only these exact lower-case words are accepted; anything else throws.
    if (text == u"yes" || text == u"1" || text == u"true")
        return true;
    if (text == u"no" || text == u"0" || text == u"false")
        return false;
    throw ParseError{QStringLiteral("yes or no, not \"%1\"").arg(text)};
}

// key=value options after the positional tokens; every key must be one the line kind knows.
QHash<QString, QString> options(const QStringList& t, int from, const QStringList& known) {
    QHash<QString, QString> out;
    for (int i = from; i < t.size(); ++i) {
        // eq <= 0 rejects both a token with no '=' and one starting with '='; the value may be
        // empty, and a repeated key keeps its last value because insert replaces it.
        const int eq = t[i].indexOf(u'=');
        if (eq <= 0)
            throw ParseError{QStringLiteral("expected key=value, got \"%1\"").arg(t[i])};
        const QString key = t[i].left(eq);
        if (!known.contains(key))
            throw ParseError{QStringLiteral("unknown option \"%1\"").arg(key)};
        out.insert(key, t[i].mid(eq + 1));
    }
    return out;
}

KontrollerDesc parseKontroller(int type, const QStringList& t) {
    if (t.size() < 2)
        throw ParseError{QStringLiteral("device number missing")};
    KontrollerDesc k;
    k.type = type;
    // t[0] is the line kind and t[1] the device number; options start at t[2], and the set of
    // known keys depends on whether the type is 6.
    k.number = toInt(t[1], 1, 1023, "device number");
    const auto o =
        options(t, 2,
                type == 6 ? QStringList{"building", "node", "version", "floor", "floorname", "zones"}
                          : QStringList{"building", "node", "version", "circuits", "boilers", "hotwater"});
    k.zdan = toInt(o.value("building"), 1, 255, "building");
    if (o.contains("node"))
        k.uzel = toIdent(o.value("node"));
    // Without node= the controller keeps uzel 0; without version= the version is 1.
    k.version = o.contains("version") ? toInt(o.value("version"), 0, 255, "version") : 1;
    if (type == 6) {
        k.etaz = toInt(o.value("floor"), 1, 255, "floor");
        k.etazName = checkedName(o.value("floorname"));
        // Each zone is "number:name[:set-point[:control]]"; for example "1:Kv1:22" gives number 1,
        // name Kv1, set-point 22, and the control type keeps its default of 1.
        for (const QString& z : o.value("zones").split(u';', Qt::SkipEmptyParts)) {
            const QStringList f = z.split(u':');
            if (f.size() < 2 || f.size() > 4)
                throw ParseError{QStringLiteral("zone \"%1\": number:name[:set-point[:control]]").arg(z)};
            ZonDesc zd;
            zd.number = toInt(f[0], 0, 255, "zone number");
            zd.name = checkedName(f[1]);
            if (f.size() > 2)
                zd.setpoint = toInt(f[2], 5, 35, "zone set-point");
            if (f.size() > 3)
                zd.controlType = toInt(f[3], 0, 2, "control type");
            k.zony.push_back(zd);
        }
        // Zones are counted only after all of them are parsed, so an absent zones= fails here
        // rather than in toInt.
        if (k.zony.empty() || k.zony.size() > 6)
            throw ParseError{QStringLiteral("a KEL-06 has 1-6 zone circuits")};
        return k;
    }
    // KEL-02 takes up to two circuits; KEL-04 and KEL-08 take up to four.
    const int maxKontury = type == 2 ? 2 : 4;
    for (const QString& name : o.value("circuits").split(u';', Qt::SkipEmptyParts))
        k.kontury << checkedName(name);
    if (k.kontury.isEmpty() || k.kontury.size() > maxKontury)
        throw ParseError{
            // The type is zero-padded to two digits, so type 4 prints as "KEL-04".
            QStringLiteral("a KEL-%1 has 1-%2 circuits").arg(type, 2, 10, QChar(u'0')).arg(maxKontury)};
    if (type == 2) {
        if (o.contains("boilers") || o.contains("hotwater"))
            throw ParseError{QStringLiteral("a KEL-02 has no boilers and no hot-water circuit")};
        return k;
    }
    // Boilers default to 1 and are capped at 2 for KEL-04 and 3 for KEL-08; hot water defaults to
    // on.
    k.kotly = o.contains("boilers") ? toInt(o.value("boilers"), 0, type == 4 ? 2 : 3, "boilers") : 1;
    k.gvs = o.contains("hotwater") ? toFlag(o.value("hotwater")) : true;
    return k;
}

FaultPlan parseFault(const QStringList& t) {
    if (t.size() < 4)
        throw ParseError{QStringLiteral("fault <time> <kind> <number>[@<node>] [options]")};
    FaultPlan f;
    // For example "fault 10:00 pump 5@1A circuit=2" gives atSeconds 600, kind Pump, number 5, node
    // 0x1A and circuit 2.
    f.atSeconds = toSeconds(t[1]);
    static const QHash<QString, FaultKind> kinds{{"pump", FaultKind::Pump},
                                                 {"sensor", FaultKind::Sensor},
                                                 {"mains", FaultKind::MainsLost},
                                                 {"silent", FaultKind::Silent},
                                                 {"conflict", FaultKind::AddressConflict}};
    if (!kinds.contains(t[2]))
        throw ParseError{QStringLiteral("unknown fault \"%1\"").arg(t[2])};
    f.kind = kinds.value(t[2]);
    const int at = t[3].indexOf(u'@');
    f.number = toInt(at < 0 ? t[3] : t[3].left(at), 0, 1023, "device number");
    if (at >= 0)
        f.uzel = toIdent(t[3].mid(at + 1));
    // Number 0 is accepted only together with a node and the mains kind, meaning that node's whole
    // site.
    if (f.number == 0 && (f.uzel == 0 || f.kind != FaultKind::MainsLost))
        throw ParseError{QStringLiteral("number 0 stands only for a node's whole site losing mains")};
    const auto o = options(t, 4, {"circuit", "pump", "sensor", "duration"});
    if (o.contains("circuit"))
        f.kontur = toInt(o.value("circuit"), 1, 6, "circuit");
    if (o.contains("pump"))
        f.pump = toInt(o.value("pump"), 1, 2, "pump");
    // The sensor name is not checked against any list, and "kontur" is the default.
    f.sensor = o.value("sensor", QStringLiteral("kontur"));
    if (o.contains("duration"))
        f.durationSeconds = toSeconds(o.value("duration"));
    return f;
}

// The buildings and nodes that controllers name must exist. A fault must either name an existing
// node with number 0, or match a controller with the same number and the same uzel, where 0
// matches 0.
void checkReferences(const PlantDesc& p) {
    for (const auto& k : p.kontrollery) {
        if (!p.zdan(k.zdan))
            throw ParseError{
                QStringLiteral("KEL-%1 %2: unknown building %3").arg(k.type).arg(k.number).arg(k.zdan)};
        if (k.uzel != 0 && !p.uzel(k.uzel))
            throw ParseError{QStringLiteral("KEL-%1 %2: unknown node").arg(k.type).arg(k.number)};
    }
    for (const auto& f : p.faults) {
        if (f.number == 0) {
            if (!p.uzel(f.uzel))
                throw ParseError{QStringLiteral("fault for an unknown node")};
            continue;
        }
        bool found = false;
        for (const auto& k : p.kontrollery)
            found = found || (k.number == f.number && k.uzel == f.uzel);
        if (!found)
            throw ParseError{QStringLiteral("fault for unknown device %1").arg(f.number)};
    }
}

} // namespace

PlantParseResult parsePlant(const QString& text) {
    PlantDesc plant;
    // Splitting on '\n' alone still copes with CRLF files because trimmed() strips the trailing
    // '\r'.
    const QStringList lines = text.split(u'\n');
    int lineNo = 0;
    try {
        for (const QString& raw : lines) {
            ++lineNo;
            const QString line = raw.trimmed();
            if (line.isEmpty() || line.startsWith(u'#'))
                continue;
            const QStringList t = tokens(line);
            // t[0] always exists, because a trimmed non-empty line starts with a non-blank
            // character and tokens therefore yields at least one token.
            const QString& what = t[0];
            if (what == u"building") {
                if (t.size() != 3)
                    throw ParseError{QStringLiteral("building <number> \"<name>\"")};
                const int n = toInt(t[1], 1, 255, "building number");
                if (plant.zdan(n))
                    throw ParseError{QStringLiteral("building %1 declared twice").arg(n)};
                plant.zdaniya.push_back({n, checkedName(t[2])});
            } else if (what == u"node") {
                if (t.size() != 3)
                    throw ParseError{QStringLiteral("node <ident> \"<name>\"")};
                const UzelIdent id = toIdent(t[1]);
                // Node names are capped at 20 characters, not at checkedName's 10.
                if (t[2].size() > 20)
                    throw ParseError{QStringLiteral("a node name has at most 20 characters")};
                plant.uzly.push_back({id, t[2]});
            } else if (what == u"kel02" || what == u"kel04" || what == u"kel06" || what == u"kel08") {
                // The last character of the kind gives the type, so "kel08" gives 8.
                const KontrollerDesc k = parseKontroller(what.right(1).toInt(), t);
                // Device numbers need to be unique only within one node's bus; the same number
                // under different nodes is allowed.
                for (const auto& other : plant.kontrollery)
                    if (other.number == k.number && other.uzel == k.uzel)
                        throw ParseError{
                            QStringLiteral("device number %1 used twice on one bus").arg(k.number)};
                plant.kontrollery.push_back(k);
            } else if (what == u"fault") {
                plant.faults.push_back(parseFault(t));
            } else {
                throw ParseError{QStringLiteral("unknown line kind \"%1\"").arg(what)};
            }
        }
        // Clearing lineNo makes errors found by checkReferences come out without a "line N:"
        // prefix.
        lineNo = 0; // the references are checked over the whole file
        checkReferences(plant);
    } catch (const ParseError& e) {
        return {std::nullopt, lineNo == 0 ? e.text : QStringLiteral("line %1: %2").arg(lineNo).arg(e.text)};
    }
    // An empty controller list is rejected only after a successful parse, and its message carries
    // no line number.
    if (plant.kontrollery.empty())
        return {std::nullopt, QStringLiteral("the plant has no controllers")};
    return {std::move(plant), {}};
}

// The word "fault" is put in front so that parseFault's token positions apply unchanged. On
// failure the message is written through `error`, which must therefore point to a QString.
std::optional<FaultPlan> parseFaultLine(const QString& line, const PlantDesc& plant, QString* error) {
    try {
        FaultPlan f = parseFault(QStringList{QStringLiteral("fault")} + tokens(line));
        for (const auto& k : plant.kontrollery)
            if (f.number == k.number && f.uzel == k.uzel)
                return f;
        if (f.number == 0 && plant.uzel(f.uzel))
            return f;
        throw ParseError{QStringLiteral("fault for unknown device %1").arg(f.number)};
    } catch (const ParseError& e) {
        *error = e.text;
        return std::nullopt;
    }
}

PlantDesc defaultPlant() {
    auto r = parsePlant(defaultPlantText());
    // Relies on the compiled-in text parsing; Q_ASSERT checks this only in debug builds.
    Q_ASSERT(r.plant);
    return std::move(*r.plant);
}

} // namespace kelcon::kelsim

namespace kelcon::kelsim {

PlantDesc cityPlant(int nodes) {
    PlantDesc plant;
    constexpr int kBuildings = 250;
    for (int b = 1; b <= kBuildings; ++b)
        plant.zdaniya.push_back({b, QStringLiteral("Дом %1").arg(b)});
    for (int n = 0; n < nodes; ++n) {
        // Node idents run 0x10000, 0x10001, ..., one per boiler house.
        const UzelIdent ident = UzelIdent(0x00010000 + n);
        plant.uzly.push_back({ident, QStringLiteral("Котельная %1").arg(n + 1)});
        // Two buildings a boiler house, five controllers of each type.
        const int first = n % kBuildings + 1;
        const int second = (n + 1) % kBuildings + 1;
        for (int i = 0; i < 5; ++i) {
            const int zdan = i < 3 ? first : second;
            KontrollerDesc k08;
            k08.type = 8;
            // The types use number ranges 1-5, 11-15, 21-25 and 31-35, so all 20 numbers on one
            // node differ, as parsePlant would require.
            k08.number = 1 + i;
            k08.uzel = ident;
            k08.zdan = zdan;
            k08.version = 3;
            k08.kontury = {QStringLiteral("Радиаторы"), QStringLiteral("Вентиляция"), QStringLiteral("Пол")};
            k08.kotly = 2;
            k08.gvs = true;
            plant.kontrollery.push_back(k08);
            KontrollerDesc k04;
            k04.type = 4;
            k04.number = 11 + i;
            k04.uzel = ident;
            k04.zdan = zdan;
            k04.version = 2;
            k04.kontury = {QStringLiteral("Корпус А"), QStringLiteral("Корпус Б")};
            k04.kotly = 1;
            k04.gvs = true;
            plant.kontrollery.push_back(k04);
            KontrollerDesc k02;
            k02.type = 2;
            k02.number = 21 + i;
            k02.uzel = ident;
            k02.zdan = zdan;
            k02.version = 3;
            k02.kontury = {QStringLiteral("Подъезд 1"), QStringLiteral("Подъезд 2")};
            plant.kontrollery.push_back(k02);
            KontrollerDesc k06;
            k06.type = 6;
            k06.number = 31 + i;
            k06.uzel = ident;
            k06.zdan = zdan;
            k06.etaz = 1 + i;
            k06.etazName = QStringLiteral("%1 этаж").arg(1 + i);
            // Iteration i gets apartment zones 1+10i and 2+10i (for i=2: 21 and 22) plus a zone
            // numbered 0, the floor's plain heating circuit.
            k06.zony = {{1 + i * 10, QStringLiteral("Кв. %1").arg(1 + i * 10), 21, 1},
                        {2 + i * 10, QStringLiteral("Кв. %1").arg(2 + i * 10), 22, 0},
                        {0, QStringLiteral("Лестница"), 18, 1}};
            plant.kontrollery.push_back(k06);
        }
    }
    return plant;
}

} // namespace kelcon::kelsim
