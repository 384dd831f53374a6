/*
 * Keeps the process-wide call state and finishing flag in function-local statics, built on first
 * use, and answers from them whether a call is busy and what its counters show.
 */
#include "capture/capture_state.h"

namespace korvel {

Guarded<CaptureState>& capture_state() {
  // Never destroyed: detached call threads may still reach it at exit.
  static auto* state = new Guarded<CaptureState>();
  return *state;
}

std::atomic<bool>& call_finishing() {
  static std::atomic<bool> flag{false};
  return flag;
}

bool call_in_progress() {
  if (call_finishing().load()) return true;
  auto state = capture_state().lock();
  return state && ((*state)->call || (*state)->starting);
}

Json capture_counts() {
  auto state = capture_state().lock();
  // The guard lives until the return, so the call cannot be taken out while its stats are read.
  if (!state || !(*state)->call || !(*state)->call->streams.stats) return Json::array({0, 0, 0, 0});
  const CaptureStats& stats = *(*state)->call->streams.stats;
  return Json::array({stats.me_chunks.load(std::memory_order_relaxed),
                      stats.them_chunks.load(std::memory_order_relaxed), stats.me_level.load(std::memory_order_relaxed),
                      stats.them_level.load(std::memory_order_relaxed)});
}

}  // namespace korvel
