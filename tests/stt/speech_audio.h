// Test audio made at test time: espeak-ng speaks, sox converts to raw
// 16 kHz 16-bit mono.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/words.h"

namespace korvel::stt::testing {

// Where one sentence sits in the audio, in milliseconds.
struct Span {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

struct SpeechAudio {
  std::string raw;          // raw little-endian samples
  std::vector<Span> spans;  // one per sentence: where its voice is audible
  std::int64_t duration_ms() const { return std::int64_t(raw.size() / 32); }
};

// The sentences spoken one after another, each with `gap_s` seconds of
// silence before it and after the last. Fails the test when espeak-ng or sox
// is missing or fails.
SpeechAudio speak(const std::filesystem::path& dir, const std::vector<std::string>& sentences, double gap_s = 1.0);

// Exactly `seconds` of talk without a pause: `text` spoken with its
// punctuation dropped (espeak-ng then runs the words together), over and over,
// cut off wherever the time runs out, likely inside a word.
std::string continuous_speech(const std::filesystem::path& dir, const std::string& text, double seconds);

// `seconds` of low white noise, as a quiet room sounds.
std::string quiet_room(const std::filesystem::path& dir, double seconds);

// The lower-case words of `text`, punctuation dropped.
using ::korvel::testing::words_of;

}  // namespace korvel::stt::testing
