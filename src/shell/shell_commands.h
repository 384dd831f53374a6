// Commands the shell answers itself: `ping`, `notes_access` and the desktop's
// settings panes (`open_settings`).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/command_table.h"
#include "base/result.h"

namespace korvel {

// "ready" when the notes database at `database` can be opened for reading,
// "unused" when neither it nor its folder exists (or the folder is readable
// and holds no database), "denied" for every other failure.
std::string notes_access_at(const std::filesystem::path& database);

// Shows the desktop's settings for one of the known privacy panes
// ("Privacy_ScreenCapture", "Privacy_Microphone", "Privacy_AllFiles"),
// answering JSON null, or the start error's own text. Any other text is
// refused with a sentence and runs nothing.
[[nodiscard]] Result<Json> open_settings_pane(std::string_view pane);

// Registers `ping` ("pong"), `notes_access` and `open_settings` {pane}
// (open_settings_pane), all answered on the call. On Linux there is no system
// notes database, so `notes_access` answers "unused"; the check itself is
// notes_access_at.
[[nodiscard]] Status register_shell_commands(CommandTable& table);

}  // namespace korvel
