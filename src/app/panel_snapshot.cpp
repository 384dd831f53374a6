/*
 * Runs three fixed queries on the timeline database and turns their rows into one JSON object. The
 * command body takes the store, locks the timeline, reads everything in one go and builds the JSON
 * only after unlocking. The open promises and the kept sessions must at least prepare or the whole
 * read fails, while the event count is optional and merely adds a line. Registration stores that
 * body in the command table with its own copy of the store access.
 */
#include "app/panel_snapshot.h"

#include "base/command_table.h"
#include "local/store.h"

namespace korvel {
namespace {

constexpr const char* kOwed = "SELECT text FROM promises WHERE status = 'open' ORDER BY at_ms DESC LIMIT 20";

// The title falls back to 'Call' only when it is null, so an empty title stays empty. A session
// without a consent row gets a null last column, since a scalar subquery with no row yields null.
constexpr const char* kRecent =
    "SELECT s.id, coalesce(s.title, 'Call'), s.started_at,\n"
    "                  (SELECT count(*) FROM promises p WHERE p.session_id = s.id AND p.status = 'open'),\n"
    "                  (SELECT told_at FROM consent c WHERE c.session_id = s.id)\n"
    "                  FROM sessions s WHERE s.keep = 1 ORDER BY s.started_at DESC LIMIT 3";

// Both bounds are local midnights converted back to UTC, and the range is half open. At UTC+2 on
// 10 May it runs from 8 May 22:00 UTC up to, not including, 9 May 22:00 UTC. The day is subtracted
// before the conversion, so a day with a clock change keeps its true length. An unreadable ts
// gives null and is not counted.
constexpr const char* kYesterday =
    "SELECT count(*) FROM events WHERE CAST(strftime('%s', ts) AS INTEGER) >= "
    "CAST(strftime('%s','now','localtime','start of day','-1 day','utc') AS INTEGER)\n"
    "                    AND CAST(strftime('%s', ts) AS INTEGER) < "
    "CAST(strftime('%s','now','localtime','start of day','utc') AS INTEGER)";

Result<std::vector<std::string>> read_owed(Db& db) {
  auto stmt = db.prepare(kOwed);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) return out;   // a stepping error shortens the list
    if (stmt->is_null(0)) continue;  // not text: left out
    out.push_back(stmt->text(0));
  }
}

bool is_integer(const Statement& stmt, int column) { return stmt.column_type(column) == ColumnType::kInteger; }

Result<std::vector<CallListItem>> read_recent(Db& db) {
  auto stmt = db.prepare(kRecent);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<CallListItem> out;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) return out;  // a stepping error shortens the list
    // A row left out here is not replaced by an older one, because LIMIT 3 was already applied in
    // the query.
    if (stmt->is_null(0) || stmt->is_null(1) || stmt->is_null(2) || !is_integer(*stmt, 3)) continue;
    out.push_back(CallListItem{stmt->text(0), stmt->text(1), stmt->text(2), stmt->int64(3), stmt->optional_text(4)});
  }
}

std::vector<std::string> read_morning(Db& db) {
  auto stmt = db.prepare(kYesterday);
  if (!stmt) return {};  // any failure of the count leaves the line out
  auto row = stmt->step();
  if (!row || !*row || !is_integer(*stmt, 0)) return {};
  const auto count = stmt->int64(0);
  if (count <= 0) return {};
  return {"Yesterday: " + std::to_string(count) + " things on your timeline."};
}

}  // namespace

Result<PanelSnapshot> read_panel_snapshot(Db& timeline) {
  PanelSnapshot snapshot;
  auto owed = read_owed(timeline);
  if (!owed) return std::unexpected(owed.error());
  auto recent = read_recent(timeline);
  if (!recent) return std::unexpected(recent.error());
  snapshot.owed = std::move(*owed);
  snapshot.recent = std::move(*recent);
  snapshot.morning = read_morning(timeline);
  return snapshot;
}

Json panel_snapshot_json(const PanelSnapshot& snapshot) {
  Json out = Json::object();
  out["brief"] = nullptr;
  out["recent"] = call_list_item_json(snapshot.recent);
  out["morning"] = snapshot.morning;
  out["owed"] = snapshot.owed;
  return out;
}

Result<Json> panel_snapshot(const StoreAccess& store_access) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  auto db = (*s)->timeline.lock();
  if (!db) return std::unexpected(db.error());
  auto snapshot = read_panel_snapshot(**db);
  // The snapshot owns copies of its strings, so the lock need not cover the error check or the
  // JSON building.
  db->unlock();
  if (!snapshot) return std::unexpected(snapshot.error());
  return panel_snapshot_json(*snapshot);
}

Status register_panel_snapshot(CommandTable& table, const StoreAccess& store_access) {
  return table.add({.name = "panel_snapshot",
                    .runs = Runs::kTask,
                    .body = [store_access](const CommandArgs&) { return panel_snapshot(store_access); },
                    .answer = "PanelSnapshot"});
}

}  // namespace korvel
