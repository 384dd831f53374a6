// The echo gate: the them side's peak and activity, and the me side's ratio
// and threshold, with the exact numbers of its arithmetic; then the gate as
// the converter applies it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture/side_converter.h"

namespace korvel {
namespace {

constexpr std::uint64_t kT0 = 1'700'000'000'000;

TEST(EchoGate, ThemChunksRaiseTheDecayingPeakAndStampActivity) {
  struct Case {
    const char* name;
    double peak_before;
    double rms;
    double peak_after;
    std::uint64_t stamped;  // them_last_active_ms afterwards (0: left unstamped)
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"louder chunk becomes the peak", 0.1, 0.2, 0.2, kT0},
      {"quieter chunk lets the peak decay", 0.2, 0.05, 0.2 * 0.93, kT0},
      {"rms exactly 0.01 is not activity", 0.0, 0.01, 0.01, 0},
      {"rms 0.0101 is activity", 0.0, 0.0101, 0.0101, kT0},
      {"NaN keeps the decayed peak", 0.5, nan, 0.5 * 0.93, 0},
  };
  for (const auto& c : cases) {
    CaptureStats stats;
    stats.gate.them_peak = c.peak_before;
    note_them_chunk(stats, c.rms, kT0);
    EXPECT_EQ(stats.gate.them_peak, c.peak_after) << c.name;
    EXPECT_EQ(stats.gate.them_last_active_ms, c.stamped) << c.name;
  }
}

TEST(EchoGate, OpenWhenTheOtherSideIsQuiet) {
  struct Case {
    const char* name;
    std::uint64_t last_active;
    std::optional<std::uint64_t> now;
    bool gated;
  };
  const Case cases[] = {
      {"them never active", 0, kT0, false},
      {"400 ms after them: still gated", kT0, kT0 + 400, true},
      {"401 ms after them: open", kT0, kT0 + 401, false},
      {"clock behind the stamp counts as 0 ms", kT0, kT0 - 5000, true},
      {"unknown clock keeps the gate working", kT0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    CaptureStats stats;
    stats.gate.them_last_active_ms = c.last_active;
    stats.gate.them_peak = 0.2;
    EXPECT_EQ(me_gate_threshold(stats, 0.05, c.now).has_value(), c.gated) << c.name;
    EXPECT_EQ(stats.gate.me_ratio, c.gated ? 0.4875 : 0.0) << c.name;
  }
}

TEST(EchoGate, RatioFallsQuicklyAndRisesSlowly) {
  struct Case {
    const char* name;
    double ratio_before;
    double peak;
    double me_rms;
    double ratio_after;
    double threshold;
  };
  const Case cases[] = {
      // v = 0.05 / 0.2 = 0.25 < 0.5: r' = 0.5 + (0.25 - 0.5) × 0.05
      {"first gated chunk starts from 0.5", 0.0, 0.2, 0.05, 0.4875, 0.2 * 0.4875 * 3.0 + 0.004},
      // v = 0.4 / 0.2 = 2 > 0.5: r' = 0.5 + 1.5 × 0.005
      {"louder me side rises slowly", 0.5, 0.2, 0.4, 0.5075, 0.2 * 0.5075 * 3.0 + 0.004},
      // peak below the floor: v = 0.001 / 0.0001 = 10
      {"peak floor of 0.0001", 0.3, 0.0, 0.001, 0.3 + (10.0 - 0.3) * 0.005, 0.004},
  };
  for (const auto& c : cases) {
    CaptureStats stats;
    stats.gate.them_last_active_ms = kT0;
    stats.gate.them_peak = c.peak;
    stats.gate.me_ratio = c.ratio_before;
    auto threshold = me_gate_threshold(stats, c.me_rms, kT0);
    ASSERT_TRUE(threshold) << c.name;
    EXPECT_DOUBLE_EQ(stats.gate.me_ratio, c.ratio_after) << c.name;
    EXPECT_DOUBLE_EQ(*threshold, c.threshold) << c.name;
  }
  CaptureStats stats;
  stats.gate.them_last_active_ms = kT0;
  stats.gate.them_peak = 0.2;
  EXPECT_DOUBLE_EQ(*me_gate_threshold(stats, 0.05, kT0), 0.2965);
}

// Two converters sharing one record, on a clock the test moves.
struct Call {
  Call() {
    auto [tx, rx] = make_channel<CaptureItem>();
    queue = std::move(rx);
    me = new_side_converter(Speaker::kMe, tx, 48000);
    them = new_side_converter(Speaker::kThem, tx, 16000);
    them.stats = me.stats;
    me.clock = them.clock = [this] { return std::optional<std::uint64_t>(now); };
  }
  // Feeds a constant value on a side, a few frames at a time, until that
  // side has cut one more chunk (its first sample may still be the frame
  // carried over from before).
  void chunk(SideConverter& side, float value) {
    auto& counter = side.side == Speaker::kMe ? side.stats->me_chunks : side.stats->them_chunks;
    const auto before = counter.load();
    const std::vector<float> frames(side.step == 1.0 ? 1 : 3, value);
    while (counter.load() == before) feed_audio_converter(side, frames, 1);
  }
  std::vector<AudioChunk> drain() {
    std::vector<AudioChunk> out;
    while (auto item = queue.try_recv()) out.push_back(std::get<AudioChunk>(*item));
    return out;
  }
  std::uint64_t now = kT0;
  CaptureReceiver queue;
  SideConverter me, them;
};

TEST(EchoGate, AGatedChunkIsSilencedButKeepsItsNumberAndLevel) {
  Call call;
  call.chunk(call.them, 0.2f);  // them talks: peak ≈ 0.2
  call.now += 20;
  call.chunk(call.me, 0.05f);  // quiet me: below 0.2965, silenced
  call.now += 20;
  call.chunk(call.me, 0.5f);  // loud me: above the threshold, kept
  call.now += 500;
  call.chunk(call.me, 0.01f);  // them quiet for 500 ms: gate open
  const auto chunks = call.drain();
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].side, Speaker::kThem);
  const auto& gated = chunks[1];
  EXPECT_EQ(gated.side, Speaker::kMe);
  EXPECT_EQ(gated.seq, 0u);
  for (auto s : gated.samples) ASSERT_EQ(s, 0);
  EXPECT_EQ(chunks[2].seq, 1u);
  EXPECT_EQ(chunks[2].samples.back(), static_cast<std::int16_t>(0.5f * 32767.0f));
  EXPECT_EQ(chunks[3].seq, 2u);
  EXPECT_EQ(chunks[3].samples.back(), static_cast<std::int16_t>(0.01f * 32767.0f));
  EXPECT_EQ(call.me.stats->me_chunks.load(), 3u);
  EXPECT_EQ(call.me.stats->me_level.load(), chunk_level(chunk_rms(chunks[3].samples)));
}

TEST(EchoGate, AGatedChunkReportsTheLevelBeforeTheGate) {
  Call call;
  call.chunk(call.them, 0.2f);
  call.chunk(call.me, 0.05f);
  const auto chunks = call.drain();
  ASSERT_EQ(chunks.size(), 2u);
  for (auto s : chunks[1].samples) ASSERT_EQ(s, 0);
  EXPECT_EQ(call.me.stats->me_level.load(), 160u);  // rms of 0.05 × 32767 truncated: 1638/32767
}

TEST(EchoGate, WithoutAThemSideNothingIsGated) {
  Call call;
  for (int i = 0; i < 5; ++i) call.chunk(call.me, 0.001f);
  for (const auto& c : call.drain()) EXPECT_NE(c.samples.back(), 0);
  EXPECT_EQ(call.me.stats->gate.me_ratio, 0.0);
}

}  // namespace
}  // namespace korvel
