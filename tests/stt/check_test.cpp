// korvel-stt --check, and a run without a usable model, as a caller sees them.
#include <chrono>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stt/child.h"
#include "support/temp_dir.h"

namespace korvel::stt::testing {
namespace {

constexpr char kOk[] = R"({"ok":true})";
constexpr char kSystemModel[] = "/usr/share/pocketsphinx/model/en-us";
constexpr char kUnavailable[] = R"({"ok":false,"why":"Speech transcription is not available on this computer"})";

// Where the checks of these tests keep their record: never the user's cache.
const std::string& cache_home() {
  static auto* dir = new korvel::testing::TempDir;  // lives as long as the tests
  static const std::string path = dir->path().string();
  return path;
}

ChildSpec with_model(std::vector<std::string> argv, std::optional<std::string> dir) {
  return {std::move(argv), {{"KORVEL_STT_MODEL_DIR", std::move(dir)}, {"XDG_CACHE_HOME", cache_home()}}};
}

// A model folder whose files are all there but hold nothing usable.
std::string broken_model(const korvel::testing::TempDir& dir) {
  korvel::testing::write_file(dir / "en-us/mdef", "");
  korvel::testing::write_file(dir / "en-us.lm.bin", "not a model");
  korvel::testing::write_file(dir / "cmudict-en-us.dict", "");
  return dir.path().string();
}

// "--check" anywhere, the program's own name included, chooses the check;
// anything only like it chooses a run, which ends quietly on empty input.
TEST(Check, ChosenByAnExactArgumentAnywhere) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"korvel-stt", "--check"}, kOk},
      {{"korvel-stt", "x", "--check"}, kOk},
      {{"korvel-stt", "--check", "y"}, kOk},
      {{"--check"}, kOk},
      {{"korvel-stt"}, ""},
      {{"korvel-stt", "--CHECK"}, ""},
      {{"korvel-stt", "--check=1"}, ""},
      {{"korvel-stt", "-check", "check"}, ""},
  };
  for (const auto& [argv, out] : cases) {
    Finished run = run_child(with_model(argv, std::nullopt));
    EXPECT_EQ(run.out, out.empty() ? "" : out + "\n") << argv.back();
    EXPECT_EQ(run.ending.exit_code, 0) << argv.back();
    EXPECT_EQ(run.err, "") << argv.back();
  }
}

TEST(Check, AnswersForEachStateOfTheModel) {
  korvel::testing::TempDir empty, broken;
  const std::pair<std::string, std::string> cases[] = {
      {kSystemModel, kOk},
      {empty.path().string(), R"({"ok":false,"why":"English is not supported on this computer"})"},
      {(empty / "missing").string(), R"({"ok":false,"why":"English is not supported on this computer"})"},
      {broken_model(broken), kUnavailable},
  };
  for (const auto& [dir, answer] : cases) {
    Finished run = run_child(with_model({"korvel-stt", "--check"}, dir));
    EXPECT_EQ(run.out, answer + "\n") << dir;
    EXPECT_EQ(run.ending.exit_code, 0) << dir;
    EXPECT_EQ(run.err, "") << dir;
  }
}

// Starting a decoder costs the check about a second of a core: once a check
// succeeded, the next one answers from its record while the model's files
// and the program are the same, and starts a decoder again once one of them
// changed. Here a language model damaged behind the record's back, with its
// size and time kept, still gets ok (no decoder was started on it); once its
// time moves, the check looks again and refuses it.
TEST(Check, AnOkIsRememberedUntilAFileOfTheModelChanges) {
  korvel::testing::TempDir model, cache;
  for (const auto& entry : std::filesystem::directory_iterator(kSystemModel))
    std::filesystem::copy(entry.path(), model / entry.path().filename(), std::filesystem::copy_options::recursive);
  const auto lm = model / "en-us.lm.bin";
  auto check = [&] {
    ChildSpec spec = with_model({"korvel-stt", "--check"}, model.path().string());
    spec.env.back().second = cache.path().string();
    Finished run = run_child(spec);
    EXPECT_EQ(run.err, "");
    return run.out;
  };
  ASSERT_EQ(check(), std::string(kOk) + "\n");
  EXPECT_TRUE(std::filesystem::exists(cache / "korvel" / "stt-check")) << "no record of the check";

  const auto size = std::filesystem::file_size(lm);
  const auto time = std::filesystem::last_write_time(lm);
  korvel::testing::write_file(lm, std::string(size, 'x'));
  std::filesystem::last_write_time(lm, time);
  EXPECT_EQ(check(), std::string(kOk) + "\n") << "the check started a decoder again";

  std::filesystem::last_write_time(lm, time + std::chrono::seconds(1));
  EXPECT_EQ(check(), std::string(kUnavailable) + "\n") << "a changed model was not looked at again";
  EXPECT_EQ(check(), std::string(kUnavailable) + "\n") << "a failed check was remembered";
}

// A run that cannot start its decoder writes one final error line and ends
// with 1, even when the decoder library gives up by ending the process.
TEST(Check, RunWithoutAUsableModelFailsWithOneLine) {
  korvel::testing::TempDir empty, broken;
  for (const std::string& dir : {(empty / "missing").string(), broken_model(broken)}) {
    Finished run = run_child(with_model({"korvel-stt"}, dir), std::string(6400, '\0'));
    nlohmann::json line = {{"error", "pocketsphinx: the decoder did not start with the model in " + dir}};
    EXPECT_EQ(run.out, line.dump() + "\n");
    EXPECT_EQ(run.ending.exit_code, 1) << dir;
    EXPECT_EQ(run.err, "") << dir;
  }
}

// Copies of the installed model whose pronunciation dictionary is intact or
// damaged the ways a disk or a failed update damages a file.
class DamagedDictionary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new korvel::testing::TempDir;
    const std::string dictionary =
        korvel::testing::read_file(std::filesystem::path(kSystemModel) / "cmudict-en-us.dict");
    ASSERT_GT(dictionary.size(), 1000000u);
    std::string noise(dictionary.size(), '\0');
    std::mt19937 random(7);
    for (char& c : noise) c = char(random());
    copy_model("intact", dictionary);
    copy_model("cut in half", dictionary.substr(0, dictionary.size() / 2));
    copy_model("last tenth lost", dictionary.substr(0, dictionary.size() * 9 / 10));
    copy_model("random bytes", noise);
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string model(const std::string& name) { return (*dir_ / name).string(); }

 private:
  static void copy_model(const std::string& name, const std::string& dictionary) {
    const std::filesystem::path to = *dir_ / name;
    std::filesystem::create_directories(to);
    for (const auto& entry : std::filesystem::directory_iterator(kSystemModel))
      if (entry.path().filename() != "cmudict-en-us.dict")
        std::filesystem::copy(entry.path(), to / entry.path().filename(), std::filesystem::copy_options::recursive);
    korvel::testing::write_file(to / "cmudict-en-us.dict", dictionary);
  }

  static inline korvel::testing::TempDir* dir_ = nullptr;
};

TEST_F(DamagedDictionary, FailsTheCheck) {
  const std::pair<const char*, const char*> cases[] = {
      {"intact", kOk},
      {"cut in half", kUnavailable},
      {"last tenth lost", kUnavailable},
      {"random bytes", kUnavailable},
  };
  for (const auto& [name, answer] : cases) {
    Finished run = run_child(with_model({"korvel-stt", "--check"}, model(name)));
    EXPECT_EQ(run.out, std::string(answer) + "\n") << name;
    EXPECT_EQ(run.ending.exit_code, 0) << name;
    EXPECT_EQ(run.err, "") << name;
  }
}

// A run on a damaged dictionary would hear nothing and end as if all were
// well: it fails at once instead, with one final error line.
TEST_F(DamagedDictionary, FailsARun) {
  for (const char* name : {"cut in half", "random bytes"}) {
    Finished run = run_child(with_model({"korvel-stt"}, model(name)), std::string(6400, '\0'));
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 1u) << name << ": " << run.out;
    nlohmann::json line = nlohmann::json::parse(lines[0], nullptr, false);
    ASSERT_TRUE(line.is_object() && line.size() == 1 && line["error"].is_string()) << lines[0];
    EXPECT_TRUE(line["error"].get<std::string>().starts_with("pocketsphinx: the dictionary in " + model(name) +
                                                             " has no pronunciation for "))
        << lines[0];
    EXPECT_EQ(run.ending.exit_code, 1) << name;
    EXPECT_EQ(run.err, "") << name;
  }
}

}  // namespace
}  // namespace korvel::stt::testing
