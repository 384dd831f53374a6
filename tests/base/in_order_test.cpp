// The ordered parallel map: results used in the items' order whatever the
// pool does, the first failure ends it, and nothing runs once it answered.
#include "base/in_order.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvel {
namespace {

// Work that takes a random few hundred microseconds, so that later items
// often end before earlier ones.
std::size_t slow_square(std::size_t i) {
  thread_local std::mt19937 random(static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
  return i * i;
}

TEST(InOrder, ResultsAreUsedInTheItemsOrderWithOrWithoutAPool) {
  BlockingPool pool(4);
  struct Case {
    BlockingPool* pool;
    std::size_t ahead, n, slice;
  } cases[] = {{nullptr, 1, 50, 8}, {&pool, 1, 50, 8}, {&pool, 16, 203, 8}, {&pool, 3, 17, 1}, {&pool, 4, 0, 8}};
  for (const auto& c : cases) {
    std::vector<std::size_t> used;
    std::thread::id user;
    auto st = in_order<std::size_t>(
        c.pool, c.ahead, c.n, slow_square,
        [&](std::size_t i, std::size_t& square) -> Status {
          EXPECT_EQ(square, i * i);
          used.push_back(i);
          user = std::this_thread::get_id();
          return {};
        },
        c.slice);
    ASSERT_TRUE(st);
    std::vector<std::size_t> want(c.n);
    for (std::size_t i = 0; i < c.n; ++i) want[i] = i;
    EXPECT_EQ(used, want) << "n=" << c.n << " ahead=" << c.ahead;
    if (c.n > 0) {
      EXPECT_EQ(user, std::this_thread::get_id());
    }
  }
}

TEST(InOrder, TheFirstFailureEndsItAndNoWorkRunsAfterIt) {
  BlockingPool pool(4);
  std::atomic<std::size_t> running{0}, worked{0};
  std::vector<std::size_t> used;
  auto st = in_order<std::size_t>(
      &pool, 8, 1000,
      [&](std::size_t i) {
        ++running;
        ++worked;
        auto out = slow_square(i);
        --running;
        return out;
      },
      [&](std::size_t i, std::size_t&) -> Status {
        used.push_back(i);
        return i == 20 ? fail("no more") : Status{};
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no more");
  EXPECT_EQ(used.size(), 21u);
  EXPECT_EQ(running.load(), 0u);    // work already begun was waited for
  EXPECT_LT(worked.load(), 1000u);  // work not begun was dropped
}

TEST(InOrder, AnExceptionOfTheWorkGoesOnUpOnceNoWorkerRuns) {
  BlockingPool pool(4);
  std::atomic<std::size_t> running{0};
  auto run = [&] {
    return in_order<std::size_t>(
        &pool, 8, 400,
        [&](std::size_t i) {
          ++running;
          struct Leave {
            std::atomic<std::size_t>& n;
            ~Leave() { --n; }
          } leave{running};
          if (i == 30) throw std::runtime_error("broken item");
          return slow_square(i);
        },
        [](std::size_t, std::size_t&) -> Status { return {}; });
  };
  EXPECT_THROW((void)run(), std::runtime_error);
  EXPECT_EQ(running.load(), 0u);
}

}  // namespace
}  // namespace korvel
