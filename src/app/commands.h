// The application's command table: the one table every transport (the pages
// through the desktop shell, the command-line modes) calls into, and the one
// list of every subsystem's registration function that fills it.
#pragma once

#include "base/command_table.h"
#include "base/result.h"

namespace korvel {

// The process-wide table, filled on first use by register_all_commands.
CommandTable& command_table();

// Registers every subsystem's commands, in one place: each subsystem offers
// one registration function, called from here. Goes on past a failing one and
// answers the first failure (a name claimed twice).
[[nodiscard]] Status register_all_commands(CommandTable& table);

}  // namespace korvel
