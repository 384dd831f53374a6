// Turns one side's live audio into numbered 20 ms chunks of 16 kHz mono
// 16-bit samples, keeps that side's count and level, and on the me side
// applies the echo gate: a me chunk that is quiet next to the them side's
// recent peak is silenced while the them side is talking.
//
// The arithmetic is fixed (32-bit float for the mono mix and interpolation,
// 64-bit float for levels and the gate) so that the numbers match exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "capture/capture_item.h"

namespace korvel {

// Wall-clock milliseconds since the Unix epoch (whole seconds × 1000 +
// nanoseconds ÷ 1000000); none when the clock reads before the epoch.
using WallClock = std::function<std::optional<std::uint64_t>()>;
std::optional<std::uint64_t> wall_clock_ms();

// One side's converter. Owned by whoever delivers that side's audio (moved
// into the microphone callback, or kept behind a mutex by the system-audio
// handler); fed by one thread at a time.
struct SideConverter {
  Speaker side = Speaker::kMe;
  CaptureSender sender;               // the capture queue or the voice channel
  std::vector<std::int16_t> pending;  // the chunk being filled, < 320 samples
  std::shared_ptr<CaptureStats> stats;
  double step = 1.0;  // input rate / 16000.0
  double pos = 0.0;   // read position in input frames, from the next buffer's first frame
  float last = 0.0f;  // mono value of the previous buffer's last frame
  std::uint32_t seq = 0;
  WallClock clock = wall_clock_ms;  // replaced by tests
};

// A converter with a fresh zeroed CaptureStats (callers sharing a call's
// record put it in place before the first buffer). `input_rate` >= 1 Hz.
SideConverter new_side_converter(Speaker side, CaptureSender sender, std::uint32_t input_rate);

// Feeds interleaved 32-bit float frames (nominally in [-1, 1]) of `channels`
// channels; sends every chunk that completes. A channel count of 0 or fewer
// samples than channels changes nothing; a trailing partial frame is ignored.
// Samples pending at the end are kept for the next buffer, never sent short.
void feed_audio_converter(SideConverter& converter, std::span<const float> samples, std::uint16_t channels);

// A signed 16-bit input sample as the converter takes it: s ÷ 32768.
float i16_sample_to_f32(std::int16_t s);

// ---- The chunk arithmetic, exposed for tests and the benchmark ----

// Root mean square of (sample / 32767.0), summed in order in 64-bit float.
double chunk_rms(std::span<const std::int16_t> samples);

// rms × 3.2 clamped to [0, 1], × 1000, rounded half away from zero.
std::uint32_t chunk_level(double rms);

// Records a them chunk in the gate state: the peak decays by 0.93 per chunk
// and is raised to rms; an rms above 0.01 stamps `now_ms` as the last
// activity. Takes stats.gate_mu.
void note_them_chunk(CaptureStats& stats, double rms, std::uint64_t now_ms);

// The echo gate for a me chunk of `rms`: none while the gate is open (the
// them side never active, or last active more than 400 ms before `now_ms`;
// an unknown clock keeps the gate working); otherwise updates the me ratio
// and answers the threshold below which the chunk is silenced. Takes
// stats.gate_mu.
std::optional<double> me_gate_threshold(CaptureStats& stats, double rms, std::optional<std::uint64_t> now_ms);

}  // namespace korvel
