#pragma once

// Frames as the controllers send them, built from their identifier words and data pairs, and a
// recorded start-up sequence of a fully equipped KEL-08.

#include "can/CanFrame.h"
#include "core/Cp1251.h"

#include <QString>

#include <initializer_list>
#include <vector>

namespace frames {

using kelcon::TCanFrame;

inline TCanFrame make(std::uint32_t word, std::initializer_list<std::uint8_t> data) {
    return kelcon::makeFrame(word, data);
}

// (code, value) pairs of a parameter report.
inline TCanFrame params(std::uint32_t key, std::initializer_list<std::uint8_t> pairs) {
    return make(key | kelcon::kParameterReport, pairs);
}
inline TCanFrame state(std::uint32_t key, std::initializer_list<std::uint8_t> pairs) {
    return make(key | kelcon::kStateReport, pairs);
}
inline TCanFrame alarmStatus(std::uint32_t key, std::initializer_list<std::uint8_t> pairs) {
    return make(key | kelcon::kAlarmStatus, pairs);
}
inline TCanFrame outside(std::uint32_t key, std::int8_t t, std::uint8_t zdan) {
    return make(key | kelcon::kOutsideTempBroadcast, {std::uint8_t(t), zdan});
}

// Both halves of a name of slot s (0xF the device itself), building zdan, software version.
inline std::vector<TCanFrame> name(std::uint32_t key, unsigned s, const QString& text, std::uint8_t zdan,
                                   std::uint8_t version) {
    QByteArray b = kelcon::toCp1251(text).leftJustified(10, ' ', true);
    const auto c = [&b](int i) { return std::uint8_t(b[i]); };
    return {make(key | kelcon::kNameFirstHalf | (s << 8), {zdan, 0, 0, c(0), c(1), c(2), c(3), c(4)}),
            make(key | kelcon::kNameSecondHalf | (s << 8), {0, 0, version, c(5), c(6), c(7), c(8), c(9)})};
}

// A KEL-08 with four circuits (1: two pumps, pump 1 running, three-way valve opening; 2: one pump
// stopped, two-way valve; 3: no valve, start-up; 4: switched off), hot water with recirculation,
// two two-stage boilers (boiler 1 burning with its second stage), make-up open for 125 s,
// pump 1 of circuit 1 and the outside sensor in alarm.
inline std::vector<TCanFrame> kel08(std::uint32_t key, std::uint8_t zdan = 1) {
    std::vector<TCanFrame> out = name(key, 0xF, QStringLiteral("Школа №5"), zdan, 3);
    for (const auto& f : name(key, 0, QStringLiteral("Радиаторы"), zdan, 3))
        out.push_back(f);
    out.push_back(params(key, {0x00, 55, 0x0A, 0x10, 0x01, 40, 0x0B, 3}));
    out.push_back(params(key, {0x20, 48, 0x2A, 0x04, 0x40, 35, 0x4A, 0x48}));
    out.push_back(params(key, {0x60, 150, 0x6A, 0x02, 0x02, 5, 0x09, 6}));
    out.push_back(params(key, {0xA0, 70, 0xA1, 50, 0xA4, 0x01, 0xA2, 0}));
    out.push_back(params(key, {0x80, 55, 0x8A, 0x00, 0x8C, 45, 0x81, 60}));
    out.push_back(params(key, {0xE2, 125, 0xE3, 0}));
    out.push_back(state(key, {0, 0x01, 1, 0x01, 2, 0x19, 3, 0x03}));
    out.push_back(alarmStatus(key, {0, 0x40, 2, 0x01}));
    out.push_back(outside(key, -12, zdan));
    return out;
}

} // namespace frames
