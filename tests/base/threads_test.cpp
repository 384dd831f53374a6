#include "base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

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

// The offering thread takes its job back when the pool is busy: a pool whose
// one thread is held still answers every get().
TEST(OfferedJob, TheOfferingThreadRunsItWhenNoPoolThreadIsFree) {
  BlockingPool pool(1);
  std::promise<void> release;
  pool.post([held = release.get_future().share()] { held.wait(); });
  for (int i = 0; i < 20; ++i) {
    OfferedJob<int> job([i] { return i * 3; }, pool);
    EXPECT_EQ(job.get(), i * 3);
  }
  OfferedJob<int> thrown([]() -> int { throw std::runtime_error("no"); }, pool);
  EXPECT_THROW(thrown.get(), std::runtime_error);
  release.set_value();
}

// Each offer runs once, whoever takes it, and an offer dropped without get()
// never runs after its destructor returns; one begun elsewhere has ended by
// then.
TEST(OfferedJob, RunsOnceAndNeverOutlivesTheOffer) {
  BlockingPool pool(4);
  std::atomic<int> runs{0}, late{0};
  for (int i = 0; i < 300; ++i) {
    OfferedJob<int> job([&] { return ++runs; }, pool);
    EXPECT_GT(job.get(), 0);
  }
  EXPECT_EQ(runs.load(), 300);
  std::vector<std::unique_ptr<std::atomic<bool>>> offers;
  for (int i = 0; i < 300; ++i) {
    offers.push_back(std::make_unique<std::atomic<bool>>(true));
    std::atomic<bool>* open = offers.back().get();
    {
      OfferedJob<int> dropped(
          [open, &late] {
            std::this_thread::sleep_for(50us);
            if (!open->load()) ++late;
            return 0;
          },
          pool);
    }
    open->store(false);
  }
  std::promise<void> drained;  // every job queued before it has been picked up once this runs
  for (int i = 0; i < 4; ++i) pool.post([] {});
  pool.post([&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace korvel
