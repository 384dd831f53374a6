// The other side of a call: what the computer plays, recorded from the
// monitor of the default output at 16 kHz mono, cut into them-side chunks.
#pragma once

#include <memory>

#include "base/guarded.h"
#include "base/result.h"
#include "capture/capture_item.h"
#include "capture/side_converter.h"
#include "platform/desktop_part/audio_input.h"

namespace korvel {

// Feeds one buffer of 16 kHz mono float samples to the them converter under
// its mutex; a poisoned mutex drops the buffer.
void on_system_audio(Guarded<SideConverter>& converter, std::span<const float> samples);

// Starts recording the system audio into a them-side converter (rate 16000,
// so each frame is taken once) that sends on `chunks` and shares `stats`.
// Destroying the answer stops it and releases the converter. Fails with
// "no system audio" or the audio layer's error. A running stream that fails
// writes "capture: system audio stream: <reason>", sets the them level to 0
// and, when the sound server has gone, tells `lost` (may be empty).
[[nodiscard]] Result<std::unique_ptr<AudioInput>> start_system_audio(CaptureSender chunks,
                                                                     std::shared_ptr<CaptureStats> stats,
                                                                     LossReporter lost = {});

}  // namespace korvel
