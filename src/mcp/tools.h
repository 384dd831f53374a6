// The nine read-only tools that the MCP server announces and runs and the
// tool command line names, each declared once: its name, its description, its
// arguments (read by the command table's decoder, described in the schema
// that tools/list sends) and its body.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/command_table.h"
#include "base/json.h"
#include "base/result.h"

namespace korvel {

class StoreAccess;

// One argument, of any type of the command table (the tools use kText,
// kOptionalText, kOptionalCount, an integer in the schema, and
// kOptionalTextList, an array of strings); it is required unless is_optional
// says otherwise.
struct ToolArg {
  std::string key;
  ArgType type = ArgType::kText;
  std::string description;  // what the schema tells clients
};

// A tool's answer: its JSON value and, where the value alone would mislead, a
// sentence for its reader (a grep cut short says that it is partial). The
// MCP server sends the sentence as a second text item after the value; the
// tool command line writes it to standard error.
struct ToolAnswer {
  ToolAnswer(SortedJson answered) : value(std::move(answered)) {}  // a plain value: no note
  ToolAnswer(SortedJson answered, std::string said) : value(std::move(answered)), note(std::move(said)) {}
  SortedJson value;
  std::string note;  // empty: none
};

// A body gets the store and the decoded arguments and answers the tool's
// answer or a sentence. It runs on the dispatcher's thread, the store opened.
using ToolBody = std::function<Result<ToolAnswer>(const StoreAccess&, const CommandArgs&)>;

struct McpTool {
  std::string name;
  std::string description;  // what clients read, character for character
  std::vector<ToolArg> args;
  ToolBody body;
};

// The nine tools, search first and where_was_i last.
const std::vector<McpTool>& mcp_tool_table();

// The tool named `name` byte for byte, or null.
const McpTool* find_mcp_tool(const std::string& name);

// One tool as tools/list sends it: annotations (read-only, closed world),
// description, inputSchema {properties, required, type "object"} generated
// from its arguments (required: those is_optional does not name), and name.
SortedJson mcp_tool_json(const McpTool& tool);

// The tools as tools/list sends them: for each, annotations (read-only,
// closed world), description, inputSchema {properties, required, type
// "object"} generated from its arguments, and name. Built afresh, identical,
// on every call.
SortedJson mcp_tools();

// The tasks tool's answer: the task items whose "status" and "project" equal
// the given filters (byte for byte; no filter keeps every item; an item
// without the key never matches a filter).
Json filter_tasks(const Json& tasks, const std::optional<std::string>& status,
                  const std::optional<std::string>& project);

}  // namespace korvel
