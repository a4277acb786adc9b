/*
 * Applies request and command frames to a simulated controller's settings and answers them with
 * reply frames. handleRequest splits the request word into operation, slot and parameter. Step
 * requests go through stepSetting, which changes one setting and records parameter codes;
 * pairsForCodes turns those codes into the pairs that appendPairFrames sends. handleCommand sets
 * absolute values from a command frame's bytes, filtered by building, floor and zone. breakSensor,
 * tripPump, setMains and resetAlarms change the fault state and call updateAlarms when something
 * changed.
 */
#include "Kontroller.h"

#include <algorithm>

namespace kelcon::kelsim {

namespace {

// Steps one reduction setting by dir for parameters 2 to 9. The two reduction amounts are clamped
// to 0..40, hours wrap over 24 and days over 7, so hour 23 stepped up becomes 0 and hour 0 stepped
// down becomes 23. Any other parameter returns false and changes nothing.
bool stepReduction(Reductions& r, int param, int dir) {
    auto clampStep = [dir](int& v, int lo, int hi) { v = std::clamp(v + dir, lo, hi); };
    auto wrapStep = [dir](int& v, int n) { v = (v + dir + n) % n; };
    switch (param) {
    case 2:
        clampStep(r.sutUm, 0, 40);
        return true;
    case 3:
        wrapStep(r.sutBeg, 24);
        return true;
    case 4:
        wrapStep(r.sutEnd, 24);
        return true;
    case 5:
        clampStep(r.nedUm, 0, 40);
        return true;
    case 6:
        wrapStep(r.nedBegTime, 24);
        return true;
    case 7:
        wrapStep(r.nedBegDay, 7);
        return true;
    case 8:
        wrapStep(r.nedEndTime, 24);
        return true;
    case 9:
        wrapStep(r.nedEndDay, 7);
        return true;
    default:
        return false;
    }
}

// An absolute value from a command frame; hours come as BCD like in the reports.
bool setReduction(Reductions& r, int param, std::uint8_t value) {
    // Both caps are computed up front, and only one is used per parameter. Value 0x22 gives hour
    // 22, a decoded hour above 23 becomes 23, and a day above 6 becomes 6; amounts above 40 are
    // cut to 40.
    const int hour = std::min(fromBcd(value), 23);
    const int day = std::min<int>(value, 6);
    switch (param) {
    case 2:
        r.sutUm = std::min<int>(value, 40);
        return true;
    case 3:
        r.sutBeg = hour;
        return true;
    case 4:
        r.sutEnd = hour;
        return true;
    case 5:
        r.nedUm = std::min<int>(value, 40);
        return true;
    case 6:
        r.nedBegTime = hour;
        return true;
    case 7:
        r.nedBegDay = day;
        return true;
    case 8:
        r.nedEndTime = hour;
        return true;
    case 9:
        r.nedEndDay = day;
        return true;
    default:
        return false;
    }
}

} // namespace

// Steps one setting of a slot by dir and appends the codes to report; a code is slot * 32 +
// parameter, so parameter 13 of slot 2 is 77. Slots below slotCount() are circuits or zones, slot
// 4 is gvs_ and slot 5 is kotly_. When the slot or parameter does not exist on this controller, it
// returns false and appends nothing.
bool Kontroller::stepSetting(int slot, int param, int dir, std::vector<std::uint8_t>& codes) {
    auto clampStep = [dir](int& v, int lo, int hi) { v = std::clamp(v + dir, lo, hi); };
    if (slot < slotCount()) {
        auto& k = kontury_[slot];
        const std::uint8_t base = std::uint8_t(slot * 32);
        if (type_ == 6) {
            // A zone's weekend change is reported under code base + 10, not base + 30, and zone
            // setpoints stay within 5..35.
            if (param == 30) {
                k.weekend = dir > 0;
                codes.push_back(base + 10);
                return true;
            }
            if (param == 1)
                clampStep(k.setpoint, 5, 35);
            else if (!stepReduction(k.red, param, dir))
                return false;
            codes.push_back(std::uint8_t(base + param));
            return true;
        }
        // An unused circuit accepts no step.
        if (!k.used)
            return false;
        switch (param) {
        case 1:
            clampStep(k.minTemp, 0, 90);
            break;
        case 11:
            // Older firmware switches a circuit off by lowering the curve below 0, newer by parameter 15.
            if (dir < 0 && k.curve == 0 && version_ < 3) {
                k.off = true;
                codes.push_back(base + 10);
            } else if (dir > 0 && k.off) {
                k.off = false;
                codes.push_back(base + 10);
            } else {
                clampStep(k.curve, 0, 11);
            }
            break;
        case 13:
            clampStep(k.returnLimit, 20, 95);
            break;
        case 14:
            clampStep(k.userPlus8, 20, 95);
            break;
        case 16:
            clampStep(k.userMinus8, 20, 95);
            break;
        // Parameter 15 sets the off state directly and reports it under base + 10, the same code
        // the curve switch-off uses.
        case 15:
            k.off = dir < 0;
            codes.push_back(base + 10);
            return true;
        // The device-wide weekend flag is reported under 0xE0, which pairsForCodes maps to slot 7,
        // the device pairs.
        case 30:
            weekend_ = dir > 0;
            codes.push_back(0xE0);
            return true;
        default:
            if (!stepReduction(k.red, param, dir))
                return false;
        }
        codes.push_back(std::uint8_t(base + param));
        return true;
    }
    // Slot 4 exists only on types 4 and 8 with gvs_ present. Its codes are 0x80 + parameter, so
    // 0x8A is 0x80 + 10.
    if (slot == 4 && gvs_.present && (type_ == 4 || type_ == 8)) {
        switch (param) {
        case 1:
            clampStep(gvs_.setpoint, 0, 75);
            break;
        // Parameter 11 (recDiff) is stepped only on type 8 and is kept within 1..20.
        case 11:
            if (type_ != 8)
                return false;
            clampStep(gvs_.recDiff, 1, 20);
            break;
        case 15:
            gvs_.off = dir < 0;
            codes.push_back(0x8A);
            return true;
        default:
            if (!stepReduction(gvs_.red, param, dir))
                return false;
        }
        codes.push_back(std::uint8_t(0x80 + param));
        return true;
    }
    // Slot 5 needs at least one boiler. Its codes are 0xA0 + parameter, but parameter 31,
    // rotation, is reported as 0xA4.
    if (slot == 5 && kotly_.count > 0) {
        switch (param) {
        case 2:
            clampStep(kotly_.setpoint, 0, 90);
            break;
        case 3:
            if (type_ != 8)
                return false;
            clampStep(kotly_.minReturn, 0, 30);
            break;
        case 9:
            clampStep(kotly_.reserveTemp, 30, 90);
            break;
        case 31:
            kotly_.rotation = dir > 0;
            codes.push_back(0xA4);
            return true;
        default:
            return false;
        }
        codes.push_back(std::uint8_t(0xA0 + param));
        return true;
    }
    // Any other slot, such as 6, or slot 4 on a type 2, is rejected.
    return false;
}

// The top three bits of each code pick the slot: 0x8A gives slot 4, and 0xE0 gives slot 7, whose
// pairs come from devicePairs. Every pair of that slot whose first byte equals the code is kept,
// so a code listed twice yields its pairs twice.
std::vector<Pair> Kontroller::pairsForCodes(const std::vector<std::uint8_t>& codes) const {
    std::vector<Pair> out;
    for (std::uint8_t code : codes) {
        const int slot = code >> 5;
        const auto all = slot == 7 ? devicePairs() : slotPairs(slot);
        for (const auto& p : all)
            if (p.first == code)
                out.push_back(p);
    }
    return out;
}

// Clears both pump trips of every circuit and the mains-back state, then updates the alarms;
// broken-sensor flags are left as they are.
void Kontroller::resetAlarms() {
    for (auto& k : kontury_)
        k.pumpTripped = {false, false};
    mainsBack_ = false;
    mainsBackShown_ = 0;
    updateAlarms();
}

// The word carries the operation in bits 0–3, the parameter in bits 8–12 and the slot in bits
// 13–15. For example, 0x4B02 is operation 2, a step down, of parameter 11 in slot 2.
void Kontroller::handleRequest(std::uint32_t word, std::vector<TCanFrame>& out) {
    const int op = int(word & 0xF);
    const int slot = int((word >> 13) & 7);
    const int param = int((word >> 8) & 0x1F);
    switch (op) {
    case 0: // presence poll: any frame proves life, the state report is the cheapest
        appendPairFrames(key() | kStateWord, statePairs(), out);
        break;
    case 1:
    case 2: {
        std::vector<std::uint8_t> codes;
        if (stepSetting(slot, param, op == 1 ? 1 : -1, codes))
            appendPairFrames(key() | kParameterWord, pairsForCodes(codes), out);
        break;
    }
    case 3:
        // A real controller answers with its names too, so a window opened on it is labelled at once.
        allNames(out);
        allData(out);
        break;
    // Name frames go out only for a used circuit or for any zone. The slot's parameter pairs
    // follow in every case, and slot 7 gives the device pairs.
    case 4:
        if (slot < slotCount()) {
            const auto& k = kontury_[slot];
            if (type_ == 6 || k.used)
                nameFrames(slot, k.name, etaz_, k.zoneNumber, out);
        }
        appendPairFrames(key() | kParameterWord, slot == 7 ? devicePairs() : slotPairs(slot), out);
        break;
    case 5:
        allNames(out);
        break;
    case 6:
        resetAlarms();
        alarmChanges(out);
        alarmStatus(out);
        break;
    // Any other operation is ignored without a reply.
    default:
        break;
    }
}

// Takes the code and value from the first two bytes, and optional building, floor and zone numbers
// from bytes 2 to 4; a missing byte or 0 matches any. Frames shorter than two bytes, or for
// another building, are dropped. Non-zone types accept only parameter 30 with value 0, 1 or 2,
// where 1 sets weekend and 2 sets stop.
void Kontroller::handleCommand(const TCanFrame& f, std::vector<TCanFrame>& out) {
    const int len = f.dataLength();
    if (len < 2)
        return;
    const std::uint8_t code = f.data[0], value = f.data[1];
    const int zdan = len > 2 ? f.data[2] : 0, etaz = len > 3 ? f.data[3] : 0, zon = len > 4 ? f.data[4] : 0;
    if (zdan != 0 && zdan != zdanNumber_)
        return;
    const int param = code & 0x1F, index = code >> 5;
    std::vector<std::uint8_t> codes;
    if (type_ != 6) {
        if (param != 30 || value > 2)
            return;
        weekend_ = value == 1;
        stopped_ = value == 2;
        codes.push_back(0xE0);
    } else {
        if (etaz != 0 && etaz != etaz_)
            return;
        // Without a zone byte, code 0x41 sets parameter 1 of index 2 alone, while code 0x01 sets
        // it in every zone.
        for (int i = 0; i < slotCount(); ++i) {
            auto& k = kontury_[i];
            // A zone id picks zones wherever they sit; without one the circuit index does, and index 0 means
            // all.
            if (zon != 0 ? k.zoneNumber != zon : index != 0 && index != i)
                continue;
            const std::uint8_t base = std::uint8_t(i * 32);
            if (param == 30) {
                k.weekend = value == 1;
                codes.push_back(base + 10);
            } else if (param == 1) {
                // A setpoint of 3 is stored as 5, and one of 40 as 35.
                k.setpoint = std::clamp<int>(value, 5, 35);
                codes.push_back(base + 1);
            } else if (setReduction(k.red, param, value)) {
                codes.push_back(std::uint8_t(base + param));
            }
        }
    }
    // The reply lists only the pairs whose codes were set above.
    appendPairFrames(key() | kParameterWord, pairsForCodes(codes), out);
}

// kontur counts from 1. Each sensor name applies only where this controller type has that sensor;
// for "kontur", a zone controller breaks its zone sensor and other types their supply sensor. An
// unknown name, or a sensor this type lacks, returns false without touching the alarms.
bool Kontroller::breakSensor(const QString& sensor, int kontur, bool broken) {
    const int i = kontur - 1;
    const bool hasKontur = i >= 0 && i < slotCount() && (type_ == 6 || kontury_[i].used);
    if (sensor == u"kontur" && hasKontur) {
        (type_ == 6 ? kontury_[i].zoneBroken : kontury_[i].supplyBroken) = broken;
    } else if (sensor == u"obrat" && type_ == 2 && hasKontur) {
        kontury_[i].returnBroken = broken;
    } else if (sensor == u"ulica" && type_ != 6) {
        outsideBroken_ = broken;
    } else if (sensor == u"gvs" && gvs_.present) {
        gvs_.broken = broken;
    } else if (sensor == u"recirc" && gvs_.present && type_ == 8) {
        gvs_.recBroken = broken;
    } else if (sensor == u"podacha" && (type_ == 6 || kotly_.count > 0)) {
        kotly_.supplyBroken = broken;
    } else if (sensor == u"obratkotla" && type_ == 8 && kotly_.count > 0) {
        kotly_.returnBroken = broken;
    } else {
        return false;
    }
    updateAlarms();
    return true;
}

// pump is 1 or 2, and pump 2 works only on a circuit with two pumps. Zone controllers and unused
// circuits have no pump to trip.
bool Kontroller::tripPump(int kontur, int pump) {
    const int i = kontur - 1;
    if (type_ == 6 || i < 0 || i >= slotCount() || !kontury_[i].used || pump < 1 || pump > 2)
        return false;
    if (pump == 2 && !kontury_[i].twoPumps)
        return false;
    kontury_[i].pumpTripped[pump - 1] = true;
    updateAlarms();
    return true;
}

void Kontroller::setMains(bool on) {
    // Repeating the current state changes nothing, so the start-up count is not restarted.
    if (on == mains_)
        return;
    mains_ = on;
    if (on) {
        // When mains come back, startUp_ is set to 120; on type 8, mainsBack_ is also raised with
        // mainsBackShown_ at 60. Losing mains clears mainsBack_ but leaves mainsBackShown_ as it
        // is.
        startUp_ = 120;
        if (type_ == 8) {
            mainsBack_ = true;
            mainsBackShown_ = 60;
        }
    } else {
        mainsBack_ = false;
    }
    updateAlarms();
}

} // namespace kelcon::kelsim
