// Timeline writes: events (leaving out those inside a forgotten range) and
// known terms, and the reading of an event row back.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "local/event.h"

namespace korvel {

// The columns of an events row in the order event_from_row reads them.
inline constexpr std::string_view kEventColumns =
    "id, ts, kind, project, actor, text, entities, source_kind, source_ref, session_id";

// Writes the events in order with INSERT OR REPLACE (a stored id is replaced
// whole). An event whose ts falls inside a forgotten range (both ends
// included) is skipped and not counted. Returns the number written, or the
// first error: the events before it stay written, the rest are not tried.
// A missing forgotten table means nothing is forgotten; any other failure of
// the forgotten check fails the write. The rows of one call are written in
// one transaction (a savepoint, so it nests in the caller's).
// Requires: the timeline lock.
[[nodiscard]] Result<std::size_t> insert_events(Db& db, const std::vector<Event>& events);

// Stores the batch's terms (INSERT OR REPLACE, so a stored term takes this
// batch's project), then its events with insert_events. Returns (number of
// terms, number of commit events in the batch, forgotten ones included), or
// the first error; rows written before it stay. One transaction per call.
// Requires: the timeline lock.
[[nodiscard]] Result<std::pair<std::size_t, std::size_t>> upsert_entities(Db& db, const HistoryBatch& batch);

// Reads an event from a row whose columns are kEventColumns in order. An
// unknown kind, actor or source kind name, or malformed entities, is an error
// for that row.
[[nodiscard]] Result<Event> event_from_row(const Statement& row);

}  // namespace korvel
