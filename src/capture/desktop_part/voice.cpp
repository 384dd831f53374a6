#include "capture/desktop_part/voice.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "base/base64.h"
#include "base/guarded.h"
#include "base/page_events.h"
#include "base/threads.h"
#include "capture/capture_state.h"
#include "capture/desktop_part/microphone.h"
#include "capture/pcm.h"
#include "capture/desktop_part/permissions.h"
#include "base/data_dir.h"

namespace korvel {
namespace {

constexpr const char* kVoiceOnFile = "voice-on";
constexpr const char* kVoiceNameFile = "voice-name";
constexpr int kChunksPerEvent = 5;

// The stop sender of the running voice capture, or none (idle).
Guarded<std::optional<StopSender>>& voice_capture() {
  static auto* slot = new Guarded<std::optional<StopSender>>();  // never destroyed: detached threads
  return *slot;
}

// Replaces `name` in the data directory with `content`; answers the
// system's error text on failure.
Status write_setting(const char* name, std::string_view content) {
  const auto path = data_dir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (out) out.close();
  if (!out) return fail(std::strerror(errno != 0 ? errno : EIO));
  return {};
}

// The start proper, with the slot locked for all of it.
Result<Json> start_locked(const EmitToPages& emit) {
  auto slot = voice_capture().lock_anyway();
  if (slot->has_value()) return Json(nullptr);  // a second capture is never started

  auto [voice_tx, voice_rx] = make_channel<CaptureItem>();
  auto [stop_tx, stop_rx] = make_channel<std::monostate>();
  auto [ready_tx, ready_rx] = make_channel<Status>();

  // std::function needs copyable bodies: the move-only ends ride in records.
  struct MicEnds {
    CaptureSender voice;
    StopReceiver stop;
    ReadySender ready;
  };
  auto mic = std::make_shared<MicEnds>(MicEnds{std::move(voice_tx), std::move(stop_rx), std::move(ready_tx)});
  spawn_detached("voice microphone",
                 [mic] { start_voice_microphone(std::move(mic->voice), std::move(mic->stop), std::move(mic->ready)); });
  auto forwarded = std::make_shared<CaptureReceiver>(std::move(voice_rx));
  spawn_detached("voice forwarder", [emit, forwarded] { forward_voice_audio(emit, std::move(*forwarded)); });

  const ReadyOutcome outcome = await_microphone(ready_rx);
  if (outcome.kind == ReadyOutcome::kReady) {
    *slot = std::move(stop_tx);
    return Json(nullptr);
  }
  // Leaving drops the stop sender: a microphone that starts late stops at once.
  if (outcome.kind == ReadyOutcome::kFailed) return fail("The microphone did not start: " + outcome.text);
  return fail("The microphone did not start.");
}

}  // namespace

bool voice_enabled() {
  std::error_code ec;
  const auto status = std::filesystem::status(data_dir() / kVoiceOnFile, ec);
  return !ec && std::filesystem::exists(status);
}

Result<Json> set_voice(bool on) {
  if (on) {
    if (auto st = write_setting(kVoiceOnFile, ""); !st) return std::unexpected(st.error());
  } else {
    std::error_code ignored;  // already off (missing) is fine
    std::filesystem::remove(data_dir() / kVoiceOnFile, ignored);
  }
  return Json(on);
}

std::string voice_name() {
  std::ifstream in(data_dir() / kVoiceNameFile, std::ios::binary);
  char buf[5] = {};
  in.read(buf, sizeof buf);  // a fifth byte means it is not exactly "male"
  return in.gcount() == 4 && std::memcmp(buf, "male", 4) == 0 ? "male" : "female";
}

Result<Json> set_voice_name(std::string_view name) {
  if (name != "female" && name != "male") return fail("A voice is female or male");
  if (auto st = write_setting(kVoiceNameFile, name); !st) return std::unexpected(st.error());
  return Json(std::string(name));
}

Result<Json> voice_start(const EmitToPages& emit) {
  if (!voice_enabled()) return fail("Voice is off. Turn on Talk to Korvel in Settings.");
  if (call_in_progress()) return fail("On a call, Ask Korvel answers in text.");
  if (auto missing = microphone_problem(); !missing.empty()) return fail(missing);
  return start_locked(emit);
}

Json voice_stop() {
  std::optional<StopSender> stop;
  {
    auto slot = voice_capture().lock_anyway();
    stop.swap(*slot);
  }
  if (stop) stop->send(std::monostate{});  // a microphone that already ended is fine
  return Json(nullptr);
}

void forward_voice_audio(const EmitToPages& emit, CaptureReceiver voice) {
  std::string bytes;
  int count = 0;
  while (auto item = voice.recv()) {
    const auto* chunk = std::get_if<AudioChunk>(&*item);
    if (chunk == nullptr) continue;  // only audio travels here; anything else is dropped
    append_pcm16_le(bytes, chunk->samples);
    if (count < kChunksPerEvent - 1) {
      ++count;
      continue;
    }
    emit(kVoiceAudioEvent, Json(base64_encode(bytes)));
    bytes.clear();
    count = 0;
  }
  if (!bytes.empty()) emit(kVoiceAudioEvent, Json(base64_encode(bytes)));
  emit(kVoiceEndedEvent, Json(nullptr));
}

}  // namespace korvel
