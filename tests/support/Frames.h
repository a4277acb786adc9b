#pragma once

#include "can/CanFrame.h"
#include "core/Cp1251.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <initializer_list>

// Frames as the tests feed them to a console, a dispatcher or a register.

// The tests' short name for a frame from its word and bytes.
inline kelcon::TCanFrame frame(std::uint32_t word, std::initializer_list<std::uint8_t> data) {
    return kelcon::makeFrame(word, data);
}

// One half of a name frame (building DF04/DF05, floor DE04/DE05, zone D004/D005 | circuit << 8):
// building, floor and zone numbers, then five characters of the name in the controllers' code page.
inline kelcon::TCanFrame nameFrame(std::uint32_t word, int zdan, int etaz, int zon, const QString& five) {
    kelcon::TCanFrame f;
    f.ident = word;
    f.len = 8;
    f.data[0] = std::uint8_t(zdan);
    f.data[1] = std::uint8_t(etaz);
    f.data[2] = std::uint8_t(zon);
    const QByteArray bytes = kelcon::toCp1251(five);
    std::copy_n(bytes.constData(), std::min<qsizetype>(bytes.size(), 5), f.data.begin() + 3);
    return f;
}
