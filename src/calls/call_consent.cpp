/*
 * Keeps one consent row per call with three upserts, so the rules about what may overwrite what
 * live in the SQL, not in the C++. Each public function passes its statement to run_once, which
 * executes it under the timeline lock. An objection leaves its row in place, and that row is what
 * stops a later shown or told from recording anything.
 */
#include "calls/call_consent.h"

#include "calls/call_rows.h"

namespace korvel {
namespace {

constexpr std::string_view kShown =
    "INSERT OR IGNORE INTO consent (session_id, disclosure, shown_at) VALUES (?1, ?2, "
    "strftime('%Y-%m-%dT%H:%M:%SZ','now'))";
// coalesce keeps the earlier time: told at 10:00 and again at 10:05 stays 10:00. After an
// objection the WHERE skips the update without an error.
constexpr std::string_view kTold =
    "INSERT INTO consent (session_id, told_at) VALUES (?1, strftime('%Y-%m-%dT%H:%M:%SZ','now'))\n"
    "         ON CONFLICT(session_id) DO UPDATE SET told_at = coalesce(told_at, excluded.told_at) "
    "WHERE objected_at IS NULL";
constexpr std::string_view kObjected =
    "INSERT INTO consent (session_id, objected_at) VALUES (?1, strftime('%Y-%m-%dT%H:%M:%SZ','now'))\n"
    "         ON CONFLICT(session_id) DO UPDATE SET objected_at = excluded.objected_at, disclosure = NULL, "
    "shown_at = NULL, told_at = NULL";

// Prepared for each use rather than cached: the consent statements are rare.
template <class... Args>
Result<Json> run_once(const StoreAccess& store_access, std::string_view sql, const Args&... args) {
  return with_timeline(store_access, [&](Db& db) -> Result<Json> {
    if (auto st = db.execute(sql, args...); !st) return std::unexpected(st.error());
    return Json(nullptr);
  });
}

}  // namespace

Result<Json> consent_shown(const StoreAccess& store_access, const std::string& id, const std::string& disclosure) {
  return run_once(store_access, kShown, id, disclosure);
}

Result<Json> consent_told(const StoreAccess& store_access, const std::string& id) {
  return run_once(store_access, kTold, id);
}

Result<Json> consent_objected(const StoreAccess& store_access, const std::string& id) {
  return run_once(store_access, kObjected, id);
}

}  // namespace korvel
