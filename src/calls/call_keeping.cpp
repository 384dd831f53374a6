#include "calls/call_keeping.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/command_table.h"
#include "calls/call_rows.h"
#include "capture/stream_recording.h"
#include "local/store.h"
#include "platform/opener.h"

namespace korvel {
namespace {

// The keep flag of a session: none when there is no such row.
Result<std::optional<std::int64_t>> session_keep(Db& db, std::string_view id) {
  auto stmt = db.prepare("SELECT keep FROM sessions WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->int64(0));
}

void remove_recordings(const std::string& id) {
  auto path = recording_path(id);
  if (!path) return;  // "current" and other non-UUID ids have no files
  std::error_code ec;
  std::filesystem::remove(*path, ec);  // a missing file is fine: nothing to delete
  remove_call_files(id);
}

}  // namespace

Result<Json> open_call_recording(const StoreAccess& store_access, std::string_view id) {
  auto canonical = canonical_uuid(id);
  if (!canonical) return fail("Invalid call");
  {
    auto s = store_access.get();
    if (!s) return std::unexpected(s.error());
    auto db = (*s)->timeline.lock();
    if (!db) return fail(kPoisonedLock);
    auto stored = stored_call_id(**db, std::string(id));
    if (!stored) return std::unexpected(stored.error());
    auto keep = session_keep(**db, *stored);
    if (!keep) return std::unexpected(keep.error());
    if (!*keep) return fail("Call not found");
    if (**keep == 0) return fail("This call was not kept");
  }
  const auto path = *recording_path(*canonical);  // a UUID always has one
  // A call just stopped may still have its end written (the store is
  // released meanwhile): the viewer gets the whole file, or past the limit
  // what was written.
  (void)wait_for_recording(path, kRecordingFinishWait);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fail("Recording is not available");
  if (auto st = open_path(path); !st) return std::unexpected(st.error());
  return Json(nullptr);
}

Result<Json> set_keep(const StoreAccess& store_access, bool keep, const std::optional<std::string>& session_id) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  auto db = (*s)->timeline.lock();
  if (!db) return std::unexpected(db.error());
  auto stored = stored_call_id(**db, session_id.value_or("current"));
  if (!stored) return std::unexpected(stored.error());
  const std::string& id = *stored;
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

Status register_call_keeping_commands(CommandTable& table, const StoreAccess& store_access) {
  std::vector<Command> commands = {
      {.name = "open_call_recording",
       .args = {{"id", ArgType::kText, {}}},
       .body = [store_access](const CommandArgs& a) { return open_call_recording(store_access, a.text("id")); },
       .thread = Thread::kOffMain},
      {.name = "set_keep",
       .args = {{"keep", ArgType::kFlag, {}}, {"sessionId", ArgType::kOptionalText, {}}},
       .body =
           [store_access](const CommandArgs& a) {
             return set_keep(store_access, a.flag("keep"), a.optional_text("sessionId"));
           }},
  };
  return table.add_all(std::move(commands));
}

}  // namespace korvel
