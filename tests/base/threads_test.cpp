#include "base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(Threads, DetachedThreadExceptionIsLoggedNotFatal) {
  testing::TempDir dir;
  testing::ScopedEnv data("KORVEL_DATA", dir.path().c_str());
  std::promise<void> done;
  spawn_detached("probe", [&] {
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } signal{done};
    throw std::runtime_error("exploded");
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // The catch-all runs after the body unwinds: give it a moment to log.
  for (int i = 0; i < 100 && testing::read_file(dir / "launch.log").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(testing::read_file(dir / "launch.log").find("] panic: probe: exploded\n"), std::string::npos);
}

TEST(Threads, PoolRunsJobsAndReturnsResults) {
  BlockingPool pool(4);
  auto f = pool.submit([] { return 6 * 7; });
  EXPECT_EQ(f.get(), 42);
  auto thrown = pool.submit([]() -> int { throw std::runtime_error("no"); });
  EXPECT_THROW(thrown.get(), std::runtime_error);
}

TEST(Threads, PoolGrowsSoWaitingJobsCannotStarveIt) {
  // Each job waits for the next one to start: a fixed pool of one would hang.
  BlockingPool pool(8);
  std::promise<void> second_started;
  auto second_future = second_started.get_future().share();
  auto first = pool.submit([second_future] { return second_future.wait_for(5s) == std::future_status::ready; });
  pool.post([&] { second_started.set_value(); });
  EXPECT_TRUE(first.get());
}

TEST(Threads, ManyJobsAllRun) {
  BlockingPool pool(3);
  std::atomic<int> count{0};
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 500; ++i) fs.push_back(pool.submit([&] { ++count; }));
  for (auto& f : fs) f.get();
  EXPECT_EQ(count.load(), 500);
}

}  // namespace
}  // namespace korvel
