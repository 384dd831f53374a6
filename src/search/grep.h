// Literal, case-insensitive search of the lines of the user's folders: a
// folder holding a git repository is searched by `git grep` over its tracked
// files and by reading its untracked files that the index would list, any
// other folder by reading the files the index lists for it.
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
#include "search/grep_git.h"
#include "search/grep_scan.h"

namespace korvel {

class StoreAccess;

inline constexpr std::size_t kGrepHitsPerFolder = 40;
inline constexpr std::size_t kGrepEnoughHits = 40;  // no further folder once this many are gathered

// A grep's hits, and the folders whose search its deadline cut short or left
// unsearched: lines of theirs that were not reached by then are missing.
struct GrepAnswer {
  std::vector<GrepHit> hits;
  std::vector<std::string> cut;                        // in search order
  std::vector<std::string> unsearched;                 // in search order
  std::chrono::milliseconds deadline = kGrepDeadline;  // the one that cut them
};

// The hits of the user's folders, folder by folder in project_roots order:
// at most 4 per file and 40 per folder, and no further folder once 40 are
// gathered (so at most 79). A pattern holding a line break or a NUL finds
// nothing. A repository is searched by git_grep_folder over its tracked
// files, then by scan_files over its untracked files that the index would
// list (git_untracked_indexable); a repository git cannot search (one it
// refuses, for instance for its owner) and any other folder by scan_files
// over the files the index lists for it. The whole call has one `deadline`:
// a folder it stops is named in `cut`, the folders it leaves unstarted in
// `unsearched`. Fails with kPoisonedLock, the SQLite error of a folder's file
// list, or the error of a git that could not start; a failure discards the
// hits gathered before it. Takes the index lock only to list roots and
// files, never while reading files or running git. Requires: the index lock
// not held.
[[nodiscard]] Result<GrepAnswer> grep_sources(const StoreAccess& store_access, std::string_view pattern,
                                              const std::optional<std::string>& project,
                                              std::chrono::milliseconds deadline = kGrepDeadline);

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

// The hits of the files in `paths`, in that order, as FileScanner finds them
// (lines read as UTF-8 with invalid bytes replaced; binary files skipped;
// memory bounded whatever a file's size): at most 4 per file and `max_hits`
// in all. Unreadable and non-regular files are skipped, and so are files
// that resolve out of every one of `roots` (every added folder); a hidden
// file inside one is read. Reads up to four files at once on threads of its
// own, and stops taking files once the answer is known or once `deadline`
// has passed (then `cut`). Takes no lock.
struct FileScan {
  std::vector<GrepHit> hits;
  bool cut = false;  // the deadline passed before every file was read
};
FileScan scan_files(const std::vector<std::string>& paths, std::string_view lowered_pattern, std::size_t max_hits,
                    const std::vector<std::string>& roots, std::chrono::milliseconds deadline = kGrepDeadline);

// What grep_sources does with the file at `resolved`, which lies at `rest`
// below the added folder `folder`.
enum class GrepReach {
  kSearched,  // its lines are searched
  kBinary,    // it is searched for, but skipped as binary: no line of it is found
  kUnlisted,  // grep does not look at it: git does not track it and the index would not list it
};

// In a repository git searches, a tracked file is searched as git judges it
// (binary: a NUL among its first bytes), and an untracked one when the index
// would list it; elsewhere (or where git fails), a file the index lists for
// the folder, binary when it holds a NUL among its first bytes and is not
// valid UTF-8. kUnlisted when that cannot be told (git runs past the grep
// deadline, the index cannot be read). Requires: the index lock not held.
GrepReach grep_reach(const StoreAccess& store_access, const std::filesystem::path& resolved, const std::string& folder,
                     const std::filesystem::path& rest);

}  // namespace korvel
