/*
 * Carries out the page commands that list event sources, forget today's events, change whether a
 * call is kept, and open a recording or a settings pane. Apart from the settings pane, each gets
 * the store, takes the timeline lock and runs its SQL under it, handing back the first error it
 * meets. The lock is held until the function returns, so what was checked in the database still
 * holds for the steps that follow. The registration at the end ties each function to a command
 * name and passes it the parsed arguments.
 */
#include "app/maintenance.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/command_table.h"
#include "calls/call_rows.h"
#include "local/store.h"
#include "platform/opener.h"

namespace korvel {
namespace {

// Gives one row per source_ref, newest first, as ORDER BY 3 means max(ts). source_kind is not
// grouped, but SQLite takes such a column from the row that holds the maximum: a ref seen first as
// 'repo' and later as 'git' is listed as 'git'.
constexpr const char* kListSources =
    "SELECT source_kind, source_ref, max(ts) FROM events WHERE source_kind IN ('local','repo','git') "
    "GROUP BY source_ref ORDER BY 3 DESC";

// Records midnight to now, but deletes up to the next midnight, so events dated later today go
// too. At 15:00 in UTC+2 the recorded range is 22:00 UTC yesterday to 13:00 UTC, and the deletion
// runs to 22:00 UTC today. '+1 day' is applied before 'utc', which keeps the end at local midnight
// on days when the clock changes. A ts that strftime cannot read gives NULL, and its event stays.
constexpr const char* kForgetToday =
    "CREATE TABLE IF NOT EXISTS forgotten (since INTEGER NOT NULL, until INTEGER NOT NULL);"
    "INSERT INTO forgotten (since, until) VALUES ("
    "CAST(strftime('%s','now','localtime','start of day','utc') AS INTEGER), CAST(strftime('%s','now') AS INTEGER));"
    "DELETE FROM events WHERE "
    "CAST(strftime('%s', ts) AS INTEGER) >= CAST(strftime('%s','now','localtime','start of day','utc') AS INTEGER) "
    "AND CAST(strftime('%s', ts) AS INTEGER) < "
    "CAST(strftime('%s','now','localtime','start of day','+1 day','utc') AS INTEGER);";

Result<std::shared_ptr<Store>> open() { return store(); }

// Reads the list_sources rows; a statement error is the answer.
Result<Json> source_rows(Db& db) {
  auto stmt = db.prepare(kListSources);
  if (!stmt) return std::unexpected(stmt.error());
  Json out = Json::array();
  for (;;) {
    // A step has three outcomes: an error, false once the rows have run out, or true with a row to
    // read.
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    // GROUP BY gathers rows with a NULL source_ref into one group, and max(ts) is NULL when no row
    // of a group has a ts, so both can turn up here.
    if (stmt->is_null(0) || stmt->is_null(1) || stmt->is_null(2)) continue;  // not text: skipped
    out.push_back(Json::array({stmt->text(0), stmt->text(1), stmt->text(2)}));
  }
}

// The keep flag of a session: none when there is no such row.
Result<std::optional<std::int64_t>> session_keep(Db& db, std::string_view id) {
  auto stmt = db.prepare("SELECT keep FROM sessions WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  // Parameters count from 1 and match ?1, while the result columns read below count from 0.
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->int64(0));
}

// Called only after the call's rows are deleted. The error_code overload keeps a failed removal
// from throwing, and the call's other files are removed either way.
void remove_recordings(const std::string& id) {
  auto path = recording_path(id);
  if (!path) return;  // "current" and other non-UUID ids have no files
  std::error_code ec;
  std::filesystem::remove(*path, ec);  // a missing file is fine: nothing to delete
  remove_call_files(id);
}

}  // namespace

Result<Json> list_sources() {
  // s is declared before db, so on return the lock is released before this reference to the store
  // is dropped.
  auto s = open();
  if (!s) return std::unexpected(s.error());
  auto db = (*s)->timeline.lock();
  if (!db) return std::unexpected(db.error());
  return source_rows(**db);
}

Result<Json> forget_today() {
  auto s = open();
  if (!s) return std::unexpected(s.error());
  auto db = (*s)->timeline.lock();
  if (!db) return std::unexpected(db.error());
  if (auto st = (*db)->exec(kForgetToday); !st) return std::unexpected(st.error());
  return Json(nullptr);
}

Result<Json> open_call_recording(std::string_view id) {
  // Both forms of the id are needed: the canonical one names the file, the stored one finds the
  // session row. A malformed id is answered before the store is opened.
  auto canonical = canonical_uuid(id);
  if (!canonical) return fail("Invalid call");
  auto s = open();
  if (!s) return std::unexpected(s.error());
  auto db = (*s)->timeline.lock();
  if (!db) return fail(kPoisonedLock);
  auto stored = stored_call_id(**db, std::string(id));
  if (!stored) return std::unexpected(stored.error());
  auto keep = session_keep(**db, *stored);
  if (!keep) return std::unexpected(keep.error());
  // *keep is the optional, empty when there is no such session; **keep is the flag itself, 0 for a
  // call that was not kept.
  if (!*keep) return fail("Call not found");
  if (**keep == 0) return fail("This call was not kept");
  const auto path = *recording_path(*canonical);  // a UUID always has one
  std::error_code ec;
  // With an error_code this answers false for a missing or unreadable path as well as for a
  // folder, so all of them get the same message.
  if (!std::filesystem::is_regular_file(path, ec)) return fail("Recording is not available");
  if (auto st = open_path(path); !st) return std::unexpected(st.error());
  return Json(nullptr);
}

// Turning keep off does more than set a flag: it deletes the call's rows and then its files.
// Turning it on only writes the flag. Without a session id it acts on "current".
Result<Json> set_keep(bool keep, const std::optional<std::string>& session_id) {
  auto s = open();
  if (!s) return std::unexpected(s.error());
  auto db = (*s)->timeline.lock();
  if (!db) return std::unexpected(db.error());
  auto stored = stored_call_id(**db, session_id.value_or("current"));
  if (!stored) return std::unexpected(stored.error());
  const std::string& id = *stored;
  // A session with no row yet gets one that starts now; for an existing one only keep changes, so
  // its started_at survives.
  auto st = (*db)->execute(
      "INSERT INTO sessions (id, started_at, keep) VALUES (?1, datetime('now'), ?2) "
      "ON CONFLICT(id) DO UPDATE SET keep = excluded.keep",
      id, keep ? 1 : 0);
  if (!st) return std::unexpected(st.error());
  if (keep) return Json(nullptr);
  // The keep flag above stays set when this fails; the call's rows go all
  // together or not at all, and its files only once they are gone.
  auto deleted = in_one_transaction(**db, [&] { return delete_call_rows(**db, id); });
  if (!deleted) return std::unexpected(deleted.error());
  remove_recordings(id);
  return Json(nullptr);
}

Result<Json> open_settings_pane(std::string_view pane) {
  auto command = settings_command(pane);
  if (!command) return fail(fmt::format("Unknown settings pane \"{}\".", pane));
  if (auto st = run_settings_command(*command); !st) return std::unexpected(st.error());
  return Json(nullptr);
}

// Each key is written twice, in the argument list and in the body that reads it, and the two must
// stay equal; the argument lists also match the rows in command_list.cpp. The two commands that
// open something outside the application ask for Thread::kOffMain.
Status register_maintenance_commands(CommandTable& table) {
  std::vector<Command> commands = {
      {"list_sources", Runs::kOnCall, {}, [](const CommandArgs&) { return list_sources(); }},
      {"forget_today", Runs::kOnCall, {}, [](const CommandArgs&) { return forget_today(); }},
      {"open_call_recording",
       Runs::kOnCall,
       {{"id", ArgType::kText, {}}},
       [](const CommandArgs& a) { return open_call_recording(a.text("id")); },
       Thread::kOffMain},
      {"set_keep",
       Runs::kOnCall,
       {{"keep", ArgType::kFlag, {}}, {"sessionId", ArgType::kOptionalText, {}}},
       [](const CommandArgs& a) { return set_keep(a.flag("keep"), a.optional_text("sessionId")); }},
      {"open_settings",
       Runs::kOnCall,
       {{"pane", ArgType::kText, {}}},
       [](const CommandArgs& a) { return open_settings_pane(a.text("pane")); },
       Thread::kOffMain},
  };
  return table.add_all(std::move(commands));
}

}  // namespace korvel
