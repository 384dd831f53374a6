// `korvel tool search` on a model cache whose graph is not kept yet: three
// started at once make it once and answer alike, and a disk that refuses the
// graph's weights still gets the same answer.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "local/fixtures/model_fixture.h"
#include "search/search_fixture.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built korvel binary as separate processes on throwaway homes and compares what they
// print, byte for byte. SetUp indexes one small file with known vectors, and each home gets a
// model cache of its own, so nothing kept in one can help a search in another. The commands differ
// only in HOME and in an optional wrapper before the binary. The first search's answer is the
// reference for the later ones, so the concurrent searches have to come before the limited one.
class ToolOnAFreshCache : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    const auto root = dir_.path() / "notes";
    write_file(root / "a.txt", "the api is down\nhello world\n");
    add_root(root);
    add_chunk(root, root / "a.txt", 1, 1, "the api is down", axis_vector(0));
    add_chunk(root, root / "a.txt", 2, 2, "hello world", axis_vector(1));
  }

  // A home whose model cache holds the tiny model and nothing kept.
  fs::path fresh_home(const std::string& name) {
    const auto home = dir_.path() / name;
    const auto model = home / ".cache" / "korvel" / "models" / "BAAI--bge-small-en-v1.5";
    fs::create_directories(model / "onnx");
    // Each call in a test needs a new name: copy_file without options throws when the target
    // exists.
    fs::copy_file(fixture_model("tiny") / "onnx" / "model.onnx", model / "onnx" / "model.onnx");
    fs::copy_file(fixture_model("tiny") / "tokenizer.json", model / "tokenizer.json");
    return home;
  }

  static fs::path onnx_of(const fs::path& home) {
    return home / ".cache" / "korvel" / "models" / "BAAI--bge-small-en-v1.5" / "onnx";
  }

  // `before` is a wrapper command that receives the search as its trailing arguments; when empty,
  // the binary is started directly.
  std::vector<std::string> search_argv(const std::vector<std::string>& before = {}) const {
    std::vector<std::string> argv = before;
    argv.insert(argv.end(), {std::string(KORVEL_BIN_DIR) + "/korvel", "tool", "search", R"({"query":"api down"})"});
    return argv;
  }

  // KORVEL_DATA is the same for every home, so all searches read one index while their model
  // caches stay apart.
  ProcessOptions search_options(const fs::path& home) const {
    return {.deadline = std::chrono::minutes(5),
            .env = {{"KORVEL_DATA", dir_.path().string()},
                    {"HOME", home.string()},
                    {"KORVEL_MODEL_HUB_URL", "http://127.0.0.1:9"}}};  // nothing listens there
  }
};

// The graph files in `onnx`.
std::set<std::string> kept_graph_files(const fs::path& onnx) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(onnx)) {
    const auto name = entry.path().filename().string();
    // The prefix leaves out the source model.onnx and the suffixes leave out model.kept.key, which
    // the test checks by itself.
    if (name.starts_with("model.kept.") && (name.ends_with(".onnx") || name.ends_with(".weights"))) out.insert(name);
  }
  return out;
}

TEST_F(ToolOnAFreshCache, ThreeSearchesAtOnceMakeTheGraphOnceAndAFullDiskAnswersAlike) {
  const auto home = fresh_home("home");
  std::vector<Child> searches;
  // All three are started before any is waited for; waiting inside this loop would run them one
  // after another.
  for (int i = 0; i < 3; ++i) {
    auto child = spawn_child(search_argv(), search_options(home));
    ASSERT_TRUE(child) << child.error().message;
    searches.push_back(std::move(*child));
  }
  std::vector<std::string> answers;
  for (auto& search : searches) {
    std::string out;
    char buffer[4096];
    // Reads to the end of the output before waiting: a child blocked on a full pipe would never
    // exit.
    for (ssize_t n; (n = ::read(search.stdout_fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    const auto status = search.wait(std::chrono::minutes(5));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
    answers.push_back(out);
  }
  // Checked before the comparisons, since three equally wrong answers would also be equal.
  ASSERT_NE(answers[0].find("the api is down"), std::string::npos) << answers[0];
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], answers[0]);
  const auto made = kept_graph_files(onnx_of(home));
  EXPECT_EQ(made.size(), 2u) << "one graph and its weights: " << ::testing::PrintToString(made);
  const auto key = read_file(onnx_of(home) / "model.kept.key");
  for (const auto& name : made) EXPECT_NE(key.find(name), std::string::npos) << key;

  // A disk that refuses the weights half way (no file may grow past 64 KB).
  const auto full = fresh_home("full");
  // The first "sh" after the script becomes $0, so "$@" is exactly the search command. The empty
  // trap ignores SIGXFSZ, which stays ignored across exec: a write past 65536 bytes then fails
  // with an error instead of killing the process.
  auto refused = run_process(search_argv({"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=65536 \"$@\"", "sh"}),
                             search_options(full));
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_TRUE(refused->ok()) << refused->out << refused->err;
  EXPECT_EQ(refused->out, answers[0]);
  EXPECT_NE(refused->err.find("embedding model: the optimised graph cannot be kept in"), std::string::npos)
      << refused->err;
  // Neither a cut-off weights file nor a graph without its weights may stay behind.
  EXPECT_TRUE(kept_graph_files(onnx_of(full)).empty());
  EXPECT_FALSE(fs::exists(onnx_of(full) / "model.kept.key"));
}

}  // namespace
}  // namespace korvel::testing
