#pragma once

#include "can/CanFrame.h"
#include "core/FrameRecord.h"

#include <cstdint>

namespace kelcon::bench {

// Twenty KEL-02 controllers numbered from `first`, each sending its parameter and state reports in
// turn: the steady feed of the benches that run a whole console.
inline TCanFrame reportFrame(std::int64_t n, int first) {
    const auto number = int(first + n % 20);
    const std::uint32_t key = makeDeviceKey(number, 2);
    const auto v = std::uint8_t(n / 20);
    return n / 20 % 2 == 0 ? makeFrame(key | kParameterReport, {0x20, v, 0x21, 40, 0x40, 62, 0x41, 7})
                           : makeFrame(key | kStateReport, {0x01, v, 0x10, 0x03, 0x20, 0x01});
}

} // namespace kelcon::bench
