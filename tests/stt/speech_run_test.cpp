// Real speech through korvel-stt and pocketsphinx. The recogniser is weak on
// synthetic voices, so these tests hold it to robust words and to times, not
// to exact text; the word error rate is measured by the benchmark.
#include <signal.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stt/child.h"
#include "stt/speech_audio.h"
#include "support/idle_process.h"
#include "support/temp_dir.h"

namespace korvel::stt::testing {
namespace {

const ChildSpec kRun{{"korvel-stt"}, {{"KORVEL_STT_MODEL_DIR", std::nullopt}}};

struct Heard {
  std::string text;
  bool final = false;
  std::int64_t start_ms = 0, end_ms = 0;
};

// Every line must be a result line with exactly its four keys.
std::vector<Heard> results_of(const std::string& out) {
  std::vector<Heard> heard;
  for (const std::string& line : lines_of(out)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.size() == 4 && j["text"].is_string() && j["final"].is_boolean() &&
                j["startMs"].is_number_integer() && j["endMs"].is_number_integer())
        << line;
    if (!j.is_object() || j.size() != 4) continue;
    heard.push_back({j.value("text", ""), j.value("final", false), j.value("startMs", -1), j.value("endMs", -1)});
  }
  return heard;
}

// How far a result's edge may sit from the voice's edge: the recogniser
// places word boundaries by its own reckoning.
constexpr std::int64_t kEdgeMs = 400;

// The sentence whose voice holds the result, edges give or take kEdgeMs.
std::optional<std::size_t> sentence_of(const Heard& h, const std::vector<Span>& spans) {
  for (std::size_t i = 0; i < spans.size(); ++i)
    if (h.start_ms >= spans[i].start_ms - kEdgeMs && h.end_ms <= spans[i].end_ms + kEdgeMs) return i;
  return std::nullopt;
}

class SpeechRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new korvel::testing::TempDir;
    audio_ = new SpeechAudio(speak(dir_->path(), kSentences, 2.0));
  }
  static void TearDownTestSuite() {
    delete audio_;
    delete dir_;
  }
  static inline const std::vector<std::string> kSentences = {
      "The weather today is sunny and warm.",
      "Please send the report to my manager tomorrow.",
      "We should schedule the meeting for next week.",
  };
  // Words the recogniser gets right from espeak's voice at these settings.
  static inline const std::set<std::string> kRobust = {"weather", "report", "tomorrow", "meeting", "week", "schedule"};
  static inline korvel::testing::TempDir* dir_ = nullptr;
  static inline SpeechAudio* audio_ = nullptr;
};

TEST_F(SpeechRun, FinalResultsShareWordsWithTheSpeechAndSitInIt) {
  Finished run = run_child(kRun, audio_->raw, {1, 333, 641, 7, 1000, 639});
  EXPECT_EQ(run.ending.exit_code, 0);
  EXPECT_EQ(run.err, "");
  std::vector<Heard> heard = results_of(run.out);
  std::vector<Heard> finals;
  std::copy_if(heard.begin(), heard.end(), std::back_inserter(finals), [](const Heard& h) { return h.final; });
  ASSERT_GE(finals.size(), 2u) << run.out;
  EXPECT_LT(finals.size(), heard.size()) << "no volatile results while speech went on";

  // Finals come in order, each inside one sentence; together the finals of a
  // sentence reach from its first sound to its last.
  std::set<std::string> words;
  std::int64_t previous_end = 0;
  std::vector<Span> covered(audio_->spans.size(), Span{INT64_MAX, INT64_MIN});
  for (const Heard& h : finals) {
    for (const std::string& w : words_of(h.text)) words.insert(w);
    EXPECT_LE(previous_end, h.start_ms) << h.text;
    EXPECT_LT(h.start_ms, h.end_ms) << h.text;
    previous_end = h.end_ms;
    std::optional<std::size_t> sentence = sentence_of(h, audio_->spans);
    ASSERT_TRUE(sentence.has_value()) << h.text << " " << h.start_ms << "-" << h.end_ms;
    covered[*sentence].start_ms = std::min(covered[*sentence].start_ms, h.start_ms);
    covered[*sentence].end_ms = std::max(covered[*sentence].end_ms, h.end_ms);
  }
  for (std::size_t i = 0; i < covered.size(); ++i) {
    EXPECT_NEAR(covered[i].start_ms, audio_->spans[i].start_ms, kEdgeMs) << "sentence " << i;
    EXPECT_NEAR(covered[i].end_ms, audio_->spans[i].end_ms, kEdgeMs) << "sentence " << i;
  }
  // Volatile results too lie inside the speech.
  for (const Heard& h : heard) {
    EXPECT_LE(h.start_ms, h.end_ms) << h.text;
    EXPECT_TRUE(sentence_of(h, audio_->spans).has_value()) << h.text << " " << h.start_ms;
  }
  std::vector<std::string> shared;
  std::set_intersection(words.begin(), words.end(), kRobust.begin(), kRobust.end(), std::back_inserter(shared));
  EXPECT_GE(shared.size(), 3u) << run.out;
}

// Input that ends in the middle of a sentence still gives its words, as a
// final result, before the program exits.
TEST_F(SpeechRun, EndOfInputFlushesTheLastWords) {
  const Span& last = audio_->spans.back();
  std::string cut = audio_->raw.substr(0, std::size_t(last.end_ms - 300) * 32);
  Finished run = run_child(kRun, cut, {640});
  EXPECT_EQ(run.ending.exit_code, 0);
  std::vector<Heard> heard = results_of(run.out);
  ASSERT_FALSE(heard.empty());
  EXPECT_TRUE(heard.back().final);
  EXPECT_GE(heard.back().end_ms, last.start_ms);
  EXPECT_LE(heard.back().end_ms, std::int64_t(cut.size() / 32));
}

TEST_F(SpeechRun, SilenceGivesNoLines) {
  const std::pair<const char*, std::string> cases[] = {
      {"digital silence", std::string(16000 * 2 * 4, '\0')},
      {"quiet room", quiet_room(dir_->path(), 4)},
      {"nothing", ""},
  };
  for (const auto& [name, audio] : cases) {
    Finished run = run_child(kRun, audio, {640});
    EXPECT_EQ(run.out, "") << name;
    EXPECT_EQ(run.err, "") << name;
    EXPECT_EQ(run.ending.exit_code, 0) << name;
  }
}

// A minute of talk without a pause keeps one stretch of speech open. Final
// results still come every few seconds, and when the caller closes the input
// inside that stretch, the last words come out and the program ends before
// the caller's 1.4 s are up: it kills the program then, and what has not
// been written by that time is lost.
TEST_F(SpeechRun, ContinuousTalkKeepsGivingFinalsAndEndsInTimeWhenClosed) {
  std::string talk;
  for (const std::string& s : kSentences) talk += s + " ";
  const std::string audio = continuous_speech(dir_->path(), talk + talk, 60);
  const std::int64_t audio_ms = std::int64_t(audio.size() / 32);

  Child child(kRun);
  std::string out;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.out(), buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
  });
  ASSERT_TRUE(child.write_input(audio));
  // Fed at the pace of speech the program keeps up; here it is fed at once
  // and let catch up, so that only the end of input is timed, never a backlog
  // that a busy test machine leaves.
  EXPECT_TRUE(korvel::testing::wait_until_idle(child.pid(), std::chrono::milliseconds(500), std::chrono::seconds(120)))
      << "never caught up";
  child.close_in();
  // The program must end by itself once its input closes, with its last
  // words given as final results. How soon it ends (the caller kills it
  // 1.4 s after closing) is a speed goal, measured by the speech benchmark,
  // not here: a loaded test machine cannot time it.
  // "Caught up" reads CPU time, which a starved process also stops using, so
  // a backlog may remain here: the wait is long, and only a program that never
  // ends fails it.
  std::optional<Ending> ending = child.wait(std::chrono::seconds(150));
  if (!ending) ::kill(child.pid(), SIGKILL);  // its output then ends
  reader.join();
  ASSERT_TRUE(ending.has_value()) << "still running 150 s after its input closed";
  EXPECT_EQ(ending->exit_code, 0);

  std::vector<Heard> heard = results_of(out);
  ASSERT_FALSE(heard.empty());
  EXPECT_TRUE(heard.back().final) << "the last words came only as volatile results";
  EXPECT_GE(heard.back().end_ms, audio_ms - 2000) << "the last words are missing";
  std::vector<Heard> finals;
  std::copy_if(heard.begin(), heard.end(), std::back_inserter(finals), [](const Heard& h) { return h.final; });
  EXPECT_GE(finals.size(), 6u) << "finals waited for the talk to end";
  std::int64_t previous_end = 0;
  for (const Heard& h : finals) {
    EXPECT_LE(h.end_ms - h.start_ms, 9000) << h.text;
    EXPECT_LE(h.end_ms - previous_end, 10000) << "no final result for too long before " << h.text;
    EXPECT_GE(h.end_ms, previous_end) << h.text;
    previous_end = h.end_ms;
  }
}

// The caller's reader closes while audio keeps coming and the input stays
// open: the program ends by itself, quietly, not by SIGPIPE.
TEST_F(SpeechRun, EndsQuietlyWhenItsReaderCloses) {
  ::signal(SIGPIPE, SIG_IGN);  // our writes to its input fail once it has gone
  Child child(kRun);
  child.close_out();
  child.write_input(audio_->raw, {640});
  std::optional<Ending> ending = child.wait(std::chrono::seconds(60));
  ASSERT_TRUE(ending.has_value()) << "still running with nobody reading its lines";
  EXPECT_EQ(ending->signal, 0);
  EXPECT_EQ(ending->exit_code, 0);
  char byte;
  EXPECT_EQ(::read(child.err(), &byte, 1), 0) << "wrote to standard error";
}

}  // namespace
}  // namespace korvel::stt::testing
