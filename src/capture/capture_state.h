// The process-wide capture state: at most one running call, and the flag
// that a stopped call is still being finished. The call start and stop fill
// and empty them; audio capture reads the running call's counts from them,
// and voice input refuses to start while either shows a call.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "base/json.h"
#include "capture/capture_item.h"

namespace korvel {

// The running call, as far as capture needs it.
struct ActiveCapture {
  std::string session_id;
  std::shared_ptr<CaptureStats> stats;  // the call's counts and levels, shared with its converters
};

// Lock order: the capture state, then the chosen-source slot, then the
// detection lock, then the store lock.
Guarded<std::optional<ActiveCapture>>& capture_state();

// Raised when a call is taken out of the capture state, lowered once its end
// is recorded. While raised no call and no voice input starts.
std::atomic<bool>& call_finishing();

// Whether a call runs or is still finishing (a poisoned capture-state lock
// counts as no call running).
bool call_in_progress();

// [me_chunks, them_chunks, me_level, them_level] of the running call's
// stats; [0,0,0,0] with no call or a poisoned lock. Takes the capture-state
// lock briefly.
Json capture_counts();

}  // namespace korvel
