// The reading commands of the search subsystem, as the pages call them:
// ask_sources, grep_sources, read_source, timeline and timeline_query.
// Their bodies are in ask_sources.h, grep.h, read_source.h and
// timeline_query.h, where the MCP server calls them directly.
#pragma once

#include "base/command_table.h"
#include "base/result.h"

namespace korvel {

class StoreAccess;

// Adds the five commands (each run on the blocking pool). Fails when a name
// is already taken; the commands added before it stay.
[[nodiscard]] Status register_search_commands(CommandTable& table, const StoreAccess& store_access);

}  // namespace korvel
