// The tool dispatcher: runs one of the nine tools over the store opened
// read-only, for the MCP server and the tool command line.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "mcp/tools.h"

namespace korvel {

// Opens the process-wide store read-only on first use (nothing is created,
// migrated or written; the data folder itself is made if missing), then runs
// the tool named `name` (byte for byte) with `arguments` (anything but an
// object reads as an object without members).
// Answers the tool's JSON value, or one sentence: "Korvel's data in <dir>
// could not be read: <cause>" when the store cannot be opened (the name is
// not looked at), "There is no tool named <name>.", "<key> is required" for a
// missing required text, or the body's own sentence.
// Must not be called from a blocking-pool thread: it waits for the body.
[[nodiscard]] Result<SortedJson> mcp_call_tool(const std::string& name, const Json& arguments);

// Keeps the task items that match the "status" and "project" strings of
// `arguments` (byte for byte; a filter of another type is ignored; an item
// without the key never matches a filter).
Json filter_tasks(const Json& arguments, const Json& tasks);

// Ordered JSON to the sorted form the MCP modes write.
SortedJson to_sorted_json(const Json& value);

// Compact, keys in byte order, minimal escaping, invalid UTF-8 as U+FFFD.
std::string dump_sorted_json(const SortedJson& value);

}  // namespace korvel
