#include "capture/capture_state.h"

namespace korvel {

Guarded<std::optional<ActiveCapture>>& capture_state() {
  // Never destroyed: detached call threads may still reach it at exit.
  static auto* state = new Guarded<std::optional<ActiveCapture>>();
  return *state;
}

std::atomic<bool>& call_finishing() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool call_in_progress() {
  if (call_finishing().load()) return true;
  auto state = capture_state().lock();
  return state && (*state)->has_value();
}

Json capture_counts() {
  auto state = capture_state().lock();
  if (!state || !(*state)->has_value() || !(**state)->stats) return Json::array({0, 0, 0, 0});
  const CaptureStats& stats = *(**state)->stats;
  return Json::array({stats.me_chunks.load(std::memory_order_relaxed), stats.them_chunks.load(std::memory_order_relaxed),
                      stats.me_level.load(std::memory_order_relaxed), stats.them_level.load(std::memory_order_relaxed)});
}

}  // namespace korvel
