// The converter: mono mix, linear interpolation to 16 kHz, sample scaling,
// chunk cutting, numbering and levels, with the exact numbers of its
// arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "capture/side_converter.h"

namespace korvel {
namespace {

// A converter whose chunks land in a receiver the test drains.
struct Rig {
  // The converter takes the sender and the Rig keeps the receiver, so a test can drop the receiver
  // alone to play a consumer that has gone.
  explicit Rig(std::uint32_t rate, Speaker side = Speaker::kMe) {
    auto [tx, rx] = make_channel<CaptureItem>();
    converter = new_side_converter(side, std::move(tx), rate);
    // A clock that stands still keeps results independent of real time.
    converter.clock = [] { return std::optional<std::uint64_t>(1'000'000); };
    chunks = std::move(rx);
  }
  // Takes what is queued now and stops at the first empty read, so a second call returns only
  // later chunks. std::get throws if anything but an AudioChunk was queued.
  std::vector<AudioChunk> sent() {
    std::vector<AudioChunk> out;
    while (auto item = chunks.try_recv()) out.push_back(std::get<AudioChunk>(*item));
    return out;
  }
  void feed(const std::vector<float>& samples, std::uint16_t channels) {
    feed_audio_converter(converter, samples, channels);
  }
  SideConverter converter;
  CaptureReceiver chunks;
};

// Neighbouring frames differ by 0.00001, about a third of a 16-bit step, so a shift of a few
// frames shows in the output. The longest ramp here, 1920 frames, ends near 0.019, far from
// clamping.
std::vector<float> ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i) / 100000.0f;
  return v;
}

TEST(SideConverter, BuffersWithoutAWholeFrameChangeNothing) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::uint16_t channels;
  };
  const Case cases[] = {
      {"no channels", std::vector<float>(640, 0.5f), 0},
      {"fewer samples than channels", {0.5f}, 2},
      {"empty", {}, 1},
  };
  for (const auto& c : cases) {
    Rig rig(16000);
    // One sample short of a 320-sample chunk: if a rejected buffer added even one sample, a chunk
    // would be cut and show up in sent().
    rig.converter.pending.assign(319, 7);
    rig.feed(c.samples, c.channels);
    EXPECT_EQ(rig.converter.pending.size(), 319u) << c.name;
    EXPECT_EQ(rig.converter.pos, 0.0) << c.name;
    EXPECT_EQ(rig.converter.last, 0.0f) << c.name;
    EXPECT_TRUE(rig.sent().empty()) << c.name;
  }
}

TEST(SideConverter, SixteenKilohertzBuffersCarryTheirLastFrameOver) {
  Rig rig(16000);
  const auto input = ramp(480, 0.0f);
  auto slice = [&](std::size_t from) { return std::vector<float>(input.begin() + from, input.begin() + from + 160); };
  // Interpolation needs the frame after the current one, so 160 frames give 159 samples and the
  // last is held. The next buffer then works on 161 frames and gives 160, which makes 319. The
  // third brings the total to 479: one chunk of 320, with 159 left pending.
  rig.feed(slice(0), 1);
  EXPECT_EQ(rig.converter.pending.size(), 159u);
  rig.feed(slice(160), 1);
  EXPECT_EQ(rig.converter.pending.size(), 319u);
  EXPECT_TRUE(rig.sent().empty());
  rig.feed(slice(320), 1);
  const auto chunks = rig.sent();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].seq, 0u);
  EXPECT_EQ(chunks[0].side, Speaker::kMe);
  ASSERT_EQ(chunks[0].samples.size(), 320u);
  // Frame k comes out as sample k: the carried frame is not repeated or lost.
  for (std::size_t k = 0; k < 320; ++k) {
    EXPECT_EQ(chunks[0].samples[k], static_cast<std::int16_t>(input[k] * 32767.0f)) << k;
  }
}

TEST(SideConverter, FortyEightKilohertzTakesEveryThirdFrame) {
  Rig rig(48000);
  // At 48 kHz the position moves 3 frames per sample. 1920 frames give samples at 0, 3, ... 1917,
  // which is 640 samples or exactly two chunks; chunk 1 therefore starts at frame 960.
  const auto input = ramp(960 * 2, 0.0f);
  rig.feed(input, 1);
  const auto chunks = rig.sent();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].seq, 1u);
  for (std::size_t j = 0; j < 320; ++j) {
    EXPECT_EQ(chunks[0].samples[j], static_cast<std::int16_t>(input[3 * j] * 32767.0f)) << j;
    EXPECT_EQ(chunks[1].samples[j], static_cast<std::int16_t>(input[960 + 3 * j] * 32767.0f)) << j;
  }
}

TEST(SideConverter, SampleValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::vector<float> frame;  // repeated for every frame
    std::int16_t expected;
  };
  // The truncation case works out as -0.00005 × 32767 = -1.64, which rounding would turn into -2.
  // The clamp is symmetric, so -32768 is never expected, even from the lowest 16-bit input.
  const Case cases[] = {
      {"48 kHz stereo +0.5 / -0.5 mixes to silence", 48000, 2, {0.5f, -0.5f}, 0},
      {"above full scale clamps", 16000, 1, {1.5f}, 32767},
      {"below full scale clamps symmetrically", 16000, 1, {-1.5f}, -32767},
      {"NaN gives zero", 16000, 1, {nan}, 0},
      {"full scale", 16000, 1, {1.0f}, 32767},
      {"truncates toward zero", 16000, 1, {-0.00005f}, -1},
      {"16-bit 32767 loses one step", 16000, 1, {i16_sample_to_f32(32767)}, 32766},
      {"16-bit -32768 is full scale", 16000, 1, {i16_sample_to_f32(-32768)}, -32767},
  };
  for (const auto& c : cases) {
    Rig rig(c.rate);
    std::vector<float> input;
    // 400 frames at 16 kHz give 399 samples, and 1200 at 48 kHz give 400. Either way one chunk is
    // cut and the rest stays pending; exactly 320 frames at 16 kHz would give 319 samples and no
    // chunk.
    const std::size_t frames = static_cast<std::size_t>(c.rate / 16000) * 400;
    for (std::size_t f = 0; f < frames; ++f) input.insert(input.end(), c.frame.begin(), c.frame.end());
    rig.feed(input, c.channels);
    const auto chunks = rig.sent();
    ASSERT_EQ(chunks.size(), 1u) << c.name;
    for (auto s : chunks[0].samples) ASSERT_EQ(s, c.expected) << c.name;
  }
}

TEST(SideConverter, ChunksAreCountedNumberedAndLevelled) {
  Rig rig(16000);
  // The extra frame is the one held back for interpolation; without it the third chunk would stop
  // at 319 samples.
  rig.feed(std::vector<float>(320 * 3 + 1, 0.1f), 1);
  const auto chunks = rig.sent();
  ASSERT_EQ(chunks.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(chunks[i].seq, i);
  EXPECT_EQ(rig.converter.stats->me_chunks.load(), 3u);
  EXPECT_EQ(rig.converter.stats->them_chunks.load(), 0u);
  // 0.1 × 32767 truncates to 3276: rms 3276/32767, level 319.9 → 320.
  EXPECT_EQ(rig.converter.stats->me_level.load(), 320u);
}

TEST(SideConverter, AChunkThatCannotBeQueuedKeepsItsNumber) {
  Rig rig(16000, Speaker::kThem);
  rig.chunks.reset();  // the consumer is gone
  rig.feed(std::vector<float>(320 * 2 + 1, 0.2f), 1);
  // The number advances only when a chunk is queued, so a consumer sees no gap from failed sends,
  // while the count and level below still move.
  EXPECT_EQ(rig.converter.seq, 0u);
  EXPECT_EQ(rig.converter.stats->them_chunks.load(), 2u);  // still counted
  // 0.2 × 32767 truncates to 6553, and 6553/32767 × 3200 = 639.96, which rounds to 640.
  EXPECT_EQ(rig.converter.stats->them_level.load(), 640u);
}

TEST(ChunkLevel, FromRms) {
  struct Case {
    double rms;
    std::uint32_t level;
  };
  // The level is rms × 3200, rounded and capped at 1000. The cap is reached at 0.3125, and the
  // last two cases straddle the rounding point: 0.4992 gives 0 and 0.5024 gives 1.
  const Case cases[] = {{0.0, 0}, {0.1, 320}, {0.05, 160}, {0.3125, 1000}, {0.5, 1000}, {0.000156, 0}, {0.000157, 1}};
  for (const auto& c : cases) EXPECT_EQ(chunk_level(c.rms), c.level) << c.rms;
}

TEST(ChunkRms, OfSamples) {
  EXPECT_EQ(chunk_rms(std::vector<std::int16_t>(320, 0)), 0.0);
  // Samples are scaled by 32767, not 32768, so a chunk at positive full scale gives exactly 1.0.
  EXPECT_EQ(chunk_rms(std::vector<std::int16_t>(320, 32767)), 1.0);
  std::vector<std::int16_t> half(320, 0);
  // Half the samples at full scale make the mean square 160/320 = 0.5, hence the root of 0.5
  // below.
  for (std::size_t i = 0; i < 160; ++i) half[i] = 32767;
  EXPECT_DOUBLE_EQ(chunk_rms(half), std::sqrt(0.5));
}

}  // namespace
}  // namespace korvel
