#include "local/timeline.h"

#include <string>

namespace korvel {
namespace {

constexpr const char* kForgottenCheck =
    "SELECT 1 FROM forgotten WHERE CAST(strftime('%s', ?1) AS INTEGER) BETWEEN since AND until";

// Rows written before a failure stay: the savepoint is released (committed)
// on both paths. Only when SQLite itself has already rolled the whole
// transaction back (disk full, I/O error) does release fail, and then the
// original error is what the caller sees. When this savepoint opened the
// transaction, a failed release (its commit) rolls it back, so the
// connection is never left inside a transaction that nothing commits.
class WriteScope {
 public:
  explicit WriteScope(Db& db) : db_(db) {}
  ~WriteScope() {
    if (open_) (void)release();  // best effort: an earlier error is already returned
  }
  [[nodiscard]] Status begin() {
    outermost_ = !db_.in_transaction();
    auto st = db_.exec("SAVEPOINT timeline_write");
    open_ = st.has_value();
    return st;
  }
  [[nodiscard]] Status release() {
    open_ = false;
    return db_.release("timeline_write", outermost_);
  }

 private:
  Db& db_;
  bool open_ = false;
  bool outermost_ = false;  // opened the transaction: its release commits
};

// Whether the event's time lies in a recorded forgotten range.
Result<bool> is_forgotten(Db& db, const std::string& ts) {
  auto stmt = db.cached(kForgottenCheck);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, ts);
  auto row = (*stmt)->step();
  (*stmt)->reset();
  if (!row) return std::unexpected(row.error());
  return *row;
}

Status insert_event(Db& db, const Event& e) {
  return db.execute(
      "INSERT OR REPLACE INTO events (id, ts, kind, project, actor, text, entities, source_kind, source_ref, "
      "session_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      e.id, e.ts, event_kind_name(e.kind), e.project, actor_name(e.actor), e.text, entities_json(e.entities),
      source_kind_name(e.source.kind), e.source.ref, e.session_id);
}

Result<std::size_t> write_events(Db& db, const std::vector<Event>& events) {
  // Until the user first forgets a day there is no table and nothing is
  // forgotten; once it exists, a failing check must not let events through.
  auto has_forgotten = db.has_table("forgotten");
  if (!has_forgotten) return std::unexpected(has_forgotten.error());
  std::size_t written = 0;
  for (const auto& e : events) {
    if (*has_forgotten) {
      auto forgotten = is_forgotten(db, e.ts);
      if (!forgotten) return std::unexpected(forgotten.error());
      if (*forgotten) continue;
    }
    if (auto st = insert_event(db, e); !st) return std::unexpected(st.error());
    ++written;
  }
  return written;
}

Status write_terms(Db& db, const HistoryBatch& batch) {
  for (const auto& t : batch.terms) {
    auto st = db.execute("INSERT OR REPLACE INTO entities (text, kind, ref, project) VALUES (?1, ?2, ?3, ?4)", t.text,
                         entity_kind_name(t.kind), t.ref, batch.project);
    if (!st) return st;
  }
  return {};
}

template <class T>
Result<T> finish(WriteScope& scope, Result<T> outcome) {
  auto released = scope.release();
  if (!outcome) return outcome;
  if (!released) return std::unexpected(released.error());
  return outcome;
}

}  // namespace

Result<std::size_t> insert_events(Db& db, const std::vector<Event>& events) {
  WriteScope scope(db);
  if (auto st = scope.begin(); !st) return std::unexpected(st.error());
  return finish(scope, write_events(db, events));
}

Result<std::pair<std::size_t, std::size_t>> upsert_entities(Db& db, const HistoryBatch& batch) {
  using Counts = std::pair<std::size_t, std::size_t>;
  WriteScope scope(db);
  if (auto st = scope.begin(); !st) return std::unexpected(st.error());
  Result<Counts> outcome = [&]() -> Result<Counts> {
    if (auto st = write_terms(db, batch); !st) return std::unexpected(st.error());
    if (auto n = write_events(db, batch.events); !n) return std::unexpected(n.error());
    std::size_t commits = 0;
    for (const auto& e : batch.events) commits += e.kind == EventKind::kCommit ? 1 : 0;
    return Counts{batch.terms.size(), commits};
  }();
  return finish(scope, std::move(outcome));
}

Result<Event> event_from_row(const Statement& row) {
  Event e;
  e.id = row.text(0);
  e.ts = row.text(1);
  auto kind = parse_event_kind(row.text(2));
  if (!kind) return std::unexpected(kind.error());
  e.kind = *kind;
  e.project = row.optional_text(3);
  auto actor = parse_actor(row.text(4));
  if (!actor) return std::unexpected(actor.error());
  e.actor = *actor;
  e.text = row.text(5);
  auto entities = parse_entities_json(row.text(6));
  if (!entities) return std::unexpected(entities.error());
  e.entities = std::move(*entities);
  auto source = parse_source_kind(row.text(7));
  if (!source) return std::unexpected(source.error());
  e.source.kind = *source;
  e.source.ref = row.text(8);
  e.session_id = row.optional_text(9);
  return e;
}

}  // namespace korvel
