// korvel-stt --check, and a run without a usable model, as a caller sees them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stt/child.h"
#include "support/temp_dir.h"

namespace korvel::stt::testing {
namespace {

constexpr char kOk[] = R"({"ok":true})";

ChildSpec with_model(std::vector<std::string> argv, std::optional<std::string> dir) {
  return {std::move(argv), {{"KORVEL_STT_MODEL_DIR", std::move(dir)}}};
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
      {"/usr/share/pocketsphinx/model/en-us", kOk},
      {empty.path().string(), R"({"ok":false,"why":"English is not supported on this computer"})"},
      {(empty / "missing").string(),
       R"({"ok":false,"why":"English is not supported on this computer"})"},
      {broken_model(broken),
       R"({"ok":false,"why":"Speech transcription is not available on this computer"})"},
  };
  for (const auto& [dir, answer] : cases) {
    Finished run = run_child(with_model({"korvel-stt", "--check"}, dir));
    EXPECT_EQ(run.out, answer + "\n") << dir;
    EXPECT_EQ(run.ending.exit_code, 0) << dir;
    EXPECT_EQ(run.err, "") << dir;
  }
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

}  // namespace
}  // namespace korvel::stt::testing
