// The folder import: one folder becomes (or is brought up to date as) a
// source. The same routine serves a first import and every re-import: the
// file index is incremental by content hash, every other write an upsert.
//
// Stages, in order: "files" (index the listed files), "names" (vault tasks
// and the dictionary), "history" (git history on the timeline), "agents"
// (coding-agent notes and recalled decisions of the project), "done".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "local/event.h"

namespace korvel {

class Store;

// The stages of an import: queued before its run, then "files" (index the
// listed files), "names" (vault tasks and the dictionary), "history" (git
// history on the timeline), "agents" (coding-agent notes and recalled
// decisions of the project), "done"; "failed" when a run ended with an error.
enum class ImportStage { kQueued, kFiles, kNames, kHistory, kAgents, kDone, kFailed };

// The stage as the pages read it: "queued", "files", "names", "history",
// "agents", "done" or "failed".
std::string_view import_stage_name(ImportStage stage);

// One folder import as the registry keeps it and the pages see it.
struct ImportJob {
  std::string path;                  // the folder exactly as queued; the registry key
  std::string project;               // project_name of the folder at queue time
  std::optional<std::string> error;  // only on a "failed" job
  ImportStage stage = ImportStage::kQueued;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t files = 0;
  std::uint64_t commits = 0;
  std::uint64_t notes = 0;

  bool operator==(const ImportJob&) const = default;
};

// The result of one folder import.
struct SourceStats {
  std::string project;
  std::uint64_t files = 0;    // indexed files of the folder
  std::uint64_t commits = 0;  // commit events read from its git history
  std::uint64_t notes = 0;    // agent notes stored for its project

  bool operator==(const SourceStats&) const = default;
};

// {"project", "files", "commits", "notes"}, in that order.
Json source_stats_json(const SourceStats& stats);

// Receives every progress report of an import; answers whether to go on.
using ProgressCallback = std::function<bool(const ImportJob&)>;

// How an import runs; what it stores does not depend on it.
struct ImportOptions {
  // How many threads read, hash and cut the folder's files (embedding and
  // every write stay on the importing thread). 0: default_import_threads();
  // 1: everything on the importing thread.
  std::size_t threads = 0;
  // Called with the path as queued once it is found to be a folder, before
  // anything of it is listed or read (none: nothing is called). The import
  // queue starts the folder's watch here, so that no change made while the
  // import runs is missed.
  std::function<void(const std::string& path)> before_listing;
};

// One less than the machine's cores, at least 1 and at most 7.
std::size_t default_import_threads();

// Imports the folder `path` (as queued) into `store`: see the stages above.
// The file index, the roots row and the vault info are keyed by the folder's
// canonical path. The roots row gets its indexed_at only once the "agents"
// stage is done: until then start-up takes the folder's import as unfinished
// and runs it again. Answers the folder's counts, or the error that ended the
// run: "<path> is not a folder", "stopped" when `progress` answered false at
// a check point, a poisoned lock, or a database error. What was written
// before an error stays written.
// Requires: the import lock (only the import queue calls this); no store lock.
[[nodiscard]] Result<SourceStats> import_source(Store& store, const std::string& path, const ProgressCallback& progress,
                                                ImportOptions options = {});

// `current` followed by `added`, keeping only the first of terms that are
// equal (same text, kind and ref), order otherwise kept.
std::vector<Term> join_distinct_terms(const std::vector<Term>& current, const std::vector<Term>& added);

}  // namespace korvel
