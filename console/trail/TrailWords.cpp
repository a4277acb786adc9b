/*
 * Turns a TrailEntry's op, device type, slot, parameter and data bytes into the Russian words the
 * trail window shows. Each of the three exported functions checks the op first. Mode and group
 * commands are worded from their data bytes, and everything else by slot and parameter. Parameter
 * names come from one of two tables chosen by device type: type 6 goes to the zone table and every
 * other type to the per-slot KEL table, and both fall back to the shared reduction names. An empty
 * name from either table tells trailParamText to show the raw parameter number instead.
 */
#include "trail/TrailWords.h"

#include "can/Requests.h"
#include "core/DateTime.h"

#include <array>

namespace kelcon {

namespace {

// Named parameter numbers shared by several lookups below; the weekend number is read by the zone
// table, the KEL table, the mode command and the group command alike.
constexpr int kUserCurvePlus8Param = 14;
constexpr int kSwitchParam = 15;
constexpr int kUserCurveMinus8Param = 16;
constexpr int kWeekendParam = 30;
constexpr int kRotationParam = 31;

// The reductions read as the group settings window names them; the circuit windows show the same
// fields under "суточное/недельное понижение температуры".
QString reductionText(int param) {
    // Parameters 2 to 9 map in order onto these eight names, so param 5 reads names[3], "величина
    // недельного понижения".
    static const std::array<const char*, 8> names = {
        "величина суточного понижения",         "начало суточного понижения",
        "окончание суточного понижения",        "величина недельного понижения",
        "время начала недельного понижения",    "день начала недельного понижения",
        "время окончания недельного понижения", "день окончания недельного понижения",
    };
    // Anything outside 2..9 gives an empty string, which callers treat as "no name" rather than as
    // an error.
    return param >= 2 && param <= 9 ? QString::fromUtf8(names[std::size_t(param - 2)]) : QString();
}

QString dayText(int day) {
    // Falls back to the plain number when dayName has no name for the value.
    return dayName(day).value_or(QString::number(day));
}

// Zone controller table: only param 1 and the weekend switch have names of their own, and every
// other parameter goes to the reduction names.
QString zoneParamText(int param) {
    if (param == 1)
        return QStringLiteral("t° поддерж");
    if (param == kWeekendParam)
        return QStringLiteral("режим \"выходные\"");
    return reductionText(param);
}

QString kelParamText(int type, int slot, int param) {
    // Slots 0 to 3 are handled as circuits; labels guarded by type come out empty for other device
    // types, so trailParamText shows the number instead.
    if (slot >= 0 && slot < 4) {
        switch (param) {
        case 1:
            return QStringLiteral("t° min");
        case 11:
            return QStringLiteral("кривая");
        case 13:
            return type == 2 ? QStringLiteral("t°обр.max") : QString();
        case kUserCurvePlus8Param: // the heating-curve window of a KEL-02 or KEL-08 sends these
            return type == 2 || type == 8 ? QStringLiteral("точка пользовательской кривой при +8°C")
                                          : QString();
        case kUserCurveMinus8Param:
            return type == 2 || type == 8 ? QStringLiteral("точка пользовательской кривой при -8°C")
                                          : QString();
        case kSwitchParam:
            return QStringLiteral("контур");
        default:
            return reductionText(param);
        }
    }
    if (slot == kSlotGVS) {
        switch (param) {
        case 1:
            return QStringLiteral("поддерж. t° ГВС");
        case 11:
            return QStringLiteral("разница рец. и ГВС");
        case kSwitchParam:
            return QStringLiteral("контур ГВС");
        default:
            return reductionText(param);
        }
    }
    // This slot has no reduction fields, so an unknown parameter gives an empty name rather than a
    // reduction name.
    if (slot == kSlotKotly) {
        switch (param) {
        case 2:
            return QStringLiteral("поддерживаемая t°");
        case 3:
            return type == 8 ? QStringLiteral("макс. дельта t° обратки") : QString();
        case 9:
            return QStringLiteral("t°резерв. котла");
        case kRotationParam:
            return QStringLiteral("ротация котлов");
        default:
            return {};
        }
    }
    if (slot == kSlotDevice && param == kWeekendParam)
        return QStringLiteral("режим \"выходные\"");
    return {};
}

// "для всех зданий", "для здания 2", "для этажа 1 здания 2", "для зоны 101 (здание 2, этаж 1)".
QString scopeText(const QByteArray& data) {
    // Missing bytes read as 0, so a data array too short to hold the scope reads as a command for
    // all buildings.
    const auto byte = [&](int i) { return i < data.size() ? int(std::uint8_t(data[i])) : 0; };
    const int zdan = byte(2), etaz = byte(3), zon = byte(4);
    // Zone is checked first, so a nonzero zone wins even with building 0. A zero building means
    // all buildings, whatever the floor byte holds. Bytes 2, 1, 0 at indexes 2..4 give "для этажа
    // 1 здания 2".
    if (zon != 0)
        return zdan != 0 ? QStringLiteral("для зоны %1 (здание %2, этаж %3)").arg(zon).arg(zdan).arg(etaz)
                         : QStringLiteral("для зоны %1").arg(zon);
    if (zdan == 0)
        return QStringLiteral("для всех зданий");
    if (etaz == 0)
        return QStringLiteral("для здания %1").arg(zdan);
    return QStringLiteral("для этажа %1 здания %2").arg(etaz).arg(zdan);
}

QString modeText(const TrailEntry& e) {
    // Byte 1 holds the value; -1 marks a missing byte and falls through to the generic text.
    const int value = e.data.size() > 1 ? int(std::uint8_t(e.data[1])) : -1;
    if (e.param != kWeekendParam)
        return QStringLiteral("команда режима");
    switch (value) {
    case 0:
        return QStringLiteral("нормальный режим");
    case 1:
        return QStringLiteral("режим \"выходные\"");
    case 2:
        return QStringLiteral("остановить");
    default:
        return QStringLiteral("команда режима");
    }
}

QString groupText(const TrailEntry& e) {
    // Same value byte as modeText, -1 when the data is too short.
    const int value = e.data.size() > 1 ? int(std::uint8_t(e.data[1])) : -1;
    QString what;
    if (e.param == kWeekendParam) {
        // Only value 1 means weekend; any other value, the missing -1 included, reads as normal
        // mode.
        what = value == 1 ? QStringLiteral("режим \"выходные\"") : QStringLiteral("нормальный режим");
    } else if (e.param == 1) {
        what = QStringLiteral("поддерживаемая температура %1").arg(value);
    } else if (e.param == 7 || e.param == 9) {
        // Params 7 and 9 are the two day fields of the reduction names, so their value is shown as
        // a day name.
        what = reductionText(e.param) + QLatin1Char(' ') + dayText(value);
    } else if (!reductionText(e.param).isEmpty()) {
        what = reductionText(e.param) + QLatin1Char(' ') + QString::number(value);
    } else {
        what = QStringLiteral("групповая команда");
    }
    // Example: param 1 with data bytes x, 21, 2, 1, 0 gives "поддерживаемая температура 21 для
    // этажа 1 здания 2".
    return what + QLatin1Char(' ') + scopeText(e.data);
}

} // namespace

QString trailSlotText(const TrailEntry& e) {
    // Alarm resets and mode commands are shown against the whole device, whatever slot they carry.
    if (e.op == TrailOp::ResetAlarms || e.op == TrailOp::ModeCommand)
        return QStringLiteral("устройство");
    if (e.op == TrailOp::GroupCommand)
        return QStringLiteral("группа");
    // Checked before the slot switch, so a zone controller's slots are always numbered as
    // circuits, even values equal to kSlotGVS or the other special slots.
    if (e.type == 6) // a zone controller's slots are its six circuits
        return QStringLiteral("контур %1").arg(e.slot + 1);
    switch (e.slot) {
    case kSlotGVS:
        return QStringLiteral("ГВС");
    case kSlotKotly:
        return QStringLiteral("котлы");
    case kSlotDevice:
        return QStringLiteral("устройство");
    default:
        // Slots count from 0, so slot 0 is shown as "контур 1".
        return QStringLiteral("контур %1").arg(e.slot + 1);
    }
}

QString trailParamText(const TrailEntry& e) {
    if (e.op == TrailOp::ResetAlarms)
        return {};
    // A weekend mode command gets a label of its own instead of going through the parameter
    // tables.
    if (e.op == TrailOp::ModeCommand && e.param == kWeekendParam)
        return QStringLiteral("режим");
    const QString name = e.type == 6 ? zoneParamText(e.param) : kelParamText(e.type, e.slot, e.param);
    // When no table names the parameter its number is shown, e.g. param 13 on a device of a type
    // other than 2 shows "13".
    return name.isEmpty() ? QString::number(e.param) : name;
}

QString trailCommandText(const TrailEntry& e) {
    switch (e.op) {
    case TrailOp::ModeCommand:
        return modeText(e);
    case TrailOp::GroupCommand:
        return groupText(e);
    default:
        // Every op other than mode and group commands is worded by trailOperationText.
        return trailOperationText(e);
    }
}

} // namespace kelcon
