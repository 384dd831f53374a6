#include "sources/watcher.h"
#include "sources/watcher_test_hooks.h"

#include <fcntl.h>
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

namespace {

constexpr std::size_t kSkipTestBytes = 4096;

// One root's watch. inotify watches follow the folder's inode: once the root
// itself is deleted or moved away, its watch sees nothing more, and `ended`
// is set (on the watcher's thread) so that the next start replaces it.
struct RootWatch {
  std::unique_ptr<InotifyWatcher> watcher;
  std::shared_ptr<std::atomic<bool>> ended;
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

std::optional<std::string> read_whole_file(const std::string& path) {
  auto data = read_file(path);
  if (!data) return std::nullopt;  // a folder, or a read error: unreadable
  return std::move(*data);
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

void log_failure(const Error& error) {
  launch_log(fmt::format("sources: changed file could not be read: {}", error.message));
}

// Removes a vanished path from the index: its own rows and, when it was a
// folder, the rows of every file that was indexed below it.
bool forget_path(IndexData& index, const std::string& path) {
  if (auto st = delete_file_index(index.db, path); !st) {
    log_failure(st.error());
    return true;
  }
  if (!is_gone(path)) return true;  // an unreadable file that is still there has no files below it
  auto below = indexed_paths_below(index.db, path);
  if (!below) {
    log_failure(below.error());
    return true;
  }
  for (const auto& file : *below) {
    if (auto st = delete_file_index(index.db, file); !st) log_failure(st.error());
  }
  return true;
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
bool reindex_file(IndexData& index, const std::string& root, const std::string& path, const std::string& content) {
  std::string hash = sha256(content);
  VaultInfo vault = take_vault_info(index, root);
  std::string leading = lossy_utf8(std::string_view(content).substr(0, kSkipTestBytes));
  Status done;
  if (skip_vault_note(path, leading, vault.template_folders)) {
    done = delete_file_index(index.db, path);
  } else {
    if (!index.model) {
      log_failure(Error{"embedding model: the index has none"});
      return false;  // nothing was written
    }
    auto cut = chunk_file(*index.model, path, content, vault);
    if (!cut) {
      log_failure(cut.error());
      return false;  // nothing was written; the VaultInfo is built again next time
    }
    done = store_file_chunks(index.db, root, is_git_repo(root), path, hash, cut->chunks, std::move(cut->vectors));
  }
  if (!done) {
    log_failure(done.error());
    return true;
  }
  vault_infos().lock_anyway()->insert_or_assign(root, std::move(vault));
  return true;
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

ChangeChannel::Wait ChangeChannel::receive(fs::path& out,
                                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> l(mu_);
  auto ready = [&] { return !queue_.empty() || closed_; };
  if (deadline) {
    if (!cv_.wait_until(l, *deadline, ready)) return Wait::kTimedOut;
  } else {
    cv_.wait(l, ready);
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

void handle_changes(const StoreAccess& store_access, ChangeChannel& channel) {
  for (;;) {
    fs::path path;
    if (channel.receive(path, std::nullopt) == ChangeChannel::Wait::kClosed) return;
    std::set<fs::path> batch{batch_key(path)};
    bool closed = false;
    while (!closed) {
      auto deadline = std::chrono::steady_clock::now() + kQuietWindow;
      auto got = channel.receive(path, deadline);
      if (got == ChangeChannel::Wait::kPath) batch.insert(batch_key(path));
      closed = got == ChangeChannel::Wait::kClosed;
      if (got == ChangeChannel::Wait::kTimedOut) break;
    }
    handle_change_batch(store_access, batch);
    if (closed) return;
  }
}

void handle_change_batch(const StoreAccess& store_access, const std::set<fs::path>& batch) {
  auto opened = store_access.get();
  if (!opened) {
    log_failure(opened.error());
  } else if (auto index = (*opened)->index.lock(); index) {
    bool written = false;
    for (const auto& path : batch) written = handle_changed_path(**index, path) || written;
    // One reload for the whole batch: the table after it is the same as after
    // a reload per file, and the index lock is held for less time.
    if (written) {
      if (auto st = load_vectors(**index); !st) {
        log_failure(st.error());
        vault_infos().lock_anyway()->clear();
      }
    }
  }
  // A poisoned index lock drops the batch; the handler waits for the next change.
  if (opened) sync_changed_note_tasks(**opened, batch);  // the vault tasks follow the notes just indexed
  notify_observer(batch.size());
}

bool handle_changed_path(IndexData& index, const fs::path& raw) {
  std::error_code ec;
  auto canonical = fs::canonical(raw, ec);
  std::string path = path_text(ec ? raw : canonical);
  std::string root;
  if (auto known = indexed_root(index.db, path)) {
    root = std::move(*known);
  } else {
    auto found = longest_containing_root(index.db, path);
    if (!found) return false;  // under no root
    root = std::move(*found);
    if (in_nested_repo(root, path) || ignored_by_git(root, path)) return false;
  }
  auto content = read_whole_file(path);
  if (!content) return forget_path(index, path);
  return reindex_file(index, root, path, *content);
}

void start_watcher(const StoreAccess& store_access, const std::string& root, LostChanges on_lost) {
  std::error_code ec;
  auto canonical = fs::canonical(root, ec);
  if (ec) return;  // no such folder: nothing to watch
  std::string key = path_text(canonical);
  std::lock_guard<std::mutex> l(registry_mu);
  if (registry == nullptr) registry = new std::map<std::string, RootWatch>();
  if (auto found = registry->find(key); found != registry->end()) {
    if (!*found->second.ended) return;
    registry->erase(found);  // the folder was made again: its old watch sees nothing
  }
  auto channel = std::make_shared<ChangeChannel>();
  // The handler owns the sending side: dropping the watch drops the handler,
  // which closes the channel.
  auto sender = std::shared_ptr<ChangeChannel>(channel.get(), [keep = channel](ChangeChannel* c) { c->close(); });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto watcher = InotifyWatcher::start(
      canonical,
      [canonical, sender, ended, on_lost = std::move(on_lost)](Result<FsEvent> event) {
        if (event && ends_the_watch(canonical, *event)) *ended = true;
        on_fs_event(canonical, *sender, std::move(event), on_lost);
      },
      is_skipped_name);
  if (!watcher) {
    launch_log(fmt::format("sources: could not watch {}: {}", key, watcher.error().message));
    return;
  }
  registry->emplace(key, RootWatch{std::move(*watcher), std::move(ended)});
  ++live_handlers;
  spawn_detached("change handler", [channel, store_access] {
    struct Count {
      ~Count() { --live_handlers; }
    } count;
    handle_changes(store_access, *channel);
  });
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
    if (!*watch.ended) out.push_back(root);
  }
  return out;
}

std::size_t running_change_handlers() { return live_handlers.load(); }

void set_batch_observer_for_tests(std::function<void(std::size_t)> observer) {
  std::lock_guard<std::mutex> l(observer_mu);
  batch_observer = std::move(observer);
}

}  // namespace korvel
