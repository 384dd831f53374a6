#include "sources/folder_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <semaphore>
#include <span>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/file.h"
#include "base/launch_log.h"
#include "base/text.h"
#include "base/threads.h"
#include "history/agent_notes.h"
#include "history/recall.h"
#include "history/repo.h"
#include "local/store.h"
#include "local/timeline.h"
#include "sources/chunker.h"
#include "sources/file_index.h"
#include "sources/git.h"
#include "sources/git_history.h"
#include "sources/identity.h"
#include "sources/removal.h"
#include "sources/roots.h"
#include "sources/vault.h"
#include "sources/vault_tasks.h"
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

// The first 4096 bytes, for skip_vault_note. That looks only for marks made
// of ASCII characters, which replacing invalid UTF-8 (by U+FFFD, never an
// ASCII byte, and never swallowing one) can neither make nor break: the raw
// bytes answer the same as their text, without a copy.
std::string_view leading_bytes(std::string_view bytes) { return bytes.substr(0, kLeadingBytes); }

// One file's rows to write: its chunks, or none to delete its rows (a note
// that is not read as a note).
struct PendingWrite {
  std::string path;
  std::string hash;
  std::optional<FileChunks> chunks;
};

// Everything one run works with; lives on the importing thread's stack.
// While the files stage hands work to its pool, the workers only read
// `listed`, `paths` and `vault`; everything else belongs to the importing
// thread.
struct Run {
  Store& store;
  const ProgressCallback& progress;
  std::size_t threads;
  std::unique_ptr<BlockingPool> pool;  // reads, hashes and cuts files; none with one thread
  std::string path;                    // as queued
  std::string project;
  std::string root;  // canonical
  std::string kind;  // "repo" or "local"
  std::vector<fs::path> listed;
  std::vector<std::string> paths;  // path_text of each listed file
  VaultInfo vault;
  std::shared_ptr<EmbeddingModel> model;
  std::unordered_map<std::string, std::string> stored;  // path -> stored hash
  std::unordered_set<std::string> seen;
  std::vector<std::size_t> todo;                             // indices into listed
  std::vector<std::optional<std::vector<VaultTask>>> tasks;  // per listed file, as the files stage read it
  std::vector<Term> repo_terms;                              // the names stage's, for the history stage
  std::vector<PendingWrite> writes;                          // in list order, not yet written
  std::size_t pending_chunks = 0;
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
  run.listed = git_ls_files(run.root, run.pool.get());
  // A name that is not UTF-8 cannot be stored or shown: such files are left
  // out, and counted in the log line.
  run.unnamed = std::erase_if(run.listed, [](const fs::path& p) { return !is_valid_utf8(p.native()); });
  for (const auto& file : run.listed) run.paths.push_back(path_text(file));
  run.tasks.resize(run.listed.size());
  run.vault = read_vault(run.root, run.listed, run.pool.get());
  {
    auto index = run.store.index.lock();
    if (!index) return std::unexpected(index.error());
    auto st =
        (*index)->db.execute("INSERT OR IGNORE INTO roots (path, source_kind) VALUES (?1, ?2)", run.root, run.kind);
    if (!st) return st;
    if (auto dropped = drop_removal_record((*index)->db, run.root); !dropped) return dropped;
    run.model = (*index)->model ? (*index)->model : run.store.model;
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

// Runs `work(i)` for every i below `n` on `pool` (on the calling thread when
// there is none), in slices of a few items and at most `ahead` slices ahead,
// and hands each result to `use(i, result)` on the calling thread in the
// order of i, so that what the calling thread writes does not depend on the
// pool. Ends at the first failure of `use`: work not yet begun is dropped, and
// work already begun is waited for, since it reads the run.
template <class T>
Status in_order(BlockingPool* pool, std::size_t ahead, std::size_t n, const std::function<T(std::size_t)>& work,
                const std::function<Status(std::size_t, T&)>& use) {
  if (pool == nullptr) {
    for (std::size_t i = 0; i < n; ++i) {
      T result = work(i);
      if (auto st = use(i, result); !st) return st;
    }
    return {};
  }
  // Small files take less time than handing them to another thread: a job
  // takes several.
  constexpr std::size_t kSlice = 8;
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto finish = [&](auto& left) {
    *dropped = true;
    for (auto& slice : left) slice.wait();
  };
  std::deque<std::future<std::vector<T>>> pending;
  std::size_t next = 0;  // the first item not handed out yet
  Status outcome;
  for (std::size_t i = 0; i < n && outcome;) {
    for (; next < n && pending.size() < ahead; next += kSlice) {
      pending.push_back(pool->submit([&work, dropped, from = next, to = std::min(n, next + kSlice)] {
        std::vector<T> results;
        for (std::size_t k = from; k < to && !*dropped; ++k) results.push_back(work(k));
        return results;
      }));
    }
    std::future<std::vector<T>> front = std::move(pending.front());
    pending.pop_front();
    try {
      std::vector<T> results = front.get();
      for (std::size_t k = 0; k < results.size() && outcome; ++k, ++i) outcome = use(i, results[k]);
    } catch (...) {
      finish(pending);  // what was thrown goes on up as it would without the pool, once no worker reads the run
      throw;
    }
  }
  finish(pending);
  return outcome;
}

// What a worker learns of one listed file before the importing thread decides
// on it.
struct Prepared {
  std::optional<std::string> bytes;  // none when unreadable; dropped once cut
  std::string hash;
  bool skipped = false;  // not read as a note (skip_vault_note)
  std::optional<Result<FileChunks>> cut;
  std::optional<std::vector<VaultTask>> tasks;  // none unless a Markdown note
};

// At most two PDF extractions at once, whatever the pool's size: each is a
// child process holding a whole document of up to 30 MB.
std::counting_semaphore<2>& pdf_slots() {
  static std::counting_semaphore<2> slots(2);
  return slots;
}

// Reads, hashes and classifies listed file `i`; with `cut`, also cuts it
// unless it is skipped, and lets go of its bytes.
Prepared prepare_file(const Run& run, std::size_t i, bool cut) {
  Prepared out;
  const std::string& path = run.paths[i];
  out.bytes = read_bytes(path);
  if (!out.bytes) return out;
  out.hash = sha256(*out.bytes);
  out.skipped = skip_vault_note(path, leading_bytes(*out.bytes), run.vault.template_folders);
  out.tasks = note_tasks(path, *out.bytes, run.vault.template_folders);
  if (cut && !out.skipped) {
    const bool pdf = file_kind(path) == FileKind::kPdf;
    if (pdf) pdf_slots().acquire();
    out.cut = cut_file(path, *out.bytes, run.vault);  // answers every failure as a value
    if (pdf) pdf_slots().release();
    out.bytes = std::string();  // only its presence counts from here on
  }
  return out;
}

// First pass: known files whose content is unchanged are seen at once; the
// others go to the to-do list.
Status known_files(Run& run, BlockingPool* pool, std::size_t ahead) {
  std::vector<std::size_t> known;
  for (std::size_t i = 0; i < run.paths.size(); ++i) {
    if (!run.stored.contains(run.paths[i]))
      run.todo.push_back(i);
    else
      known.push_back(i);
  }
  std::vector<std::size_t> todo_known;
  auto work = [&](std::size_t k) { return prepare_file(run, known[k], false); };
  auto use = [&](std::size_t k, Prepared& file) -> Status {
    if (!run.report_files()) return stopped();
    const std::size_t i = known[k];
    if (!file.bytes || file.hash != run.stored.at(run.paths[i]) || file.skipped) {
      todo_known.push_back(i);
      return {};
    }
    run.seen.insert(run.paths[i]);
    run.tasks[i] = std::move(file.tasks);
    ++run.count;
    return {};
  };
  auto st = in_order<Prepared>(pool, ahead, known.size(), work, use);
  // The second pass takes new and changed files in the order they were listed.
  std::vector<std::size_t> todo;
  std::merge(run.todo.begin(), run.todo.end(), todo_known.begin(), todo_known.end(), std::back_inserter(todo));
  run.todo = std::move(todo);
  return st;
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

// Files written in one transaction: a transaction per file costs more than
// its rows (the full-text index flushes at every commit), and a bounded batch
// keeps the index lock short for searches and the watcher.
constexpr std::size_t kBatchFiles = 64;
constexpr std::size_t kBatchChunks = 4096;

// Writes `writes` in list order as one transaction: all or nothing. When a
// file fails, `failed` is its position and its error is answered; when the
// transaction itself fails, `failed` is the number of writes.
Status write_all(Db& db, const Run& run, std::span<const PendingWrite> writes, std::size_t& failed) {
  failed = writes.size();
  Transaction tx(db);
  if (auto st = tx.begin(); !st) return st;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const PendingWrite& write = writes[i];
    // No savepoint per file: each one would make the full-text index write
    // its pending terms out as a segment of their own.
    auto st = write.chunks ? write_file_rows(db, run.root, run.kind, write.path, write.hash, write.chunks->chunks,
                                             write.chunks->vectors)
                           : delete_file_rows(db, write.path);
    if (!st) {
      failed = i;
      return st;  // the transaction rolls back as it goes out of scope
    }
  }
  return tx.commit();
}

// Writes the pending files in list order, under one lock and one transaction.
// A file that fails keeps nothing of itself, the files before it stay
// written, and its error is answered.
Status write_pending(Run& run) {
  if (run.writes.empty()) return {};
  std::vector<PendingWrite> writes = std::move(run.writes);
  run.writes.clear();
  run.pending_chunks = 0;
  auto index = run.store.index.lock();
  if (!index) return std::unexpected(index.error());
  Db& db = (*index)->db;
  std::size_t failed = 0;
  auto outcome = write_all(db, run, writes, failed);
  if (outcome || failed == writes.size()) return outcome;
  // The whole batch was rolled back: the files before the failing one go in
  // again without it (a rare path, so the writes are simply repeated).
  std::size_t again = 0;
  if (auto before = write_all(db, run, std::span<const PendingWrite>(writes).first(failed), again); !before) {
    return before;
  }
  return outcome;
}

Status queue_write(Run& run, PendingWrite write) {
  run.pending_chunks += write.chunks ? write.chunks->chunks.size() : 0;
  run.writes.push_back(std::move(write));
  if (run.writes.size() < kBatchFiles && run.pending_chunks < kBatchChunks) return {};
  return write_pending(run);
}

Status index_one(Run& run, const std::string& path, Prepared& file) {
  if (file.skipped) return queue_write(run, PendingWrite{path, {}, std::nullopt});
  run.seen.insert(path);
  auto same = indexed_with_hash(run, path, file.hash);
  if (!same) return std::unexpected(same.error());
  if (*same) return {};
  // No lock while embedding: searches and the watcher go on.
  auto chunks = std::move(*file.cut);
  if (chunks) chunks = embed_chunks(*run.model, path, std::move(*chunks));
  if (!chunks) {
    launch_log(fmt::format("index: skipped {}: {}", path, chunks.error().message));
    return {};
  }
  return queue_write(run, PendingWrite{path, std::move(file.hash), std::move(*chunks)});
}

// Second pass: the to-do list is read and cut on the pool, then embedded and
// written here, in order. What was queued before a stop or an error is written.
Status new_files(Run& run, BlockingPool* pool, std::size_t ahead) {
  auto work = [&](std::size_t t) { return prepare_file(run, run.todo[t], true); };
  auto use = [&](std::size_t t, Prepared& file) -> Status {
    if (!run.report_files()) return stopped();
    ++run.count;
    if (!file.bytes) return {};  // unreadable: not seen, so its old rows go at the end of the stage
    const std::size_t i = run.todo[t];
    run.tasks[i] = std::move(file.tasks);
    return index_one(run, run.paths[i], file);
  };
  auto outcome = in_order<Prepared>(pool, ahead, run.todo.size(), work, use);
  auto written = write_pending(run);
  return outcome ? written : outcome;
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
  // Reading, hashing and cutting spread over the pool; embedding and every
  // write stay on this thread, in the order of the list.
  const std::size_t ahead = 4 * run.threads;  // slices
  if (auto st = known_files(run, run.pool.get(), ahead); !st) return st;
  if (auto st = new_files(run, run.pool.get(), ahead); !st) return st;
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

bool is_markdown(const fs::path& file) { return file.extension() == ".md"; }

// The vault and the tasks of its notes as the files stage read them (a note
// it could not read keeps its rows). Files whose names are not UTF-8 were
// left out of that stage but their notes still count here: the folder is
// then listed and read again.
std::pair<VaultInfo, NoteReading> vault_and_tasks(Run& run) {
  NoteReading reading;
  reading.gone.push_back(run.root);  // a note of the folder that is not listed is gone
  if (run.unnamed > 0) {
    const auto listed = git_ls_files(run.root);
    VaultInfo vault = read_vault(run.root, listed);
    for (const auto& file : listed) {
      if (!is_markdown(file)) continue;
      const std::string path = path_text(file);
      auto bytes = read_bytes(path);
      reading.notes.emplace(path, bytes ? note_tasks(path, *bytes, vault.template_folders) : std::nullopt);
    }
    return {std::move(vault), std::move(reading)};
  }
  for (std::size_t i = 0; i < run.listed.size(); ++i) {
    if (is_markdown(run.listed[i])) reading.notes.emplace(run.paths[i], std::move(run.tasks[i]));
  }
  return {run.vault, std::move(reading)};
}

// The source folders nested in the folder: their notes are theirs.
Result<std::vector<std::string>> nested_roots(Run& run) {
  auto index = run.store.index.lock();
  if (!index) return std::unexpected(index.error());
  std::vector<std::string> nested;
  for (auto& root : list_root_paths((*index)->db)) {
    if (root.size() > run.root.size() && root.starts_with(run.root) && root[run.root.size()] == '/') {
      nested.push_back(std::move(root));
    }
  }
  return nested;
}

Status names_stage(Run& run) {
  auto count = indexed_file_count(run);
  if (!count) return std::unexpected(count.error());
  run.files = *count;
  if (!run.report_stage(ImportStage::kNames)) return stopped();
  run.repo_terms = repo_terms(run.path);
  std::vector<Term> terms = run.repo_terms;
  auto [vault, reading] = vault_and_tasks(run);
  auto nested = nested_roots(run);
  if (!nested) return std::unexpected(nested.error());
  reading.kept = std::move(*nested);
  {
    auto timeline = run.store.timeline.lock();
    if (!timeline) return std::unexpected(timeline.error());
    if (auto st = sync_vault_tasks(**timeline, reading); !st) return st;
  }
  terms.insert(terms.end(), vault.terms.begin(), vault.terms.end());
  auto dictionary = run.store.dictionary.lock();
  if (!dictionary) return std::unexpected(dictionary.error());
  auto joined = join_distinct_terms((*dictionary)->terms(), terms);
  // Nothing new (and nothing repeated before): the dictionary built from the
  // joined list is the one already there.
  if (joined.size() == (*dictionary)->terms().size()) return {};
  **dictionary = build_dictionary(joined);
  return {};
}

std::size_t commit_count(const std::vector<Event>& events) {
  std::size_t n = 0;
  for (const auto& event : events) n += event.kind == EventKind::kCommit ? 1 : 0;
  return n;
}

// What the last history import of a folder found, kept so that a re-import
// whose inputs did not move reads no history again.
struct HistoryMark {
  std::string inputs;  // history_inputs when it was read
  std::string probe;   // the id of one commit event it stored; empty when it stored none
  std::uint64_t commits = 0;
};

// Canonical root -> its mark. Process-wide like the vault infos: a new
// process reads every folder's history once.
Guarded<std::map<std::string, HistoryMark>>& history_marks() {
  static auto* marks =
      new Guarded<std::map<std::string, HistoryMark>>();  // never destroyed: import threads may outlive main
  return *marks;
}

// A digest of everything the history read and the identity discovery depend
// on: the project's name, every ref with HEAD (the reflog moves with them),
// git's configuration (e-mails, remotes, credential names), identity.json and
// the GitHub CLI's logins.
std::string history_inputs(const std::string& folder) {
  std::string inputs = project_name(folder);
  for (const auto& part :
       {git_output(folder, {"show-ref", "--head"}, GitPaths::kOwnBytes),
        git_output(folder, {"config", "--list"}, GitPaths::kOwnBytes), identity_json(identity_file()).dump()}) {
    inputs += '\0';
    inputs += part;
  }
  for (const auto& login : hosts_file_logins()) {
    inputs += '\0';
    inputs += login;
  }
  return sha256(inputs);
}

// True when the timeline holds the event; false when it cannot tell.
bool timeline_has_event(Db& timeline, const std::string& id) {
  auto stmt = timeline.cached("SELECT 1 FROM events WHERE id = ?1");
  if (!stmt) return false;  // unknown: the history is read again
  (*stmt)->bind(1, id);
  auto row = (*stmt)->step();
  const bool found = row && *row;
  (*stmt)->reset();
  return found;
}

std::string first_commit_id(const std::vector<Event>& events) {
  for (const auto& event : events) {
    if (event.kind == EventKind::kCommit) return event.id;
  }
  return {};
}

// The mark of the folder's last history read when its inputs are still
// `inputs` and the events it stored are still there (the folder may have been
// removed and added again).
Result<std::optional<HistoryMark>> unmoved_history(Run& run, const std::string& inputs) {
  std::optional<HistoryMark> mark;
  if (auto marks = history_marks().lock_anyway(); marks->contains(run.root)) mark = marks->at(run.root);
  if (!mark || mark->inputs != inputs) return std::nullopt;
  if (mark->probe.empty()) return mark;
  auto timeline = run.store.timeline.lock();
  if (!timeline) return std::unexpected(timeline.error());
  if (!timeline_has_event(**timeline, mark->probe)) return std::nullopt;
  return mark;
}

Status history_stage(Run& run) {
  if (!run.report_stage(ImportStage::kHistory)) return stopped();
  std::string inputs = history_inputs(run.path);
  auto mark = unmoved_history(run, inputs);
  if (!mark) return std::unexpected(mark.error());
  std::vector<Event> events;
  if (!*mark) {
    (void)gather_identity({run.path});  // keeps identity.json current for the history import
    inputs = history_inputs(run.path);  // the gathering may have written identity.json
    events = import_git_history(run.path, std::nullopt);
  }
  // With nothing moved, the terms are written again and the events stay.
  HistoryBatch batch{project_name(run.path), run.repo_terms, std::move(events)};
  if (!run.report_stage(ImportStage::kHistory)) return stopped();
  auto timeline = run.store.timeline.lock();
  if (!timeline) return std::unexpected(timeline.error());
  auto written = upsert_entities(**timeline, batch);
  auto marks = history_marks().lock_anyway();
  if (!written) {
    launch_log(fmt::format("sources: no git history in {} ({})", run.path, written.error().message));
    run.commits = 0;
    marks->erase(run.root);
    return {};
  }
  if (*mark) {
    run.commits = (*mark)->commits;
    return {};
  }
  run.commits = commit_count(batch.events);
  marks->insert_or_assign(run.root, HistoryMark{inputs, first_commit_id(batch.events), run.commits});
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

std::size_t default_import_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 7);
}

Result<SourceStats> import_source(Store& store, const std::string& path, const ProgressCallback& progress,
                                  ImportOptions options) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return fail(fmt::format("{} is not a folder", path));
  if (options.before_listing) options.before_listing(path);
  const std::size_t threads = options.threads > 0 ? options.threads : default_import_threads();
  Run run{store, progress,          threads, threads > 1 ? std::make_unique<BlockingPool>(threads) : nullptr,
          path,  project_name(path)};
  for (auto* stage : {&prepare, &files_stage, &names_stage, &history_stage, &agents_stage, &mark_indexed}) {
    if (auto st = stage(run); !st) return std::unexpected(st.error());
  }
  return done_stage(run);
}

}  // namespace korvel
