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
//
// An import holds its root's watch (hold_watch) from before it lists the
// folder until its writes are done: the changes made meanwhile are collected
// and worked once the hold ends, so that none is lost and none is written
// under the import's older reading of a file.
//
// A root that is moved or deleted ends its watch: nothing more of it is
// handled (its rows stay as they are), one line is logged ("sources: <root>
// was moved or removed"), and the root is listed by vanished_roots until it is
// watched again or its watch is stopped.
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
// A root that cannot be resolved is not watched and not logged, but counts
// among vanished_roots under `root` as given; a watch the system refuses is
// logged ("sources: could not watch <root>: <reason>") and a later call tries
// again. Takes the watcher registry's lock.
void start_watcher(const StoreAccess& store_access, const std::string& root, LostChanges on_lost);

struct WatchLife;  // one watch's channel and state, shared with its threads

// A hold on one root's watch and on those of the roots around it: while any
// hold lives, a held watch's changes are collected but no batch is worked;
// once the last one ends, what was collected is worked as usual. Moving it
// moves the hold; destroying it ends it. An empty hold (the root was not
// watched) holds nothing.
class WatchHold {
 public:
  WatchHold() = default;
  WatchHold(WatchHold&& other) noexcept;
  WatchHold& operator=(WatchHold&& other) noexcept;
  ~WatchHold();

  // Ends the hold; when the hold started the watch, also stops that watch
  // and drops what it collected (a first import that failed leaves its
  // folder unwatched). Takes the watcher registry's lock.
  void abandon();

 private:
  friend WatchHold hold_watch(const StoreAccess& store_access, const std::string& root, LostChanges on_lost);
  void end();
  std::vector<std::shared_ptr<WatchLife>> held_;
  std::shared_ptr<WatchLife> started_;  // the root's watch when the hold started it
};

// start_watcher, then a hold on the root's watch (the new one or the one
// running already) and on the watch of every root that contains it (whole
// path components). Empty when the root cannot be watched. Call it before the
// root is listed: the watch is in place, for the root and every folder below
// it, when this returns. Takes the watcher registry's lock.
[[nodiscard]] WatchHold hold_watch(const StoreAccess& store_access, const std::string& root, LostChanges on_lost);

// Stops the watch registered under exactly `root` (roots are stored in
// canonical form, the key they were watched under). The root's handler thread
// ends after the batch it is working on. Nothing to do for an unwatched root;
// a vanished root is no longer listed. Takes the watcher registry's lock.
void stop_watcher(const std::string& root);

// The roots being watched (canonical path texts), in text order; a watch
// whose root folder was deleted or moved away is not among them.
std::vector<std::string> watched_roots();

// The roots whose watch ended because the folder was moved or deleted, or
// that could not be resolved when their watch was to start, in text order
// (as registered: canonical, or as given when unresolved). A watch whose
// root path no longer leads to the folder it started on (a folder above it
// was moved) ends here, as it would at its next batch. Takes the watcher
// registry's lock.
std::vector<std::string> vanished_roots();

// The number of change-handler threads still running (a stopped watch's
// thread runs until its last batch is worked).
std::size_t running_change_handlers();

// Hands every running watch the paths it keeps from batches whose writes
// failed (keep_failed), to be worked again as a batch of their own: the
// refresh pass's retry, for roots that see no new change. Takes the watcher
// registry's lock.
void retry_failed_changes();

// An unbounded first-in first-out queue of changed paths between one sender
// (a root's event handler) and one receiver (its change-handler thread).
class ChangeChannel {
 public:
  // Queues a path; never blocks. False once the channel is closed.
  bool send(std::filesystem::path path);
  // Closes the sending side: the receiver gets what is queued, then the end.
  void close();
  // Closes the channel and empties it: the receiver gets the end at once, and
  // dropped() tells it to drop what it has collected.
  void drop();
  bool dropped();

  // While held (a count: each hold() is ended by one release()), a receive
  // with a deadline waits on past it until a path comes, the channel closes
  // or the last hold is released.
  void hold();
  void release();

  // Keeps `paths` (of a batch whose writes failed) until take_failed, or
  // until resend_failed queues them again. Nothing once closed.
  void keep_failed(const std::set<std::filesystem::path>& paths);
  // The kept paths, which the channel no longer keeps.
  std::set<std::filesystem::path> take_failed();
  // Queues the kept paths as if they had changed again.
  void resend_failed();

  enum class Wait { kPath, kTimedOut, kClosed };
  // Waits for a path until `deadline` (none: without a time limit).
  Wait receive(std::filesystem::path& out, std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::filesystem::path> queue_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  bool dropped_ = false;                     // guarded by mu_
  int holds_ = 0;                            // guarded by mu_
  std::set<std::filesystem::path> failed_;   // guarded by mu_
};

// Asked before each batch is worked: true while the root is still the folder
// that was watched.
using RootCheck = std::function<bool()>;

// The event handler of the watch of `root` (canonical): forwards each path of
// a non-access event that `is_indexable` accepts for the root, or that is
// gone and either has one of the extensions md, markdown, txt, pdf, csv, ts,
// tsx, js, py, rs, go (exact) or was a folder; drops all else. An error (the
// kernel's queue overflowed: changes were lost) is logged ("sources: <error>;
// reading <root> again") and the root handed to `on_lost`.
void on_fs_event(const std::filesystem::path& root, ChangeChannel& channel, Result<FsEvent> event,
                 const LostChanges& on_lost);

// The body of a root's change-handler thread: collects batches (250 ms quiet
// window, longer while the channel is held, no size limit) and works each with
// `handle_change_batch`, until the channel is closed and drained. The paths
// whose writes failed are kept in the channel (keep_failed) and join the
// next batch. A dropped channel, or a `still_there` (none: always true) that
// answers false, drops the batch and ends the thread.
void handle_changes(const StoreAccess& store_access, ChangeChannel& channel, const RootCheck& still_there = {});

// Works one batch of distinct paths: opens the store if needed; for each
// path, reads it (read_changed_file) with no lock held, then takes the index
// lock and re-indexes or removes it (a poisoned lock drops the rest of the
// batch); reloads the chunk vectors once if anything was written; then the
// vault tasks of the batch's notes follow them (sync_changed_note_tasks).
// No file is read, and nothing waits on one, while the index lock is held.
// Failures of single files are logged ("sources: changed file could not be
// read: <error>") and the rest goes on. Answers the paths to work again:
// those whose rows could not be written or deleted (a full disk), the whole
// batch when the store could not be opened, the vectors not reloaded or the
// vault tasks not written.
std::set<std::filesystem::path> handle_change_batch(const StoreAccess& store_access,
                                                    const std::set<std::filesystem::path>& batch);

// One changed path as read before the index lock is taken.
struct ChangedFile {
  std::string path;                    // canonical when it resolves, else as it came (text)
  std::optional<std::string> content;  // none: gone, unreadable, or not a regular file
};

// Reads a changed path the way the reading commands do: a regular file only,
// never through a symbolic link, and never waiting to open it (a named pipe
// put in a note's place counts as unreadable). Takes no lock.
ChangedFile read_changed_file(const std::filesystem::path& path);

// What working one path did to the index.
struct PathWork {
  bool written = false;  // rows stored or deleted (or maybe): the vectors need a reload
  bool failed = false;   // a write failed: the path is to be worked again
};

// Works one path of a batch as it was read. A path without content loses
// its rows; a vanished folder loses the rows of the files below it, but for
// those inside a root at or below it: a vanished root keeps its rows.
// Requires: the index lock.
PathWork handle_changed_path(IndexData& index, const ChangedFile& file);

}  // namespace korvel
