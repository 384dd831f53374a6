// The speech engine behind the transcription run: an interface, so that the
// run can be driven by pocketsphinx or, in tests, by a scripted engine.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "stt/result.h"

namespace korvel::stt {

inline constexpr int kSampleRate = 16000;

// One transcription result. Positions count samples of the stream as the
// engine received it, from its first sample; end is one past the last sample.
struct EngineResult {
  std::string text;
  bool final = false;
  std::int64_t start_sample = 0;
  std::int64_t end_sample = 0;
};

// A streaming English recogniser of 16 kHz mono audio. One thread uses it.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // Takes the next samples of the stream, in order. Returns the results that
  // became known meanwhile, in order: volatile ones (final false) while speech
  // goes on, a final one at the end of each utterance. On failure the engine
  // takes no more audio.
  [[nodiscard]] virtual Result<std::vector<EngineResult>> accept(std::span<const std::int16_t> samples) = 0;

  // The stream has ended: returns the final results of the audio that no
  // final result covers yet. Called once, last.
  [[nodiscard]] virtual Result<std::vector<EngineResult>> finish() = 0;
};

}  // namespace korvel::stt
