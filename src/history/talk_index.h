// The transcript index: talk.sqlite in the data directory, a contentless
// full-text index of every user and assistant message of the Claude Code and
// Codex sessions changed in the last 60 days, refreshed file by file.
//
// Locks. Every use of the connection holds the talk lock (`TalkIndex::lock`).
// The refresh guard is a second lock that is only ever tried: a refresh that
// finds it held returns at once. The refresh takes the guard first, then the
// talk lock for short spells (the `seen` check of a file, the file's
// transaction, the prune) and never reads a transcript while holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "base/sqlite.h"

namespace korvel {

inline constexpr const char* kTalkFileName = "talk.sqlite";

// How far back a transcript's modification time may lie: 60 days.
inline constexpr std::int64_t kTalkWindowSeconds = 5'184'000;

// One handle on talk.sqlite: the connection behind the talk lock, and the
// refresh guard. Shared by the refresh thread, session search and the wipe.
class TalkIndex {
 public:
  // Opens `file` for reading and writing, creating it when missing, and runs
  // the schema batch (WAL, synchronous NORMAL, tables seen, rows, talk_fts,
  // talk_vocab). When the file or the schema fails, writes "talk: <file>
  // would not open (<error>); searching nothing" to the launch log and works
  // on an in-memory database with the same schema, for the life of the
  // object. An in-memory database that cannot be opened either throws
  // std::runtime_error("an in-memory database") (an impossible state).
  static std::shared_ptr<TalkIndex> open(const std::filesystem::path& file);

  // For the mcp and tool modes: `file` opened read-only, never created, no
  // schema or pragma run. While the file is missing or cannot be opened the
  // index has no connection: `lock` fails and searches answer an empty list;
  // each `lock` tries to open it again.
  static std::shared_ptr<TalkIndex> open_read_only(const std::filesystem::path& file);

  TalkIndex(const TalkIndex&) = delete;
  TalkIndex& operator=(const TalkIndex&) = delete;

  // Takes the talk lock and hands out the open connection. Fails with the
  // poisoned-lock error, or (read-only) with the reason the file cannot be
  // opened.
  [[nodiscard]] Result<Locked<Db>> lock();

  // The refresh guard; only ever tried (`try_lock`), never waited for.
  std::mutex& refresh_guard() { return refresh_guard_; }

  const std::filesystem::path& file() const { return file_; }
  bool read_only() const { return read_only_; }
  bool in_memory() const { return in_memory_; }

 private:
  TalkIndex(std::filesystem::path file, bool read_only, bool in_memory, Db db);

  const std::filesystem::path file_;
  const bool read_only_;
  const bool in_memory_;
  Guarded<Db> db_;            // the talk lock: the connection (not open: read-only, file missing)
  std::mutex refresh_guard_;  // held by the running refresh; only tried
};

// A large refresh's FTS5 settings (a first build, kTalkBulkBytes and more):
// the hash holds a whole batch, so each batch is written out once as one
// segment, and nothing is merged while the batches are written (up to 64
// segments of one size, 512 MiB of text, which FTS5 then merges at once to
// stay far below its limit of 2,000 segments); then the refresh merges every
// segment into one with kTalkMergeStep until a step finds nothing to do, one
// pass over the entries instead of one per level of merges. SQL on the FTS5
// table talk_fts.
inline constexpr std::string_view kTalkBulkWrites =
    "INSERT INTO talk_fts (talk_fts, rank) VALUES ('hashsize', 33554432);"
    "INSERT INTO talk_fts (talk_fts, rank) VALUES ('automerge', 0);"
    "INSERT INTO talk_fts (talk_fts, rank) VALUES ('crisismerge', 64);";
// One step of that merge: at most 2,000 pages (about 8 MB) written, so a
// search waits for one step at most.
inline constexpr std::string_view kTalkMergeStep = "INSERT INTO talk_fts (talk_fts, rank) VALUES ('merge', -2000)";
// A refresh writes in bulk from this many listed bytes of changed
// transcripts: below it, merging the whole index at its end would cost
// more than it saves.
inline constexpr std::uint64_t kTalkBulkBytes = std::uint64_t{64} << 20;

// How a refresh has FTS5 write the full-text entries. Either way the index
// holds the same terms with the same counts, so every search answers the
// same hits with the same bm25 scores; only its inner layout (how the
// entries are split into segments) differs.
enum class TalkFtsWrites {
  // The hash holds a whole batch, so each batch is written out once, as one
  // segment; a large refresh writes with kTalkBulkWrites.
  kBatched,
  // FTS5's own settings: the hash is written out at every 1 MiB, and every
  // four segments of one size are merged as they come (for tests that
  // compare the two).
  kFts5Defaults,
};

// How a refresh reads and writes. Whatever the figures, the rows stored are
// the same, with the same ids.
struct TalkRefreshOptions {
  // Threads that read transcripts while one writer stores them; 0: half the
  // machine's cores, from 1 to kTalkReaders.
  unsigned readers = 0;
  // Called on the refresh's thread with each batch's transaction open, its
  // rows written and not yet committed (for tests that stop a refresh there).
  std::function<void()> before_commit;
  TalkFtsWrites fts_writes = TalkFtsWrites::kBatched;
  // With kBatched, from how many listed bytes of changed transcripts the
  // refresh writes in bulk (kTalkBulkWrites).
  std::uint64_t bulk_bytes = kTalkBulkBytes;
};

// Readers a refresh starts at most when not told.
inline constexpr unsigned kTalkReaders = 4;
// A batch, stored in one transaction, ends after this many files or this
// many bytes of message text: a search waits for at most one batch.
inline constexpr size_t kTalkBatchFiles = 64;
inline constexpr std::uint64_t kTalkBatchBytes = std::uint64_t{8} << 20;
// How far, in listed bytes of transcript, the readers run ahead of the writer.
inline constexpr std::uint64_t kTalkReadAheadBytes = std::uint64_t{64} << 20;

// What one refresh did.
struct TalkRefreshTally {
  bool ran = false;              // false: another refresh held the guard
  std::uint64_t files_read = 0;  // changed files whose rows were replaced
  std::uint64_t rows_written = 0;
  std::uint64_t files_pruned = 0;
};

// Brings `index` up to date with the transcripts under $HOME/.claude/projects
// and $HOME/.codex/sessions: every ".jsonl" file modified in the last 60
// days whose path, size or modification time changed since it was indexed
// has its rows replaced; files no longer met are pruned. The changed files
// are read on a few threads without the talk lock and stored in listing
// order, several whole files per transaction (a batch), so the row ids do
// not depend on the threads and an interrupted refresh leaves every file
// with its old rows or its new ones. Writes "talk: read <n> session files,
// <m> rows, in <time>" to the launch log when a file was read, and "talk:
// refresh stopped: <error>" when a transaction fails (that batch is rolled
// back and the refresh ends). Returns at once, touching nothing, when
// another refresh holds the guard. Requires: not the talk lock.
TalkRefreshTally refresh_talk_index(TalkIndex& index, const TalkRefreshOptions& options = {});

// The process's talk index: the one installed, else talk.sqlite of the data
// directory opened with `TalkIndex::open` on first use (one opener; later
// callers get the same object). Never fails.
std::shared_ptr<TalkIndex> talk_index();

// For the mcp and tool modes, before their first search: installs
// talk.sqlite of the data directory opened with `TalkIndex::open_read_only`
// as the process's talk index, unless one is there already (then nothing
// changes). Never creates the file.
void use_read_only_talk_index();

// Body of the refresh thread: one `refresh_talk_index` of the process's talk
// index, then it ends.
void talk_refresh_thread();

// Empties the process's talk index: "DELETE FROM talk_fts; DELETE FROM rows;
// DELETE FROM seen;" as one batch under the talk lock (the file is opened,
// and created, on first use). Answers the database's error on failure.
[[nodiscard]] Status clear_talk_index();

// "420ms" below one second, else seconds with one decimal: "1.5s", "25s".
std::string duration_text(std::chrono::milliseconds elapsed);

}  // namespace korvel
