/*
 * Makes test audio as raw 16 kHz mono 16-bit samples by running espeak-ng and sox through the
 * shell and reading back the files they leave in the caller's folder. speak also records where
 * each sentence is audible, which voiced finds by loudness.
 */
#include "stt/speech_audio.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace korvel::stt::testing {
namespace {

// Within single quotes the shell treats only the quote itself specially, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool shell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status == 0;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Raw 16 kHz mono samples of one sentence, without added silence.
std::string spoken(const std::filesystem::path& dir, const std::string& sentence, int index) {
  auto wav = dir / ("s" + std::to_string(index) + ".wav");
  auto raw = dir / ("s" + std::to_string(index) + ".raw");
  EXPECT_TRUE(shell("espeak-ng -v en-us -s 150 -w " + quoted(wav.string()) + " " + quoted(sentence)))
      << "espeak-ng is needed to make test speech";
  EXPECT_TRUE(
      shell("sox " + quoted(wav.string()) + " -r 16000 -c 1 -b 16 -e signed-integer -t raw " + quoted(raw.string())))
      << "sox is needed to convert test speech";
  return read_bytes(raw);
}

// Where the voice is audible in `raw`, in samples: its first and last loud
// sample (espeak leaves quiet stretches at both ends).
std::pair<std::size_t, std::size_t> voiced(const std::string& raw) {
  std::size_t first = 0, last = 0;
  bool any = false;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    // The casts to uint8_t keep a negative char from spreading its sign bits over the high byte.
    auto value = std::int16_t(std::uint16_t(std::uint8_t(raw[i]) | (std::uint8_t(raw[i + 1]) << 8)));
    if (value > 300 || value < -300) {
      if (!any) first = i / 2;
      last = i / 2;
      any = true;
    }
  }
  // The end is exclusive. Audio with no loud sample gives {0, 1}.
  return {first, last + 1};
}

}  // namespace

SpeechAudio speak(const std::filesystem::path& dir, const std::vector<std::string>& sentences, double gap_s) {
  SpeechAudio audio;
  // Truncating to whole samples before doubling keeps the byte count even, so the speech after the
  // gap stays aligned: 0.5 s is 8000 samples, 16000 bytes.
  const std::string gap(std::size_t(gap_s * 16000) * 2, '\0');
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    audio.raw += gap;
    std::string speech = spoken(dir, sentences[i], int(i));
    auto [first, last] = voiced(speech);
    // Must be read after the gap is added and before the speech is, as the span counts from there.
    // Sixteen samples make a millisecond, so a first loud sample at 1600 adds 100 ms.
    std::int64_t at = audio.duration_ms();
    audio.spans.push_back({at + std::int64_t(first / 16), at + std::int64_t(last / 16)});
    audio.raw += speech;
  }
  audio.raw += gap;
  return audio;
}

std::string continuous_speech(const std::filesystem::path& dir, const std::string& text, double seconds) {
  std::string words;
  for (const std::string& word : words_of(text)) words += word + " ";
  // The index 1000 keeps these files apart from the low numbers speak uses in the same folder. If
  // the recording is empty, the loop below is skipped, as it could never reach the size.
  const std::string once = spoken(dir, words, 1000);
  const std::size_t size = std::size_t(seconds * 16000) * 2;
  std::string audio;
  while (!once.empty() && audio.size() < size) audio += once;
  return audio.substr(0, std::min(size, audio.size()));
}

// At volume 0.002 the noise peaks near 66 of 32767, well below the 300 that voiced takes as loud.
std::string quiet_room(const std::filesystem::path& dir, double seconds) {
  auto raw = dir / "room.raw";
  EXPECT_TRUE(shell("sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw " + quoted(raw.string()) + " synth " +
                    std::to_string(seconds) + " whitenoise vol 0.002"))
      << "sox is needed to make test noise";
  return read_bytes(raw);
}

}  // namespace korvel::stt::testing
