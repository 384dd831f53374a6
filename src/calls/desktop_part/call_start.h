// Starting and stopping a call: the page commands capture_start,
// capture_stop, capture_keep and capture_share, with session_send and
// session_connected, over the process-wide capture state (one call at a
// time).
//
// Locks. A start is serialised by the start lock, which it holds across its
// slow work (the token refresh, the microphone's readiness wait, the screen
// stream's start); the capture-state lock is only taken briefly, so
// capture_counts, session_send and session_connected answer at once while a
// start waits. Order: the start lock, then the capture state, then the
// chosen-source slot, then the detection lock, then the store lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "capture/capture_item.h"

namespace korvel {

class CommandTable;
class StoreAccess;

struct CallStartArgs {
  bool share = false;
  std::optional<bool> keep;             // absent: true
  std::optional<bool> record_video;     // absent: false
  std::optional<bool> microphone_only;  // absent: false
  std::optional<std::string> project;   // stored as given
};

// Starts a call and answers its session id; while a call runs (or another
// start is under way and then succeeds) answers that call's id and changes
// nothing. Refusals, in order: "Finishing the previous call. Try again in a
// moment."; "Sign in to Korvel first (Settings), so the call can be
// transcribed." (unless KORVEL_API_URL is set); kPoisonedLock; "Choose a
// screen source and keep the call to save a recording."; "Invalid recording
// folder" or the folder's error; the capture's error; the store's error. A
// failed start leaves no call running (the chosen source is used up).
[[nodiscard]] Result<std::string> capture_start(const StoreAccess& store_access, const CallStartArgs& args);

// Stops the running call: stops the capture, removes the recording of a call
// not kept, hands the link to the call end (on its own thread) and publishes
// the "ended" status. A stop that arrives while a start is under way stops
// that call as soon as it has started. Answers null; never fails. Waits for
// the recording to be finished, without the capture-state lock.
Json capture_stop();

// Changes the running call's keep; keep false also finishes and removes its
// recording, waiting for that without the capture-state lock. Answers null;
// never fails.
Json capture_keep(bool keep);

// Turns the running call's screen sharing on or off and publishes the
// "live" status. Answers null; never fails.
Json capture_share(bool on);

// {"elapsedMs":..,"sharing":..,"status":"live"|"ended","t":"status"}
std::string status_message(std::string_view status, std::uint64_t elapsed_ms, bool sharing);

// What the call view is told when a running call stops hearing a side, or
// hears a lost microphone again: {"code":..,"message":..,"t":"error"}, the
// code "microphone_lost", "audio_lost" (the sound server) or
// "microphone_back", the message the sentence the view shows (what happened,
// then what can help).
std::string capture_lost_message(CaptureLoss::Kind kind);
inline constexpr const char* kMicrophoneLost =
    "Microphone disconnected. Your side of this call is no longer heard. Plug it back in or choose another input in "
    "the sound settings: Korvel picks it up on its own.";
inline constexpr const char* kSoundSystemLost =
    "The sound system stopped. Neither side of this call is heard any more. Stop this call and start a new one once "
    "sound works again (restarting the sound system, or logging out and in, brings it back).";
inline constexpr const char* kMicrophoneBack = "Microphone found again. Your side of this call is heard again.";

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

// A random version-4 UUID, 36 lower-case characters 8-4-4-4-12.
[[nodiscard]] Result<std::string> new_session_id();

// Writes the sessions row (title "Call" or "Call · <project>", keep 1 or 0;
// an existing row is left alone) and, for a kept call, the call-start event
// "call-start-<id>". Requires: the timeline lock.
[[nodiscard]] Status insert_call_session(Db& timeline, const std::string& id, bool keep,
                                         const std::optional<std::string>& project);

// Registers capture_start, capture_stop, capture_keep, capture_share,
// session_send and session_connected (all answered on the call).
[[nodiscard]] Status register_call_commands(CommandTable& table, const StoreAccess& store_access);

}  // namespace korvel
