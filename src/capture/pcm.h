// Audio samples as the bytes that travel: signed 16-bit little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

// Appends each sample as two bytes, low byte first.
inline void append_pcm16_le(std::string& bytes, const std::vector<std::int16_t>& samples) {
  for (std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<char>(u & 0xff));
    bytes.push_back(static_cast<char>(u >> 8));
  }
}

}  // namespace korvel
