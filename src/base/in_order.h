// An ordered parallel map: items worked on a pool, their results used one by
// one on the calling thread in the items' order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "base/result.h"
#include "base/threads.h"

namespace korvel {

// Runs `work(i)` for every i below `n` on `pool` (on the calling thread when
// there is none), in slices of `slice` items and at most `ahead` slices
// ahead, and hands each result to `use(i, result)` on the calling thread in
// the order of i, so that what the calling thread does with them does not
// depend on the pool. Ends at the first failure of `use` and answers it:
// work not yet begun is dropped, and work already begun is waited for, since
// it may read what the caller owns. An exception of `work` or `use` goes on
// up once no worker runs. `ahead` is at least 1.
template <class T>
[[nodiscard]] Status in_order(BlockingPool* pool, std::size_t ahead, std::size_t n,
                              const std::function<T(std::size_t)>& work,
                              const std::function<Status(std::size_t, T&)>& use, std::size_t slice = 8) {
  if (pool == nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      T result = work(i);
      if (auto st = use(i, result); !st) return st;
    }
    return {};
  }
  slice = std::max<std::size_t>(slice, 1);
  ahead = std::max<std::size_t>(ahead, 1);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto finish = [&](auto& left) {
    *dropped = true;
    for (auto& job : left) job.wait();
  };
  std::deque<std::future<std::vector<T>>> pending;
  std::size_t next = 0;  // the first item not handed out yet
  Status outcome;
  for (std::size_t i = 0; i < n && outcome;) {
    for (; next < n && pending.size() < ahead; next += slice) {
      pending.push_back(pool->submit([&work, dropped, from = next, to = std::min(n, next + slice)] {
        std::vector<T> results;
        for (std::size_t k = from; k < to && !*dropped; ++k) results.push_back(work(k));
        return results;
      }));
    }
    std::future<std::vector<T>> front = std::move(pending.front());
    pending.pop_front();
    try {
      std::vector<T> results = front.get();
      for (std::size_t k = 0; k < results.size() && outcome; ++k, ++i) outcome = use(i, results[k]);
    } catch (...) {
      finish(pending);  // what was thrown goes on up as it would without the pool, once no worker runs
      throw;
    }
  }
  finish(pending);
  return outcome;
}

}  // namespace korvel
