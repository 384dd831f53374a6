// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace korvel::testing {

// How long a test waits for what a loaded machine brings about late.
inline constexpr std::chrono::seconds kPatience{60};

// Polls `done` every `step` until it holds (true) or `limit` has passed
// (false). The limit is patience for a loaded machine, never a speed goal.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace korvel::testing
