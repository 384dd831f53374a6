// Keeping a call and opening a kept call's recording: the commands
// open_call_recording and set_keep.
//
// Each body answers JSON null on success and the error's own text on failure.
// Both open the store first (its error reads "local store: <cause>") and take
// the timeline lock themselves; neither holds another store lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace korvel {

class StoreAccess;

class CommandTable;

// Opens a kept call's recording with the default application, without
// waiting for it; a recording still being finished (a call just stopped) is
// waited for first, at most kRecordingFinishWait, with no store lock held.
// Answers "Invalid call" for an id that is not a UUID (before the
// store is touched), "Call not found", "This call was not kept", "Recording
// is not available", the opener's start error, or kPoisonedLock.
[[nodiscard]] Result<Json> open_call_recording(const StoreAccess& store_access, std::string_view id);

// Marks a call (sessionId, or "current" when none) as kept or not, creating
// its sessions row when missing. A UUID given in another text form than its
// sessions row names that row (without one: the lower-case hyphenated form).
// Dropping it deletes its rows in one transaction (a database failure
// part-way leaves every row, and the answer is its error; the keep flag stays
// changed) and then, for a UUID id, its recording and audio pieces (by the
// lower-case hyphenated form and by the id as passed); failures to delete
// files are ignored. The sessions and consent rows stay.
[[nodiscard]] Result<Json> set_keep(const StoreAccess& store_access, bool keep,
                                    const std::optional<std::string>& session_id);

// Registers open_call_recording {id} and set_keep {keep, sessionId?}, both
// answered on the call. Fails when a name is already taken.
[[nodiscard]] Status register_call_keeping_commands(CommandTable& table, const StoreAccess& store_access);

}  // namespace korvel
