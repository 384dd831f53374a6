/*
 * Reads kept calls from the timeline database and turns them into JSON for two commands. A command
 * body goes through with_timeline, which opens the store and holds the timeline lock while a read
 * function steps cached statements into plain structs; the JSON is built from those structs once
 * the lock is gone. The first failing statement or unreadable row ends a read and drops what was
 * gathered so far. Only the consent lookup and the recording check turn a failure into an absent
 * value.
 */
#include "calls/call_list.h"

#include <filesystem>
#include <system_error>

#include "local/store.h"
#include "base/command_table.h"

namespace korvel {
namespace {

// Columns are read by position in read_calls_list, so their order is part of the contract. A call
// without a consent row gets NULL from the last subquery and still appears. The 50 and
// kCallListLimit in the header are separate literals: change both together.
constexpr std::string_view kList =
    "SELECT s.id, coalesce(s.title, 'Call'), s.started_at,\n"
    "            (SELECT count(*) FROM promises p WHERE p.session_id = s.id AND p.status = 'open'),\n"
    "            (SELECT told_at FROM consent c WHERE c.session_id = s.id)\n"
    "            FROM sessions s WHERE s.keep = 1 ORDER BY s.started_at DESC LIMIT 50";
// The keep condition stands only here among the statements for one call, so this one has to run
// before the others and decide whether they run.
constexpr std::string_view kSession =
    "SELECT coalesce(title, 'Call'), started_at, ended_at, project, cleaned FROM sessions WHERE id = ?1 AND keep = 1";
// The id breaks ties, so segments that start at the same millisecond come back in the same order
// on each read.
constexpr std::string_view kSegments =
    "SELECT id, speaker, name, text, start_ms, end_ms FROM transcript_segments WHERE session_id = ?1 "
    "ORDER BY start_ms, id";
// Matches on source_ref because insert_call_event stores the call's id there and sets no session
// id. The limit applies after sorting, so a call with 40 such rows shows its earliest 30.
constexpr std::string_view kMoments =
    "SELECT kind, text FROM events WHERE source_kind = 'call' AND source_ref = ?1 AND kind IN ('question','claim') "
    "ORDER BY ts LIMIT 30";
// A NULL status fails the comparison too, so such a row is left out rather than reported as an
// error.
constexpr std::string_view kTasks =
    "SELECT id, text, status, at_ms FROM promises WHERE session_id = ?1 AND status != 'dismissed' ORDER BY at_ms";
constexpr std::string_view kConsent = "SELECT told_at FROM consent WHERE session_id = ?1";

// The error SQLite's binding gives for a required text column holding NULL.
Error null_column(int column) { return Error{"Invalid column type Null at index: " + std::to_string(column)}; }

// Steps a cached statement through its rows, handing each to `read`, which
// fails the whole read when a row is unreadable.
template <class Read>
Status each_row(Statement& stmt, Read read) {
  // A step has three outcomes: an error, false after the last row, or true with a row ready to be
  // read.
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    if (auto st = read(stmt); !st) return st;
  }
}

// Column numbers count from 0, and the first NULL found is the one reported: with {0, 1, 3} and
// only column 3 NULL, the error ends in "index: 3".
Status require_text(const Statement& stmt, std::initializer_list<int> columns) {
  for (int c : columns) {
    if (stmt.is_null(c)) return std::unexpected(null_column(c));
  }
  return {};
}

// The size must exceed 1024, so a file of exactly 1024 bytes does not count and one of 1025 does.
bool recording_is_usable(const std::string& id) {
  auto path = recording_path(id);
  if (!path) return false;  // not a UUID: no recording
  std::error_code ec;
  const auto size = std::filesystem::file_size(*path, ec);  // follows links
  // The error code has to be checked as well: on failure file_size answers the largest possible
  // value, which would pass the size test.
  return !ec && size > 1024;
}

std::optional<std::string> told_at(Db& db, const std::string& id) {
  auto stmt = db.cached(kConsent);
  if (!stmt) return std::nullopt;  // any failure here only leaves toldAt out
  (*stmt)->bind(1, id);
  auto row = (*stmt)->step();
  if (!row || !*row) return std::nullopt;
  // A consent row whose told_at is NULL answers the same as no row at all.
  return (*stmt)->optional_text(0);
}

// Both branches build a Json, which gives the conditional one type and keeps the key in the object
// with a null value.
Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Result<std::vector<CallListItem>> read_calls_list(Db& timeline) {
  auto stmt = timeline.cached(kList);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<CallListItem> items;
  auto st = each_row(**stmt, [&](const Statement& row) -> Status {
    // The title is coalesced in the statement, so only the id or started_at can trip this; one
    // such row fails the whole list.
    if (auto ok = require_text(row, {0, 1, 2}); !ok) return ok;
    items.push_back(CallListItem{row.text(0), row.text(1), row.text(2), row.int64(3), row.optional_text(4)});
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return items;
}

Result<CallDetail> read_call_detail(Db& timeline, const std::string& id) {
  CallDetail d;
  // The statements below compare the id as text, exactly as passed; only the recording's path is
  // worked out from its canonical form.
  d.id = id;
  {
    auto stmt = timeline.cached(kSession);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, id);
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    // Stopping here keeps the segments, moments and tasks of a call that is not kept from being
    // read, as their statements do not look at the keep flag.
    if (!*row) return std::unexpected(Error{"Query returned no rows"});
    if (auto ok = require_text(**stmt, {0, 1}); !ok) return std::unexpected(ok.error());
    d.title = (*stmt)->text(0);
    d.started_at = (*stmt)->text(1);
    d.ended_at = (*stmt)->optional_text(2);
    d.project = (*stmt)->optional_text(3);
    d.cleaned = (*stmt)->int64(4) != 0;
    (*stmt)->reset();  // the next statements may evict it from the cache
  }
  // Runs one statement with the call's id as its only parameter. Each list is read to its end
  // before the next statement is fetched, so no two of them are in use at once.
  auto read_list = [&](std::string_view sql, auto read) -> Status {
    auto stmt = timeline.cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, id);
    return each_row(**stmt, read);
  };
  if (auto st = read_list(
          kSegments,
          [&](const Statement& r) -> Status {
            // Column 2, the speaker's name, may be NULL and is left out of the check.
            if (auto ok = require_text(r, {0, 1, 3}); !ok) return ok;
            d.segments.push_back({r.text(0), r.text(1), r.optional_text(2), r.text(3), r.int64(4), r.int64(5)});
            return {};
          });
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = read_list(kMoments,
                          [&](const Statement& r) -> Status {
                            if (auto ok = require_text(r, {0, 1}); !ok) return ok;
                            d.moments.push_back({r.text(0), r.text(1)});
                            return {};
                          });
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = read_list(kTasks,
                          [&](const Statement& r) -> Status {
                            if (auto ok = require_text(r, {0, 1, 2}); !ok) return ok;
                            d.tasks.push_back({r.text(0), r.text(1), r.text(2), r.int64(3)});
                            return {};
                          });
      !st) {
    return std::unexpected(st.error());
  }
  // Neither of these two can fail the read. Both still run under the caller's timeline lock, the
  // file size lookup included.
  d.has_recording = recording_is_usable(id);
  d.told_at = told_at(timeline, id);
  return d;
}

Result<std::vector<CallListItem>> calls_list_task(const StoreAccess& store_access) {
  return with_timeline(store_access, read_calls_list);
}

Result<CallDetail> call_detail(const StoreAccess& store_access, const std::string& id) {
  // Capturing by reference is enough, because with_timeline runs the work before it returns.
  return with_timeline(store_access, [&](Db& db) { return read_call_detail(db, id); });
}

Json call_detail_json(const CallDetail& d) {
  Json o = Json::object();
  o["id"] = d.id;
  o["title"] = d.title;
  o["startedAt"] = d.started_at;
  o["endedAt"] = optional_json(d.ended_at);
  Json segments = Json::array();
  for (const auto& s : d.segments) {
    Json j = Json::object();
    j["id"] = s.id;
    j["speaker"] = s.speaker;
    j["name"] = optional_json(s.name);
    j["text"] = s.text;
    j["startMs"] = s.start_ms;
    j["endMs"] = s.end_ms;
    segments.push_back(std::move(j));
  }
  o["segments"] = std::move(segments);
  Json moments = Json::array();
  for (const auto& m : d.moments) moments.push_back(Json{{"kind", m.kind}, {"text", m.text}});
  o["moments"] = std::move(moments);
  Json tasks = Json::array();
  for (const auto& t : d.tasks) {
    tasks.push_back(Json{{"id", t.id}, {"text", t.text}, {"status", t.status}, {"atMs", t.at_ms}});
  }
  o["tasks"] = std::move(tasks);
  o["hasRecording"] = d.has_recording;
  o["project"] = optional_json(d.project);
  o["cleaned"] = d.cleaned;
  o["toldAt"] = optional_json(d.told_at);
  return o;
}

// Each body captures its own copy of store_access, since it runs after this function has returned.
Status register_call_list_commands(CommandTable& table, const StoreAccess& store_access) {
  return table.add_all({
      {.name = "calls_list",
       .runs = Runs::kTask,
       .body = [store_access](const CommandArgs&) -> Result<Json> {
         auto items = calls_list_task(store_access);
         if (!items) return std::unexpected(items.error());
         return call_list_item_json(*items);
       },
       .answer = "CallListItem[]"},
      {.name = "call_detail",
       .runs = Runs::kTask,
       .args = {{"id", ArgType::kText, {}}},
       .body = [store_access](const CommandArgs& args) -> Result<Json> {
         auto detail = call_detail(store_access, args.text("id"));
         if (!detail) return std::unexpected(detail.error());
         return call_detail_json(*detail);
       },
       .answer = "CallDetail"},
  });
}

}  // namespace korvel
