// What travels on a call's capture queue: 20 ms audio chunks of either side
// and video frames, plus the per-call counters and levels both audio sides
// share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "local/bank.h"  // Speaker: the side of a call, me (microphone) or them (system audio)

namespace korvel {

inline constexpr std::size_t kChunkSamples = 320;  // 20 ms at 16 kHz
inline constexpr std::uint32_t kChunkRate = 16000;

struct AudioChunk {
  Speaker side = Speaker::kMe;
  // Per converter: 0 for the first chunk, +1 for each chunk the queue
  // accepted (a refused chunk leaves the number for the next); wraps at 2^32.
  std::uint32_t seq = 0;
  std::vector<std::int16_t> samples;  // exactly kChunkSamples, 16 kHz mono, oldest first
};

// One picture of the shared screen, let through by the frame gate.
struct VideoFrame {
  std::string jpeg;         // the JPEG bytes
  std::uint64_t at_ms = 0;  // wall-clock time it was let through, ms since the Unix epoch
  std::string hash;         // difference hash as 16 lower-case hexadecimal digits
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using CaptureItem = std::variant<AudioChunk, VideoFrame>;
using CaptureSender = Sender<CaptureItem>;
using CaptureReceiver = Receiver<CaptureItem>;

// The echo-gate state; guarded by CaptureStats::gate_mu.
struct EchoGateState {
  std::uint64_t them_last_active_ms = 0;  // last them chunk with rms > 0.01; 0: never
  double them_peak = 0.0;                 // decaying peak of the them rms
  double me_ratio = 0.0;                  // gate ratio of the me side; 0: not yet set
};

// Per call (shared by the two converters and the readers of the counts), or
// private to one voice capture. Counters and levels are relaxed atomics read
// without a lock.
struct CaptureStats {
  std::atomic<std::uint64_t> me_chunks{0};
  std::atomic<std::uint64_t> them_chunks{0};
  std::atomic<std::uint32_t> me_level{0};    // 0..1000, of the last me chunk
  std::atomic<std::uint32_t> them_level{0};  // 0..1000, of the last them chunk

  // Held once per chunk for a few arithmetic steps; no other lock is taken
  // while it is held.
  std::mutex gate_mu;
  EchoGateState gate;  // guarded by gate_mu
};

// What a running call stopped hearing, and the sound server's reason. Once
// lost, the other side delivers nothing more for the rest of the call; the
// microphone is looked for again and taken back when one appears.
struct CaptureLoss {
  enum Kind {
    kMicrophone,      // the microphone went away (unplugged); the server still runs
    kSoundServer,     // the sound server ended: neither side is heard
    kMicrophoneBack,  // after a loss, a microphone (the lost one, or a new default source) is heard again
  } kind = kMicrophone;
  std::string reason;
};

// Told of each loss, and of a lost microphone taken back, on an audio
// thread; must not block. May be empty (nobody is told).
using LossReporter = std::function<void(const CaptureLoss&)>;

}  // namespace korvel
