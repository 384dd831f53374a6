// The application's command table: the one table every transport (the pages
// through the desktop shell, the command-line modes) calls into, and the one
// list of every subsystem's registration function that fills it.
#pragma once

#include "base/command_table.h"
#include "base/result.h"
#include "sources/import_queue.h"

namespace korvel {

// The desktop application's import queue, over its store: opened read-write
// in the data directory on first use, with the real embedding model. The one of each per process, made on
// first use and never destroyed.
const ImportQueue& desktop_imports();

// The desktop application's table, filled on first use by
// register_all_commands over desktop_imports().
CommandTable& command_table();

// Registers every subsystem's commands, in one place: each subsystem offers
// one registration function, called from here with the parts it works on
// (`imports`, or its store). Goes on past a failing one and answers the first
// failure (a name claimed twice).
[[nodiscard]] Status register_all_commands(CommandTable& table, const ImportQueue& imports);

}  // namespace korvel
