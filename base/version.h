// Values set once when the process starts and never changed afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace base {

// The program's version, from its embedded version resource, trimmed.
const std::string& programVersion();

// The control protocol's number, carried by every wire message.
inline constexpr int protocolVersion = 5;

// The multicast DNS group 224.0.0.251.
inline constexpr std::array<uint8_t, 4> mdnsGroup = {224, 0, 0, 251};

}  // namespace base
