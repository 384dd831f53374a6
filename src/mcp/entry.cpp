#include "mcp/entry.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "base/json_depth.h"
#include "mcp/dispatcher.h"
#include "mcp/tools.h"

namespace korvel {
namespace {

void write_line(std::FILE* to, const std::string& text) {
  std::fputs(text.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

std::string usage() {
  std::string names;
  for (const auto& tool : mcp_tools()) {
    if (!names.empty()) names += ", ";
    names += tool["name"].get<std::string>();
  }
  return "usage: korvel tool <name> ['<json args>']\ntools: " + names;
}

}  // namespace

int tool_cli(const std::vector<std::string>& args) {
  if (args.empty()) {
    write_line(stderr, usage());
    return 1;
  }
  const std::string& name = args[0];
  const std::string text = args.size() > 1 ? args[1] : "{}";
  Json arguments;
  try {
    if (json_deeper_than(text)) {
      throw std::runtime_error("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    arguments = Json::parse(text);
  } catch (const std::exception& e) {
    write_line(stderr, std::string("arguments are not JSON: ") + e.what());
    return 1;
  }
  auto value = mcp_call_tool(name, arguments);
  if (!value) {
    write_line(stderr, value.error().message);
    return 1;
  }
  write_line(stdout, dump_sorted_json(*value));
  return 0;
}

}  // namespace korvel
