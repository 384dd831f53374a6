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
#include <string>
#include <string_view>

#include "base/json.h"

namespace korvel {

enum class PermissionState { kGranted, kDenied, kNotAsked };

// "granted", "denied", "not_asked".
std::string_view permission_json_text(PermissionState state);
// "Granted", "Denied", "NotAsked".
std::string_view permission_log_text(PermissionState state);

// What the sound server says of the microphone. Linux asks no permission, so
// a microphone that cannot be used is one that is missing.
enum class MicrophoneCheck { kOffered, kNoMicrophone, kNoSoundServer };

// Why the microphone cannot be used, as the pages and voice_start say it;
// empty when it is offered:
//  - kNoSoundServer: "No sound server is running, so Korvel cannot hear a
//    microphone. Start PulseAudio or PipeWire, then try again."
//  - kNoMicrophone: "No microphone was found. Connect one, then try again."
std::string microphone_missing_sentence(MicrophoneCheck check);

// Why the screen cannot be read while it is denied: "The screen could not be
// read. Korvel reads the screen only in an X11 session."
inline constexpr const char* kScreenMissingSentence =
    "The screen could not be read. Korvel reads the screen only in an X11 session.";

// Why the other side cannot be heard although the screen may be read: without
// a sound server there is no system audio either.
inline constexpr const char* kSystemAudioMissingSentence =
    "No sound server is running, so Korvel cannot hear the other side. Start PulseAudio or PipeWire, then try "
    "again.";

struct PermissionSnapshot {
  PermissionState microphone = PermissionState::kNotAsked;
  PermissionState screen = PermissionState::kNotAsked;
  bool needs_relaunch = false;   // the screen was asked for but is not usable in this process
  std::string microphone_why;    // microphone_missing_sentence; empty unless denied
  std::string screen_why;        // kScreenMissingSentence; empty unless denied
  std::string system_audio_why;  // kSystemAudioMissingSentence while no sound server runs, else empty
};

// {"microphone","screen","needs_relaunch"}, in that order, then
// "microphone_why", "screen_why" and "system_audio_why" only when they are
// not empty.
Json permission_json(const PermissionSnapshot& snapshot);

// Raised the first time a screen stream starts in this process, never
// lowered; a started stream proves the screen may be captured.
std::atomic<bool>& screen_stream_started();

// The platform probes; tests hand in their own.
struct PermissionProbes {
  std::function<MicrophoneCheck()> microphone;  // asks the sound server for its microphone
  std::function<bool()> screen_grab_works;      // a screen read succeeds
};
const PermissionProbes& system_probes();

// Granted when the sound server offers a microphone, else denied.
PermissionState microphone_state(const PermissionProbes& probes = system_probes());

// microphone_missing_sentence of a fresh probe: empty when the microphone
// can be used. Blocking, at most a few seconds.
std::string microphone_problem(const PermissionProbes& probes = system_probes());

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
