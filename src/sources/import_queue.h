// The import queue: every folder import runs through here, one at a time,
// at the utility priority, retried once after a short pause, cancellable at
// many points, and visible to the pages as the import registry.
//
// The composition root makes one queue per process over the process's store
// and hands it to the source commands, start-up, the watches (as their
// reaction to lost changes) and source removal; a test makes its own with a
// stand-in runner or clock. Copies are handles to the same queue, so a
// detached import thread keeps its own copy. Its state, each behind its own
// mutex:
//  - the import lock, held by whoever runs an import (for a whole run);
//  - the registry: the ordered list of ImportJob, at most one per path;
//  - the cancel list: folder paths whose import is to stop.
// Lock order: import lock, then the store's locks (inside an import), and
// separately registry lock before cancel-list lock. Neither list's lock is
// held across an import step; the registry lock is held while the "index"
// event is emitted (emitters never block).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "local/store.h"
#include "sources/folder_import.h"

namespace korvel {

class CommandTable;

// Tells the pages that the registry changed. Called with no registry lock held.
using EmitCallback = std::function<void()>;

inline constexpr std::chrono::milliseconds kRetryDelay{3000};
inline constexpr std::chrono::milliseconds kCancelPoll{100};
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// Runs one import attempt of `path`, reporting through `progress`.
using ImportRunner = std::function<Result<SourceStats>(const std::string& path, const ProgressCallback& progress)>;

// What a queue's imports run with, fixed when the queue is made.
struct ImportQueueSetup {
  ImportRunner runner;                                           // none: import_and_watch on the queue's store
  std::chrono::milliseconds retry_delay = kRetryDelay;           // the pause before the second attempt
  std::function<std::chrono::steady_clock::time_point()> clock;  // none: the steady clock; paces
                                                                 // progress events and the retry delay
};

struct ImportQueueState;

class ImportQueue {
 public:
  // An empty queue whose imports go into `store_access`'s store.
  explicit ImportQueue(StoreAccess store_access, ImportQueueSetup setup = {});

  // The store the imports write into.
  const StoreAccess& store_access() const;

  // Adds a "queued" job for `path` (a failed job of the same path is replaced;
  // the new one goes to the end). Fails with "<path> is not a folder" (links
  // followed; the path as passed) or "Korvel is already reading this folder."
  // when a job with exactly this path is in any stage but "failed". Emits
  // nothing and starts nothing. Takes the registry lock.
  [[nodiscard]] Status queue_import(const std::string& path) const;

  // Body of the worker thread of a resumed import: emits the registry, opens
  // the store (waiting for it) and runs import_with_retry with
  // emit_progress; the result is dropped. A store that cannot be opened
  // ends the job as "failed" with that error.
  void run_import(const std::string& path) const;

  // Has `root` read again by an import of its own: queue_import, then run_import
  // on a detached thread; nothing more when an import of exactly `root` is
  // queued or running already (it sees the changes) or `root` is no folder. The
  // reaction of a watch that lost changes. Takes the registry lock.
  void read_source_again(const std::string& root) const;

  // Starts the watch of `root` (start_watcher) over the queue's store, with
  // read_source_again as its reaction to lost changes.
  void watch_source(const std::string& root) const;

  // import_source of `path` into `store`, with the folder's watch (as
  // watch_source starts it) started and held (hold_watch) before the folder
  // is listed: the changes made during the import are worked once it has
  // written everything. When the import fails, a watch it started is stopped
  // again, and what it collected dropped: a folder is watched from its first
  // complete import on. What the queue runs unless its setup names a runner.
  // Requires: the import lock; no store lock.
  [[nodiscard]] Result<SourceStats> import_and_watch(Store& store, const std::string& path,
                                                     const ProgressCallback& progress) const;

  // Runs the import of `path` (queued before) under the import lock at the
  // utility priority: one attempt, and when it fails and the folder was not
  // cancelled, a second one after the retry delay (checking for a cancel every
  // kCancelPoll). A cancelled run removes what a first import wrote and answers
  // "cancelled" (or the clean-up's error); a run that failed twice answers the
  // second error, which stays in the registry as the job's "failed" error. An
  // exception inside an attempt counts as a failed attempt with the error
  // "The import of <path> stopped unexpectedly: <what>" (logged). Calls
  // `emit` as progress is made and once at the end.
  // Requires: no store lock.
  [[nodiscard]] Result<SourceStats> import_with_retry(const std::string& path, const EmitCallback& emit) const;

  // True when the cancel list holds exactly `path`. Takes the cancel-list lock.
  bool import_cancelled(const std::string& path) const;

  // True when `path` is a root whose first import finished (indexed_at set).
  // Any failure (no store, a poisoned lock, no row) answers false.
  // Takes the index lock.
  bool root_is_indexed(const std::string& path) const;

  // Ends a run: with an error, the first job of `path` becomes "failed" with
  // it (counts as last reported); without, every job of `path` is removed. Then
  // `path` leaves the cancel list and `emit` is called.
  void finish_import(const std::string& path, const std::optional<std::string>& error, const EmitCallback& emit) const;

  // Sends the event "index" with the whole registry (serialize_import_jobs)
  // through the process-wide event emitter, under the registry lock.
  void emit_progress() const;
  // emit_progress as an EmitCallback.
  EmitCallback emitter() const;

  // A copy of the registry, in order. Takes the registry lock.
  std::vector<ImportJob> jobs_snapshot() const;

  // Cancels the jobs of `folder` and of every folder below it (whole path
  // components): each picked job that has not failed goes on the cancel list;
  // picked "queued" and "failed" jobs leave the registry. Answers the folders
  // of the removed jobs. Running jobs stop at their next check point.
  // Takes the registry lock, and inside it the cancel-list lock.
  std::vector<std::string> cancel_index_jobs(const std::string& folder) const;

  // In one hold of the registry lock: fails with "Korvel is still reading this
  // folder." when a job of `folder` or of a folder below it (whole path
  // components) is in any stage but "failed", changing nothing; otherwise
  // removes every such job (all failed ones). Emits nothing.
  [[nodiscard]] Status drop_failed_jobs_under(const std::string& folder) const;

  // Waits until no import runs and keeps any from starting while the answer
  // lives. For work that must not overlap an import (delete everything).
  // Requires: no store lock.
  [[nodiscard]] std::unique_lock<std::mutex> hold_imports() const;

 private:
  std::shared_ptr<ImportQueueState> state_;  // one for every copy
};

// The registry as the pages read it: an array of objects with the keys
// "path", "stage", "project", "done", "total", "files", "commits", "notes",
// "error" (null when absent), in that order.
Json serialize_import_jobs(const std::vector<ImportJob>& jobs);

// True when `path` is `folder` or lies below it, comparing whole components.
bool is_at_or_below(const std::string& path, const std::string& folder);

// Registers the command index_jobs over `queue`'s registry.
[[nodiscard]] Status register_import_queue_commands(CommandTable& table, const ImportQueue& queue);

}  // namespace korvel
