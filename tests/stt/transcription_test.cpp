// The run with a scripted engine: exact lines, times and failures.
#include "stt/transcription.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "stt/child.h"
#include "stt/scripted_engine.h"

namespace korvel::stt {
namespace {

using testing::ScriptedEngine;

struct Outcome {
  Result<RunEnd> end = RunEnd::finished;
  std::vector<std::string> lines;
};

// Runs a transcription of `input`, written in `pieces` by another thread,
// and collects the lines written.
Outcome transcribe_with(ScriptedEngine& engine, const std::string& input, const std::vector<std::size_t>& pieces = {}) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  std::thread writer([&] {
    std::size_t done = 0, turn = 0;
    while (done < input.size()) {
      std::size_t size = pieces.empty() ? input.size() : pieces[turn++ % pieces.size()];
      size = std::min(size, input.size() - done);
      ssize_t n = ::write(in[1], input.data() + done, size);
      if (n <= 0) break;
      done += std::size_t(n);
    }
    ::close(in[1]);
  });
  std::string text;
  std::thread collector([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  });
  LineWriter lines(out[1]);
  Outcome outcome;
  outcome.end = transcribe(in[0], engine, lines);
  ::close(out[1]);
  writer.join();
  collector.join();
  ::close(in[0]);
  ::close(out[0]);
  outcome.lines = testing::lines_of(text);
  return outcome;
}

std::string audio_of(std::size_t samples) {
  std::string bytes;
  for (std::size_t i = 0; i < samples; ++i) {
    auto value = std::uint16_t(i * 7919u);  // no two neighbours alike: a shifted byte shows
    bytes += char(value & 0xff);
    bytes += char(value >> 8);
  }
  return bytes;
}

EngineResult said(const char* text, bool final, std::int64_t start, std::int64_t end) {
  return {text, final, start, end};
}

TEST(Transcription, WritesEveryResultAsItComes) {
  ScriptedEngine engine;
  engine.cues = {
      {320, {said("hello", false, 0, 320)}},
      {640, {said("hello", false, 0, 640), said("hello there", false, 0, 640)}},
      {1000, {said(" hello there \n", true, 19752, 32008)}},
  };
  engine.at_finish = {said("bye", true, 40, 1000)};
  Outcome run = transcribe_with(engine, audio_of(1000));
  ASSERT_TRUE(run.end.has_value());
  EXPECT_EQ(*run.end, RunEnd::finished);
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           R"({"endMs":20,"final":false,"startMs":0,"text":"hello"})",
                           R"({"endMs":40,"final":false,"startMs":0,"text":"hello"})",
                           R"({"endMs":40,"final":false,"startMs":0,"text":"hello there"})",
                           R"({"endMs":2001,"final":true,"startMs":1235,"text":"hello there"})",
                           R"({"endMs":63,"final":true,"startMs":3,"text":"bye"})",
                       }));
}

TEST(Transcription, BlankResultsWriteNoLine) {
  ScriptedEngine engine;
  engine.cues = {{1, {said("  ", false, 0, 1), said("\n\t", true, 0, 1), said("a\nb", true, 0, 1)}}};
  engine.at_finish = {said("", true, 0, 1)};
  Outcome run = transcribe_with(engine, audio_of(10));
  EXPECT_EQ(run.lines, std::vector<std::string>{R"({"endMs":0,"final":true,"startMs":0,"text":"a\nb"})"});
}

TEST(Transcription, EmptyInputGivesNoLine) {
  ScriptedEngine engine;
  Outcome run = transcribe_with(engine, "");
  ASSERT_TRUE(run.end.has_value());
  EXPECT_TRUE(run.lines.empty());
  EXPECT_TRUE(engine.taken.empty());
  EXPECT_TRUE(engine.finished);
}

// Pieces of odd sizes must not shift a single byte; a last odd byte is dropped.
TEST(Transcription, OddPiecesKeepEverySampleInPlace) {
  const std::vector<std::vector<std::size_t>> slicings = {{1}, {3, 640, 7}, {639}, {641, 1, 1000, 333}, {}};
  const std::string audio = audio_of(20000);
  for (const auto& pieces : slicings) {
    ScriptedEngine engine;
    Outcome run = transcribe_with(engine, audio + "\x7f", pieces);
    ASSERT_TRUE(run.end.has_value());
    ASSERT_EQ(engine.taken.size(), 20000u);
    std::string back(reinterpret_cast<const char*>(engine.taken.data()), engine.taken.size() * 2);
    EXPECT_TRUE(back == audio) << "samples shifted with " << pieces.size() << " piece sizes";
  }
}

struct FailureCase {
  const char* name;
  std::optional<std::string> fail_taking;
  std::optional<std::string> fail_finish;
  const char* error;
};

// The input is still read to its end, the engine is still finished, and the
// error comes back for the final error line.
TEST(Transcription, FailuresComeAfterTheInputEnds) {
  const FailureCase cases[] = {
      {"taking fails", "engine: broke", std::nullopt, "engine: broke"},
      {"both fail", "engine: broke", "engine: no finish", "engine: no finish"},
      {"finishing fails", std::nullopt, "engine: no finish", "engine: no finish"},
  };
  for (const FailureCase& c : cases) {
    ScriptedEngine engine;
    engine.cues = {{100, {said("early", true, 0, 100)}}};
    if (c.fail_taking) engine.fail_at = {{5000, *c.fail_taking}};
    engine.fail_finish = c.fail_finish;
    engine.at_finish = {said("late", true, 0, 100)};
    // Far more than a pipe holds: a run that stopped reading would never end.
    Outcome run = transcribe_with(engine, audio_of(400000), {640});
    ASSERT_FALSE(run.end.has_value()) << c.name;
    EXPECT_EQ(run.end.error().message, c.error) << c.name;
    EXPECT_TRUE(engine.finished) << c.name;
    EXPECT_EQ(engine.accepts_after_failure, 0) << c.name;
    ASSERT_FALSE(run.lines.empty()) << c.name;
    EXPECT_EQ(run.lines[0], R"({"endMs":6,"final":true,"startMs":0,"text":"early"})") << c.name;
  }
}

// Nobody reads the lines any more: the run stops, with or without lines to
// write, although its input never ends.
TEST(Transcription, StopsWhenTheReaderHasGone) {
  ignore_sigpipe();
  for (bool has_lines : {false, true}) {
    ScriptedEngine engine;
    if (has_lines) engine.cues = {{1, {said("anyone", false, 0, 1)}}};
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);
    std::string audio = audio_of(100);
    ASSERT_EQ(::write(in[1], audio.data(), audio.size()), ssize_t(audio.size()));
    LineWriter lines(out[1]);
    Result<RunEnd> end = transcribe(in[0], engine, lines);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, RunEnd::reader_gone);
    EXPECT_FALSE(engine.finished);
    // The reader thread still waits on in[0]: end its input; in[0] stays
    // open so that the thread never reads a closed descriptor.
    ::close(in[1]);
    ::close(out[1]);
  }
}

}  // namespace
}  // namespace korvel::stt
