/*
 * Describes the commands a client sent, for the console's log and the SPISCMD table. commandText
 * picks a Russian sentence by command code, with helpers for the parameter bytes, selectors and
 * request words. PeerName turns an address into the client's display name. dottedParts splits an
 * address into the four integers commandRow binds with the command's ident and up to five
 * parameters.
 */
#include "nodelink/CommandLog.h"

#include "can/CanFrame.h"
#include "can/Requests.h"
#include "core/DateTime.h"
#include "storage/Db.h"

namespace kelcon {

namespace {

// Bytes past count read as 0, so short parameter lists still decode.
std::uint8_t byteOr0(const std::uint8_t* data, int count, int i) {
    return i < count ? data[i] : 0;
}

// Each nibble becomes a decimal digit: 0x23 gives "23".
QString bcdHour(std::uint8_t v) {
    return QString::number(v >> 4) + QString::number(v & 0x0F);
}

// An unknown day gives an empty string rather than empty quotes.
QString quotedDayName(std::uint8_t v) {
    const auto name = dayName(v);
    return name ? QLatin1Char('"') + *name + QLatin1Char('"') : QString();
}

// 0 means no limit and is written as the quoted word "infinity"; any other value is in °C.
QString reduction(std::uint8_t v) {
    return v != 0 ? QString::number(v) + QStringLiteral("°C") : QStringLiteral("\"бесконечность\"");
}

// The parameters a step can change, by parameter field; 1 and the curve points depend on the
// circuit and are chosen by the caller.
QString stepParameter(int p) {
    // Fields 2 to 9 name the daily and weekly reduction settings; any other field gives an empty
    // string, which join turns into an empty phrase.
    switch (p) {
    case 2:
        return QStringLiteral("величину суточного уменьшения");
    case 3:
        return QStringLiteral("начало суточного уменьшения");
    case 4:
        return QStringLiteral("окончание суточного уменьшения");
    case 5:
        return QStringLiteral("величину недельного уменьшения");
    case 6:
        return QStringLiteral("время начала недельного уменьшения");
    case 7:
        return QStringLiteral("день начала недельного уменьшения");
    case 8:
        return QStringLiteral("время окончания недельного уменьшения");
    case 9:
        return QStringLiteral("день окончания недельного уменьшения");
    default:
        return {};
    }
}

// Russian genitive "of circuit N", as in "parameters of circuit 2".
QString kontura(int circuit) {
    return QString::number(circuit) + QStringLiteral(" контура");
}

} // namespace

// Lines read "name (address)", or lack the closing bracket. The first line whose bracketed text
// equals the address gives the trimmed text before "(". No match returns the address itself.
QString PeerName(const QString& address, const QStringList& remoteNodeLines) {
    for (const QString& line : remoteNodeLines) {
        const qsizetype open = line.indexOf(QLatin1Char('('));
        if (open < 0)
            continue;
        const qsizetype close = line.indexOf(QLatin1Char(')'), open + 1);
        const QString lineAddress = close < 0 ? line.mid(open + 1) : line.mid(open + 1, close - open - 1);
        if (lineAddress == address)
            return line.left(open).trimmed();
    }
    return address;
}

std::optional<std::array<int, 4>> dottedParts(const QString& text) {
    for (QChar c : text) {
        if (!c.isDigit() && c != QLatin1Char('.'))
            return std::nullopt;
    }
    std::array<int, 4> parts{};
    qsizetype from = 0;
    for (int i = 0; i < 4; ++i) {
        const qsizetype dot = i < 3 ? text.indexOf(QLatin1Char('.'), from) : text.size();
        const QString part = dot < 0 ? QString() : text.mid(from, dot - from);
        bool ok = false;
        const int v = part.toInt(&ok);
        if (!ok || v >= 256)
            return std::nullopt;
        parts[std::size_t(i)] = v;
        from = dot + 1;
    }
    return parts;
}

// The low five bits of byte 0 choose the setting and byte 1 is its value. 0x1E switches the mode,
// with values 0, 1 and 2 only.
QString cpmAction(const std::uint8_t* data, int count) {
    const std::uint8_t v = byteOr0(data, count, 1);
    switch (byteOr0(data, count, 0) & 0x1F) {
    case 0x1E:
        switch (v) {
        case 0:
            return QStringLiteral("включение \"нормального\" режима ");
        case 1:
            return QStringLiteral("включение режима \"выходные\" ");
        case 2:
            return QStringLiteral("включение режима \"остановлено\" ");
        default:
            return {};
        }
    case 1:
        return QStringLiteral("установить поддерживаемую температуру ") + QString::number(v) +
               QStringLiteral("°C");
    case 2:
        return QStringLiteral("установить величину суточного уменьшения ") + reduction(v);
    case 3:
        return QStringLiteral("установить начало суточного уменьшения ") + bcdHour(v) + QStringLiteral("ч");
    case 4:
        return QStringLiteral("установить окончание суточного уменьшения ") + bcdHour(v) +
               QStringLiteral("ч");
    case 5:
        return QStringLiteral("установить величину недельного уменьшения ") + reduction(v);
    case 6:
        return QStringLiteral("установить время начала недельного уменьшения ") + bcdHour(v) +
               QStringLiteral("ч");
    case 7:
        return QStringLiteral("установить день начала недельного уменьшения ") + quotedDayName(v);
    case 8:
        return QStringLiteral("установить время окончания недельного уменьшения ") + bcdHour(v) +
               QStringLiteral("ч");
    case 9:
        return QStringLiteral("установить день окончания недельного уменьшения ") + quotedDayName(v);
    default:
        return {};
    }
}

// Bytes 2, 3 and 4 are building, floor and zone IDs. All zero means every building. Otherwise the
// non-zero ones are named zone first: building 1 with zone 3 gives " для зоны ID:3 для здания
// ID:1".
QString cpmScope(const std::uint8_t* data, int count) {
    const std::uint8_t zdan = byteOr0(data, count, 2);
    const std::uint8_t etaz = byteOr0(data, count, 3);
    const std::uint8_t zon = byteOr0(data, count, 4);
    if (zdan == 0 && etaz == 0 && zon == 0)
        return QStringLiteral(" для всех зданий");
    QString s;
    if (zon != 0)
        s += QStringLiteral(" для зоны ID:") + QString::number(zon);
    if (etaz != 0)
        s += QStringLiteral(" для этажа ID:") + QString::number(etaz);
    if (zdan != 0)
        s += QStringLiteral(" для здания ID:") + QString::number(zdan);
    return s;
}

// Selectors 0, 32, 64 and 96 name circuits 1 to 4 (64 / 32 + 1 = 3). Return-line selectors apply
// only to type 2, and 128 to 161 differ for types 6 and 8. Others give an empty string.
QString grtLine(int type, int s) {
    switch (s) {
    case 0:
    case 32:
    case 64:
    case 96:
        return kontura(s / 32 + 1);
    case 12:
    case 44:
        return type == 2 ? QStringLiteral("обратки ") + kontura(s / 32 + 1) : QString();
    case 128:
        return type == 6 ? QStringLiteral("5 контура") : QStringLiteral("контура ГВС");
    case 140:
        return type == 8 ? QStringLiteral("контура рециркуляции ГВС") : QString();
    case 160:
        return type == 6 ? QStringLiteral("6 контура") : QStringLiteral("подачи котлового контура");
    case 161:
        return type == 8 ? QStringLiteral("обратки котлового контура") : QString();
    default:
        return {};
    }
}

// The mask 0xFF0F keeps the top byte and the low nibble: circuits step by 0x2000, so 0x4004 is
// circuit 3.
QString zcnItem(int type, std::uint32_t word) {
    switch (word & 0xFF0F) {
    case 0x0000:
        return QStringLiteral("название устройства");
    case 0x0004:
        return QStringLiteral("параметры 1 контура");
    case 0x2004:
        return QStringLiteral("параметры 2 контура");
    case 0x4004:
        return QStringLiteral("параметры 3 контура");
    case 0x6004:
        return QStringLiteral("параметры 4 контура");
    case 0x8004:
        return type == 6 ? QStringLiteral("параметры 5 контура") : QStringLiteral("параметры контура ГВС");
    case 0xA004:
        return type == 6 ? QStringLiteral("параметры 6 контура") : QStringLiteral("параметры контура котлов");
    case 0xE003:
        return QStringLiteral("основные параметры");
    case 0xE005:
        return QStringLiteral("все названия");
    default:
        return {};
    }
}

// 0xE006 under the same mask is the reset of all alarms. Otherwise only increase or decrease
// requests are described, with the circuit from the slot and the setting from the parameter field.
QString zpcPhrase(int type, std::uint32_t word) {
    if ((word & 0xFF0F) == 0xE006)
        return QStringLiteral("сброс всех аварий");
    const RequestParts r = decodeRequestWord(word);
    const bool up = r.op == int(RequestOp::Increase);
    if (!up && r.op != int(RequestOp::Decrease))
        return {};
    const bool kel06 = type == 6;
    const int c = r.slot;
    const int p = r.parameter;
    const QString verb = up ? QStringLiteral("увеличить") : QStringLiteral("уменьшить");
    // An unknown setting gives an empty text instead of a bare verb.
    const auto join = [&verb](const QString& phrase, const QString& tail) {
        return phrase.isEmpty() ? QString() : verb + QLatin1Char(' ') + phrase + tail;
    };

    // For type 6, parameter 0x1E on slots 0 to 5 switches the weekend mode of circuit slot + 1.
    if (kel06 && p == 0x1E && c <= 5)
        return (up ? QStringLiteral("включить режим \"выходные\" для ")
                   : QStringLiteral("выключить режим \"выходные\" для ")) +
               kontura(c + 1);
    // Slots 0 to 3 are circuits 1 to 4; parameter 1 reads as the held temperature for type 6 and
    // the minimum temperature otherwise.
    if (c <= 3) {
        QString phrase;
        if (p == 1)
            phrase = kel06 ? QStringLiteral("поддерживаемую температуру")
                           : QStringLiteral("минимальную температуру");
        else if (p == 0x0B)
            phrase = QStringLiteral("номер кривой");
        else if (p == 0x0E)
            phrase = QStringLiteral("точку пользовательской кривой при +8°C");
        else if (p == 0x10)
            phrase = QStringLiteral("точку пользовательской кривой при -8°C");
        else
            phrase = stepParameter(p);
        return join(phrase, QLatin1Char(' ') + kontura(c + 1));
    }
    // Slot 4 is circuit 5 for type 6 and hot water otherwise; 0x0B is its delta for every type.
    if (c == 4) {
        if (p == 0x0B)
            return verb + QStringLiteral(" дельта ГВС и рециркуляции ГВС");
        if (kel06)
            return join(p == 1 ? QStringLiteral("поддерживаемую температуру") : stepParameter(p),
                        QStringLiteral(" 5 контура"));
        if (p == 1)
            return verb + QStringLiteral(" температуру поддержания ГВС");
        return join(stepParameter(p), QStringLiteral(" ГВС"));
    }
    // Slot 5 is circuit 6 for type 6 and the boilers otherwise; 0x1F toggles boiler rotation for
    // every type.
    if (c == 5) {
        if (p == 0x1F)
            return up ? QStringLiteral("включить ротацию котлов")
                      : QStringLiteral("выключить ротацию котлов");
        if (kel06)
            return join(p == 1 ? QStringLiteral("поддерживаемую температуру") : stepParameter(p),
                        QStringLiteral(" 6 контура"));
        switch (p) {
        case 2:
            return verb + QStringLiteral(" температуру подачи котлов");
        case 3:
            return verb + QStringLiteral(" дельта температуры подачи и обратки котлов");
        case 9:
            return verb + QStringLiteral(" температуру включения резервного котла");
        default:
            return {};
        }
    }
    return {};
}

// Every text starts "Client (<name>)". Codes that name a device use deviceTitle from the ident,
// and unknown codes end right after the bracket.
QString commandText(const QString& displayName, const LoggedCommand& cmd) {
    const int type = deviceType(cmd.ident);
    const QString d = deviceTitle(type, deviceNumber(cmd.ident));
    QString t = QStringLiteral("Клиент (") + displayName;
    switch (cmd.code) {
    case Code::CAN:
        return t + QStringLiteral(") передал значение параметра");
    case Code::CPM:
        return t + QStringLiteral(") запросил ") +
               (type == 6 ? QStringLiteral("для устройств KEL-06 ") : QStringLiteral("для всех устройств ")) +
               cpmAction(cmd.params.data(), cmd.paramCount) + cpmScope(cmd.params.data(), cmd.paramCount);
    case Code::GTT:
        t += QStringLiteral(") запросил список текущих температур зон");
        if (cmd.building != 0)
            t += QStringLiteral(" здания ID:") + QString::number(cmd.building);
        if (cmd.floor != 0)
            t += QStringLiteral(" этажа ID:") + QString::number(cmd.floor);
        return t;
    case Code::GRT:
        return t + QStringLiteral(") запросил у ") + d + QStringLiteral(" кривую температуры ") +
               grtLine(type, cmd.selector & 0xFF);
    // A non-zero sensor also names the building address with the same number.
    case Code::GDT: {
        const int sensor = cmd.selector & 0xFF;
        t += QStringLiteral(") запросил ");
        if (sensor != 0)
            t += QStringLiteral("у здания адрес № ") + QString::number(sensor) + QLatin1Char(' ');
        return t + QStringLiteral("кривую датчика №") + QString::number(sensor);
    }
    case Code::GUT:
        return t + QStringLiteral(") запросил у ") + d + QStringLiteral(" кривую уличной температуры");
    case Code::DNW:
        return t + QStringLiteral(") запросил удаление из списка неактивных устройств");
    case Code::ZCN:
        return t + QStringLiteral(") запросил у ") + d + zcnItem(type, cmd.ident);
    case Code::ZPC:
        return t + QStringLiteral(") запросил у ") + d + zpcPhrase(type, cmd.ident);
    case Code::GTP:
        return t + QStringLiteral(") запросил список т.пунктов");
    case Code::GTZ:
        return t + QStringLiteral(") запросил список т.зон");
    case Code::GNW:
        return t + QStringLiteral(") запросил список неактивных устройств");
    case Code::GSA:
        return t + QStringLiteral(") запросил список аварий");
    default:
        return t + QLatin1Char(')');
    }
}

// The SQL text is the same for every command, and only the bound values change.
CommandRow commandRow(const QDateTime& time, const std::array<int, 4>& address, const LoggedCommand& cmd) {
    // Parameters past paramCount are bound as 0.
    const auto par = [&cmd](int i) { return int(i < cmd.paramCount ? cmd.params[std::size_t(i)] : 0); };
    // One text for every command: the writer keeps it prepared.
    return CommandRow{
        QStringLiteral("insert into SPISCMD (DATECMD,IP1,IP2,IP3,IP4,CMD,IDENT,PAR1,PAR2,PAR3,PAR4,PAR5)"
                       "values (:DateTime,:Addr_IP1,:Addr_IP2,:Addr_IP3,:Addr_IP4,:TextCMD,:Ident,"
                       ":CmdPar1,:CmdPar2,:CmdPar3,:CmdPar4,:CmdPar5)"),
        {{QStringLiteral("DateTime"), time},
         {QStringLiteral("Addr_IP1"), address[0]},
         {QStringLiteral("Addr_IP2"), address[1]},
         {QStringLiteral("Addr_IP3"), address[2]},
         {QStringLiteral("Addr_IP4"), address[3]},
         {QStringLiteral("TextCMD"), QString::fromLatin1(codeText(cmd.code).toByteArray())},
         {QStringLiteral("Ident"), int(std::int32_t(cmd.ident))},
         {QStringLiteral("CmdPar1"), par(0)},
         {QStringLiteral("CmdPar2"), par(1)},
         {QStringLiteral("CmdPar3"), par(2)},
         {QStringLiteral("CmdPar4"), par(3)},
         {QStringLiteral("CmdPar5"), par(4)}}};
}

} // namespace kelcon
