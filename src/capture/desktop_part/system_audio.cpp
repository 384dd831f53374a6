#include "capture/desktop_part/system_audio.h"

#include <utility>

#include "capture/diagnostics.h"

namespace korvel {

void on_system_audio(Guarded<SideConverter>& converter, std::span<const float> samples) {
  auto locked = converter.lock();
  if (!locked) return;  // poisoned: this side has failed before; drop the audio
  feed_audio_converter(**locked, samples, 1);
}

Result<std::unique_ptr<AudioInput>> start_system_audio(CaptureSender chunks, std::shared_ptr<CaptureStats> stats,
                                                       LossReporter lost) {
  SideConverter them = new_side_converter(Speaker::kThem, std::move(chunks), kChunkRate);
  them.stats = stats;
  auto converter = std::make_shared<Guarded<SideConverter>>(std::move(them));
  AudioCallbacks callbacks;
  callbacks.on_f32 = [converter](std::span<const float> samples) { on_system_audio(*converter, samples); };
  callbacks.on_error = [stats, lost = std::move(lost)](StreamLoss loss, const std::string& text) {
    capture_diagnostic("capture: system audio stream: " + text);
    stats->them_level.store(0, std::memory_order_relaxed);  // no longer heard: no level
    // The monitor follows the server's own moves; only the server's end loses it.
    if (lost && loss == StreamLoss::kServerGone) lost({CaptureLoss::kSoundServer, text});
  };
  return start_audio_input(AudioEndpoint::kSystemAudio, {kChunkRate, 1, SampleFormat::kF32}, std::move(callbacks));
}

}  // namespace korvel
