// A recursive file-system watcher over inotify: what the change handling
// expects of the platform's watcher.
//
// It watches a folder and every folder below it, except folders its creator
// names as never indexed (the sources' skipped names), which keeps it under
// the system's watch limit.
// Events are reported from the moment of the watch on (no replay), one per
// path, on the watcher's own thread. New and moved-in folders get watches of
// their own as they appear; their files are reported as created, so that
// files written before the new watch took hold are not missed. A refused
// watch on a folder below the root is logged ("sources: could not watch
// <folder>: <reason>") and the rest is still watched; an overflow of the
// kernel's event queue is reported as an error.
// The root's own deletion or move (kRemove or kRename of the root path) is
// the last event: a watch follows the folder's inode, so after a move it
// would report the moved folder's changes under names that no longer exist.
// The thread ends there, and nothing more is reported.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvel {

enum class FsEventKind {
  kAccess,          // read, opened or closed without writing
  kCreate,          // created, or found inside a new folder
  kModifyContent,   // written
  kModifyMetadata,  // permissions, times, owner
  kRename,          // moved out of (old path) or into (new path) its folder
  kRemove,          // deleted (the watched root too: see above)
  kOther,           // anything else (the file system was unmounted)
};

struct FsEvent {
  FsEventKind kind = FsEventKind::kOther;
  std::vector<std::filesystem::path> paths;
  bool folder = false;  // the entry is (or, when gone, was) a folder
};

// Called on the watcher's thread with either an event or an error.
using FsEventHandler = std::function<void(Result<FsEvent>)>;

// True for the name of a folder the watcher is not to descend into.
using FolderSkip = std::function<bool(std::string_view name)>;

class InotifyWatcher {
 public:
  // Starts watching `root` (a folder) and the folders below it but those
  // `skip` names, and starts the watcher's thread, which owns `handler` from
  // then on. Fails with the
  // reason when the root itself cannot be watched (inotify unavailable, the
  // watch limit reached, no permission, not a folder).
  [[nodiscard]] static Result<std::unique_ptr<InotifyWatcher>> start(const std::filesystem::path& root,
                                                                     FsEventHandler handler, FolderSkip skip);

  // Stops the thread (waiting for a handler call in progress; one that has
  // ended at the root's deletion or move is only joined), then drops the
  // handler and the watches.
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  struct State;  // the inotify descriptor, the folder map and the handler

 private:
  explicit InotifyWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvel
