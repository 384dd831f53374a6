/*
 * Opens the system sound as mono float audio at kChunkRate and feeds each delivered buffer, under
 * a lock, to a converter for the them side.
 */
#include "capture/system_audio.h"

#include <utility>

#include "capture/diagnostics.h"

namespace korvel {

void on_system_audio(Guarded<SideConverter>& converter, std::span<const float> samples) {
  auto locked = converter.lock();
  if (!locked) return;  // poisoned: this side has failed before; drop the audio
  feed_audio_converter(**locked, samples, 1);
}

Result<std::unique_ptr<AudioInput>> start_system_audio(CaptureSender chunks, std::shared_ptr<CaptureStats> stats) {
  SideConverter them = new_side_converter(Speaker::kThem, std::move(chunks), kChunkRate);
  // Replaces the converter's own record before the input starts, so no chunk is counted or gated
  // in the wrong one.
  them.stats = std::move(stats);
  auto converter = std::make_shared<Guarded<SideConverter>>(std::move(them));
  AudioCallbacks callbacks;
  // The captured pointer keeps the converter alive after this function returns.
  callbacks.on_f32 = [converter](std::span<const float> samples) { on_system_audio(*converter, samples); };
  callbacks.on_error = [](const std::string& text) { capture_diagnostic("capture: system audio stream: " + text); };
  return start_audio_input(AudioEndpoint::kSystemAudio, {kChunkRate, 1, SampleFormat::kF32}, std::move(callbacks));
}

}  // namespace korvel
