#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

// The frame record every layer passes around; what its words mean is the CAN model's (can/CanFrame.h).
namespace kelcon {

// Node identifier: 0 is this console's own bus, anything else a GSM node or another console.
using UzelIdent = std::int32_t;

// One frame as the adapter library hands it over and as the node link carries it.
// The identifier word is the CAN controller's SIDH:SIDL:EID8:EID0 read as one number.
struct TCanFrame {
    std::uint32_t ident = 0;
    std::uint8_t len = 0; // bits 0-3 data length, bit 6 remote request
    std::array<std::uint8_t, 8> data{};
    std::array<std::uint8_t, 3> reserved{};

    int dataLength() const { return len & 0x0F; }
    bool isRemoteRequest() const { return (len & 0x40) != 0; }
};
static_assert(sizeof(TCanFrame) == 16, "TCanFrame must match the adapter's 16-byte record");
static_assert(offsetof(TCanFrame, len) == 4 && offsetof(TCanFrame, data) == 5);

// A data frame from its word and bytes; bytes beyond the eighth are left out, as the bus would.
inline TCanFrame makeFrame(std::uint32_t word, std::initializer_list<std::uint8_t> data) {
    TCanFrame f;
    f.ident = word;
    f.len = std::uint8_t(std::min<std::size_t>(data.size(), f.data.size()));
    std::copy_n(data.begin(), f.len, f.data.begin());
    return f;
}

// Log column i (0..3) holds data bytes (2i, 2i+1) big-endian as a signed 16-bit value.
constexpr std::int16_t logColumn(const TCanFrame& f, int i) {
    return std::int16_t(std::uint16_t((f.data[2 * i] << 8) | f.data[2 * i + 1]));
}

} // namespace kelcon
