/*
 * Feeds bytes in pieces of varied sizes and checks that they join into 16-bit samples, low byte
 * first, with an odd byte carried over to the next piece.
 */
#include "stt/sample_assembler.h"

#include <gtest/gtest.h>

namespace korvel::stt {
namespace {

struct Case {
  const char* name;
  std::vector<std::vector<std::uint8_t>> pieces;
  std::vector<std::int16_t> samples;
  bool byte_left;
};

TEST(SampleAssembler, JoinsSamplesAcrossPiecesOfAnySize) {
  const Case cases[] = {
      {"even pieces", {{0x01, 0x02}, {0x03, 0x04}}, {0x0201, 0x0403}, false},
      {"odd then odd", {{0x01, 0x02, 0x03}, {0x04}}, {0x0201, 0x0403}, false},
      {"single bytes", {{0x01}, {0x02}, {0x03}}, {0x0201}, true},
      {"empty piece keeps the byte", {{0x01}, {}, {0x02}}, {0x0201}, false},
      {"odd end leaves a byte", {{0x10, 0x00, 0x20}}, {0x0010}, true},
      {"sign of low and high", {{0xff, 0xff, 0x00}, {0x80}}, {-1, -32768}, false},
  };
  for (const Case& c : cases) {
    // Each case needs its own assembler, or a byte left by one would begin the next. The pieces
    // share `out`, so push has to append.
    SampleAssembler assembler;
    std::vector<std::int16_t> out;
    for (const auto& piece : c.pieces) assembler.push(piece, out);
    EXPECT_EQ(out, c.samples) << c.name;
    EXPECT_EQ(assembler.holds_byte(), c.byte_left) << c.name;
  }
}

}  // namespace
}  // namespace korvel::stt
