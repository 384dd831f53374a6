// The git side of grep. Every git call grep makes (git grep over a
// repository's tracked files, git ls-files for its untracked ones and for
// read_file's advice) goes through run_grep_git: argv only, standard input
// closed, a deadline, output whose form no configuration changes, and a UTF-8
// character locale whatever locale Korvel inherited, so that case is folded
// alike in every repository and in the plain-folder scan.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "search/grep_scan.h"

namespace korvel {

// A grep call, every folder together, ends by then: well before an MCP
// client gives up on its request (60 seconds by default).
inline constexpr std::chrono::milliseconds kGrepDeadline{20'000};

// How a git call of grep ended.
struct GitRun {
  bool cut = false;  // the deadline passed before git had given all its output
  // git ended on its own with an error (a status above `last_good_status`,
  // or a signal): the first line of its standard error, or its status. Not
  // set for a git that grep stopped itself.
  std::optional<std::string> refused;
};

// Runs `git -C folder args...` and hands each piece of its standard output to
// `take` as it comes, until `take` answers false (git is then stopped), git
// ends, or `deadline` passes (`cut`). Fails only when git cannot be started.
[[nodiscard]] Result<GitRun> run_grep_git(const std::string& folder, const std::vector<std::string>& args,
                                          std::chrono::milliseconds deadline, int last_good_status,
                                          const std::function<bool(std::string_view)>& take);

struct GitGrep {
  std::vector<GrepHit> hits;
  bool cut = false;                    // the deadline stopped git before it had given every line
  std::optional<std::string> refused;  // git could not search the folder, and why; no hits then
};

// The hits of `git grep` over the tracked files of the repository `folder`
// (hidden ones included): fixed string, case ignored, binary files skipped,
// at most 4 per file, at most `max_hits` (git is stopped as soon as they are
// found, or when `deadline` passes). git only names the files and lines:
// each file is opened as read_file opens files (a file that resolves out of
// every one of `roots` is never read) and scanned by FileScanner, and a line
// is answered only when git named it and the scan finds the pattern in it,
// so no text git read is ever handed out. Paths are read NUL-separated, so
// any file name comes back as it is (invalid UTF-8 replaced). Fails only
// when git cannot be started.
[[nodiscard]] Result<GitGrep> git_grep_folder(const std::string& folder, std::string_view pattern, std::size_t max_hits,
                                              const std::vector<std::string>& roots,
                                              std::chrono::milliseconds deadline = kGrepDeadline);

struct GitListing {
  std::vector<std::string> paths;      // absolute: the folder joined with each listed path
  bool cut = false;                    // the deadline stopped git: the list is not whole
  std::optional<std::string> refused;  // git could not list the folder, and why; no paths then
};

// The untracked files of the repository `folder` that no ignore rule
// excludes and that the index would list (indexable_listed_files: no hidden
// name, within the size limit), in git's order; with `only`, the file at
// that path below the folder when it is one of them. Fails only when git
// cannot be started.
[[nodiscard]] Result<GitListing> git_untracked_indexable(
    const std::string& folder, std::chrono::milliseconds deadline,
    const std::optional<std::filesystem::path>& only = std::nullopt);

// Whether git lists the file at `rest` below the repository `folder` as
// tracked: true, false, or none when git cannot tell (does not start, fails
// or runs past `deadline`).
std::optional<bool> git_tracks(const std::string& folder, const std::filesystem::path& rest,
                               std::chrono::milliseconds deadline);

}  // namespace korvel
