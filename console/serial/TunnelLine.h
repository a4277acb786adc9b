#pragma once

#include <cstdint>

namespace kelcon {

// The three serial lines a GSM node tunnels: "RC1"/"SC1", "RC2"/"SC2", "RC4"/"SC5".
enum class TunnelLine : std::uint8_t { Com1, Com2, Rs485 };

} // namespace kelcon
