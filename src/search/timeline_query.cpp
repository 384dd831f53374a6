/*
 * Answers two reads of the events table as JSON arrays. Both entry points open the store, take the
 * timeline lock, prepare and bind a statement, and pass it to collect, which steps it and turns
 * rows into objects through a converter function. The lock result is a local declared before the
 * statement, so the statement is stepped and destroyed while the lock is still held. The
 * converters read columns by number, so a SELECT list and its converter have to change together.
 */
#include "search/timeline_query.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "local/store.h"
#include "search/source_hit.h"
#include "search/sqlite_columns.h"

namespace korvel {
namespace {

// Sorting by epoch second orders events by instant, not by text: 2024-01-01T01:00:00+02:00 is
// 23:00 UTC and so older than 2023-12-31T23:30:00Z, though its text is greater.
constexpr const char* kTimelineSql =
    "SELECT id, ts, kind, project, actor, text, entities, source_kind, source_ref, session_id\n"
    "               FROM events ORDER BY strftime('%s', ts) DESC LIMIT ?1";

constexpr const char* kQueryHead =
    "SELECT id, ts, kind, project, actor, text, source_kind, source_ref FROM events\n"
    "            WHERE ";
// A NULL parameter switches its filter off, so one text serves any combination of filters. The
// text opens with AND, so what is put before it must be a complete condition.
constexpr const char* kQueryTail =
    " AND (?1 IS NULL OR project = ?1)\n"
    "              AND (?2 IS NULL OR strftime('%s', ts) >= strftime('%s', ?2))\n"
    "              AND (?3 IS NULL OR strftime('%s', ts) < strftime('%s', ?3))\n"
    "              AND (?4 IS NULL OR text LIKE '%' || ?4 || '%')\n"
    "              AND text NOT LIKE '<%' AND text NOT LIKE '[Image%'\n"
    "            ORDER BY strftime('%s', ts) DESC LIMIT ?5";

Json source_of(const std::string& kind, const std::string& ref) {
  Json source = Json::object();
  source["kind"] = kind;
  source["ref"] = ref;
  source["title"] = ref;
  return source;
}

Json entities_of(const std::string& text) {
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : Json::array();  // not JSON: shown as no entities
}

// A TimelineItem from a row of kTimelineSql; none when a column holds a
// value of another type.
std::optional<Json> timeline_item(const Statement& row) {
  auto id = text_column(row, 0), ts = text_column(row, 1), kind = text_column(row, 2);
  auto project = nullable_text_column(row, 3);
  auto actor = text_column(row, 4), text = text_column(row, 5), entities = text_column(row, 6);
  auto source_kind = text_column(row, 7), source_ref = text_column(row, 8);
  auto session = nullable_text_column(row, 9);
  if (!id || !ts || !kind || !project.ok || !actor || !text || !entities || !source_kind || !source_ref ||
      !session.ok) {
    return std::nullopt;
  }
  Json item = Json::object();
  item["actor"] = *actor;
  item["entities"] = entities_of(*entities);
  item["id"] = *id;
  item["kind"] = *kind;
  item["project"] = project.value ? Json(*project.value) : Json(nullptr);
  if (session.value) item["sessionId"] = *session.value;
  item["source"] = source_of(*source_kind, *source_ref);
  item["text"] = *text;
  item["ts"] = *ts;
  return item;
}

// A TimelineQueryItem from a row of the query statement.
std::optional<Json> query_item(const Statement& row) {
  auto id = text_column(row, 0), ts = text_column(row, 1), kind = text_column(row, 2);
  auto project = nullable_text_column(row, 3);
  auto actor = text_column(row, 4), text = text_column(row, 5);
  // This SELECT has no entities column, so source_kind is column 6 here but column 7 in
  // timeline_item.
  auto source_kind = text_column(row, 6), source_ref = text_column(row, 7);
  if (!id || !ts || !kind || !project.ok || !actor || !text || !source_kind || !source_ref) return std::nullopt;
  Json item = Json::object();
  item["actor"] = *actor;
  item["at"] = *ts;
  item["id"] = *id;
  item["kind"] = *kind;
  item["project"] = project.value ? Json(*project.value) : Json(nullptr);
  item["source"] = source_of(*source_kind, *source_ref);
  item["text"] = std::string(first_chars(*text, kTimelineQueryTextChars));
  return item;
}

using RowToItem = std::optional<Json> (*)(const Statement&);

// Steps through the rows: unreadable ones are left out, a stepping error
// ends the list with what was read.
Json collect(Statement& stmt, RowToItem to_item) {
  Json items = Json::array();
  while (true) {
    auto row = stmt.step();
    if (!row || !*row) return items;
    if (auto item = to_item(stmt)) items.push_back(std::move(*item));
  }
}

}  // namespace

Result<Json> timeline(const StoreAccess& store_access, std::optional<std::uint64_t> limit) {
  const std::uint64_t wanted = limit.value_or(kTimelineDefaultLimit);
  // Checked before the cast: 2^64 - 1 would become -1, and SQLite takes a negative LIMIT as no
  // limit at all.
  if (wanted > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(fmt::format("integer {} is out of range for a 64-bit SQLite parameter", wanted));
  }
  auto opened = store_access.get();
  if (!opened) return std::unexpected(opened.error());
  auto db = (*opened)->timeline.lock();
  if (!db) return std::unexpected(db.error());
  auto stmt = (*db)->prepare(kTimelineSql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, static_cast<std::int64_t>(wanted));
  Json items = collect(*stmt, timeline_item);
  // LIMIT has to cut from the newest end, so the statement sorts newest first and the order is
  // turned here: seconds 10, 20, 30 with limit 2 are read as 30, 20 and answered as 20, 30.
  std::reverse(items.begin(), items.end());
  return items;
}

std::string timeline_query_sql(std::size_t kinds) {
  std::string clause = "kind NOT IN ('edit', 'window')";
  if (kinds > 0) {
    clause = "kind IN (";
    // Only placeholders enter the text, not the kinds themselves: two kinds give kind IN (?6,?7),
    // numbered on from the five fixed parameters.
    for (std::size_t i = 0; i < kinds; ++i) clause += fmt::format("{}?{}", i == 0 ? "" : ",", i + 6);
    clause += ")";
  }
  return kQueryHead + clause + kQueryTail;
}

Result<Json> timeline_query(const StoreAccess& store_access, const TimelineFilter& filter) {
  // None gives 25, 500 gives 60, and 0 stays 0, which selects no rows. The cap also keeps the
  // later cast to a signed integer in range.
  const std::uint64_t limit = std::min(filter.limit.value_or(kTimelineQueryDefaultLimit), kTimelineQueryMaxLimit);
  const std::vector<std::string> no_kinds;
  const auto& kinds = filter.kinds ? *filter.kinds : no_kinds;
  auto opened = store_access.get();
  if (!opened) return std::unexpected(opened.error());
  auto db = (*opened)->timeline.lock();
  if (!db) return std::unexpected(db.error());
  auto stmt = (*db)->prepare(timeline_query_sql(kinds.size()));
  if (!stmt) return std::unexpected(stmt.error());
  if (auto st = check_parameter_count(*stmt, static_cast<int>(5 + kinds.size())); !st) {
    return std::unexpected(st.error());
  }
  // The argument order is the numbering ?1 to ?5 in kQueryTail. An unset filter has to arrive as
  // NULL for its IS NULL test to let every row through.
  stmt->bind_all(filter.project, filter.since, filter.until, filter.text, static_cast<std::int64_t>(limit));
  for (std::size_t i = 0; i < kinds.size(); ++i) stmt->bind(static_cast<int>(i + 6), kinds[i]);
  return collect(*stmt, query_item);
}

}  // namespace korvel
