// Literal, case-insensitive search of the lines of the user's folders: a
// folder holding a git repository is searched by `git grep`, any other
// folder by reading the files the index lists for it.
//
// The command `grep_sources` and the MCP tool `grep` run `grep_sources`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "search/grep_scan.h"

namespace korvel {

class StoreAccess;

inline constexpr std::size_t kGrepHitsPerFolder = 40;
inline constexpr std::size_t kGrepEnoughHits = 40;  // no further folder once this many are gathered
// git is stopped (its hits so far kept, the answer marked partial) when it
// runs longer than this.
inline constexpr std::chrono::milliseconds kGitGrepDeadline{30'000};

// A grep's hits, and the folders whose search the deadline cut short: lines
// of theirs that were not reached by then are missing.
struct GrepAnswer {
  std::vector<GrepHit> hits;
  std::vector<std::string> cut;                           // in search order
  std::chrono::milliseconds deadline = kGitGrepDeadline;  // the one that cut them
};

// The hits of the user's folders, folder by folder in project_roots order:
// at most 4 per file and 40 per folder, and no further folder once 40 are
// gathered (so at most 79). A pattern holding a line break or a NUL finds
// nothing. A repository is searched by git_grep_folder (stopped after
// `git_deadline`, the folder then named in `cut`), any other folder by
// scan_files over the files the index lists for it. Fails with
// kPoisonedLock, the SQLite error of a folder's file list, or the error of a
// git that could not start; a failure discards the hits gathered before it.
// Takes the index lock only to list roots and files, never while reading
// files or running git. Requires: the index lock not held.
[[nodiscard]] Result<GrepAnswer> grep_sources(const StoreAccess& store_access, std::string_view pattern,
                                              const std::optional<std::string>& project,
                                              std::chrono::milliseconds git_deadline = kGitGrepDeadline);

// The hits as a JSON array of {"id": "local:{path}:{line}", "line": n,
// "source": {"kind": "local", "ref": path, "title": last component}, "text":
// the line trimmed, first 240 characters}, in order.
Json grep_hits_json(const std::vector<GrepHit>& hits);

// The sentence that tells a reader the answer is partial (naming the folders
// cut and the deadline), or empty for a whole answer.
std::string grep_partial_note(const GrepAnswer& answer);

// The grep_sources command's answer: the hits' array; for a partial answer
// {"hits": that array, "partial": grep_partial_note}.
Json grep_answer_json(const GrepAnswer& answer);

struct GitGrep {
  std::vector<GrepHit> hits;
  bool cut = false;  // the deadline stopped git before it had given every line
};

// The hits of `git grep --untracked` in the repository `folder` (tracked
// files and untracked ones no ignore rule excludes): fixed string, case
// ignored, binary files skipped, at most 4 per file, at most `max_hits` (git
// is stopped as soon as they are found, or when `deadline` passes). Paths
// are read NUL-separated, so any file name comes back as it is (invalid
// UTF-8 replaced). A hit in a file that resolves out of every one of `roots`
// is dropped; a hidden file inside one is searched. git's output does not
// depend on the user's or the repository's git configuration. Fails only
// when git cannot be started.
[[nodiscard]] Result<GitGrep> git_grep_folder(const std::string& folder, std::string_view pattern, std::size_t max_hits,
                                              const std::vector<std::string>& roots,
                                              std::chrono::milliseconds deadline = kGitGrepDeadline);

// The hits of the files in `paths`, in that order, as FileScanner finds them
// (lines read as UTF-8 with invalid bytes replaced; binary files skipped;
// memory bounded whatever a file's size): at most 4 per file and `max_hits`
// in all. Unreadable and non-regular files are skipped, and so are files
// that resolve out of every one of `roots` (every added folder); a hidden
// file inside one is read. Reads up to four files at once on threads of its
// own, and stops taking files once the answer is known. Takes no lock.
std::vector<GrepHit> scan_files(const std::vector<std::string>& paths, std::string_view lowered_pattern,
                                std::size_t max_hits, const std::vector<std::string>& roots);

// Whether grep_sources searches the file at `resolved`, which lies at `rest`
// below the added folder `folder`: in a repository, a file git lists
// (tracked, or untracked and not ignored); elsewhere, a file the index lists
// for the folder. False when that cannot be told (git does not run, the
// index cannot be read). Requires: the index lock not held.
bool grep_searches_file(const StoreAccess& store_access, const std::filesystem::path& resolved,
                        const std::string& folder, const std::filesystem::path& rest);

}  // namespace korvel
