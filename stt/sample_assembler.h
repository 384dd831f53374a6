// Whole 16-bit samples from bytes cut anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvel::stt {

// Turns little-endian 16-bit sample bytes, arriving in pieces of any size,
// into samples. A piece of odd length leaves its last byte waiting for the
// first byte of the next piece, so no later sample is shifted.
class SampleAssembler {
 public:
  // Appends to `out` every sample that `bytes` completes.
  void push(std::span<const std::uint8_t> bytes, std::vector<std::int16_t>& out);

  // True when a byte waits for its partner. At the end of input it is
  // dropped: half a sample is no sample.
  bool holds_byte() const { return carry_.has_value(); }

 private:
  std::optional<std::uint8_t> carry_;
};

}  // namespace korvel::stt
