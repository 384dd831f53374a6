/*
 * Pairs bytes into samples, low byte first, and keeps an unpaired last byte in carry_ for the next
 * push.
 */
#include "stt/sample_assembler.h"

namespace korvel::stt {
namespace {

std::int16_t sample_of(std::uint8_t low, std::uint8_t high) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

}  // namespace

void SampleAssembler::push(std::span<const std::uint8_t> bytes, std::vector<std::int16_t>& out) {
  std::size_t i = 0;
  if (carry_ && !bytes.empty()) {
    out.push_back(sample_of(*carry_, bytes[0]));
    carry_.reset();
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2) out.push_back(sample_of(bytes[i], bytes[i + 1]));
  // With a byte carried in, four new bytes complete two samples and the fourth waits here.
  if (i < bytes.size()) carry_ = bytes[i];
}

}  // namespace korvel::stt
