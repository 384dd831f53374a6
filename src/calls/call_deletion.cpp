#include "calls/call_deletion.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/launch_log.h"
#include "calls/call_rows.h"

namespace korvel {
namespace {

constexpr std::string_view kDropConsent = "DELETE FROM consent WHERE session_id = ?1 AND objected_at IS NULL";
constexpr std::string_view kDropSession = "DELETE FROM sessions WHERE id = ?1";

// All of the call's rows go, or none (see in_one_transaction). Answers
// whether a sessions row was removed.
Result<bool> delete_rows(Db& db, const std::string& id) {
  return in_one_transaction(db, [&]() -> Result<bool> {
    if (auto st = delete_call_rows(db, id); !st) return std::unexpected(st.error());
    if (auto st = db.execute(kDropConsent, id); !st) return std::unexpected(st.error());
    if (auto st = db.execute(kDropSession, id); !st) return std::unexpected(st.error());
    return db.changes() > 0;
  });
}

void remove_recording(const std::string& id) {
  auto path = recording_path(id);
  if (!path) return;  // not a UUID: the call has no files
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);  // a recording that cannot go stays: never reported
  remove_call_files(id);
}

}  // namespace

Result<Json> delete_call(const StoreAccess& store_access, const std::string& id) {
  // Rows and files name the same call: rows under the form stored, files
  // under the lower-case form.
  auto found = with_timeline(store_access, [&](Db& db) -> Result<bool> {
    auto stored = stored_call_id(db, id);
    if (!stored) return std::unexpected(stored.error());
    return delete_rows(db, *stored);
  });
  if (!found) return std::unexpected(found.error());
  // The lock is released: removing files needs no database.
  remove_recording(id);
  launch_log(fmt::format("calls: delete {}: {}", id, *found ? "deleted" : "no such call"));
  if (!*found) return fail("That call was not found.");
  return Json(true);
}

}  // namespace korvel
