// The kept graph where the model's folder does not play along: a folder the
// process may not write, a disk that refuses the weights, makers started at
// the same moment, makers cut short, another build's graph and the layouts of
// earlier builds. The loads run in processes of their own (this program run
// again as a helper), as the application and `korvel tool` do.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "local/file_digest.h"
#include "local/fixtures/model_fixture.h"
#include "local/onnx_runner.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kHelperTexts = {"the api is down", "hello world", "data export billing plan team"};

// The vectors' bits, one line per vector, as the helper writes them.
std::string vector_bits(const std::vector<Vector>& vectors) {
  std::string out;
  for (const auto& v : vectors) {
    for (float x : v) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &x, sizeof bits);
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", bits);
      out += hex;
    }
    out += "\n";
  }
  return out;
}

// Whether the key in `folder` names a graph this process made (its files
// carry the maker's process id).
bool made_here(const fs::path& folder) {
  const auto key = testing::read_file(folder / "onnx" / "model.kept.key");
  return key.find("graph model.kept." + std::to_string(::getpid()) + "-") != std::string::npos;
}

// Run as a helper process by the tests below (KORVEL_KEPT_GRAPH_FOLDER names
// the model's folder): loads the model twice, as a slot that was unloaded
// would, and writes to KORVEL_KEPT_GRAPH_OUT whether it made the kept graph
// ("made") or took one made before ("taken"), and the vectors' bits.
TEST(KeptGraphHelper, LoadsTheModelWhenRunAsAHelper) {
  const char* folder = std::getenv("KORVEL_KEPT_GRAPH_FOLDER");
  const char* out = std::getenv("KORVEL_KEPT_GRAPH_OUT");
  if (folder == nullptr || out == nullptr) return;  // a helper only when a test below runs it
  std::string report;
  for (int load = 0; load < 2; ++load) {
    auto runner = load_onnx_embedder(folder, RunnerOptions{});
    ASSERT_TRUE(runner) << runner.error().message;
    if (load == 0) report += made_here(folder) ? "made\n" : "taken\n";
    auto vectors = (*runner)->embed(kHelperTexts);
    ASSERT_TRUE(vectors) << vectors.error().message;
    auto one = (*runner)->embed({kHelperTexts[0]});  // a question's session
    ASSERT_TRUE(one) << one.error().message;
    if (load == 0) report += vector_bits(*vectors) + vector_bits(*one);
  }
  std::ofstream(out) << report;
}

const std::string kSelf = fs::read_symlink("/proc/self/exe").string();

// How a helper is started.
enum class Wrapper {
  kPlain,
  kReadOnly,  // as a user the folder's 0555 binds (root is not bound by it)
  kFullDisk,  // no file may grow past 64 KB: the weights' write fails half way
};

std::vector<std::string> helper_argv(Wrapper wrapper) {
  std::vector<std::string> argv = {kSelf, "--gtest_filter=KeptGraphHelper.*"};
  if (wrapper == Wrapper::kReadOnly && ::geteuid() == 0)
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  if (wrapper == Wrapper::kFullDisk)  // a write past the limit fails with EFBIG instead of ending the process
    argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=65536 \"$@\"", "sh"});
  return argv;
}

// A fresh copy of the tiny model in a folder any user may read, and a
// folder any user may write the helpers' reports to.
class KeptGraphProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::all);  // reached by a helper of another user
    fs::create_directories(folder_ / "onnx");
    fs::copy_file(testing::fixture_model("tiny") / "onnx" / "model.onnx", onnx_ / "model.onnx");
    fs::copy_file(testing::fixture_model("tiny") / "tokenizer.json", folder_ / "tokenizer.json");
    fs::create_directories(reports_);
    fs::permissions(reports_, fs::perms::all);
  }

  ProcessOptions helper_options(const std::string& report) const {
    return {.deadline = std::chrono::minutes(5),
            .env = {{"KORVEL_KEPT_GRAPH_FOLDER", folder_.string()},
                    {"KORVEL_KEPT_GRAPH_OUT", (reports_ / report).string()},
                    {"KORVEL_DATA", (dir_ / "data").string()},
                    {"HOME", (dir_ / "home").string()}}};
  }

  // The report of one helper run to its end, or "error: ..." with its output.
  std::string run_helper(Wrapper wrapper, const std::string& report, std::string* err = nullptr) {
    auto run = run_process(helper_argv(wrapper), helper_options(report));
    if (!run) return "error: " + run.error().message;
    if (err != nullptr) *err = run->err;
    if (!run->ok()) return "error: " + process_error("helper", *run).message + "\n" + run->out + run->err;
    return testing::read_file(reports_ / report);
  }

  // The names in the model's onnx folder.
  std::set<std::string> listing() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(onnx_)) out.insert(entry.path().filename().string());
    return out;
  }

  // The names of the files that hold a kept graph or its weights.
  std::set<std::string> makings() const {
    std::set<std::string> out;
    for (const auto& name : listing())
      if (name.starts_with("model.kept.") && (name.ends_with(".onnx") || name.ends_with(".weights"))) out.insert(name);
    return out;
  }

  testing::TempDir dir_;
  fs::path folder_ = dir_ / "model", onnx_ = folder_ / "onnx", reports_ = dir_ / "reports";
};

// The helper's report without its first line ("made" or "taken").
std::string vectors_in(const std::string& report) {
  const auto at = report.find('\n');
  return at == std::string::npos ? report : report.substr(at + 1);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Keeping the graph is an optimisation: a folder that cannot take it (not
// writable, or a disk that refuses the weights half way) still loads the
// model, with the very vectors of a kept graph; the log says so once and
// nothing half-written stays.
TEST_F(KeptGraphProcesses, AModelFolderThatCannotKeepTheGraphStillLoadsTheSameVectors) {
  // The vectors of a graph made and kept, and of one run from the kept graph.
  testing::TempDir writable;
  fs::permissions(writable.path(), fs::perms::all);
  fs::copy(folder_, writable / "model", fs::copy_options::recursive);
  auto writable_options = helper_options("kept");
  writable_options.env[0].second = (writable / "model").string();
  auto made = run_process(helper_argv(Wrapper::kPlain), writable_options);
  ASSERT_TRUE(made && made->ok()) << (made ? made->out + made->err : made.error().message);
  const std::string reference = testing::read_file(reports_ / "kept");
  ASSERT_TRUE(reference.starts_with("made\n")) << reference;
  auto reused = run_process(helper_argv(Wrapper::kPlain), writable_options);
  ASSERT_TRUE(reused && reused->ok()) << (reused ? reused->out + reused->err : reused.error().message);
  EXPECT_EQ(testing::read_file(reports_ / "kept"), "taken\n" + vectors_in(reference));

  struct Case {
    Wrapper wrapper;
    const char* name;
    const char* says;
  } cases[] = {
      {Wrapper::kReadOnly, "read-only folder", "Permission denied"},
      {Wrapper::kFullDisk, "full disk", "embedding model: the optimised graph cannot be kept in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = listing();
    if (c.wrapper == Wrapper::kReadOnly)
      fs::permissions(onnx_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    for (int start = 0; start < 2; ++start) {
      std::string err;
      const auto report = run_helper(c.wrapper, c.name, &err);
      EXPECT_EQ(vectors_in(report), vectors_in(reference)) << report;
      EXPECT_EQ(count_of(err, "the optimised graph cannot be kept"), 1u) << err;
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
      std::set<std::string> left;
      for (const auto& name : listing())
        if (!before.contains(name) && name != "model.kept.lock" && !name.ends_with(".sha256")) left.insert(name);
      EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
      EXPECT_TRUE(makings().empty());
    }
    fs::permissions(onnx_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }

  // Once the folder takes it again, the graph is kept.
  const auto report = run_helper(Wrapper::kPlain, "writable again");
  EXPECT_EQ(report, reference);
  EXPECT_EQ(makings().size(), 2u) << ::testing::PrintToString(listing());
}

// The lock file is held open by process `pid`.
bool holds_lock_file(pid_t pid) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.filename() == "model.kept.lock") return true;
  }
  return false;
}

// Three loads on a fresh cache at the same moment make the graph once: the
// others wait for the maker and run from its graph; none removes another's
// files, and the key names what is there.
TEST_F(KeptGraphProcesses, MakersStartedTogetherMakeTheGraphOnce) {
  // The lock is held here until all three wait for it.
  const int held = ::open((onnx_ / "model.kept.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::vector<Child> helpers;
  for (int i = 0; i < 3; ++i) {
    auto child = spawn_child(helper_argv(Wrapper::kPlain), helper_options("maker " + std::to_string(i)));
    ASSERT_TRUE(child) << child.error().message;
    helpers.push_back(std::move(*child));
  }
  for (auto& helper : helpers)
    EXPECT_TRUE(testing::eventually([&] { return holds_lock_file(helper.pid()); })) << "a helper never waited";
  ::close(held);

  std::vector<std::string> reports;
  for (int i = 0; i < 3; ++i) {
    const auto status = helpers[static_cast<std::size_t>(i)].wait(testing::kPatience * 5);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "helper " << i;
    reports.push_back(testing::read_file(reports_ / ("maker " + std::to_string(i))));
  }
  int makers = 0;
  for (const auto& report : reports) {
    makers += report.starts_with("made\n");
    EXPECT_EQ(vectors_in(report), vectors_in(reports[0]));
  }
  EXPECT_EQ(makers, 1) << "each load made the graph again";
  const auto made = makings();
  ASSERT_EQ(made.size(), 2u) << ::testing::PrintToString(listing());
  const auto key = testing::read_file(onnx_ / "model.kept.key");
  for (const auto& name : made) EXPECT_NE(key.find(name), std::string::npos) << key;

  // A later start runs from what they kept.
  EXPECT_EQ(run_helper(Wrapper::kPlain, "later"), "taken\n" + vectors_in(reports[0]));
  EXPECT_EQ(makings(), made);
}

// A process id that no process has any more.
pid_t ended_process() {
  auto run = run_process({"/bin/sh", "-c", "echo $$"});
  EXPECT_TRUE(run && run->ok());
  return run ? static_cast<pid_t>(std::atoi(run->out.c_str())) : 0;
}

std::string digest64(char c) { return std::string(64, c); }

// What a making cut short leaves (kill -9, a full disk) is removed; what a
// running maker writes, another build's kept graph and the layout of an
// earlier build still in use are left alone; that layout goes once no build
// has read its key for a month.
TEST_F(KeptGraphProcesses, OnlyWhatNoKeyAndNoRunningMakerNamesIsRemoved) {
  const std::string dead = std::to_string(ended_process()), running = std::to_string(::getpid());
  const std::vector<std::string> cut_short = {
      "model.kept." + dead + "-1.onnx",         "model.kept." + dead + "-1.weights",
      "model.kept." + dead + "-1.onnx.sha256",  "model.kept.key.tmp-" + dead + "-0",
      "model.optimised.onnx.tmp" + dead + "-7", "model.optimised.key.tmp-" + dead + "-0",
  };
  const std::vector<std::string> in_use = {
      // being written by a running process
      "model.optimised.onnx.tmp" + running + "-7",
      "model.kept.key.tmp-" + running + "-3",
      // an earlier build's layout, its key read a moment ago
      "model.optimised.key",
      "model.optimised.onnx",
      "model.optimised." + dead + "-2.weights",
      // another build's kept graph of this model, named in the key
      "model.kept.1-5.onnx",
      "model.kept.1-5.weights",
  };
  for (const auto& name : cut_short) testing::write_file(onnx_ / name, "");
  for (const auto& name : in_use) testing::write_file(onnx_ / name, "in use");
  const std::string other_build = "model sha256 " + bytes_sha256(testing::read_file(onnx_ / "model.onnx")) +
                                  "\nruntime 0.9\nprocessor\nlayout onnx graph\ngraph model.kept.1-5.onnx sha256 " +
                                  digest64('a') + "\nweights model.kept.1-5.weights sha256 " + digest64('b') + "\n";
  testing::write_file(onnx_ / "model.kept.key", other_build);

  const auto report = run_helper(Wrapper::kPlain, "after");
  ASSERT_TRUE(report.starts_with("made\n")) << report;
  const auto names = listing();
  for (const auto& name : cut_short) EXPECT_FALSE(names.contains(name)) << name;
  for (const auto& name : in_use) EXPECT_TRUE(names.contains(name)) << name;
  const auto made = makings();
  EXPECT_EQ(made.size(), 4u) << "this build's and the other build's: " << ::testing::PrintToString(names);
  const auto key = testing::read_file(onnx_ / "model.kept.key");
  EXPECT_TRUE(key.ends_with(other_build)) << key;

  // Each build starts from its own graph: nothing is made again.
  EXPECT_EQ(run_helper(Wrapper::kPlain, "again"), "taken\n" + vectors_in(report));
  EXPECT_EQ(makings(), made);
  EXPECT_EQ(testing::read_file(onnx_ / "model.kept.key"), key);

  // A month after an earlier build last read its key, its layout goes.
  const auto month_ago = std::chrono::system_clock::now() - std::chrono::hours(24 * 31);
  const timespec old{std::chrono::system_clock::to_time_t(month_ago), 0};
  const timespec times[2] = {old, old};
  ASSERT_EQ(::utimensat(AT_FDCWD, (onnx_ / "model.optimised.key").c_str(), times, 0), 0);
  EXPECT_EQ(run_helper(Wrapper::kPlain, "a month later"), "taken\n" + vectors_in(report));
  const auto later = listing();
  for (const std::string& name : {in_use[2], in_use[3], in_use[4]}) EXPECT_FALSE(later.contains(name)) << name;
  EXPECT_TRUE(later.contains("model.optimised.onnx.tmp" + running + "-7"));
}

}  // namespace
}  // namespace korvel
