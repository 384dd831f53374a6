// The "files" stage of a folder import: each listed file read, hashed and cut
// on the pool, then embedded and written on the importing thread in the order
// of the list, in bounded batches.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <semaphore>
#include <span>
#include <unordered_set>

#include "base/file.h"
#include "base/in_order.h"
#include "base/launch_log.h"
#include "base/text.h"
#include "local/store.h"
#include "sources/chunker.h"
#include "sources/file_index.h"
#include "sources/file_types.h"
#include "sources/import_stages.h"
#include "sources/vault_tasks.h"

namespace korvel {
namespace {

// Files written in one transaction: a transaction per file costs more than
// its rows (the full-text index flushes at every commit), and a bounded batch
// keeps the index lock short for searches and the watcher.
constexpr std::size_t kBatchFiles = 64;
constexpr std::size_t kBatchChunks = 4096;

// Known files handed to a pool thread at once. Reading and hashing one is
// short, and keeps nothing of it but its hash: a slice of 8 (as for cutting)
// made most of an unchanged re-import the hand-over of slices, and each
// hand-over waits for a core when the pool runs at the import's low
// priority on a busy machine.
constexpr std::size_t kKnownSlice = 64;

// The whole file, or none when it cannot be read or is no longer a regular
// file (a pipe put in its place is never waited on).
std::optional<std::string> read_bytes(const std::string& path) {
  auto bytes = read_regular_file_no_follow(path);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

// One file's rows to write: its chunks, or none to delete its rows (a note
// that is not read as a note).
struct PendingWrite {
  std::string path;
  std::string hash;
  std::optional<FileChunks> chunks;
};

// The stage's own state, on the importing thread's stack. While the stage
// hands work to its pool, the workers only read `folder`; everything else
// belongs to the importing thread.
struct FilesRun {
  Store& store;
  const FolderListing& folder;
  const ImportReports& reports;
  std::unordered_set<std::string> seen;  // paths read whose rows stay
  std::vector<std::size_t> todo;         // indices into the listing: files to read, cut and write
  std::vector<PendingWrite> writes;      // in list order, not yet written
  std::size_t pending_chunks = 0;
  std::uint64_t count = 0;  // files read so far
  FilesRead read;

  bool report() const { return reports.files(count, folder.listed.size()); }
};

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
// unless it is skipped. Its bytes are let go of either way.
Prepared prepare_file(const FolderListing& folder, std::size_t i, bool cut) {
  Prepared out;
  const std::string& path = folder.paths[i];
  out.bytes = read_bytes(path);
  if (!out.bytes) return out;
  out.hash = sha256(*out.bytes);
  out.skipped = skip_vault_note(path, *out.bytes, folder.vault.template_folders);
  out.tasks = note_tasks(path, *out.bytes, folder.vault.template_folders);
  if (cut && !out.skipped) {
    const bool pdf = file_kind(path) == FileKind::kPdf;
    if (pdf) pdf_slots().acquire();
    out.cut = cut_file(path, *out.bytes, folder.vault);  // answers every failure as a value
    if (pdf) pdf_slots().release();
  }
  out.bytes = std::string();  // only its presence counts from here on
  return out;
}

// First pass: known files whose content is unchanged are seen at once; the
// others go to the to-do list.
Status known_files(FilesRun& run, BlockingPool* pool, std::size_t ahead) {
  std::vector<std::size_t> known;
  for (std::size_t i = 0; i < run.folder.paths.size(); ++i) {
    if (!run.folder.stored.contains(run.folder.paths[i]))
      run.todo.push_back(i);
    else
      known.push_back(i);
  }
  std::vector<std::size_t> todo_known;
  auto work = [&](std::size_t k) { return prepare_file(run.folder, known[k], false); };
  auto use = [&](std::size_t k, Prepared& file) -> Status {
    if (!run.report()) return stopped();
    const std::size_t i = known[k];
    if (!file.bytes || file.hash != run.folder.stored.at(run.folder.paths[i]) || file.skipped) {
      todo_known.push_back(i);
      return {};
    }
    run.seen.insert(run.folder.paths[i]);
    run.read.tasks[i] = std::move(file.tasks);
    ++run.count;
    return {};
  };
  auto st = in_order<Prepared>(pool, ahead, known.size(), work, use, kKnownSlice);
  // The second pass takes new and changed files in the order they were listed.
  std::vector<std::size_t> todo;
  std::merge(run.todo.begin(), run.todo.end(), todo_known.begin(), todo_known.end(), std::back_inserter(todo));
  run.todo = std::move(todo);
  return st;
}

// True when the index holds `path` with this hash already (perhaps under
// another root).
Result<bool> indexed_with_hash(Store& store, const std::string& path, const std::string& hash) {
  auto index = store.index.lock();
  if (!index) return std::unexpected(index.error());
  auto stmt = (*index)->db.cached("SELECT hash FROM files WHERE path = ?1");
  if (!stmt) return false;  // the check only saves work: without it the file is cut again
  (*stmt)->bind(1, path);
  auto row = (*stmt)->step();
  const bool same = row && *row && (*stmt)->text(0) == hash;
  (*stmt)->reset();
  return same;
}

// Writes `writes` in list order as one transaction: all or nothing. When a
// file fails, `failed` is its position and its error is answered; when the
// transaction itself fails, `failed` is the number of writes.
Status write_all(Db& db, const FolderListing& folder, std::span<const PendingWrite> writes, std::size_t& failed) {
  failed = writes.size();
  Transaction tx(db);
  if (auto st = tx.begin(); !st) return st;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const PendingWrite& write = writes[i];
    // No savepoint per file: each one would make the full-text index write
    // its pending terms out as a segment of their own.
    auto st = write.chunks ? write_file_rows(db, folder.root, folder.kind, write.path, write.hash, write.chunks->chunks,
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
Status write_pending(FilesRun& run) {
  if (run.writes.empty()) return {};
  std::vector<PendingWrite> writes = std::move(run.writes);
  run.writes.clear();
  run.pending_chunks = 0;
  auto index = run.store.index.lock();
  if (!index) return std::unexpected(index.error());
  Db& db = (*index)->db;
  std::size_t failed = 0;
  auto outcome = write_all(db, run.folder, writes, failed);
  if (outcome || failed == writes.size()) return outcome;
  // The whole batch was rolled back: the files before the failing one go in
  // again without it (a rare path, so the writes are simply repeated).
  std::size_t again = 0;
  if (auto before = write_all(db, run.folder, std::span<const PendingWrite>(writes).first(failed), again); !before) {
    return before;
  }
  return outcome;
}

Status queue_write(FilesRun& run, PendingWrite write) {
  run.pending_chunks += write.chunks ? write.chunks->chunks.size() : 0;
  run.writes.push_back(std::move(write));
  if (run.writes.size() < kBatchFiles && run.pending_chunks < kBatchChunks) return {};
  return write_pending(run);
}

Status index_one(FilesRun& run, const std::string& path, Prepared& file) {
  if (file.skipped) return queue_write(run, PendingWrite{path, {}, std::nullopt});
  run.seen.insert(path);
  auto same = indexed_with_hash(run.store, path, file.hash);
  if (!same) return std::unexpected(same.error());
  if (*same) return {};
  // No lock while embedding: searches and the watcher go on.
  auto chunks = std::move(*file.cut);
  if (chunks) chunks = embed_chunks(*run.folder.model, path, std::move(*chunks));
  if (!chunks) {
    launch_log(fmt::format("index: skipped {}: {}", path, chunks.error().message));
    return {};
  }
  return queue_write(run, PendingWrite{path, std::move(file.hash), std::move(*chunks)});
}

// Second pass: the to-do list is read and cut on the pool, then embedded and
// written here, in order. What was queued before a stop or an error is written.
Status new_files(FilesRun& run, BlockingPool* pool, std::size_t ahead) {
  auto work = [&](std::size_t t) { return prepare_file(run.folder, run.todo[t], true); };
  auto use = [&](std::size_t t, Prepared& file) -> Status {
    if (!run.report()) return stopped();
    ++run.count;
    if (!file.bytes) return {};  // unreadable: not seen, so its old rows go at the end of the stage
    const std::size_t i = run.todo[t];
    run.read.tasks[i] = std::move(file.tasks);
    return index_one(run, run.folder.paths[i], file);
  };
  auto outcome = in_order<Prepared>(pool, ahead, run.todo.size(), work, use);
  auto written = write_pending(run);
  return outcome ? written : outcome;
}

// End of the stage: vault info, vanished files, digest, vectors.
Status finish_files(FilesRun& run) {
  const std::size_t listed = run.folder.listed.size();
  if (!run.reports.files(listed, listed)) return stopped();
  auto index = run.store.index.lock();
  if (!index) return std::unexpected(index.error());
  IndexData& data = **index;
  vault_infos().lock_anyway()->insert_or_assign(run.folder.root, run.folder.vault);
  auto gone = indexed_paths_not_seen(data.db, run.folder.root, run.seen);
  if (!gone) return std::unexpected(gone.error());
  for (const auto& path : *gone) {
    if (auto st = delete_file_index(data.db, path); !st) return st;
  }
  auto digest = root_digest(data.db, run.folder.root);
  if (!digest) return std::unexpected(digest.error());
  // indexed_at waits for the last stage: a root that has it is never resumed.
  if (auto st = save_root_digest(data.db, run.folder.root, run.folder.kind, *digest); !st) return st;
  return load_vectors(data);
}

}  // namespace

Result<FilesRead> files_stage(Store& store, const FolderListing& folder, const ImportReports& reports,
                              BlockingPool* pool, std::size_t threads) {
  FilesRun run{store, folder, reports};
  run.read.tasks.resize(folder.listed.size());
  // Reading, hashing and cutting spread over the pool; embedding and every
  // write stay on this thread, in the order of the list.
  const std::size_t ahead = 4 * threads;  // slices
  if (auto st = known_files(run, pool, ahead); !st) return std::unexpected(st.error());
  if (auto st = new_files(run, pool, ahead); !st) return std::unexpected(st.error());
  if (auto st = finish_files(run); !st) return std::unexpected(st.error());
  return std::move(run.read);
}

}  // namespace korvel
