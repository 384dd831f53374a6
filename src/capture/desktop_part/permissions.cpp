#include "capture/desktop_part/permissions.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/data_dir.h"
#include "base/launch_log.h"
#include "platform/desktop_part/audio_input.h"
#include "platform/desktop_part/screen_access.h"

namespace korvel {
namespace {

constexpr const char* kAskedScreenFile = "asked-screen";

bool asked_screen() {
  std::error_code ec;
  return std::filesystem::exists(data_dir() / kAskedScreenFile, ec);
}

void mark_screen_asked() {
  std::ofstream touch(data_dir() / kAskedScreenFile, std::ios::binary | std::ios::trunc);
  // a marker that cannot be written is ignored: the next snapshot says not asked
}

// The macOS steps that have no counterpart on this computer are skipped, and
// the launch log says so.
void skip_settings_pane(std::string_view pane) {
  launch_log("permissions: the " + std::string(pane) + " settings pane exists only on macOS; skipped");
}

// The privacy-database reset of a stale screen-recording entry; there is no
// such database here, so nothing is cleared.
bool reset_stale_screen_entry() {
  launch_log("permissions: tccutil reset ScreenCapture exists only on macOS; skipped");
  return false;
}

// The sound server's answer: the platform says "no microphone" when it has
// none (or only the monitor of an output); any other failure is the server's.
MicrophoneCheck check_microphone() {
  auto config = default_microphone_config();
  if (config) return MicrophoneCheck::kOffered;
  return config.error().message == "no microphone" ? MicrophoneCheck::kNoMicrophone : MicrophoneCheck::kNoSoundServer;
}

// The reasons of a snapshot's denied states, from the microphone's own probe.
void explain(PermissionSnapshot& s, MicrophoneCheck microphone) {
  s.microphone_why = microphone_missing_sentence(microphone);
  if (s.screen == PermissionState::kDenied) s.screen_why = kScreenMissingSentence;
  if (microphone == MicrophoneCheck::kNoSoundServer) s.system_audio_why = kSystemAudioMissingSentence;
}

PermissionSnapshot ask_microphone(const PermissionProbes& probes) {
  // Nothing can be asked here: a missing microphone stays missing. Where
  // macOS shows the privacy pane for a denied microphone, say that it is
  // skipped.
  if (microphone_state(probes) != PermissionState::kGranted) skip_settings_pane("Privacy_Microphone");
  return permission_snapshot(probes);
}

PermissionSnapshot ask_screen(const PermissionProbes& probes) {
  const bool repeated = asked_screen() && !screen_capture_usable(probes);
  bool cleared = false;
  if (repeated) {
    cleared = reset_stale_screen_entry();
    launch_log(std::string("screen: asked again, stale entry cleared: ") + (cleared ? "true" : "false"));
  }
  // The request itself: there is no prompt, the grab works or it does not.
  const bool granted = probes.screen_grab_works();
  mark_screen_asked();
  const MicrophoneCheck microphone = probes.microphone();
  PermissionSnapshot answer;
  answer.microphone = microphone == MicrophoneCheck::kOffered ? PermissionState::kGranted : PermissionState::kDenied;
  answer.screen = PermissionState::kGranted;
  if (!granted) {
    if (repeated && !cleared) skip_settings_pane("Privacy_ScreenCapture");
    answer.screen = PermissionState::kDenied;
    answer.needs_relaunch = true;
  }
  explain(answer, microphone);
  return answer;
}

struct StateTexts {
  PermissionState state;
  std::string_view json;
  std::string_view log;
};

constexpr StateTexts kStateTexts[] = {
    {PermissionState::kGranted, "granted", "Granted"},
    {PermissionState::kDenied, "denied", "Denied"},
    {PermissionState::kNotAsked, "not_asked", "NotAsked"},
};

const StateTexts& state_texts(PermissionState state) {
  for (const auto& t : kStateTexts) {
    if (t.state == state) return t;
  }
  return kStateTexts[1];  // unreachable: every state is listed
}

}  // namespace

std::string_view permission_json_text(PermissionState state) { return state_texts(state).json; }

std::string_view permission_log_text(PermissionState state) { return state_texts(state).log; }

Json permission_json(const PermissionSnapshot& s) {
  Json out = Json::object();
  out["microphone"] = permission_json_text(s.microphone);
  out["screen"] = permission_json_text(s.screen);
  out["needs_relaunch"] = s.needs_relaunch;
  if (!s.microphone_why.empty()) out["microphone_why"] = s.microphone_why;
  if (!s.screen_why.empty()) out["screen_why"] = s.screen_why;
  if (!s.system_audio_why.empty()) out["system_audio_why"] = s.system_audio_why;
  return out;
}

std::string microphone_missing_sentence(MicrophoneCheck check) {
  switch (check) {
    case MicrophoneCheck::kOffered:
      return {};
    case MicrophoneCheck::kNoMicrophone:
      return "No microphone was found. Connect one, then try again.";
    case MicrophoneCheck::kNoSoundServer:
      return "No sound server is running, so Korvel cannot hear a microphone. Start PulseAudio or PipeWire, then "
             "try again.";
  }
  return {};  // unreachable: every check is listed
}

std::atomic<bool>& screen_stream_started() {
  static std::atomic<bool> flag{false};
  return flag;
}

const PermissionProbes& system_probes() {
  static const PermissionProbes probes{&check_microphone, &screen_grab_works};
  return probes;
}

PermissionState microphone_state(const PermissionProbes& probes) {
  return probes.microphone() == MicrophoneCheck::kOffered ? PermissionState::kGranted : PermissionState::kDenied;
}

std::string microphone_problem(const PermissionProbes& probes) {
  return microphone_missing_sentence(probes.microphone());
}

bool screen_capture_usable(const PermissionProbes& probes) {
  if (screen_stream_started().load()) return true;
  // Under X11 the grab is the whole proof: there is no per-application
  // permission, no window list that hides names and no second authority to
  // consult after an ask.
  return probes.screen_grab_works();
}

PermissionSnapshot permission_snapshot(const PermissionProbes& probes) {
  const bool usable = screen_capture_usable(probes);
  const bool asked = asked_screen();
  const MicrophoneCheck microphone = probes.microphone();
  PermissionSnapshot s;
  s.microphone = microphone == MicrophoneCheck::kOffered ? PermissionState::kGranted : PermissionState::kDenied;
  s.screen = usable ? PermissionState::kGranted : asked ? PermissionState::kDenied : PermissionState::kNotAsked;
  s.needs_relaunch = !usable && asked;
  explain(s, microphone);
  return s;
}

void log_permissions_at_start(const PermissionProbes& probes) {
  const PermissionSnapshot s = permission_snapshot(probes);
  launch_log("started. microphone " + std::string(permission_log_text(s.microphone)) + ", screen " +
             std::string(permission_log_text(s.screen)));
}

PermissionSnapshot capture_ask(std::string_view which, const PermissionProbes& probes) {
  return which == "microphone" ? ask_microphone(probes) : ask_screen(probes);
}

}  // namespace korvel
