// Commands the shell answers itself: `ping` and `notes_access`.
#pragma once

#include <filesystem>
#include <string>

#include "base/command_table.h"
#include "base/result.h"

namespace korvel {

// "ready" when the notes database at `database` can be opened for reading,
// "unused" when neither it nor its folder exists (or the folder is readable
// and holds no database), "denied" for every other failure.
std::string notes_access_at(const std::filesystem::path& database);

// Registers `ping` ("pong") and `notes_access`. On Linux there is no system
// notes database, so `notes_access` answers "unused"; the check itself is
// notes_access_at.
[[nodiscard]] Status register_shell_commands(CommandTable& table);

}  // namespace korvel
