// The process-wide capture state: at most one running call, a start that is
// under way, and the flag that a stopped call is still being finished. The
// call start and stop fill and empty them; the level meters read the running
// call's counts from them, and voice input refuses to start while they show
// a call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "base/json.h"
#include "capture/capture_item.h"
#include "capture/capture_streams.h"

namespace korvel {

// The running call's live link, as capture holds it; the call layer above
// makes it (and keeps the call-end context inside).
class CallLink {
 public:
  virtual ~CallLink() = default;
  // Puts `text` on the call's session outbox; false once the link has ended
  // (the text is dropped).
  virtual bool send(std::string text) = 0;
  // The link's connected flag.
  virtual bool connected() const = 0;
  // Hands the call to its end (the goodbye, the end time), on a detached
  // thread. Called once, when the call stops.
  virtual void hand_to_call_end() = 0;
};

// The running call.
struct ActiveCapture {
  std::string session_id;
  CaptureStreams streams;
  std::unique_ptr<CallLink> link;
  std::uint64_t started_ms = 0;  // wall clock at the end of the start
  bool sharing = false;
  bool keep = true;
};

struct CaptureState {
  std::optional<ActiveCapture> call;
  // A start is between its first look at the state and its end; it does its
  // slow work without this state's lock.
  bool starting = false;
  // A stop arrived while starting: the start stops its call once started.
  bool stop_when_started = false;
};

// Lock order: the call start lock, then the capture state, then the
// chosen-source slot, then the detection lock, then the store lock. Held
// only briefly: never across a token refresh, a microphone wait, a stream
// start or the finish of a recording.
Guarded<CaptureState>& capture_state();

// Raised when a call is taken out of the capture state, lowered once its end
// is recorded. While raised no call and no voice input starts.
std::atomic<bool>& call_finishing();

// Whether a call runs, is being started or is still finishing (a poisoned
// capture-state lock counts as no call running).
bool call_in_progress();

// [me_chunks, them_chunks, me_level, them_level] of the running call's
// stats; [0,0,0,0] with no call or a poisoned lock. Takes the capture-state
// lock briefly.
Json capture_counts();

}  // namespace korvel
