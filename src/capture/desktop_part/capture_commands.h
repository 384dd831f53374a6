// The page commands of audio capture, voice input and capture permissions.
#pragma once

#include "base/result.h"

namespace korvel {

class CommandTable;

// Registers capture_counts, capture_permissions, capture_ask, voice_setting,
// set_voice, voice_name, set_voice_name, voice_start and voice_stop. Voice
// events go out through the process-wide event emitter. Fails when a name is
// already taken.
[[nodiscard]] Status register_capture_commands(CommandTable& table);

}  // namespace korvel
