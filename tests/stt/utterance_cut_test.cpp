#include "stt/utterance_cut.h"

#include <optional>

#include <gtest/gtest.h>

namespace korvel::stt {
namespace {

// Small limits keep the cases short: 10 to 20 frames, the quietest tenth.
constexpr UtteranceCut::Limits kLimits{10, 20, 0.1};

// Loud frames that grow louder, so none is ever among the quietest, with
// `dips` (frame, energy) put in.
std::vector<double> rising(std::size_t count, std::vector<std::pair<std::size_t, double>> dips = {}) {
  std::vector<double> energies;
  for (std::size_t i = 0; i < count; ++i) energies.push_back(60 + 0.1 * double(i));
  for (auto [frame, energy] : dips) energies[frame] = energy;
  return energies;
}

// The frame after which the utterance is cut, if any.
std::optional<std::size_t> cut_of(UtteranceCut& cut, const std::vector<double>& energies) {
  for (std::size_t i = 0; i < energies.size(); ++i)
    if (cut.cut_after(energies[i])) return i;
  return std::nullopt;
}

TEST(UtteranceCut, CutsAtAQuietFrameOrAtTheLimit) {
  const struct {
    const char* name;
    std::vector<double> energies;
    std::optional<std::size_t> cut;
  } cases[] = {
      {"short utterance is never cut", rising(9, {{4, 0}}), std::nullopt},
      {"no quiet frame: cut at the limit", rising(30), 19},
      {"quiet frame once long enough", rising(30, {{14, 40}}), 14},
      {"quiet frame too early does not count", rising(30, {{5, 40}}), 19},
      {"quiet relative to this utterance", rising(30, {{12, 59}}), 12},
      {"steady sound is cut as soon as it may be", std::vector<double>(30, 50), 9},
      {"a louder dip is not quiet", rising(30, {{3, 40}, {4, 40}, {12, 45}}), 19},
  };
  for (const auto& c : cases) {
    UtteranceCut cut(kLimits);
    EXPECT_EQ(cut_of(cut, c.energies), c.cut) << c.name;
  }
}

TEST(UtteranceCut, RestartForgetsTheFramesSeen) {
  UtteranceCut cut(kLimits);
  ASSERT_EQ(cut_of(cut, rising(30)), 19u);
  cut.restart();
  EXPECT_EQ(cut.frames(), 0u);
  EXPECT_EQ(cut_of(cut, rising(30, {{14, 40}})), 14u);
}

TEST(UtteranceCut, FrameEnergyGrowsWithLoudness) {
  EXPECT_EQ(frame_energy(0, 320), 0);
  EXPECT_EQ(frame_energy(5, 0), 0);
  EXPECT_LT(frame_energy(320.0 * 100 * 100, 320), frame_energy(320.0 * 1000 * 1000, 320));
  EXPECT_NEAR(frame_energy(320.0 * 1000 * 1000, 320), 60, 0.01);
}

}  // namespace
}  // namespace korvel::stt
