/*
 * Builds the frames and payloads the console sends: remote-request and data frames from a request
 * word, mode and settings commands from a device key and subject, and the six bytes of the clock
 * broadcast.
 */
#include "Requests.h"

#include <algorithm>

namespace kelcon {

TCanFrame makeRequestFrame(std::uint32_t word) {
    TCanFrame f;
    f.ident = word | kExtendedFlag;
    f.len = 0x40;
    return f;
}

TCanFrame makeRequestFrame(std::uint32_t deviceKey, int slot, int parameter, RequestOp op) {
    return makeRequestFrame(requestWord(deviceKey, slot, parameter, op));
}

TCanFrame makeDataFrame(std::uint32_t word, const std::uint8_t* data, int count) {
    TCanFrame f;
    f.ident = word | kExtendedFlag;
    // A null data pointer forces the count to 0, so the copy below copies nothing; otherwise a
    // count of 12 copies 8 bytes and -1 copies none.
    count = data ? std::clamp(count, 0, 8) : 0;
    f.len = std::uint8_t(count);
    std::copy(data, data + count, f.data.begin());
    return f;
}

TCanFrame makeCommandFrame(std::uint32_t deviceKey, std::uint32_t subject, int parameter, int value, int zdan,
                           int etaz, int zon) {
    const std::uint8_t data[5] = {std::uint8_t(parameter), std::uint8_t(value), std::uint8_t(zdan),
                                  std::uint8_t(etaz), std::uint8_t(zon)};
    // Only bits 8-15 of the subject are kept, so it cannot disturb the masked device key; for
    // example, kCommandDop adds 0xA000.
    return makeDataFrame((deviceKey & kDeviceKeyMask) + (subject & 0xFF00u), data, 5);
}

std::array<std::uint8_t, 6> timeBroadcastData(const QDateTime& t) {
    // Packed BCD puts the tens in the high nibble, so 37 becomes 0x37. Qt numbers Monday as 1, so
    // the subtraction below makes Monday 0 and Sunday 6.
    const auto packedBcd = [](int v) { return std::uint8_t((v / 10) << 4 | v % 10); };
    const QDate d = t.date();
    return {packedBcd(t.time().minute()), packedBcd(t.time().hour()), std::uint8_t(d.dayOfWeek() - 1),
            std::uint8_t(d.day()),        std::uint8_t(d.month()),    std::uint8_t(d.year() % 100)};
}

} // namespace kelcon
