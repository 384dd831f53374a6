#include "sources/startup.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "base/data_dir.h"
#include "base/json.h"
#include "base/launch_log.h"
#include "base/threads.h"
#include "history/agent_notes.h"
#include "history/recall.h"
#include "history/talk_index.h"
#include "local/store.h"
#include "local/timeline.h"
#include "sources/file_index.h"
#include "sources/folder_import.h"
#include "sources/git_history.h"
#include "sources/identity.h"
#include "sources/import_queue.h"
#include "sources/removal.h"
#include "sources/roots.h"
#include "sources/vocabulary.h"
#include "sources/watcher.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnfinishedRoots =
    "SELECT path FROM roots WHERE indexed_at IS NULL UNION SELECT DISTINCT root FROM files WHERE root NOT IN "
    "(SELECT path FROM roots)";

bool marker_exists(const char* name) {
  std::error_code ec;
  return fs::exists(data_dir() / name, ec);
}

void create_marker(const char* name) {
  // an empty file; a failure only means the re-read runs again next time
  if (std::FILE* f = std::fopen((data_dir() / name).c_str(), "ab")) std::fclose(f);
}

bool has_git_entry(const std::string& root) {
  std::error_code ec;
  return fs::exists(fs::path(root) / ".git", ec);
}

// The root paths under the index lock; empty when the store or the lock fails.
std::vector<std::string> current_roots(const StoreAccess& store_access) {
  // no store or a poisoned index: this pass has no roots to refresh
  return stored_root_paths(store_access).value_or(std::vector<std::string>{});
}

// Whether `root` is a source, read before the timeline lock is taken: its
// roots row under the index lock alone, and the removal count from before
// that read. The two locks are never held at once, so a long index write (a
// watcher batch) never keeps timeline writers waiting.
struct SourceCheck {
  std::uint64_t removals = 0;
  bool listed = false;
};

SourceCheck check_source(Store& s, const std::string& root) {
  SourceCheck check{root_removals(), false};
  auto index = s.index.lock();
  if (!index) return check;  // cannot tell: write nothing this pass
  auto stmt = (*index)->db.prepare("SELECT 1 FROM roots WHERE path = ?1");
  if (!stmt) return check;
  stmt->bind(1, root);
  auto row = stmt->step();
  check.listed = row && *row;
  return check;
}

// Under the timeline lock: the root was listed and no removal (remove_source
// and delete_everything delete roots rows, count, then take this lock) came
// in between, so no write brings back rows of a root that is gone.
bool still_a_source(const SourceCheck& check) { return check.listed && root_removals() == check.removals; }

// The history part of a refresh pass for one root: its recent git history
// (its whole history when the last import could not write it) and agent
// notes.
void refresh_root(const StoreAccess& store_access, const std::string& root, const std::vector<Event>& recent) {
  const std::string project = project_name(root);
  const bool whole = history_unwritten(root);
  std::optional<HistoryBatch> batch;
  if (whole || has_git_entry(root)) {
    const auto since = whole ? std::nullopt : std::optional<std::string>(kRefreshSince);
    batch = HistoryBatch{project_name(root), repo_terms(root), import_git_history(root, since)};
  }
  const auto notes = notes_of_project(recent, project);
  auto s = store_access.get();
  if (!s) return;
  const SourceCheck check = check_source(**s, root);
  auto timeline = (*s)->timeline.lock();
  if (!timeline) return;  // poisoned: nothing of this root in this pass
  if (!still_a_source(check)) return;
  if (batch) {
    if (auto written = upsert_entities(**timeline, *batch); !written) {
      launch_log(fmt::format("sources: git refresh failed for {}: {}", project, written.error().message));
    } else if (whole) {
      history_written(root);
    }
  }
  if (auto inserted = insert_events(**timeline, notes); !inserted) {
    launch_log(fmt::format("sources: agent refresh failed for {}: {}", project, inserted.error().message));
  }
}

// The dictionary part of a refresh pass: every root's repository terms join
// the dictionary.
void merge_repo_terms(const StoreAccess& store_access, const std::vector<std::string>& roots) {
  std::vector<Term> added;
  for (const auto& root : roots) {
    auto terms = repo_terms(root);
    added.insert(added.end(), terms.begin(), terms.end());
  }
  if (added.empty()) return;
  auto s = store_access.get();
  if (!s) return;
  auto dictionary = (*s)->dictionary.lock();
  if (!dictionary) return;  // poisoned: no merge this pass
  **dictionary = build_dictionary(join_distinct_terms((*dictionary)->terms(), added));
}

// The recall part of a refresh pass (every kRecallEveryPasses passes): the
// memory program's decisions about every root's project.
void recall_memories(const StoreAccess& store_access) {
  for (const auto& root : current_roots(store_access)) {
    const std::string project = project_name(root);
    const auto memories = recall_with_budget(project);
    if (memories.empty()) continue;
    auto s = store_access.get();
    if (!s) return;
    const SourceCheck check = check_source(**s, root);
    auto timeline = (*s)->timeline.lock();
    if (!timeline) continue;
    if (!still_a_source(check)) continue;
    if (auto inserted = insert_events(**timeline, memories); !inserted) {
      launch_log(fmt::format("sources: memory refresh failed for {}: {}", project, inserted.error().message));
    }
  }
}

std::size_t dictionary_size(Store& s) {
  auto dictionary = s.dictionary.lock();
  return dictionary ? (*dictionary)->size() : 0;
}

// Removals a killed process left half-done, finished before anything reads
// the roots. No import may start meanwhile: one that adds the folder again
// drops the record, and finishing the removal after that would take the new
// rows with it.
void complete_pending_removals(const ImportQueue& queue) {
  auto held = queue.hold_imports();
  auto pending = pending_removal_paths(queue.store_access());
  if (!pending) {
    launch_log(fmt::format("sources: unfinished removals not read: {}", pending.error().message));
    return;
  }
  for (const auto& path : *pending) {
    launch_log(fmt::format("sources: completing the removal of {}", path));
    if (auto st = remove_source_data(queue.store_access(), path); !st) {
      launch_log(fmt::format("sources: the removal of {} failed again: {}", path, st.error().message));
    }
  }
}

// Files with a chunk that lost its full-text row (an earlier version killed
// half-way through deleting them): keyword search no longer finds them, and
// no import notices, as their hashes are unchanged.
std::vector<std::pair<std::string, std::string>> unsearchable_files(Db& db) {
  auto stmt = db.prepare(
      "SELECT DISTINCT f.root, f.path FROM chunks c JOIN files f ON f.id = c.file "
      "WHERE c.rowid NOT IN (SELECT rowid FROM chunks_fts) ORDER BY f.root, f.path");
  if (!stmt) return {};  // the check only repairs: without it nothing changes
  std::vector<std::pair<std::string, std::string>> damaged;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) return damaged;  // an error ends the check: what was found is repaired
    damaged.emplace_back(stmt->text(0), stmt->text(1));
  }
}

// Their rows go, and the roots they belong to are read again. Answers those roots.
std::vector<std::string> drop_unsearchable_files(IndexData& index) {
  const auto damaged = unsearchable_files(index.db);
  std::vector<std::string> roots;
  for (const auto& [root, path] : damaged) {
    if (auto st = delete_file_index(index.db, path); !st) {
      launch_log(fmt::format("sources: {} could not be repaired: {}", path, st.error().message));
      continue;
    }
    if (roots.empty() || roots.back() != root) roots.push_back(root);
  }
  if (!damaged.empty()) {
    launch_log(fmt::format("sources: {} files had lost their keyword rows and are read again", damaged.size()));
    if (auto st = load_vectors(index); !st) launch_log("sources: vectors not reloaded: " + st.error().message);
  }
  return roots;
}

void resume_imports(const ImportQueue& queue, const std::vector<std::string>& unfinished) {
  for (const auto& path : unfinished) {
    if (!queue.queue_import(path)) continue;  // gone, or already in the queue: not resumed, not logged
    launch_log(fmt::format("sources: resuming the import of {}", path));
    spawn_detached("import", [queue, path] { queue.run_import(path); });
  }
}

// The roots of `lists` whose import finished.
std::vector<std::string> finished_roots(const RootLists& lists) {
  std::vector<std::string> finished;
  for (const auto& root : lists.all) {
    if (std::find(lists.unfinished.begin(), lists.unfinished.end(), root) == lists.unfinished.end()) {
      finished.push_back(root);
    }
  }
  return finished;
}

// True when `root` (canonical, as stored) leads to a folder again, by the
// same path: a root that comes back through a link elsewhere is another
// folder, which its own import would store under another path.
bool folder_is_back(const std::string& root) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  return !ec && canonical.native() == root && fs::is_directory(canonical, ec);
}

// Roots whose folder was moved or deleted and is there again (moved back,
// made again by a clone or a restore): watched again, then read again by an
// import of their own, which brings their rows in line with the folder.
void watch_returned_roots(const ImportQueue& queue) {
  const auto roots = current_roots(queue.store_access());
  for (const auto& root : vanished_roots()) {
    if (std::find(roots.begin(), roots.end(), root) == roots.end() || !folder_is_back(root)) continue;
    launch_log(fmt::format("sources: {} is back; reading it again", root));
    // Watched before the import lists it, and by the queue: a failed import
    // leaves the watch in place (only a watch the import started is stopped).
    queue.watch_source(root);
    queue.read_source_again(root);
  }
}

// "812.3" from 812 and 300000 of 1000000.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits) {
  if (fraction == 0) return std::to_string(whole);
  std::string tail = fmt::format("{:0{}}", fraction, digits);
  while (tail.back() == '0') tail.pop_back();
  return std::to_string(whole) + "." + tail;
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s";
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3) + "µs";
  return std::to_string(ns) + "ns";
}

RootLists unfinished_roots(IndexData& index) {
  RootLists lists;
  lists.all = list_root_paths(index.db);
  auto stmt = index.db.prepare(kUnfinishedRoots);
  if (!stmt) return lists;
  std::vector<std::string> unfinished;
  for (;;) {
    auto row = stmt->step();
    if (!row) return lists;  // any error: no unfinished roots
    if (!*row) break;
    if (stmt->is_null(0)) return lists;  // not text
    unfinished.push_back(stmt->text(0));
  }
  lists.unfinished = std::move(unfinished);
  return lists;
}

void reread_agent_notes(const StoreAccess& store_access, const std::vector<std::string>& roots) {
  if (marker_exists(kAgentNotesMarker)) return;
  std::set<std::string> names;
  for (const auto& root : roots) names.insert(project_name(root));
  std::vector<Event> kept;
  for (auto& note : read_agent_notes()) {
    if (note.project && names.contains(*note.project)) kept.push_back(std::move(note));
  }
  auto s = store_access.get();
  if (!s) return;
  auto timeline = (*s)->timeline.lock();
  if (!timeline) return;  // poisoned: no marker, tried again next start
  if (auto st = (*timeline)->execute("DELETE FROM events WHERE source_kind = 'agent' AND kind = 'note'"); !st) {
    launch_log(fmt::format("sources: agent notes could not be read again: {}", st.error().message));
    return;
  }
  auto inserted = insert_events(**timeline, kept);
  if (!inserted) {
    launch_log(fmt::format("sources: agent notes could not be read again: {}", inserted.error().message));
    return;
  }
  launch_log(fmt::format("sources: agent notes read again, {} kept", *inserted));
  create_marker(kAgentNotesMarker);
}

void reread_commit_authors(const StoreAccess& store_access, const std::vector<std::string>& roots) {
  if (marker_exists(kGitAuthorsMarker)) return;
  (void)gather_identity(roots);  // keeps identity.json current for "me" and "them"
  for (const auto& root : roots) {
    if (!has_git_entry(root)) continue;
    HistoryBatch batch{project_name(root), repo_terms(root), import_git_history(root, std::nullopt)};
    auto s = store_access.get();
    if (!s) return;
    auto timeline = (*s)->timeline.lock();
    if (!timeline) return;  // poisoned: no marker
    auto st = (*timeline)->execute("DELETE FROM events WHERE source_kind = 'git' AND project = ?1", batch.project);
    if (!st) {
      launch_log(fmt::format("sources: history of {} could not be read again: {}", root, st.error().message));
      return;
    }
    if (auto written = upsert_entities(**timeline, batch); !written) {
      launch_log(fmt::format("sources: history of {} could not be read again: {}", root, written.error().message));
      return;
    }
  }
  launch_log("sources: commit authors read again");
  create_marker(kGitAuthorsMarker);
}

std::optional<RootLists> open_sources(const ImportQueue& queue) {
  const StoreAccess& store_access = queue.store_access();
  const auto started = std::chrono::steady_clock::now();
  auto s = store_access.get();
  if (!s) return std::nullopt;
  complete_pending_removals(queue);
  // The store opens with no known terms; the roots' terms (git runs here) are
  // part of getting it ready.
  if (auto st = refresh_dictionary(store_access); !st)
    launch_log("sources: known terms not read: " + st.error().message);
  const std::size_t names = dictionary_size(**s);
  launch_log(
      fmt::format("store ready in {}, {} names", format_elapsed(std::chrono::steady_clock::now() - started), names));
  RootLists lists;
  std::vector<std::string> damaged;
  if (auto index = (*s)->index.lock()) {  // poisoned: both lists empty
    damaged = drop_unsearchable_files(**index);
    lists = unfinished_roots(**index);
  }
  reread_agent_notes(store_access, lists.all);
  reread_commit_authors(store_access, lists.all);
  for (const auto& root : lists.all) queue.watch_source(root);
  resume_imports(queue, lists.unfinished);
  for (const auto& root : damaged) {
    if (!queue.queue_import(root)) continue;  // resumed above, or no longer a folder
    spawn_detached("import", [queue, root] { queue.run_import(root); });
  }
  return lists;
}

void read_finished_roots_again(const ImportQueue& queue, const RootLists& lists) {
  std::vector<std::string> queued;
  for (const auto& root : finished_roots(lists)) {
    // Gone (listed as missing until it comes back), or already being read.
    if (queue.queue_import(root)) queued.push_back(root);
  }
  if (queued.empty()) return;
  queue.emit_progress();
  // One thread for all: they would run one at a time anyway.
  spawn_detached("import", [queue, queued] {
    for (const auto& root : queued) queue.run_import(root);
    // Reading every root again frees nearly all it took, but the C library
    // keeps freed heap for the process's life unless told: given back once
    // here, the idle application is as small as it was before the re-read.
    ::malloc_trim(0);
  });
}

bool bring_up_sources(const ImportQueue& queue) {
  auto lists = open_sources(queue);
  if (!lists) return false;
  read_finished_roots_again(queue, *lists);
  return true;
}

void refresh_pass(const ImportQueue& queue, std::uint64_t pass) {
  const StoreAccess& store_access = queue.store_access();
  spawn_detached("talk refresh", talk_refresh_thread);
  watch_returned_roots(queue);
  retry_failed_changes();
  const auto roots = current_roots(store_access);
  (void)gather_identity(roots);  // the history reads below use the identity file it keeps current
  const auto recent = read_recent_agent_notes();
  for (const auto& root : roots) refresh_root(store_access, root, recent);
  merge_repo_terms(store_access, roots);
  if (pass % kRecallEveryPasses == 0) recall_memories(store_access);
}

void start_sources(const ImportQueue& queue) {
  // Without its store (a first start without network cannot fetch the model)
  // the start-up waits for it: a command that opens it later in this session
  // lets it go on at once, else it tries again itself after a pause.
  while (!bring_up_sources(queue)) (void)queue.store_access().wait_for(kStoreRetryPause);
  for (std::uint64_t pass = 0;; ++pass) {
    refresh_pass(queue, pass);
    std::this_thread::sleep_for(kRefreshPause);
  }
}

}  // namespace korvel
