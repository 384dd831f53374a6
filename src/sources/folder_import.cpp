#include "sources/folder_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/file.h"
#include "base/launch_log.h"
#include "base/text.h"
#include "history/agent_notes.h"
#include "history/recall.h"
#include "history/repo.h"
#include "local/store.h"
#include "local/timeline.h"
#include "sources/chunker.h"
#include "sources/file_index.h"
#include "sources/git_history.h"
#include "sources/identity.h"
#include "sources/removal.h"
#include "sources/roots.h"
#include "sources/vault.h"
#include "sources/vocabulary.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLeadingBytes = 4096;

// The whole file, or none when it cannot be read.
std::optional<std::string> read_bytes(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The first 4096 bytes as text, invalid UTF-8 replaced.
std::string leading_text(std::string_view bytes) { return lossy_utf8(bytes.substr(0, kLeadingBytes)); }

// The first 4096 bytes of valid UTF-8, cut back to a character boundary.
std::string_view leading_chars(std::string_view text) {
  if (text.size() <= kLeadingBytes) return text;
  std::size_t end = kLeadingBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Everything one run works with; lives on the importing thread's stack.
struct Run {
  Store& store;
  const ProgressCallback& progress;
  std::string path;  // as queued
  std::string project;
  std::string root;  // canonical
  std::string kind;  // "repo" or "local"
  std::vector<fs::path> listed;
  VaultInfo vault;
  std::shared_ptr<EmbeddingModel> model;
  std::unordered_map<std::string, std::string> stored;  // path -> stored hash
  std::unordered_set<std::string> seen;
  std::vector<std::string> todo;
  std::uint64_t count = 0;
  std::uint64_t files = 0;
  std::uint64_t commits = 0;
  std::uint64_t notes = 0;
  std::uint64_t unnamed = 0;  // files left out: names that are not UTF-8

  bool report(ImportStage stage, std::uint64_t done, std::uint64_t total, std::uint64_t n_files) const {
    return progress(ImportJob{path, project, std::nullopt, stage, done, total, n_files, commits, notes});
  }
  bool report_files() const { return report(ImportStage::kFiles, count, listed.size(), count); }
  bool report_stage(ImportStage stage) const { return report(stage, files, files, files); }
};

Status stopped() { return std::unexpected(Error{"stopped"}); }

// Preparation of a run, before any file is read: root, kind, listed files,
// vault, roots row, model handle and stored hashes.
Status prepare(Run& run) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(run.path, ec);
  if (ec) return std::unexpected(errno_error(run.path, ec.value()));
  run.root = path_text(canonical);
  run.kind = std::string(is_git_repo(run.root));
  run.listed = git_ls_files(run.root);
  // A name that is not UTF-8 cannot be stored or shown: such files are left
  // out, and counted in the log line.
  run.unnamed = std::erase_if(run.listed, [](const fs::path& p) { return !is_valid_utf8(p.native()); });
  run.vault = read_vault(run.root, run.listed);
  {
    auto index = run.store.index.lock();
    if (!index) return std::unexpected(index.error());
    auto st =
        (*index)->db.execute("INSERT OR IGNORE INTO roots (path, source_kind) VALUES (?1, ?2)", run.root, run.kind);
    if (!st) return st;
    if (auto dropped = drop_removal_record((*index)->db, run.root); !dropped) return dropped;
    run.model = (*index)->model ? (*index)->model : model_slot();
  }
  auto index = run.store.index.lock();
  if (!index) return std::unexpected(index.error());
  auto stmt = (*index)->db.prepare("SELECT path, hash FROM files WHERE root = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, run.root);
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    run.stored.emplace(stmt->text(0), stmt->text(1));
  }
}

// First pass: known files whose content is unchanged are seen at once; the
// others go to the to-do list.
Status known_files(Run& run) {
  for (const auto& listed : run.listed) {
    std::string path = path_text(listed);
    auto stored = run.stored.find(path);
    if (stored == run.stored.end()) {
      run.todo.push_back(std::move(path));
      continue;
    }
    if (!run.report_files()) return stopped();
    auto bytes = read_bytes(path);
    if (!bytes || sha256(*bytes) != stored->second ||
        skip_vault_note(path, leading_text(*bytes), run.vault.template_folders)) {
      run.todo.push_back(std::move(path));
      continue;
    }
    run.seen.insert(std::move(path));
    ++run.count;
  }
  return {};
}

// True when the index holds `path` with this hash already (perhaps under
// another root).
Result<bool> indexed_with_hash(Run& run, const std::string& path, const std::string& hash) {
  auto index = run.store.index.lock();
  if (!index) return std::unexpected(index.error());
  auto stmt = (*index)->db.cached("SELECT hash FROM files WHERE path = ?1");
  if (!stmt) return false;  // the check only saves work: without it the file is cut again
  (*stmt)->bind(1, path);
  auto row = (*stmt)->step();
  const bool same = row && *row && (*stmt)->text(0) == hash;
  (*stmt)->reset();
  return same;
}

Status index_one(Run& run, const std::string& path, const std::string& bytes) {
  if (skip_vault_note(path, leading_text(bytes), run.vault.template_folders)) {
    auto index = run.store.index.lock();
    if (!index) return std::unexpected(index.error());
    return delete_file_index((*index)->db, path);
  }
  run.seen.insert(path);
  const std::string hash = sha256(bytes);
  auto same = indexed_with_hash(run, path, hash);
  if (!same) return std::unexpected(same.error());
  if (*same) return {};
  // No lock while cutting and embedding: searches and the watcher go on.
  auto chunks = chunk_file(*run.model, path, bytes, run.vault);
  if (!chunks) {
    launch_log(fmt::format("index: skipped {}: {}", path, chunks.error().message));
    return {};
  }
  auto index = run.store.index.lock();
  if (!index) return std::unexpected(index.error());
  return store_file_chunks((*index)->db, run.root, run.kind, path, hash, chunks->chunks, std::move(chunks->vectors));
}

// Second pass: the to-do list is read, cut, embedded and stored.
Status new_files(Run& run) {
  for (const auto& path : run.todo) {
    if (!run.report_files()) return stopped();
    auto bytes = read_bytes(path);
    ++run.count;
    if (!bytes) continue;  // unreadable: not seen, so its old rows go at the end of the stage
    if (auto st = index_one(run, path, *bytes); !st) return st;
  }
  return {};
}

// End of the "files" stage: vault info, vanished files, digest, vectors.
Status finish_files(Run& run) {
  if (!run.report(ImportStage::kFiles, run.listed.size(), run.listed.size(), run.listed.size())) return stopped();
  auto index = run.store.index.lock();
  if (!index) return std::unexpected(index.error());
  IndexData& data = **index;
  vault_infos().lock_anyway()->insert_or_assign(run.root, run.vault);
  auto gone = indexed_paths_not_seen(data.db, run.root, run.seen);
  if (!gone) return std::unexpected(gone.error());
  for (const auto& path : *gone) {
    if (auto st = delete_file_index(data.db, path); !st) return st;
  }
  auto digest = root_digest(data.db, run.root);
  if (!digest) return std::unexpected(digest.error());
  // indexed_at waits for the last stage: a root that has it is never resumed.
  if (auto st = save_root_digest(data.db, run.root, run.kind, *digest); !st) return st;
  return load_vectors(data);
}

Status files_stage(Run& run) {
  if (auto st = known_files(run); !st) return st;
  if (auto st = new_files(run); !st) return st;
  return finish_files(run);
}

// The indexed file count of the folder; 0 when it cannot be read.
Result<std::uint64_t> indexed_file_count(Run& run) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(run.path, ec);
  const std::string key = ec ? run.path : path_text(canonical);
  auto index = run.store.index.lock();
  if (!index) return std::unexpected(index.error());
  auto stmt = (*index)->db.prepare("SELECT count(*) FROM files WHERE root = ?1");
  if (!stmt) return 0;  // a count that cannot be read is 0
  stmt->bind(1, key);
  auto row = stmt->step();
  return (row && *row) ? static_cast<std::uint64_t>(stmt->int64(0)) : 0;
}

struct TaskRow {
  std::string id;
  std::string text;
  std::optional<std::string> due;
};

// The open, dated tasks of the folder's Markdown notes, ids built from the
// canonical root so that removal finds them by the stored root path.
std::vector<TaskRow> open_vault_tasks(const std::vector<fs::path>& listed, const VaultInfo& vault) {
  std::vector<TaskRow> rows;
  for (const auto& file : listed) {
    if (file.extension() != ".md") continue;
    const std::string path = path_text(file);
    auto bytes = read_bytes(path);
    if (!bytes || lossy_utf8(*bytes) != *bytes) continue;  // not UTF-8 text: no tasks
    if (skip_vault_note(path, leading_chars(*bytes), vault.template_folders)) continue;
    for (const auto& task : parse_note(*bytes).tasks) {
      if (task.done || task.cancelled || !task.due) continue;
      rows.push_back(TaskRow{vault_task_id(path, task.line), task.text, task.due});
    }
  }
  return rows;
}

Status names_stage(Run& run) {
  auto count = indexed_file_count(run);
  if (!count) return std::unexpected(count.error());
  run.files = *count;
  if (!run.report_stage(ImportStage::kNames)) return stopped();
  std::vector<Term> terms = repo_terms(run.path);
  const auto listed = git_ls_files(run.root);
  const VaultInfo vault = read_vault(run.root, listed);
  // The notes are read before the lock is taken: only the writes need it.
  const auto tasks = open_vault_tasks(listed, vault);
  {
    auto timeline = run.store.timeline.lock();
    if (!timeline) return std::unexpected(timeline.error());
    for (const auto& task : tasks) {
      if (auto st = upsert_vault_task(**timeline, task.id, task.text, task.due); !st) return st;
    }
  }
  terms.insert(terms.end(), vault.terms.begin(), vault.terms.end());
  auto dictionary = run.store.dictionary.lock();
  if (!dictionary) return std::unexpected(dictionary.error());
  **dictionary = build_dictionary(join_distinct_terms((*dictionary)->terms(), terms));
  return {};
}

std::size_t commit_count(const std::vector<Event>& events) {
  std::size_t n = 0;
  for (const auto& event : events) n += event.kind == EventKind::kCommit ? 1 : 0;
  return n;
}

Status history_stage(Run& run) {
  if (!run.report_stage(ImportStage::kHistory)) return stopped();
  (void)gather_identity({run.path});  // keeps identity.json current for the history import
  HistoryBatch batch{project_name(run.path), repo_terms(run.path), import_git_history(run.path, std::nullopt)};
  if (!run.report_stage(ImportStage::kHistory)) return stopped();
  auto timeline = run.store.timeline.lock();
  if (!timeline) return std::unexpected(timeline.error());
  auto written = upsert_entities(**timeline, batch);
  if (written) {
    run.commits = commit_count(batch.events);
  } else {
    launch_log(fmt::format("sources: no git history in {} ({})", run.path, written.error().message));
    run.commits = 0;
  }
  return {};
}

Status agents_stage(Run& run) {
  if (!run.report_stage(ImportStage::kAgents)) return stopped();
  std::vector<Event> all = read_agent_notes();
  std::vector<Event> recalled = recall_with_budget(run.project);
  all.insert(all.end(), std::make_move_iterator(recalled.begin()), std::make_move_iterator(recalled.end()));
  const std::vector<Event> notes = notes_of_project(all, run.project);
  if (!run.report_stage(ImportStage::kAgents)) return stopped();
  auto timeline = run.store.timeline.lock();
  if (!timeline) return std::unexpected(timeline.error());
  auto inserted = insert_events(**timeline, notes);
  if (inserted) {
    run.notes = *inserted;
  } else {
    launch_log(fmt::format("sources: agent notes did not land ({})", inserted.error().message));
    run.notes = 0;
  }
  return {};
}

// Every stage has written what it found: from now on the root counts as
// indexed, and a process that dies later has nothing left to resume.
Status mark_indexed(Run& run) {
  auto index = run.store.index.lock();
  if (!index) return std::unexpected(index.error());
  return mark_root_indexed((*index)->db, run.root, unix_secs_text());
}

SourceStats done_stage(Run& run) {
  (void)run.report_stage(ImportStage::kDone);  // the last report's answer is not needed
  std::string left_out;
  if (run.unnamed > 0) {
    left_out = fmt::format(", {} file name{} not UTF-8 left out", run.unnamed, run.unnamed == 1 ? "" : "s");
  }
  launch_log(fmt::format("sources: added {}, {} files, {} commits, {} agent notes{}", run.project, run.files,
                         run.commits, run.notes, left_out));
  return SourceStats{run.project, run.files, run.commits, run.notes};
}

}  // namespace

std::string_view import_stage_name(ImportStage stage) {
  switch (stage) {
    case ImportStage::kQueued:
      return "queued";
    case ImportStage::kFiles:
      return "files";
    case ImportStage::kNames:
      return "names";
    case ImportStage::kHistory:
      return "history";
    case ImportStage::kAgents:
      return "agents";
    case ImportStage::kDone:
      return "done";
    case ImportStage::kFailed:
      return "failed";
  }
  return "failed";
}

Json source_stats_json(const SourceStats& stats) {
  Json out = Json::object();
  out["project"] = stats.project;
  out["files"] = stats.files;
  out["commits"] = stats.commits;
  out["notes"] = stats.notes;
  return out;
}

std::string vault_task_id(std::string_view note, std::uint32_t line) { return fmt::format("vault:{}#{}", note, line); }

Status upsert_vault_task(Db& timeline, std::string_view id, std::string_view text,
                         const std::optional<std::string>& due) {
  auto stmt = timeline.cached(
      "INSERT INTO promises (id, session_id, text, at_ms, status, due_at) VALUES (?1, NULL, ?2, 0, 'open', ?3)\n"
      "         ON CONFLICT(id) DO UPDATE SET text = excluded.text, due_at = excluded.due_at");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, id).bind(2, text).bind(3, due);
  auto st = (*stmt)->run();
  (*stmt)->reset();
  return st;
}

std::vector<Term> join_distinct_terms(const std::vector<Term>& current, const std::vector<Term>& added) {
  std::vector<Term> out;
  out.reserve(current.size() + added.size());
  std::set<std::tuple<std::string_view, EntityKind, std::string_view>> kept;
  for (const auto* list : {&current, &added}) {
    for (const auto& term : *list) {
      if (kept.emplace(term.text, term.kind, term.ref).second) out.push_back(term);
    }
  }
  return out;
}

Result<SourceStats> import_source(Store& store, const std::string& path, const ProgressCallback& progress) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return fail(fmt::format("{} is not a folder", path));
  Run run{store, progress, path, project_name(path)};
  for (auto* stage : {&prepare, &files_stage, &names_stage, &history_stage, &agents_stage, &mark_indexed}) {
    if (auto st = stage(run); !st) return std::unexpected(st.error());
  }
  return done_stage(run);
}

}  // namespace korvel
