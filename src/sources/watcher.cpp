#include "sources/watcher.h"
#include "sources/watcher_test_hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/launch_log.h"
#include "base/text.h"
#include "base/threads.h"
#include "history/repo.h"
#include "local/store.h"
#include "sources/chunker.h"
#include "sources/file_index.h"
#include "sources/file_types.h"
#include "sources/git.h"
#include "sources/roots.h"
#include "sources/vault.h"
#include "sources/vault_tasks.h"

namespace korvel {

namespace fs = std::filesystem;

// What the registry, a watch's event handler, its change handler and the
// holds of one root share. `root`, `device` and `inode` are fixed at the start.
struct WatchLife {
  std::string root;  // canonical text, the registry key
  dev_t device = 0;  // the root folder's identity when the watch started
  ino_t inode = 0;
  ChangeChannel channel;
  // Set once the root was moved or deleted (or never resolved); never reset:
  // a new watch gets a new life.
  std::atomic<bool> ended{false};
};

namespace {

// One root's watch. inotify watches follow the folder's inode: once the root
// itself is deleted or moved away, its watch would report the folder's
// changes under names it no longer has. The watch then ends (`life->ended`)
// and its watcher is let go; the entry stays, as a vanished root, until the
// next start replaces it or a stop removes it.
struct RootWatch {
  std::unique_ptr<InotifyWatcher> watcher;  // none once ended
  std::shared_ptr<WatchLife> life;
};

// The watcher registry: canonical root text -> that root's watch. Created on
// first use; registry_mu guards it for the whole of a start or a stop.
std::mutex registry_mu;
std::map<std::string, RootWatch>* registry = nullptr;  // guarded by registry_mu

std::atomic<std::size_t> live_handlers{0};

std::mutex observer_mu;
std::function<void(std::size_t)> batch_observer;  // guarded by observer_mu

// Two paths are one batch entry when their components are equal: doubled
// and trailing separators and "." components do not count.
fs::path batch_key(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    if (part.empty() || (part == "." && !out.empty())) continue;
    out /= part;
  }
  return out;
}

// True when `parent`'s components are a leading part of `child`'s.
bool starts_with_components(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (const auto& part : parent) {
    if (part.empty()) continue;  // a trailing separator
    if (c == child.end() || *c != part) return false;
    ++c;
  }
  return true;
}

std::size_t component_count(const fs::path& path) {
  return static_cast<std::size_t>(
      std::count_if(path.begin(), path.end(), [](const fs::path& p) { return !p.empty(); }));
}

bool is_gone(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return static_cast<bool>(ec);
}

// The root a files row names for the path; none when there is no row, its
// root is empty or the query fails.
std::optional<std::string> indexed_root(Db& index, const std::string& path) {
  auto stmt = index.cached("SELECT root FROM files WHERE path = ?1");
  if (!stmt) return std::nullopt;
  (*stmt)->bind(1, path);
  auto row = (*stmt)->step();
  if (!row || !*row || (*stmt)->is_null(0)) return std::nullopt;
  std::string root = (*stmt)->text(0);
  if (root.empty()) return std::nullopt;
  return root;
}

std::optional<std::string> longest_containing_root(Db& index, const std::string& path) {
  std::optional<std::string> best;
  std::size_t best_parts = 0;
  for (const auto& root : list_root_paths(index)) {
    if (!starts_with_components(path, root)) continue;
    std::size_t parts = component_count(root);
    if (!best || parts > best_parts) best = root, best_parts = parts;
  }
  return best;
}

// A new file inside a repository nested in the root (and not a root itself).
bool in_nested_repo(const std::string& root, const std::string& path) {
  auto repo = find_repo_root(path);
  if (!repo) return false;
  return batch_key(*repo) != batch_key(root) && starts_with_components(*repo, root);
}

// git's own ignore rules, for roots that are repositories themselves.
bool ignored_by_git(const std::string& root, const std::string& path) {
  if (is_git_repo(root) != "repo") return false;
  // Exit status 0 means ignored; any other status or a failure lets it through.
  return run_git_call(GitCall{{"-C", root, "check-ignore", "-q", path}}).has_value();
}

// The root itself was deleted or moved away: its watch has ended.
bool ends_the_watch(const fs::path& root, const FsEvent& event) {
  return (event.kind == FsEventKind::kRemove || event.kind == FsEventKind::kRename) && event.paths.size() == 1 &&
         batch_key(event.paths.front()) == batch_key(root);
}

// Ends the watch of a root that was moved or deleted: what it collected and
// whatever comes later is dropped, since it names the folder where it was.
void end_watch(WatchLife& life) {
  if (!life.ended.exchange(true)) launch_log(fmt::format("sources: {} was moved or removed", life.root));
  life.channel.drop();
}

// True while the root path still names the folder the watch started on. A
// folder above the root that was moved or deleted gives no event of the
// root's own, so the change handler asks this before each batch.
bool root_still_there(WatchLife& life) {
  struct stat now {};
  if (::stat(life.root.c_str(), &now) == 0 && now.st_dev == life.device && now.st_ino == life.inode) return true;
  end_watch(life);
  return false;
}

void log_failure(const Error& error) {
  launch_log(fmt::format("sources: changed file could not be read: {}", error.message));
}

// True when `file` lies in one of `roots`.
bool in_any_root(const std::string& file, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return starts_with_components(file, r); });
}

// A failure that leaves the path to be worked again.
PathWork failed_work(const Error& error) {
  log_failure(error);
  return PathWork{true, true};
}

// Removes a vanished path from the index: its own rows and, when it was a
// folder, the rows of every file that was indexed below it but inside no
// root at or below it (such a root vanished with it; its rows stay).
PathWork forget_path(IndexData& index, const std::string& path) {
  if (auto st = delete_file_index(index.db, path); !st) return failed_work(st.error());
  if (!is_gone(path)) return PathWork{true};  // an unreadable file that is still there has no files below it
  auto below = indexed_paths_below(index.db, path);
  if (!below) return failed_work(below.error());
  std::vector<std::string> vanished_roots;
  for (auto& root : list_root_paths(index.db)) {
    if (starts_with_components(root, path)) vanished_roots.push_back(std::move(root));
  }
  PathWork work{true};
  for (const auto& file : *below) {
    if (in_any_root(file, vanished_roots)) continue;
    if (auto st = delete_file_index(index.db, file); !st) work = failed_work(st.error());
  }
  return work;
}

VaultInfo take_vault_info(IndexData& index, const std::string& root) {
  (void)index;  // held by the caller: it orders the vault infos
  auto node = vault_infos().lock_anyway()->extract(root);
  if (!node.empty()) return std::move(node.mapped());
  return read_vault(root, git_ls_files(root));
}

// The re-index of one changed file that could be read: its hash, its root's
// vault info, then either the drop of a note that is not to be read or the
// cut and the store of its chunks; the vault info is kept for the next change.
// A file that cannot be cut is not worked again: only a change mends it.
PathWork reindex_file(IndexData& index, const std::string& root, const std::string& path, const std::string& content) {
  std::string hash = sha256(content);
  VaultInfo vault = take_vault_info(index, root);
  Status done;
  if (skip_vault_note(path, content, vault.template_folders)) {
    done = delete_file_index(index.db, path);
  } else {
    if (!index.model) {
      log_failure(Error{"embedding model: the index has none"});
      return PathWork{};  // nothing was written
    }
    auto cut = chunk_file(*index.model, path, content, vault);
    if (!cut) {
      log_failure(cut.error());
      return PathWork{};  // nothing was written; the VaultInfo is built again next time
    }
    done = store_file_chunks(index.db, root, is_git_repo(root), path, hash, cut->chunks, std::move(cut->vectors));
  }
  if (!done) return failed_work(done.error());
  vault_infos().lock_anyway()->insert_or_assign(root, std::move(vault));
  return PathWork{true};
}

void notify_observer(std::size_t size) {
  std::function<void(std::size_t)> observer;
  {
    std::lock_guard<std::mutex> l(observer_mu);
    observer = batch_observer;
  }
  if (observer) observer(size);
}

}  // namespace

bool ChangeChannel::send(fs::path path) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(path));
  }
  cv_.notify_one();
  return true;
}

void ChangeChannel::close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void ChangeChannel::drop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    dropped_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

bool ChangeChannel::dropped() {
  std::lock_guard<std::mutex> l(mu_);
  return dropped_;
}

void ChangeChannel::hold() {
  std::lock_guard<std::mutex> l(mu_);
  ++holds_;
}

void ChangeChannel::release() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (holds_ > 0) --holds_;
  }
  cv_.notify_all();
}

void ChangeChannel::keep_failed(const std::set<fs::path>& paths) {
  std::lock_guard<std::mutex> l(mu_);
  if (!closed_) failed_.insert(paths.begin(), paths.end());
}

std::set<fs::path> ChangeChannel::take_failed() {
  std::lock_guard<std::mutex> l(mu_);
  return std::exchange(failed_, {});
}

void ChangeChannel::resend_failed() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || failed_.empty()) return;
    for (const auto& path : failed_) queue_.push_back(path);
    failed_.clear();
  }
  cv_.notify_all();
}

ChangeChannel::Wait ChangeChannel::receive(fs::path& out,
                                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> l(mu_);
  auto ready = [&] { return !queue_.empty() || closed_; };
  for (;;) {
    if (!deadline || holds_ > 0) {
      // No deadline counts until the last hold is released.
      cv_.wait(l, [&] { return ready() || (deadline && holds_ == 0); });
      if (ready()) break;
    } else if (!cv_.wait_until(l, *deadline, [&] { return ready() || holds_ > 0; })) {
      return Wait::kTimedOut;
    } else if (ready()) {
      break;
    }
  }
  if (queue_.empty()) return Wait::kClosed;
  out = std::move(queue_.front());
  queue_.pop_front();
  return Wait::kPath;
}

void on_fs_event(const fs::path& root, ChangeChannel& channel, Result<FsEvent> event, const LostChanges& on_lost) {
  if (!event) {
    launch_log(fmt::format("sources: {}; reading {} again", event.error().message, path_text(root)));
    on_lost(path_text(root));
    return;
  }
  if (event->kind == FsEventKind::kAccess) return;
  for (auto& path : event->paths) {
    if (is_indexable(root, path)) {
      (void)channel.send(std::move(path));  // a closed channel: the handler has ended
      continue;
    }
    if (!is_gone(path)) continue;
    auto ext = file_extension(path.native());
    bool known =
        ext && std::find(kIndexedExtensions.begin(), kIndexedExtensions.end(), *ext) != kIndexedExtensions.end();
    if (known || event->folder) (void)channel.send(std::move(path));
  }
}

void handle_changes(const StoreAccess& store_access, ChangeChannel& channel, const RootCheck& still_there) {
  for (;;) {
    fs::path path;
    if (channel.receive(path, std::nullopt) == ChangeChannel::Wait::kClosed) return;
    std::set<fs::path> batch = channel.take_failed();  // a failed write is tried again with the next change
    batch.insert(batch_key(path));
    bool closed = false;
    while (!closed) {
      auto deadline = std::chrono::steady_clock::now() + kQuietWindow;
      auto got = channel.receive(path, deadline);
      if (got == ChangeChannel::Wait::kPath) batch.insert(batch_key(path));
      closed = got == ChangeChannel::Wait::kClosed;
      if (got == ChangeChannel::Wait::kTimedOut) break;
    }
    if (channel.dropped() || (still_there && !still_there())) return;
    channel.keep_failed(handle_change_batch(store_access, batch));
    if (closed) return;
  }
}

namespace {

// Works the batch's paths on the index, each read before the index lock is
// taken for it, and adds to `again` the paths whose writes failed. Answers
// false when the lock was found poisoned (the rest of the batch is dropped).
bool index_batch(Store& store, const std::set<fs::path>& batch, std::set<fs::path>& again) {
  bool written = false;
  for (const auto& path : batch) {
    // No lock while the file is read: a slow disk, or a file the system makes
    // wait, must not stop searches, imports and the other roots' handlers.
    ChangedFile file = read_changed_file(path);
    auto index = store.index.lock();
    if (!index) return false;
    const PathWork work = handle_changed_path(**index, file);
    written = written || work.written;
    if (work.failed) again.insert(path);
  }
  if (!written) return true;
  auto index = store.index.lock();
  if (!index) return false;
  // One reload for the whole batch: the table after it is the same as after
  // a reload per file, and the index lock is held for less time.
  if (auto st = load_vectors(**index); !st) {
    log_failure(st.error());
    vault_infos().lock_anyway()->clear();
    again = batch;
  }
  return true;
}

}  // namespace

std::set<fs::path> handle_change_batch(const StoreAccess& store_access, const std::set<fs::path>& batch) {
  std::set<fs::path> again;
  auto opened = store_access.get();
  if (!opened) {
    log_failure(opened.error());
    again = batch;
  } else {
    // A poisoned index lock drops the batch; the handler waits for the next change.
    (void)index_batch(**opened, batch, again);
    // the vault tasks follow the notes just indexed
    if (!sync_changed_note_tasks(**opened, batch)) again = batch;
  }
  notify_observer(batch.size());
  return again;
}

ChangedFile read_changed_file(const fs::path& raw) {
  std::error_code ec;
  auto canonical = fs::canonical(raw, ec);
  ChangedFile file{path_text(ec ? raw : canonical), std::nullopt};
  // Only a regular file is read, never through a link, and a pipe put in a
  // file's place is never waited on: anything else counts as unreadable.
  auto bytes = read_regular_file_no_follow(file.path);
  if (bytes && *bytes) file.content = std::move(**bytes);
  return file;
}

PathWork handle_changed_path(IndexData& index, const ChangedFile& file) {
  const std::string& path = file.path;
  std::string root;
  if (auto known = indexed_root(index.db, path)) {
    root = std::move(*known);
  } else {
    auto found = longest_containing_root(index.db, path);
    if (!found) return PathWork{};  // under no root
    root = std::move(*found);
    if (in_nested_repo(root, path) || ignored_by_git(root, path)) return PathWork{};
  }
  if (!file.content) return forget_path(index, path);
  return reindex_file(index, root, path, *file.content);
}

namespace {

// Lets go of the inotify watcher of an ended watch, unless the entry was
// replaced or removed meanwhile. Called on the change-handler thread, never on
// the watcher's own (its destruction joins that thread).
void retire_watch(const std::shared_ptr<WatchLife>& life) {
  std::lock_guard<std::mutex> l(registry_mu);
  if (registry == nullptr) return;  // never created: nothing to let go
  auto found = registry->find(life->root);
  if (found != registry->end() && found->second.life == life) found->second.watcher.reset();
}

// A root that cannot be resolved: listed as vanished under the text given.
// Requires: registry_mu.
void note_unresolved(const std::string& root) {
  if (auto found = registry->find(root); found != registry->end() && found->second.watcher) return;
  auto life = std::make_shared<WatchLife>();
  life->root = root;
  life->ended = true;
  life->channel.drop();
  registry->insert_or_assign(root, RootWatch{nullptr, std::move(life)});
}

// The watch of `root`, started unless running; `started` tells which. None
// when the root cannot be resolved or watched.
// Requires: registry_mu.
std::shared_ptr<WatchLife> start_locked(const StoreAccess& store_access, const std::string& root, LostChanges on_lost,
                                        bool& started) {
  started = false;
  if (registry == nullptr) registry = new std::map<std::string, RootWatch>();
  std::error_code ec;
  auto canonical = fs::canonical(root, ec);
  struct stat identity {};
  if (ec || ::stat(canonical.c_str(), &identity) != 0) {
    note_unresolved(root);
    return nullptr;
  }
  std::string key = path_text(canonical);
  if (auto found = registry->find(key); found != registry->end()) {
    if (!found->second.life->ended) return found->second.life;
    registry->erase(found);  // the folder was made again: its old watch saw its last
  }
  auto life = std::make_shared<WatchLife>();
  life->root = key;
  life->device = identity.st_dev;
  life->inode = identity.st_ino;
  // The handler owns the sending side: dropping the watch drops the handler,
  // which closes the channel.
  auto sender = std::shared_ptr<ChangeChannel>(&life->channel, [keep = life](ChangeChannel* c) { c->close(); });
  auto watcher = InotifyWatcher::start(
      canonical,
      [canonical, life, sender, on_lost = std::move(on_lost)](Result<FsEvent> event) {
        if (event && ends_the_watch(canonical, *event)) {
          end_watch(*life);
          return;
        }
        on_fs_event(canonical, *sender, std::move(event), on_lost);
      },
      is_skipped_name);
  if (!watcher) {
    launch_log(fmt::format("sources: could not watch {}: {}", key, watcher.error().message));
    return nullptr;
  }
  registry->insert_or_assign(key, RootWatch{std::move(*watcher), life});
  started = true;
  ++live_handlers;
  spawn_detached("change handler", [life, store_access] {
    struct Count {
      ~Count() { --live_handlers; }
    } count;
    handle_changes(store_access, life->channel, [&] { return root_still_there(*life); });
    if (life->ended) retire_watch(life);
  });
  return life;
}

}  // namespace

void start_watcher(const StoreAccess& store_access, const std::string& root, LostChanges on_lost) {
  std::lock_guard<std::mutex> l(registry_mu);
  bool started = false;
  (void)start_locked(store_access, root, std::move(on_lost), started);  // a failure is logged there
}

WatchHold hold_watch(const StoreAccess& store_access, const std::string& root, LostChanges on_lost) {
  std::lock_guard<std::mutex> l(registry_mu);
  WatchHold hold;
  bool started = false;
  auto life = start_locked(store_access, root, std::move(on_lost), started);
  if (!life) return hold;
  if (started) hold.started_ = life;
  // The watches of roots around this one see its files too, and their
  // handlers would write them beside the import. Every hold is taken under
  // the registry lock, before the caller lists the folder: no change after
  // this is worked until the hold ends.
  for (const auto& [key, watch] : *registry) {
    if (watch.life->ended || !starts_with_components(life->root, key)) continue;
    watch.life->channel.hold();
    hold.held_.push_back(watch.life);
  }
  return hold;
}

WatchHold::WatchHold(WatchHold&& other) noexcept
    : held_(std::exchange(other.held_, {})), started_(std::exchange(other.started_, nullptr)) {}

WatchHold& WatchHold::operator=(WatchHold&& other) noexcept {
  if (this != &other) {
    end();
    held_ = std::exchange(other.held_, {});
    started_ = std::exchange(other.started_, nullptr);
  }
  return *this;
}

WatchHold::~WatchHold() { end(); }

void WatchHold::end() {
  for (const auto& life : held_) life->channel.release();
  held_.clear();
  started_.reset();
}

void WatchHold::abandon() {
  if (started_) {
    // What was collected is dropped with the watch, not worked after it.
    started_->channel.drop();
    std::lock_guard<std::mutex> l(registry_mu);
    if (auto found = registry->find(started_->root); found != registry->end() && found->second.life == started_) {
      registry->erase(found);
    }
  }
  end();
}

void stop_watcher(const std::string& root) {
  std::lock_guard<std::mutex> l(registry_mu);
  if (registry == nullptr) return;  // never created: nothing to stop
  // Dropping the watch joins its thread and closes the root's channel.
  registry->erase(root);
}

std::vector<std::string> watched_roots() {
  std::lock_guard<std::mutex> l(registry_mu);
  std::vector<std::string> out;
  if (registry == nullptr) return out;
  for (const auto& [root, watch] : *registry) {
    if (!watch.life->ended) out.push_back(root);
  }
  return out;
}

std::vector<std::string> vanished_roots() {
  std::lock_guard<std::mutex> l(registry_mu);
  std::vector<std::string> out;
  if (registry == nullptr) return out;
  for (const auto& [root, watch] : *registry) {
    // A folder above the root moved or deleted gives the watch no event.
    if (!watch.life->ended) (void)root_still_there(*watch.life);
    if (watch.life->ended) out.push_back(root);
  }
  return out;
}

std::size_t running_change_handlers() { return live_handlers.load(); }

void retry_failed_changes() {
  std::lock_guard<std::mutex> l(registry_mu);
  if (registry == nullptr) return;  // never created: nothing kept
  for (const auto& [root, watch] : *registry) {
    if (!watch.life->ended) watch.life->channel.resend_failed();
  }
}

void set_batch_observer_for_tests(std::function<void(std::size_t)> observer) {
  std::lock_guard<std::mutex> l(observer_mu);
  batch_observer = std::move(observer);
}

}  // namespace korvel
