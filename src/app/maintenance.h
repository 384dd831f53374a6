// Local maintenance commands: the file sources seen on the timeline,
// forgetting today, a call's recording, keeping or dropping a call, and the
// desktop's privacy settings.
//
// Each body answers JSON null (or its listed value) on success and the
// error's own text on failure. All but open_settings_pane open the store
// first (its error reads "local store: <cause>"). Each takes the timeline
// lock itself; none holds two store locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace korvel {

class CommandTable;

// [[source kind, source ref, latest ts], ...] for local, repo and git
// sources, latest first. Rows that cannot be read as text are skipped.
[[nodiscard]] Result<Json> list_sources();

// Records today (local day start .. now) as forgotten and deletes every event
// dated within today's local day. Only events are touched. Statements done
// before a failing one stay done.
[[nodiscard]] Result<Json> forget_today();

// Opens a kept call's recording with the default application, without
// waiting. Answers "Invalid call" for an id that is not a UUID (before the
// store is touched), "Call not found", "This call was not kept", "Recording
// is not available", the opener's start error, or kPoisonedLock.
[[nodiscard]] Result<Json> open_call_recording(std::string_view id);

// Marks a call (sessionId, or "current" when none) as kept or not, creating
// its sessions row when missing. A UUID given in another text form than its
// sessions row names that row (without one: the lower-case hyphenated form).
// Dropping it deletes its rows in one transaction (a database failure
// part-way leaves every row, and the answer is its error; the keep flag stays
// changed) and then, for a UUID id, its recording and audio pieces (by the
// lower-case hyphenated form and by the id as passed); failures to delete
// files are ignored. The sessions and consent rows stay.
[[nodiscard]] Result<Json> set_keep(bool keep, const std::optional<std::string>& session_id);

// Shows the desktop's settings for one of the known privacy panes
// ("Privacy_ScreenCapture", "Privacy_Microphone", "Privacy_AllFiles"). Any
// other text is refused with a sentence and runs nothing.
[[nodiscard]] Result<Json> open_settings_pane(std::string_view pane);

// Registers list_sources, forget_today, open_call_recording, set_keep and
// open_settings. Fails when a name is already taken.
[[nodiscard]] Status register_maintenance_commands(CommandTable& table);

}  // namespace korvel
