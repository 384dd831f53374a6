#include "mcp/dispatcher.h"

#include <fmt/format.h>

#include <exception>

#include "base/command_table.h"
#include "local/store.h"
#include "mcp/tools.h"

namespace korvel {
namespace {

// Bodies can throw on a broken invariant; the caller gets one sentence.
Result<ToolAnswer> run_tool(const StoreAccess& store_access, const std::string& name, const Json& arguments) {
  const McpTool* tool = find_mcp_tool(name);
  if (tool == nullptr) return fail(fmt::format("There is no tool named {}.", name));
  try {
    auto args = decode_tool_args(*tool, arguments);
    if (!args) return std::unexpected(args.error());
    return tool->body(store_access, *args);
  } catch (const std::exception& e) {
    return fail(fmt::format("internal error: {}", e.what()));
  }
}

}  // namespace

// Clients send loosely typed arguments: an optional argument the command
// table would refuse reads as absent, so each one is tried alone before the
// whole set is decoded.
Result<CommandArgs> decode_tool_args(const McpTool& tool, const Json& arguments) {
  Command reader{.name = tool.name};
  Json accepted = Json::object();
  for (const auto& arg : tool.args) {
    ArgSpec spec{arg.key, arg.type, {}, {}};
    reader.args.push_back(spec);
    const bool given = arguments.is_object() && arguments.contains(arg.key);
    if (given &&
        CommandTable::decode(Command{.name = tool.name, .args = {spec}}, Json{{arg.key, arguments.at(arg.key)}})) {
      accepted[arg.key] = arguments.at(arg.key);
    } else if (!is_optional(arg.type)) {
      return fail(fmt::format("{} is required", arg.key));
    }
  }
  return CommandTable::decode(reader, accepted);
}

Result<ToolAnswer> mcp_call_tool(const StoreAccess& store_access, const std::string& name, const Json& arguments) {
  if (auto opened = store_access.get(); !opened) return std::unexpected(opened.error());
  return run_tool(store_access, name, arguments);
}

}  // namespace korvel
