/*
 * Creates and fills controller records outside the bus decoder: it picks the record type, copies
 * register names in, and merges GSM sensor readings into the three analog entries. Names stay raw
 * bytes and become text only when shown.
 */
#include "DeviceRecord.h"

#include "core/Cp1251.h"
#include "core/PeerText.h"

#include <algorithm>
#include <cstring>

namespace kelcon {

QString Name10::text() const {
    // strnlen stops at the first 0 or after all 11 bytes, so a name without a 0 still ends inside
    // the array.
    return peerText(c.data(), qsizetype(strnlen(c.data(), c.size())));
}

std::unique_ptr<TUstr> createDeviceRecord(int type, int number, UzelIdent uzel, std::uint8_t nomZdan) {
    // Type 6 gets the KEL-06 record; every other type, known or not, gets the plain one.
    std::unique_ptr<TUstr> u = type == 6 ? std::make_unique<TUstrKel06>() : std::make_unique<TUstr>();
    u->TypeUstr = std::uint16_t(type);
    u->KeyUstr = makeDeviceKey(number, type);
    // Known from the register row before the controller reports: a silent one shows its number.
    u->NomerUstr = number;
    u->Uzel = uzel;
    u->NomZdan = nomZdan;
    return u;
}

namespace {
void takeName(Name10& name, QByteArrayView bytes) {
    // At most ten bytes are taken, fewer if a 0 comes first; trailing blanks are then dropped, so
    // an all-blank column leaves the name unchanged.
    qsizetype n = qsizetype(strnlen(bytes.data(), std::size_t(std::min<qsizetype>(bytes.size(), 10))));
    while (n > 0 && bytes[n - 1] == ' ') // CHAR columns come back padded
        --n;
    if (n == 0)
        return;
    // The old name is cleared to zeros before the copy, so a shorter new name keeps no old
    // characters.
    name = Name10{};
    std::fill(name.c.begin(), name.c.end(), '\0');
    std::copy_n(bytes.data(), n, name.c.begin());
}
} // namespace

void takeRegisterNames(TUstr& device, const RegisterNames& names) {
    takeName(device.Name, names.zdan);
    // Only a KEL-06 record has floor and zone names; a zone index outside 0-5 skips the zone name.
    auto* zone = dynamic_cast<TUstrKel06*>(&device);
    if (!zone)
        return;
    takeName(zone->NameEtaz, names.etaz);
    if (names.zone >= 0 && names.zone < int(zone->KonturZon.size()))
        takeName(zone->KonturZon[std::size_t(names.zone)].Name, names.zon);
}

bool takeSensorReadings(TUstr& device, std::span<const SensorReading> readings) {
    bool changed = false;
    for (const SensorReading& s : readings) {
        if (s.channel != 0 && s.channel != device.NomZdan)
            continue;
        // The scan stops at a matching code; otherwise lastUsed marks the last non-empty entry, so
        // codes (5, 0, 0) with new code 7 give slot 1, and (5, 6, 9) give slot 3, past the end.
        int slot = -1;
        int lastUsed = -1;
        for (int i = 0; i < int(device.AnalogDatc.size()); ++i) {
            if (device.AnalogDatc[std::size_t(i)].Kod == s.reading.Kod) {
                slot = i;
                break;
            }
            if (device.AnalogDatc[std::size_t(i)].Kod != 0)
                lastUsed = i;
        }
        if (slot < 0)
            slot = lastUsed + 1;
        if (slot >= int(device.AnalogDatc.size()))
            continue;
        device.AnalogDatc[std::size_t(slot)] = s.reading;
        changed = true;
    }
    return changed;
}

} // namespace kelcon
