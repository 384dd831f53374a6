// The one list of every command the pages may call: its name, whether it is
// answered on the call or as a task, and its arguments in the order they are
// read. Each body lives with its subsystem; a name whose body is not in this
// build is answered by a placeholder with the same arguments.
#pragma once

#include <string>
#include <vector>

#include "base/command_table.h"
#include "base/result.h"

namespace korvel {

// The 82 commands, without bodies.
const std::vector<Command>& command_list();

// What a command without a body answers once its arguments are read.
inline constexpr const char* kNotAvailableYet = "This is not available yet in Korvel for Linux.";

// Adds a placeholder for every listed name the table does not hold yet: it
// reads the listed arguments (so argument errors read as for the real
// command) and answers kNotAvailableYet. Call after every real registration.
[[nodiscard]] Status add_placeholders(CommandTable& table);

}  // namespace korvel
