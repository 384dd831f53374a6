// Wall time of the source readers on a generated repository: 5,000 files
// (2,000 Markdown notes with front matter, links, tags and tasks; 2,500 code
// files; 500 CSV and text files) and 10 branches of 200 commits each.
//
//   bench_sources_bench [runs]     (default 5; prints the median and best)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "local/onnx_runner.h"
#include "sources/git_history.h"
#include "sources/roots.h"
#include "sources/vault.h"
#include "sources/vocabulary.h"

namespace fs = std::filesystem;
using namespace korvel;

namespace {

// Indexes 0 to 1999 are notes, 2000 to 4499 code and 4500 to 4999 data. file_path and file_text
// both split by these bounds, so they must change together or a name would get another kind's
// text.
constexpr int kNotes = 2000, kCode = 2500, kData = 500, kBranches = 10, kCommitsPerBranch = 200;

// Every field comes from `i` by a remainder, so each run builds the same notes. Note 23 is a
// meeting tagged q3, created 2024-06-13 (23 % 9 + 1 = 6, 23 % 10 = 3), with a link to Note 161.
std::string note_text(int i) {
  std::string t = "---\ntype: " +
                  std::string(i % 10 == 0   ? "person"
                              : i % 10 == 1 ? "project"
                                            : "meeting") +
                  "\ntags: [work, q" + std::to_string(i % 4) + "]\nattendees: [\"[[Person " + std::to_string(i % 50) +
                  "]]\", \"[[People/Ann Lee|Ann]]\"]\ncreated: 2024-0" + std::to_string(1 + i % 9) + "-1" +
                  std::to_string(i % 10) + "\n---\n# Note " + std::to_string(i) + "\n\nSee [[Note " +
                  std::to_string((i * 7) % kNotes) + "]] and #topic/" + std::to_string(i % 30) +
                  ".\nproject:: Apollo " + std::to_string(i % 5) + "\n";
  for (int k = 0; k < 5; ++k)
    t += "- [" + std::string(k % 2 ? "x" : " ") + "] Task " + std::to_string(k) + " of note 📅 2024-05-0" +
         std::to_string(1 + k) + " #task\n";
  for (int k = 0; k < 20; ++k) t += "Body line " + std::to_string(k) + " with some words to read.\n";
  return t;
}

std::string code_text(int i) {
  std::string t;
  for (int k = 0; k < 30; ++k)
    t += "function f" + std::to_string(i) + "_" + std::to_string(k) + "() { return " + std::to_string(k) + "; }\n";
  return t;
}

// Having `i` in the name keeps paths unique: 20 gives "People/Person 20.md", 23 gives
// "notes/sub3/Note 23.md", 2001 gives "src/mod1/file-name_2001.py" and 4501 gives
// "data/table4501.csv".
std::string file_path(int i) {
  if (i < kNotes)
    return (i % 10 == 0 ? "People/Person " : "notes/sub" + std::to_string(i % 20) + "/Note ") + std::to_string(i) +
           ".md";
  if (i < kNotes + kCode) {
    static const char* ext[] = {"ts", "py", "rs", "go", "js"};
    return "src/mod" + std::to_string(i % 40) + "/file-name_" + std::to_string(i) + "." + ext[i % 5];
  }
  return "data/table" + std::to_string(i) + (i % 2 ? ".csv" : ".txt");
}

std::string file_text(int i) {
  if (i < kNotes) return note_text(i);
  if (i < kNotes + kCode) return code_text(i);
  return "a,b,c\n1,2,3\n";
}

// fast-import reads exactly the announced number of bytes, so the count must be of UTF-8 bytes, as
// size() gives it, not of characters. The closing newline is not counted: "initial tree" is
// announced as 12.
void add_data(std::string& stream, const std::string& data) {
  stream += "data " + std::to_string(data.size()) + "\n" + data + "\n";
}

// One fast-import stream: the whole tree on main, then 200 commits on each of
// 10 branches, each touching two files.
std::string import_stream() {
  std::string s;
  const int files = kNotes + kCode + kData;
  long when = 1714550400;
  s += "commit refs/heads/main\nmark :1\ncommitter Bench <bench@example.com> " + std::to_string(when) + " +0000\n";
  add_data(s, "initial tree");
  for (int i = 0; i < files; ++i) {
    s += "M 100644 inline " + file_path(i) + "\n";
    add_data(s, file_text(i));
  }
  s += "\n";
  for (int b = 0; b < kBranches; ++b) {
    std::string ref = "refs/heads/" + std::string(b == 0 ? "main" : "feature/branch-" + std::to_string(b));
    for (int c = 0; c < kCommitsPerBranch; ++c) {
      const char* author = (c % 3 == 0) ? "me@example.com" : "someone@example.com";
      s += "commit " + ref + "\ncommitter Bench <" + author + "> " + std::to_string(++when) + " +0000\n";
      add_data(s, "change " + std::to_string(b) + "/" + std::to_string(c));
      // Branch 0 is main and goes on from the initial commit by itself. Every other branch must
      // name mark 1 as its first parent, or it would begin with an empty tree. The line has to
      // stand after the message and before the file changes.
      if (c == 0 && b > 0) s += "from :1\n";
      for (int k = 0; k < 2; ++k) {
        // The two files of a commit lie 13 apart in a wrapped range of 5,000, so they always
        // differ: branch 1, commit 2 touches 1059 and 1072.
        int f = (b * 997 + c * 31 + k * 13) % files;
        s += "M 100644 inline " + file_path(f) + "\n";
        // Replaces the whole file with its first text plus one edit line, so edits do not pile up;
        // the branch and commit numbers make each version new.
        add_data(s, file_text(f) + "edit " + std::to_string(b) + " " + std::to_string(c) + "\n");
      }
      s += "\n";
    }
  }
  return s;
}

bool git(const fs::path& repo, std::vector<std::string> args, std::string input = {}) {
  // Three words go in front, so args[3] in the error message is the caller's first one, such as
  // "init"; the caller must pass at least one.
  args.insert(args.begin(), {"git", "-C", repo.string()});
  ProcessOptions options;
  options.input = std::move(input);
  auto out = run_process(args, options);
  if (!out || !out->ok()) {
    std::fprintf(stderr, "git %s failed: %s\n", args[3].c_str(), out ? out->err.c_str() : out.error().message.c_str());
    return false;
  }
  return true;
}

// The printed count is the last run's. `runs` must be at least 1, as an empty list has no median;
// of an even number the upper middle time is taken, the third of four.
void measure(const char* name, int runs, const std::function<size_t()>& body) {
  std::vector<double> ms;
  size_t count = 0;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    count = body();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-20s median %9.1f ms   best %9.1f ms   (%zu items)\n", name, ms[ms.size() / 2], ms.front(), count);
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path base = fs::temp_directory_path() / ("korvel-sources-bench-" + std::to_string(::getpid()));
  fs::path repo = base / "repo";
  fs::create_directories(base / "home");
  fs::create_directories(base / "data");
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", (base / "home" / ".gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("KORVEL_DATA", (base / "data").c_str(), 1);

  auto gen_start = std::chrono::steady_clock::now();
  fs::create_directories(repo);
  // fast-import writes objects and branches but leaves the index and work tree alone, so the
  // checkout must come last to put main's files in both.
  bool ok = git(repo, {"init", "-q", "-b", "main"}) && git(repo, {"fast-import", "--quiet"}, import_stream()) &&
            git(repo, {"checkout", "-q", "-f", "main"});
  if (!ok) return 1;
  std::printf("generated %d files, %d branches x %d commits in %.1f s\n", kNotes + kCode + kData, kBranches,
              kCommitsPerBranch, std::chrono::duration<double>(std::chrono::steady_clock::now() - gen_start).count());

  const std::string root = repo.string();
  // Filled by the first measurement and read by read_vault, so git_ls_files must be measured
  // before it.
  std::vector<fs::path> files;
  measure("git_ls_files", runs, [&] {
    files = git_ls_files(root);
    return files.size();
  });
  measure("read_vault", runs, [&] { return read_vault(root, files).terms.size(); });
  measure("repo_terms", runs, [&] { return repo_terms(root).size(); });
  measure("import_git_history", runs, [&] { return import_git_history(root, std::nullopt).size(); });

  std::error_code ignored;  // best effort: the temporary tree may stay behind on error
  fs::remove_all(base, ignored);
  return 0;
}
