// The folder import: one folder becomes (or is brought up to date as) a
// source. The same routine serves a first import and every re-import: the
// file index is incremental by content hash, every other write an upsert.
//
// Stages, in order: "files" (index the listed files), "names" (vault tasks
// and the dictionary), "history" (git history on the timeline), "agents"
// (coding-agent notes and recalled decisions of the project), "done".
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"
#include "sources/import_job.h"

namespace korvel {

class Store;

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

// True when the last "history" stage of the root `root` (canonical) in this
// process read its history but could not write it (a full disk): that
// import answered 0 commits, and the history counts as not yet read until
// history_written. A new process reads every root's whole history at its
// first import of it.
bool history_unwritten(const std::string& root);

// The whole history of `root` (canonical) is on the timeline again: it no
// longer counts as unwritten.
void history_written(const std::string& root);

}  // namespace korvel
