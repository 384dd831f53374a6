// The file watch of every source root and the handling of its changes: each
// changed, new or vanished file is indexed again or removed from the index
// without a new import.
//
// Each root has one watch (inotify, recursive), one change channel and one
// detached change-handler thread. The handler collects changed paths into a
// batch until 250 ms pass without a new one, then works the whole batch under
// the index lock and reloads the chunk vectors once at its end. Changes the
// watch lost are not found here: the watch hands its root to the reaction it
// was started with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "local/index_db.h"
#include "local/store.h"
#include "platform/inotify_watcher.h"

namespace korvel {

inline constexpr std::chrono::milliseconds kQuietWindow{250};

// What a watch does once it has lost changes (the kernel's queue overflowed):
// called with the canonical root, on the watch's own thread, so it must not
// block for long (the import queue reads the root again on a thread of its
// own).
using LostChanges = std::function<void(const std::string& root)>;

// Starts the watch of `root` unless its canonical path is watched already (a
// watch whose root folder was deleted or moved away has ended and is
// replaced); its batches go into `store_access`'s store, and `on_lost` is the new watch's reaction to lost changes.
// A root that cannot be resolved is left alone without a word; a watch the
// system refuses is logged ("sources: could not watch <root>: <reason>") and
// a later call tries again. Takes the watcher registry's lock.
void start_watcher(const StoreAccess& store_access, const std::string& root, LostChanges on_lost);

// Stops the watch registered under exactly `root` (roots are stored in
// canonical form, the key they were watched under). The root's handler thread
// ends after the batch it is working on. Nothing to do for an unwatched root.
// Takes the watcher registry's lock.
void stop_watcher(const std::string& root);

// The roots being watched (canonical path texts), in text order; a watch
// whose root folder was deleted or moved away is not among them.
std::vector<std::string> watched_roots();

// The number of change-handler threads still running (a stopped watch's
// thread runs until its last batch is worked).
std::size_t running_change_handlers();

// An unbounded first-in first-out queue of changed paths between one sender
// (a root's event handler) and one receiver (its change-handler thread).
class ChangeChannel {
 public:
  // Queues a path; never blocks. False once the channel is closed.
  bool send(std::filesystem::path path);
  // Closes the sending side: the receiver gets what is queued, then the end.
  void close();

  enum class Wait { kPath, kTimedOut, kClosed };
  // Waits for a path until `deadline` (none: without a time limit).
  Wait receive(std::filesystem::path& out, std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::filesystem::path> queue_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

// The event handler of the watch of `root` (canonical): forwards each path of
// a non-access event that `is_indexable` accepts for the root, or that is
// gone and either has one of the extensions md, markdown, txt, pdf, csv, ts,
// tsx, js, py, rs, go (exact) or was a folder; drops all else. An error (the
// kernel's queue overflowed: changes were lost) is logged ("sources: <error>;
// reading <root> again") and the root handed to `on_lost`.
void on_fs_event(const std::filesystem::path& root, ChangeChannel& channel, Result<FsEvent> event,
                 const LostChanges& on_lost);

// The body of a root's change-handler thread: collects batches (250 ms quiet
// window, no size limit) and works each with `handle_change_batch`, until the
// channel is closed and drained.
void handle_changes(const StoreAccess& store_access, ChangeChannel& channel);

// Works one batch of distinct paths: opens the store if needed,
// takes the index lock (a poisoned lock drops the batch), re-indexes or
// removes each path, and reloads the chunk vectors once if anything was
// written; then, with the index lock released, the vault tasks of the
// batch's notes follow them (sync_changed_note_tasks). Failures of single
// files are logged ("sources: changed file could not be read: <error>") and
// the rest goes on.
void handle_change_batch(const StoreAccess& store_access, const std::set<std::filesystem::path>& batch);

// Works one path of a batch. Returns true when the index was written (rows
// stored or deleted), so that the vectors need a reload.
// Requires: the index lock.
bool handle_changed_path(IndexData& index, const std::filesystem::path& path);

}  // namespace korvel
