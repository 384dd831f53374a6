// The nine read-only tools that the MCP server announces and the tool command
// line names: their names, descriptions and argument schemas.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel {

// What the MCP server writes: objects keep their keys in ascending byte order.
using SortedJson = nlohmann::json;

// A text argument's schema: {"description": <text>, "type": "string"}.
SortedJson string_property(const std::string& description);

// One tool object: annotations (read-only, closed world), description,
// inputSchema {properties, required, type "object"} and name.
SortedJson mcp_tool_def(const std::string& name, const std::string& description, SortedJson properties,
                        const std::vector<std::string>& required);

// The nine tools, search first and where_was_i last; built afresh, identical,
// on every call.
SortedJson mcp_tools();

}  // namespace korvel
