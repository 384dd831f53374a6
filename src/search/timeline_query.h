// Reading the work timeline for the pages and the assistant: the most recent
// events oldest first (`timeline`), and a filtered, capped slice newest first
// (`timeline_query`, which the MCP tool `timeline` runs too). Both only read,
// under the timeline lock, and never take the index lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace korvel {

class StoreAccess;

inline constexpr std::uint64_t kTimelineDefaultLimit = 2000;
inline constexpr std::uint64_t kTimelineQueryDefaultLimit = 25;
inline constexpr std::uint64_t kTimelineQueryMaxLimit = 60;
inline constexpr std::size_t kTimelineQueryTextChars = 1200;

// The `limit` most recent events (2000 when none) by strftime('%s', ts),
// answered oldest first as TimelineItem objects: {"actor", "entities" (the
// stored JSON passed on, [] when it is not valid JSON), "id", "kind",
// "project" (null when NULL), "sessionId" (only when not NULL), "source":
// {"kind", "ref", "title"} (ref and title both the source_ref), "text", "ts"}.
// Events of the same second come in SQLite's order; undated events sort
// last. A row holding a value of another type is left out; a stepping error
// ends the list. Fails with kPoisonedLock, the store's opening error, or the
// SQLite error of the statement (a limit above 2^63 - 1 cannot be bound).
// Requires: the timeline lock not held.
[[nodiscard]] Result<Json> timeline(const StoreAccess& store_access, std::optional<std::uint64_t> limit);

struct TimelineFilter {
  std::optional<std::string> project;             // equal, case included
  std::optional<std::string> since;               // at or after (a time SQLite reads)
  std::optional<std::string> until;               // strictly before
  std::optional<std::vector<std::string>> kinds;  // none or empty: all but edit and window
  std::optional<std::string> text;                // SQL LIKE '%text%'
  std::optional<std::uint64_t> limit;             // none: 25; at most 60
};

// The matching events, newest first, as {"actor", "at" (ts as stored), "id",
// "kind", "project" (null when NULL), "source": {"kind", "ref", "title"},
// "text" (first 1200 characters)}. Events whose text begins with "<" or
// "[Image" (ASCII case ignored) are always left out. A since or until SQLite
// cannot read gives []. Rows and errors as `timeline`.
// Requires: the timeline lock not held.
[[nodiscard]] Result<Json> timeline_query(const StoreAccess& store_access, const TimelineFilter& filter);

// The statement of timeline_query for `kinds` given kinds (0: the default
// exclusion); ?1 project, ?2 since, ?3 until, ?4 text, ?5 limit, ?6.. kinds.
std::string timeline_query_sql(std::size_t kinds);

}  // namespace korvel
