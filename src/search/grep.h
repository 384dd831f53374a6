// Literal, case-insensitive search of the lines of the user's folders: a
// folder holding a git repository is searched by `git grep`, any other
// folder by reading the files the index lists for it.
//
// The command `grep_sources` and the MCP tool `grep` run `grep_sources`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace korvel {

class StoreAccess;

inline constexpr std::size_t kGrepHitsPerFile = 4;
inline constexpr std::size_t kGrepHitsPerFolder = 40;
inline constexpr std::size_t kGrepEnoughHits = 40;  // no further folder once this many are gathered
inline constexpr std::size_t kGrepLineChars = 240;
// git is stopped (and its hits so far kept) when it runs longer than this.
inline constexpr std::chrono::seconds kGitGrepDeadline{30};

struct GrepHit {
  std::string path;        // the folder's path joined with the file's relative path, or the files row's path
  std::uint64_t line = 0;  // 1-based
  std::string text;        // the whole line, as found
};

// Answers a JSON array of {"id": "local:{path}:{line}", "line": n, "source":
// {"kind": "local", "ref": path, "title": last component}, "text": the line
// trimmed, first 240 characters}, folder by folder in project_roots order:
// at most 4 hits per file and 40 per folder, and no further folder once 40
// are gathered (so at most 79). A pattern holding a line break or a NUL
// answers []. Only files that read_file would read are searched. Fails with kPoisonedLock, the SQLite error of
// a folder's file list, or the error of a git that could not start; a
// failure discards the hits gathered before it. Takes the index lock only to
// list roots and files, never while reading files or running git.
// Requires: the index lock not held.
[[nodiscard]] Result<Json> grep_sources(const StoreAccess& store_access, std::string_view pattern,
                                        const std::optional<std::string>& project);

// The hits of `git grep` in the repository `folder`: fixed string, case
// ignored, binary files skipped, at most 4 per file, at most `max_hits`
// (git is stopped as soon as they are found, or when kGitGrepDeadline
// passes). Paths are read NUL-separated, so any file name comes back as it
// is (invalid UTF-8 replaced). A hit in a file that read_file would refuse
// (resolved out of every one of `roots`, or hidden below its folder) is
// dropped. git's output does not depend on the user's or the repository's
// git configuration. Fails only when git cannot be started.
[[nodiscard]] Result<std::vector<GrepHit>> git_grep_folder(const std::string& folder, std::string_view pattern,
                                                           std::size_t max_hits, const std::vector<std::string>& roots);

// The hits of the files in `paths`, in that order: a line is a hit when its
// full Unicode lower-case form contains `lowered_pattern`; at most 4 per
// file and `max_hits` in all. Unreadable, non-regular and non-UTF-8 files
// are skipped, and so are files read_file would refuse (checked against
// `roots`, every added folder). Reads up to four files at once on threads of its own, and
// stops taking files once the answer is known. Takes no lock.
std::vector<GrepHit> scan_files(const std::vector<std::string>& paths, std::string_view lowered_pattern,
                                std::size_t max_hits, const std::vector<std::string>& roots);

}  // namespace korvel
