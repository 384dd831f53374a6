// The repeated sum the rank function adds a term's share with, against its
// model: one addition at a time.
#include "base/fts_rank.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace korvel {
namespace {

double one_at_a_time(double sum, double x, std::uint64_t times) {
  for (std::uint64_t i = 0; i < times; ++i) sum += x;
  return sum;
}

TEST(RepeatedSum, RoundsAsOneAdditionAtATime) {
  struct Case {
    double sum, x;
    std::uint64_t times;
  } cases[] = {
      {0.0, 0.0, 5},
      {0.0, 1.0, 0},
      {0.0, 0.1, 1},
      {0.0, 0.1, 1'000'000},
      {0.0, 1.0 / 3.0, 300'000},
      {1.0, 0x1p-53, 1000},            // half an ulp of 1: a tie, to even, never moves
      {1.0 + 0x1p-52, 0x1p-53, 1000},  // from an odd last digit: the tie moves once, then stays
      {1.0, 0x1p-53 * 3, 1000},        // one and a half ulps: ties that alternate with the digit
      {1.0, 0x1p-54, 1000},            // below half an ulp: never moves
      {0x1p52, 1.5, 100'000},          // integer ulps, ties at every step
      {0x1p53 - 1, 1.0, 10},           // across a binade's end
      {1e-310, 1e-310, 1000},          // from a subnormal
      {2.0, 1e300, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{:a}", repeated_sum(c.sum, c.x, c.times)),
              fmt::format("{:a}", one_at_a_time(c.sum, c.x, c.times)))
        << fmt::format("{:a} + {:a} x {}", c.sum, c.x, c.times);
  }
}

TEST(RepeatedSum, RoundsAsOneAdditionAtATimeOnRandomShares) {
  std::mt19937_64 rng(47);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  std::uniform_int_distribution<int> exponent(-30, 10);
  std::uniform_int_distribution<std::uint64_t> times(0, 20'000);
  for (int i = 0; i < 3000; ++i) {
    // bm25-like shares, and now and then a share cut to a few bits, which
    // makes ties likely
    double x = std::ldexp(mantissa(rng), exponent(rng));
    if (i % 3 == 0) x = std::ldexp(std::round(std::ldexp(x, 4 - std::ilogb(x))), std::ilogb(x) - 4);
    const double sum = i % 4 == 0 ? 0.0 : std::ldexp(mantissa(rng), exponent(rng) + 8);
    const std::uint64_t n = times(rng);
    ASSERT_EQ(fmt::format("{:a}", repeated_sum(sum, x, n)), fmt::format("{:a}", one_at_a_time(sum, x, n)))
        << fmt::format("{:a} + {:a} x {}", sum, x, n);
  }
}

}  // namespace
}  // namespace korvel
