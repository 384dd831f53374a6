// Grep under a link swap: while a file (docs/own.md) and a folder (docs/sub)
// of a repository are swapped again and again with links to a file and a
// folder outside it (renameat2 with RENAME_EXCHANGE), the repository is
// grepped as grep_sources greps one (git grep over the tracked files, then
// the scan of the untracked ones the index would list). Prints how many
// answers were given and how many carried the outside text (goal: 0),
// beside the lines of a plain `git grep` run as often that carried it (which
// shows the swap was met while git read).
//
// Usage: bench_grep_swap_bench [seconds]   (default 45). Not part of CTest.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "search/grep.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", repo.string()});
  auto run = korvel::run_process(args);
  if (!run || !run->ok()) {
    std::fprintf(stderr, "git %s failed\n", args[3].c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 45.0;
  const fs::path root = fs::temp_directory_path() / ("korvel-grep-swap-" + std::to_string(::getpid()));
  const fs::path repo = root / "repo", outside = root / "outside";
  ::setenv("GIT_CONFIG_GLOBAL", (root / "no-gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  write(outside / "secret.md", "needle OUTSIDE secret\n");
  write(outside / "dir" / "inner.md", "needle OUTSIDE folder\n");
  write(repo / "docs" / "own.md", "needle inside own\n");
  write(repo / "docs" / "sub" / "inner.md", "needle inside sub\n");
  for (int i = 0; i < 20; ++i) write(repo / "other" / ("f" + std::to_string(i) + ".md"), "needle elsewhere\n");
  git(repo, {"init", "-q"});
  git(repo, {"add", "-A"});
  fs::create_symlink(outside / "secret.md", repo / "docs" / "own.swap");
  fs::create_symlink(outside / "dir", repo / "docs" / "sub.swap");

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string own = (repo / "docs" / "own.md").string(), own_link = (repo / "docs" / "own.swap").string();
    const std::string sub = (repo / "docs" / "sub").string(), sub_link = (repo / "docs" / "sub.swap").string();
    while (!stop) {
      (void)::renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, own_link.c_str(), RENAME_EXCHANGE);
      (void)::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, sub_link.c_str(), RENAME_EXCHANGE);
      ++swaps;
    }
  });

  const std::vector<std::string> roots{repo.string()};
  long answers = 0, outside_answers = 0, runs = 0, git_lines = 0, git_outside = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    ++runs;
    auto tracked = korvel::git_grep_folder(repo.string(), "needle", korvel::kGrepHitsPerFolder, roots);
    auto untracked = korvel::git_untracked_indexable(repo.string(), korvel::kGrepDeadline);
    std::vector<korvel::GrepHit> hits = tracked ? tracked->hits : std::vector<korvel::GrepHit>{};
    if (untracked) {
      for (auto& hit : korvel::scan_files(untracked->paths, "needle", korvel::kGrepHitsPerFolder, roots).hits)
        hits.push_back(std::move(hit));
    }
    for (const auto& hit : hits) {
      ++answers;
      if (hit.text.find("OUTSIDE") != std::string::npos) ++outside_answers;
    }
    auto raw = korvel::run_process({"git", "-C", repo.string(), "grep", "-n", "-i", "-F", "needle"});
    if (raw) {
      for (std::size_t at = 0; (at = raw->out.find('\n', at)) != std::string::npos; ++at) ++git_lines;
      for (std::size_t at = 0; (at = raw->out.find("OUTSIDE", at)) != std::string::npos; ++at) ++git_outside;
    }
  }
  stop = true;
  swapper.join();
  std::printf(
      "%.0f s of swaps (%ld swaps of the file and the folder): %ld greps, %ld answers, %ld with the outside text "
      "(goal 0); plain git grep printed %ld lines, %ld with the outside text\n",
      seconds, swaps.load(), runs, answers, outside_answers, git_lines, git_outside);
  std::error_code ec;
  fs::remove_all(root, ec);
  return outside_answers == 0 ? 0 : 1;
}
