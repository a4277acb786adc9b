#pragma once

// The name bytes of SPISKEL rows as the controllers send them, shared by the register's two forms
// (statements per frame, and the in-memory table that the writer thread stores).

#include "can/CanFrame.h"
#include "can/DeviceRegister.h"
#include "core/Cp1251.h"
#include "core/PeerText.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cstring>

namespace kelcon::register_names {

constexpr std::uint32_t kBuildingNameMask = 0x8000FF0Eu; // both halves of the building name
constexpr std::uint32_t kZoneNameMask = 0x8000F80Eu;     // both halves of a circuit or zone name

inline bool isBuildingName(std::uint32_t w) {
    return (w & kBuildingNameMask) == 0x0000DF04u;
}
inline bool isFloorName(std::uint32_t w) {
    return (w & kBuildingNameMask) == 0x0000DE04u;
}
inline bool isZoneName(std::uint32_t w) {
    return (w & kZoneNameMask) == 0x0000D004u;
}

// A name as the controllers build it: ten bytes filled in two halves; a 0 ends the text.
struct NameBytes {
    std::array<char, 10> b{};

    static NameBytes fromText(const QString& text) {
        NameBytes n;
        const QByteArray bytes = toCp1251(text);
        std::memcpy(n.b.data(), bytes.constData(),
                    std::min<std::size_t>(std::size_t(bytes.size()), n.b.size()));
        return n;
    }
    QString text() const {
        const auto end = std::find(b.begin(), b.end(), '\0');
        return peerText(b.data(), end - b.begin());
    }
};

struct Place {
    NameBytes zdan, etaz, zon;
    int nomZdan = 0, nomEtaz = 0, nomZon = 0, nomKont = 0;
};

inline void applyNameHalf(const TCanFrame& f, Place& p, NameBytes& name) {
    const std::uint32_t half = f.ident & 0xF00Fu;
    if (half == 0xD004u) {
        p.nomZdan = f.data[0];
        p.nomEtaz = f.data[1];
        p.nomZon = f.data[2];
        std::memcpy(name.b.data(), &f.data[3], 5);
    } else if (half == 0xD005u) {
        // A second half before any first half must not leave the name cut at a 0.
        for (int i = 0; i < 7; ++i) {
            if (name.b[std::size_t(i)] == '\0')
                name.b[std::size_t(i)] = ' ';
        }
        std::memcpy(name.b.data() + 5, &f.data[3], 5);
    }
}

// A building, floor or zone name frame into its name of the place; other frames leave it.
inline void applyNameFrame(const TCanFrame& f, Place& p) {
    const std::uint32_t w = f.ident;
    if (isBuildingName(w))
        applyNameHalf(f, p, p.zdan);
    else if (isFloorName(w))
        applyNameHalf(f, p, p.etaz);
    else if (isZoneName(w))
        applyNameHalf(f, p, p.zon);
}

// Where one register item of a frame goes in SPISKEL.
struct ItemTarget {
    bool zoneItem = false; // a zone (circuit) name: rows per NomKont
    bool tempItem = false; // a zone temperature: rows per NomKont
    bool alarmItem = false;
    int avarColumn = 1; // SpisAvar1-7 of the alarm words; the KEL-06 word is kept in SpisAvar1
    int nomKont = 0;
    bool byKont() const { return zoneItem || tempItem; }
};

inline ItemTarget itemTarget(std::uint32_t ident, const RegisterItem& item) {
    using namespace register_item;
    ItemTarget t;
    t.zoneItem = item.kind == kZoneName;
    t.tempItem = item.kind >= kZoneTemp0 && item.kind <= kZoneTemp5;
    const bool wordItem = item.kind >= kAlarmWord0 && item.kind <= kAlarmWord6;
    t.alarmItem = wordItem || item.kind == kKel06Alarm;
    t.avarColumn = wordItem ? item.kind - kAlarmWord0 + 1 : 1;
    t.nomKont = t.zoneItem ? int((ident >> 8) & 7) : t.tempItem ? item.kind - kZoneTemp0 : 0;
    return t;
}

} // namespace kelcon::register_names
