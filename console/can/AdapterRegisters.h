#pragma once

#include <cstdint>

namespace kelcon {

// The adapter's CAN controller as the set-up writes it, one register byte at a time.
namespace adapter {

constexpr std::uint8_t kCanCtrl = 0x0F; // mode request (upper three bits) and status
constexpr std::uint8_t kCnf3 = 0x28;    // bit timing register 3
constexpr std::uint8_t kCnf2 = 0x29;    // bit timing register 2
constexpr std::uint8_t kConfigurationMode = 0x80;
constexpr std::uint8_t kNormalMode = 0x00;
constexpr std::uint8_t kModeMask = 0xE0;         // the requested mode, read back in configuration
constexpr std::uint8_t kNormalStatusMask = 0x1F; // all zero once the controller is back in normal mode
constexpr std::uint8_t kCnf3Value = 0x06;
constexpr std::uint8_t kCnf2Value = 0xF7;

// CnSetBaudRate's code for the plant bus.
constexpr std::uint8_t kBusRateCode = 6;

// CnInit's answer: the upper four bits say the device is the adapter we know.
constexpr std::uint8_t kInitAnswerMask = 0xF0;
constexpr std::uint8_t kInitAnswerOk = 0x10;

// The parameter block (byte 0 its length): bytes 2 and 3 must both hold kParamBlockValue.
constexpr int kParamBlockFirst = 2;
constexpr int kParamBlockSecond = 3;
constexpr std::uint8_t kParamBlockValue = 4;

} // namespace adapter
} // namespace kelcon
