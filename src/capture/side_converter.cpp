/*
 * Resamples interleaved float audio to 16 kHz mono by linear interpolation and cuts it into chunks
 * of kChunkSamples. feed_audio_converter fills pending and, each time it is full, hands over to
 * complete_chunk, which updates the stats, runs the echo gate and sends. The two sides meet in
 * CaptureStats: them chunks record the peak and activity time that me chunks are judged against,
 * so both converters must hold the same record for the gate to act.
 */
#include "capture/side_converter.h"

#include <chrono>
#include <cmath>
#include <utility>

namespace korvel {
namespace {

constexpr double kThemActiveRms = 0.01;
constexpr double kPeakDecay = 0.93;
constexpr std::uint64_t kGateHoldMs = 400;
constexpr double kStartRatio = 0.5;
constexpr double kRatioFall = 0.05;   // the ratio falls quickly ...
constexpr double kRatioRise = 0.005;  // ... and rises slowly
constexpr double kPeakFloor = 0.0001;

// The mono value of frame k: channel samples added in order in float, then
// divided by the channel count; frames before the buffer stand for the
// carried last frame.
float mono_at(const SideConverter& c, std::span<const float> samples, std::size_t channels, std::int64_t k) {
  if (k < 0) return c.last;
  float sum = 0.0f;
  const std::size_t base = static_cast<std::size_t>(k) * channels;
  for (std::size_t ch = 0; ch < channels; ++ch) sum += samples[base + ch];
  return sum / static_cast<float>(channels);
}

// Clamps to [-1, 1] (NaN stays NaN), scales by 32767 and truncates toward
// zero, saturating; NaN gives 0.
std::int16_t to_i16(float v) {
  if (v > 1.0f) v = 1.0f;
  if (v < -1.0f) v = -1.0f;
  const float scaled = v * 32767.0f;
  // NaN passes both clamps because its comparisons are false, and casting it to an integer would
  // be undefined.
  if (std::isnan(scaled)) return 0;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(scaled);
}

std::atomic<std::uint64_t>& chunk_counter(CaptureStats& s, Speaker side) {
  return side == Speaker::kMe ? s.me_chunks : s.them_chunks;
}

std::atomic<std::uint32_t>& level_field(CaptureStats& s, Speaker side) {
  return side == Speaker::kMe ? s.me_level : s.them_level;
}

void complete_chunk(SideConverter& c) {
  std::vector<std::int16_t> samples;
  samples.reserve(kChunkSamples);
  // In exchange pending gets the empty reserved buffer, so the next chunk fills without
  // reallocating.
  samples.swap(c.pending);  // the full buffer goes with the chunk

  CaptureStats& stats = *c.stats;
  chunk_counter(stats, c.side).fetch_add(1, std::memory_order_relaxed);
  const double rms = chunk_rms(samples);
  level_field(stats, c.side).store(chunk_level(rms), std::memory_order_relaxed);

  const std::optional<std::uint64_t> now = c.clock();
  if (c.side == Speaker::kThem) {
    note_them_chunk(stats, rms, now.value_or(0));
  } else if (auto threshold = me_gate_threshold(stats, rms, now); threshold && rms < *threshold) {
    // The level stored above stays that of the audio before the gate.
    for (auto& s : samples) s = 0;
  }

  if (c.sender.send(AudioChunk{c.side, c.seq, std::move(samples)})) ++c.seq;
  // else: the receiver is gone; the chunk is dropped and its number reused
}

}  // namespace

std::optional<std::uint64_t> wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only the part below a second is left here: 5 s and 678900000 ns give 5678 ms.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

SideConverter new_side_converter(Speaker side, CaptureSender sender, std::uint32_t input_rate) {
  SideConverter c;
  c.side = side;
  c.sender = std::move(sender);
  c.pending.reserve(kChunkSamples);
  c.stats = std::make_shared<CaptureStats>();
  // Input frames advanced per output sample: 48000 Hz gives 3.0, 44100 Hz gives 2.75625.
  c.step = static_cast<double>(input_rate) / 16000.0;
  return c;
}

void feed_audio_converter(SideConverter& c, std::span<const float> samples, std::uint16_t channels) {
  if (channels == 0 || samples.size() < channels) return;
  const std::size_t frames = samples.size() / channels;
  const double frame_count = static_cast<double>(frames);
  // Interpolation needs frame k + 1, so the loop stops while that frame is still inside this
  // buffer. At step 1, 480 frames stop at pos 479, which is carried over as -1; the next buffer
  // then starts from c.last.
  while (c.pos + 1.0 < frame_count) {
    const double i = std::floor(c.pos);
    const auto k = static_cast<std::int64_t>(i);
    const float a = mono_at(c, samples, channels, k);
    const float b = mono_at(c, samples, channels, k + 1);
    const auto t = static_cast<float>(c.pos - i);
    c.pending.push_back(to_i16(a + (b - a) * t));
    if (c.pending.size() == kChunkSamples) complete_chunk(c);
    c.pos += c.step;
  }
  // Set after the loop, which still reads the previous buffer's value when k is -1.
  c.last = mono_at(c, samples, channels, static_cast<std::int64_t>(frames) - 1);
  c.pos -= frame_count;
}

float i16_sample_to_f32(std::int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); }

double chunk_rms(std::span<const std::int16_t> samples) {
  double sum = 0.0;
  for (std::int16_t s : samples) {
    const double x = static_cast<double>(s) / 32767.0;
    sum += x * x;
  }
  // Divides by the full chunk size, not samples.size(): a shorter span reads as if padded with
  // silence, and an empty one gives 0.
  return std::sqrt(sum / static_cast<double>(kChunkSamples));
}

// An rms of 0.1 gives 0.32 and so 320; from 0.3125 upward the level stays at 1000.
std::uint32_t chunk_level(double rms) {
  double level = rms * 3.2;
  if (level < 0.0) level = 0.0;
  if (level > 1.0) level = 1.0;
  return static_cast<std::uint32_t>(std::round(level * 1000.0));
}

void note_them_chunk(CaptureStats& stats, double rms, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> l(stats.gate_mu);
  // Ten quiet chunks bring the peak to about 0.48 of its value.
  const double decayed = stats.gate.them_peak * kPeakDecay;
  stats.gate.them_peak = rms > decayed ? rms : decayed;  // a NaN rms keeps the decayed peak
  if (rms > kThemActiveRms) stats.gate.them_last_active_ms = now_ms;
}

std::optional<double> me_gate_threshold(CaptureStats& stats, double rms, std::optional<std::uint64_t> now_ms) {
  std::lock_guard<std::mutex> l(stats.gate_mu);
  EchoGateState& g = stats.gate;
  if (g.them_last_active_ms == 0) return std::nullopt;
  if (now_ms) {
    // The wall clock can step back, and the unsigned subtraction would then wrap to a huge time
    // and open the gate; such a case counts as 0 ms.
    const std::uint64_t elapsed = *now_ms > g.them_last_active_ms ? *now_ms - g.them_last_active_ms : 0;
    if (elapsed > kGateHoldMs) return std::nullopt;
  }
  // A stored ratio of 0 means none has been learned yet.
  const double r = g.me_ratio == 0.0 ? kStartRatio : g.me_ratio;
  // The floor only keeps the division sound; the threshold below uses the peak itself.
  const double peak = g.them_peak > kPeakFloor ? g.them_peak : kPeakFloor;
  const double v = rms / peak;
  const double rate = v < r ? kRatioFall : kRatioRise;
  const double next = r + (v - r) * rate;
  g.me_ratio = next;
  // With a peak of 0.1 and a first rms of 0.02, v is 0.2, the ratio falls from 0.5 to 0.485 and
  // the threshold is 0.1495, so the chunk is silenced. As the peak fades the threshold sinks
  // toward 0.004.
  return g.them_peak * next * 3.0 + 0.004;
}

}  // namespace korvel
