// What capture may use: the microphone (the user's own side) and the screen
// (the shared picture). Reported in one snapshot, asked for on request, and
// written to the launch log once at start-up.
//
// On Linux the microphone is granted when the sound server offers one and
// denied otherwise; the screen is granted when an X11 grab works or a screen
// stream has already started in this process. Nothing here prompts the user:
// the desktop has no such prompts, and the macOS-only steps (resetting the
// privacy database, opening a privacy settings pane) are skipped with a
// launch-log line saying so.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "base/json.h"

namespace korvel {

enum class PermissionState { kGranted, kDenied, kNotAsked };

// "granted", "denied", "not_asked".
std::string_view permission_json_text(PermissionState state);
// "Granted", "Denied", "NotAsked".
std::string_view permission_log_text(PermissionState state);

struct PermissionSnapshot {
  PermissionState microphone = PermissionState::kNotAsked;
  PermissionState screen = PermissionState::kNotAsked;
  bool needs_relaunch = false;  // the screen was asked for but is not usable in this process
};

// {"microphone","screen","needs_relaunch"}, in that order.
Json permission_json(const PermissionSnapshot& snapshot);

// Raised the first time a screen stream starts in this process, never
// lowered; a started stream proves the screen may be captured.
std::atomic<bool>& screen_stream_started();

// The platform probes; tests hand in their own.
struct PermissionProbes {
  std::function<bool()> microphone_offered;  // the sound server offers a microphone
  std::function<bool()> screen_grab_works;   // a screen read succeeds
};
const PermissionProbes& system_probes();

// Granted when the sound server offers a microphone, else denied.
PermissionState microphone_state(const PermissionProbes& probes = system_probes());

// The stream-started flag, else a working screen grab. Blocking.
bool screen_capture_usable(const PermissionProbes& probes = system_probes());

// Probes again (nothing is cached): screen granted when usable, else denied
// once asked (the "asked-screen" marker in the data directory exists), else
// not asked; needs_relaunch when asked and not usable. Blocking.
PermissionSnapshot permission_snapshot(const PermissionProbes& probes = system_probes());

// Writes "started. microphone <state>, screen <state>" to the launch log.
void log_permissions_at_start(const PermissionProbes& probes = system_probes());

// Asks for the microphone when `which` is exactly "microphone", else for the
// screen, and answers the resulting snapshot. A screen ask creates the
// "asked-screen" marker (a write failure is ignored); when the screen is
// still not usable it answers screen denied with needs_relaunch. A repeated
// screen ask that finds the screen unusable writes "screen: asked again,
// stale entry cleared: false" to the launch log.
PermissionSnapshot capture_ask(std::string_view which, const PermissionProbes& probes = system_probes());

}  // namespace korvel
