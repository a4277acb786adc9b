/*
 * Checks the request side of the protocol: building request words from a device key, slot,
 * parameter and operation and splitting them back, sorting words into step changes and settings
 * writes, and filling remote-request, data, command and time-broadcast frames.
 */
#include "can/Requests.h"

#include <gtest/gtest.h>

using namespace kelcon;

namespace {

const std::uint32_t kKel08No5 = makeDeviceKey(5, 8);
const std::uint32_t kKel04No7 = makeDeviceKey(7, 4);

struct WordCase {
    const char* name;
    std::uint32_t word;
    std::uint32_t expected;
    bool stepChange;
};

// The expected sums put the slot from bit 13 and the parameter from bit 8, under the top service
// bit. Slot 1 with parameter 14 adds 0x2000 + 0x0E00, and the hot-water slot adds 0x8000.
const WordCase kWords[] = {
    {"device data of KEL-08 no 5", deviceDataWord(kKel08No5), (5u << 21) + 0x80 + 0x00080000 + 0x8000E003,
     false},
    {"presence poll of KEL-02 no 1023", presencePollWord(1023, 2), (1023u << 21) + 0x20 + 0x80080000, false},
    {"increase parameter 14 of circuit 2", requestWord(kKel04No7, 1, 14, RequestOp::Increase),
     kKel04No7 + 0x80000000 + 0x2000 + 0x0E00 + 1, true},
    {"decrease hot-water set-point", requestWord(kKel04No7, kSlotGVS, 1, RequestOp::Decrease),
     kKel04No7 + 0x80008102, true},
    {"hot-water data", slotDataWord(kKel08No5, kSlotGVS), kKel08No5 + 0x80008004, false},
    {"boiler data", slotDataWord(kKel08No5, kSlotKotly), kKel08No5 + 0x8000A004, false},
    {"reset alarms", resetAlarmsWord(kKel08No5), kKel08No5 + 0x8000E006, true},
    {"weekend on for zone circuit 6 of a KEL-06",
     requestWord(makeDeviceKey(9, 6), 5, 30, RequestOp::Increase),
     makeDeviceKey(9, 6) + 0x80000000 + 0xA000 + 0x1E00 + 1, true},
    {"bits outside the key, and out-of-range slot, parameter and operation, stay out of the key",
     requestWord(kKel08No5 | 0x8016FF0F, 9, 40, RequestOp(0x13)),
     kKel08No5 + 0x80000000 + 0x2000 + 0x0800 + 3, false},
};

} // namespace

TEST(Requests, WordsOfEveryOperation) {
    for (const auto& c : kWords) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.word, c.expected);
        // In the last row slot 9 becomes 1 (0x2000), parameter 40 becomes 8 (0x0800), operation
        // 0x13 becomes 3, and the stray bits 0x8016FF0F are dropped, so that word is no step
        // change.
        EXPECT_EQ(isStepChange(c.word), c.stepChange);
        // None of these words is a settings write, since all have the top bit set.
        EXPECT_FALSE(isSettingsWrite(c.word));
    }
}

TEST(Requests, DecodedWordsGiveBackTheirParts) {
    struct Case {
        const char* name;
        std::uint32_t key;
        int slot, parameter;
        RequestOp op;
    };
    const Case cases[] = {
        {"presence poll", makeDeviceKey(1023, 2), 0, 0, RequestOp::Presence},
        {"step up of circuit 2", kKel04No7, 1, 14, RequestOp::Increase},
        {"step down in the hot-water slot", kKel04No7, kSlotGVS, 1, RequestOp::Decrease},
        {"weekend of KEL-06 zone circuit 6", makeDeviceKey(9, 6), 5, 30, RequestOp::Increase},
        {"reset of the whole device", kKel08No5, kSlotDevice, 0, RequestOp::ResetAlarms},
        {"largest parameter", kKel08No5, kSlotKotly, 31, RequestOp::SlotData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each part must come back from decodeRequestWord, including parameter 31, the largest,
        // which fills all five parameter bits.
        const RequestParts r = decodeRequestWord(requestWord(c.key, c.slot, c.parameter, c.op));
        EXPECT_EQ(r.deviceKey, deviceKey(c.key));
        EXPECT_EQ(r.slot, c.slot);
        EXPECT_EQ(r.parameter, c.parameter);
        EXPECT_EQ(r.op, int(c.op));
    }
}

TEST(Requests, RequestFrameIsARemoteRequestWithTheExtendedFlag) {
    const TCanFrame f = makeRequestFrame(kKel08No5, kSlotDevice, 0, RequestOp::DeviceData);
    EXPECT_EQ(f.ident, deviceDataWord(kKel08No5));
    // Length 0x40 is the remote-request mark, so the frame carries no data.
    EXPECT_EQ(f.len, 0x40);
    EXPECT_TRUE(f.isRemoteRequest());
    EXPECT_EQ(f.data, (std::array<std::uint8_t, 8>{}));
    EXPECT_EQ(f.reserved, (std::array<std::uint8_t, 3>{}));

    // A word built without the flag (the list windows' own keys) gets it on the way out.
    EXPECT_EQ(makeRequestFrame((5u << 21) | 0x80u | 0x8000E003u).ident, deviceDataWord(kKel08No5));
}

TEST(Requests, DataFramesCarryAtMostEightBytes) {
    const std::uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const TCanFrame three = makeDataFrame(kTimeBroadcastWord, bytes, 3);
    EXPECT_EQ(three.ident, 0x0008FF04u);
    EXPECT_EQ(three.len, 3);
    EXPECT_EQ(three.data, (std::array<std::uint8_t, 8>{1, 2, 3, 0, 0, 0, 0, 0}));
    // The count is clamped to 0-8, and a null pointer gives an empty frame whatever the count.
    EXPECT_EQ(makeDataFrame(0, bytes, 12).len, 8);
    EXPECT_EQ(makeDataFrame(0, bytes, -1).len, 0);
    EXPECT_EQ(makeDataFrame(0, nullptr, 5).len, 0);
}

TEST(Requests, CommandFrames) {
    // Weekend for all buildings from the group window: a KEL-06 key of device 0.
    const TCanFrame all = makeCommandFrame(makeDeviceKey(0, 6), kCommandGroup, 30, 1, 0, 0, 0);
    // The identifier is the key plus the command class with the top bit clear: kCommandGroup adds
    // 0xA600 and kCommandDop adds 0xA000. The five data bytes follow the arguments in order.
    EXPECT_EQ(all.ident, 0x80060u + 0xA600u);
    EXPECT_EQ(all.len, 5);
    EXPECT_EQ(all.data, (std::array<std::uint8_t, 8>{30, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(isSettingsWrite(all.ident));
    EXPECT_FALSE(isStepChange(all.ident));

    const TCanFrame stop = makeCommandFrame(kKel08No5, kCommandDop, 30, 2 + 256, 17, 0, 0);
    EXPECT_EQ(stop.ident, kKel08No5 + 0xA000u);
    // The value 2 + 256 is cut to one byte, leaving 2.
    EXPECT_EQ(stop.data, (std::array<std::uint8_t, 8>{30, 2, 17, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(isSettingsWrite(stop.ident));
}

TEST(Requests, TimeBroadcast) {
    struct Case {
        const char* name;
        QDateTime time;
        std::array<std::uint8_t, 6> data;
    };
    const Case cases[] = {
        {"Friday 11 December 2026, seconds dropped",
         QDateTime(QDate(2026, 12, 11), QTime(3, 0, 5)),
         {0x00, 0x03, 4, 11, 12, 26}},
        {"Sunday is 6, year 2000 is 0",
         QDateTime(QDate(2000, 1, 2), QTime(23, 59)),
         {0x59, 0x23, 6, 2, 1, 0}},
        {"Tuesday 9 March 2021", QDateTime(QDate(2021, 3, 9), QTime(14, 5, 7)), {0x05, 0x14, 1, 9, 3, 21}},
        {"a one-digit hour keeps its leading BCD zero",
         QDateTime(QDate(2000, 1, 2), QTime(3, 59)),
         {0x59, 0x03, 6, 2, 1, 0}},
    };
    // The data is BCD minutes and hours, then the weekday counted from Monday as 0, then day,
    // month and year minus 2000 in plain binary; seconds are dropped. Friday 11 December 2026
    // 03:00 gives 0x00, 0x03, 4, 11, 12, 26.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timeBroadcastData(c.time), c.data);
    }
}

TEST(Requests, ProtectedClasses) {
    struct Case {
        const char* name;
        std::uint32_t word;
        bool settingsWrite;
        bool stepChange;
    };
    const Case cases[] = {
        {"mode command", 0x0000A000u, true, false},
        {"group command, every key bit set", 0x7FFFBFF0u, true, false},
        {"command with the service bit set", 0x8000A000u, false, false},
        {"command subject with operation 1", 0x0000A001u, false, false},
        {"subject 6", 0x0000C000u, false, false},
        {"step up", 0x80000001u, false, true},
        {"step down", 0x80A8FF02u, false, true},
        {"alarm reset", 0x8000E006u, false, true},
        {"parameter bits of the reset must be clear", 0x8000E106u, false, false},
        {"step with the service bit clear", 0x00000001u, false, false},
        {"device data", 0x80000003u, false, false},
    };
    // Per these rows, a settings write needs subject 5 from bit 13, operation 0 and the top bit
    // clear, whatever the key bits. A step change needs the top bit and operation 1 or 2, or the
    // alarm reset 0x8000E006 with its parameter bits clear.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSettingsWrite(c.word), c.settingsWrite);
        EXPECT_EQ(isStepChange(c.word), c.stepChange);
    }
}
