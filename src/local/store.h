// The store: the timeline database, the example bank, the index
// data, the known-terms dictionary and the call detection state, each behind
// its own poisonable lock.
//
// Lock order. Most operations hold one member's lock at a time. Where one
// holds several, it takes them in this order and releases in reverse:
//   timeline -> call detection -> dictionary -> example bank
// (the segment classifier takes call detection, dictionary, bank; the wipe
// holds the timeline lock while it takes the dictionary's and the bank's).
// The index lock is never held while waiting for the timeline lock: a caller
// that needs both releases the index lock first. Adding an example releases
// the bank lock before it takes the timeline lock. The embedding model's own
// lock is always the innermost and held for one embedding call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>

#include "base/guarded.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "local/bank.h"
#include "local/dictionary.h"
#include "local/embedding.h"
#include "local/index_db.h"

namespace korvel {

// The moment detector's running state during a call (Store::calls). A new store
// and the start of every call set it to: no time, 0 turns, flag as the call
// side sets it, no last speaker.
struct CallDetection {
  std::optional<std::int64_t> them_last_spoke_ms;  // from the start of the call
  std::uint32_t turns = 0;                         // speaker turns counted
  std::uint8_t flag = 0;                           // set by the start of a call
  std::optional<Speaker> last_speaker;
};

class Store {
 public:
  Store(Db timeline_db, ExampleBank example_bank, IndexData index_data, Dictionary known_terms,
        std::shared_ptr<EmbeddingModel> embedding_model, bool opened_read_only);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Guarded<Db> timeline;       // korvel.sqlite and its statement cache
  Guarded<ExampleBank> bank;  // labelled sentences for call classification
  // index.sqlite, chunk vectors, model handle; a writer waiting for it gets its turn between searches
  Guarded<IndexData, TurnMutex> index;
  Guarded<Dictionary> dictionary;  // the known terms
  Guarded<CallDetection> calls;    // the moment detector's running state
  // The model the store was opened with (index.model starts as the same one);
  // it has a lock of its own.
  const std::shared_ptr<EmbeddingModel> model;
  const bool read_only;  // opened by the command-line modes
};

// Opens the store read-write over `dir` (the data directory), embedding with
// `model` (never null): timeline with its pragmas, schema and migrations;
// index with its old-layout drop, schema, purge and vector load; then the
// example bank (seeds plus stored examples).
// The known-terms dictionary starts empty (start-up fills it from the source
// roots). Fails with the first error; nothing stays open.
[[nodiscard]] Result<std::shared_ptr<Store>> open_store(const std::filesystem::path& dir,
                                                        std::shared_ptr<EmbeddingModel> model);

// Opens both databases of `dir` read-only, embedding with `model` (never
// null; nothing is embedded while opening), loads the chunk vectors, and
// builds an empty bank and dictionary; runs no pragma, migration or purge and
// writes nothing. A missing file is an error.
[[nodiscard]] Result<std::shared_ptr<Store>> open_store_read_only(const std::filesystem::path& dir,
                                                                  std::shared_ptr<EmbeddingModel> model);

// The cause a StoreAccess answers when the embedding model could not be
// fetched from the hub.
inline constexpr const char* kModelNotDownloaded =
    "Korvel needs to download its language model once and could not reach it. Check the internet connection, then "
    "try again.";

// How a StoreAccess opens its store: read-write for the desktop application;
// read-only for the mcp and tool modes, which must never create, migrate or
// write a file of the data directory.
enum class StoreMode { kReadWrite, kReadOnly };

// The way every command, thread and pipeline of a process reaches its one
// store. The composition root makes one per process, in the mode of the run
// mode, and hands it to each part that needs the store; a test makes its own
// around a store it opened, or over a temporary data directory. Copies are
// handles to the same store and its opening, so a detached thread keeps its
// own copy.
//
// Life: nothing is opened when it is made. The first `get` opens the store
// (one thread opens, concurrent callers wait for its outcome); after a
// success every `get` answers that same store for as long as a copy lives
// (holders of the store keep theirs). A failure keeps nothing: the next
// `get` tries the whole opening again. Thread-safe.
class StoreAccess {
 public:
  using DataDir = std::function<std::filesystem::path()>;

  // Opens on first use over `dir()`, asked at each attempt (none: the
  // process's data directory, which follows the environment), with `model`
  // (never null) as the store's embedding model.
  StoreAccess(StoreMode mode, std::shared_ptr<EmbeddingModel> model, DataDir dir = {});
  // Already open: every `get` answers `opened`, and nothing is ever opened
  // (null: every `get` answers "local store: not open").
  explicit StoreAccess(std::shared_ptr<Store> opened);

  // The store, opened on first use. Read-write: a failure answers "local
  // store: <cause>", and the launch log gets "local store: <cause>" once for
  // a run of equal failures and "local store: the failure above came <n> more
  // times" when the run ends (the store opens, or fails another way). When
  // the cause is that the embedding model could not be fetched (a first
  // start without network), the answer's cause is kModelNotDownloaded; the
  // log keeps the fetch's own text.
  // Read-only: a failure answers "Korvel's data in <dir> could not be read:
  // <cause>" and logs nothing.
  [[nodiscard]] Result<std::shared_ptr<Store>> get() const;

  // Waits up to `limit` for the store to be open, whoever opens it; the
  // store, or null when it is still not open. Never opens it itself.
  std::shared_ptr<Store> wait_for(std::chrono::milliseconds limit) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // the opening and its outcome, one for every copy
};

}  // namespace korvel
