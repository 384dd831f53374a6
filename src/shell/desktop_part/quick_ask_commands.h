// The quick-ask panel's commands: `field_toggle` (opens or closes it, answers
// null), `field_height` {height} (fits it, answers the room it has) and
// `field_hotkey` {accelerator} (changes its shortcut: null, or why not).
// Outside the desktop application there is no panel: `field_toggle` says so
// on standard error, `field_height` answers the height asked for and
// `field_hotkey` fails.
#pragma once

#include "base/command_table.h"
#include "base/result.h"

namespace korvel {

[[nodiscard]] Status register_quick_ask_commands(CommandTable& table);

}  // namespace korvel
