// The tool dispatcher: runs one of the nine tools over the store opened
// read-only, for the MCP server and the tool command line.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "mcp/tools.h"

namespace korvel {

class StoreAccess;

// Reads a tool's `arguments` by its argument types: anything but an object
// reads as an object without members, and an optional argument (is_optional)
// of another type, or a negative count, reads as absent. Fails with "<key> is
// required" for a required argument that is missing or of another type.
[[nodiscard]] Result<CommandArgs> decode_tool_args(const McpTool& tool, const Json& arguments);

// Opens `store_access`'s store on first use (the mcp and tool modes hand one
// that opens read-only: nothing is created, migrated or written; the data
// folder itself is made if missing), then runs
// the tool named `name` (byte for byte) with `arguments` (anything but an
// object reads as an object without members; an optional argument of another
// type, or a negative count, reads as absent).
// Answers the tool's JSON value (with its note, if any), or one sentence: the store's opening error
// ("Korvel's data in <dir> could not be read: <cause>" for a read-only one)
// when it cannot be opened (the name is not looked at), "There is no tool named <name>.", "<key> is required" for a
// missing required argument, or the body's own sentence.
// Must not be called from a blocking-pool thread: it waits for the body.
[[nodiscard]] Result<ToolAnswer> mcp_call_tool(const StoreAccess& store_access, const std::string& name,
                                               const Json& arguments);

}  // namespace korvel
