// The commands that act on a recorded call after it ended: title, summary
// and transcript edits, the consent record, deletion and the audio pieces.
#pragma once

#include "base/result.h"

namespace korvel {

class CommandTable;
class StoreAccess;

// Adds call_title_put, call_summary_put, call_summary_get,
// call_transcript_replace, consent_shown, consent_told, consent_objected,
// delete_call and call_audio, all on the blocking pool. Fails when a name is
// already taken.
[[nodiscard]] Status register_recorded_call_commands(CommandTable& table, const StoreAccess& store_access);

}  // namespace korvel
