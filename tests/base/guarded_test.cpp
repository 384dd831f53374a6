/*
 * Checks locks that remember a failed holder, a mutex that serves waiters in turn, and values
 * created on first use. In the guarded tests lock() answers a result around a guard, so one
 * dereference opens the result and the second reaches the value. An exception that leaves the
 * guard's scope poisons the lock: lock() then fails, while lock_anyway() still gives the state.
 * The lazy tests count or steer the factory's runs to tell a stored value from a new creation.
 */
#include "base/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/lazy.h"
#include "support/eventually.h"

namespace korvel {
namespace {

TEST(Guarded, HolderLeavingByExceptionPoisonsLaterUsers) {
  Guarded<int> counter(0);
  {
    auto locked = counter.lock();
    ASSERT_TRUE(locked);
    **locked = 5;
  }  // a normal exit leaves it usable
  EXPECT_FALSE(counter.poisoned());

  // The guard is destroyed while the exception unwinds, and that poisons the lock. Nothing is
  // rolled back: the 6 written before the throw is still there below.
  EXPECT_THROW(
      {
        auto locked = counter.lock();
        **locked = 6;
        throw std::runtime_error("boom");
      },
      std::runtime_error);

  auto again = counter.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "poisoned lock: another task failed inside");
  // Callers that must go on regardless still get the state.
  EXPECT_EQ(*counter.lock_anyway(), 6);
}

TEST(Guarded, ExceptionCaughtInsideTheSectionDoesNotPoison) {
  Guarded<int> value(0);
  {
    auto locked = value.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
      // handled inside: the state is consistent
    }
  }
  EXPECT_TRUE(value.lock());
}

TEST(Guarded, SerialisesWriters) {
  Guarded<long> total(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto locked = total.lock();
        ++**locked;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads of 10000 increments make 80000; an update lost between two threads would leave less.
  EXPECT_EQ(*total.lock_anyway(), 80000);
}

// A holder that unlocks and locks again at once (searches run back to back)
// queues behind a thread that was already waiting (a writer); a plain mutex
// lets the holder barge in again and again.
TEST(TurnMutex, AThreadAlreadyWaitingGoesBeforeTheHolderLockingAgain) {
  Guarded<std::vector<std::string>, TurnMutex> order;
  for (int round = 0; round < 20; ++round) {
    auto held = order.lock();
    ASSERT_TRUE(held);
    std::thread writer([&] { (*order.lock())->push_back("writer"); });
    // The writer must be queued before the release below; without this wait the searcher could
    // lock first and the order would be chance.
    ASSERT_TRUE(testing::eventually([&] { return order.mutex().waiting() == 1; }));
    held->unlock();
    (*order.lock())->push_back("searcher");
    // Joined in each round, so at most one writer is queued; 20 rounds leave 40 entries with the
    // writers at even places.
    writer.join();
  }
  const auto& seen = *order.lock_anyway();
  ASSERT_EQ(seen.size(), 40u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i % 2 == 0 ? "writer" : "searcher") << i;
}

TEST(TurnMutex, ServesEveryWaiterAndPoisonsLikeAPlainMutex) {
  Guarded<long, TurnMutex> total(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives to the end of the statement, so the increment happens under the
      // lock.
      for (int i = 0; i < 2000; ++i) ++**total.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*total.lock_anyway(), 16000);
  EXPECT_EQ(total.mutex().waiting(), 0u);

  EXPECT_THROW(
      {
        auto locked = total.lock();
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  auto again = total.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kPoisonedLock);
  EXPECT_EQ(*total.lock_anyway(), 16000);  // the turn passed on although the holder threw
}

TEST(Lazy, FailedCreationIsRetriedOnNextUse) {
  int attempts = 0;
  Lazy<int> lazy([&]() -> Result<std::shared_ptr<int>> {
    if (++attempts == 1) return fail("disk not ready");
    return std::make_shared<int>(42);
  });
  auto first = lazy.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "disk not ready");
  EXPECT_EQ(lazy.peek(), nullptr);
  auto second = lazy.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, 42);
  EXPECT_EQ(*lazy.get().value(), 42);
  // The failed run and the retry make two; the third get() was served from the stored value.
  EXPECT_EQ(attempts, 2);
}

TEST(Lazy, ConcurrentCallersWaitForOneCreation) {
  std::atomic<int> attempts{0};
  Lazy<int> lazy([&]() -> Result<std::shared_ptr<int>> {
    ++attempts;
    // Holds the creation open so that other threads can arrive during it; one that did not wait
    // would raise attempts above 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::make_shared<int>(7);
  });
  std::vector<std::thread> threads;
  std::vector<int*> seen(6, nullptr);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] { seen[i] = lazy.get().value().get(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(attempts.load(), 1);
  // Compares addresses, since two separate creations would both hold 7.
  for (int* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(Lazy, ThrowingFactoryIsAFailureNotACrash) {
  bool throw_now = true;
  Lazy<int> lazy([&]() -> Result<std::shared_ptr<int>> {
    if (throw_now) throw std::runtime_error("bad state");
    return std::make_shared<int>(1);
  });
  auto first = lazy.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "internal error: bad state");
  throw_now = false;
  EXPECT_TRUE(lazy.get());
}

}  // namespace
}  // namespace korvel
