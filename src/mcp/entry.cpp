#include "mcp/entry.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "base/json_depth.h"
#include "mcp/dispatcher.h"
#include "mcp/tools.h"

namespace korvel {
namespace {

// Writes text and a line feed; the errno of a failed write, else 0.
int write_line(std::FILE* to, const std::string& text) {
  errno = 0;
  const std::string line = text + "\n";
  if (std::fwrite(line.data(), 1, line.size(), to) != line.size() || std::fflush(to) != 0) return errno ? errno : EIO;
  return 0;
}

std::string usage() {
  std::string names;
  for (const auto& tool : mcp_tool_table()) {
    if (!names.empty()) names += ", ";
    names += tool.name;
  }
  return "usage: korvel tool <name> ['<json args>']\ntools: " + names;
}

}  // namespace

int tool_cli(const StoreAccess& store_access, const std::vector<std::string>& args) {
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
  auto value = mcp_call_tool(store_access, name, arguments);
  if (!value) {
    write_line(stderr, value.error().message);
    return 1;
  }
  if (!value->note.empty()) write_line(stderr, value->note);  // a partial answer says so beside its value
  const int failed = write_line(stdout, dump_sorted_json(value->value));
  // A reader that went away wanted no more of the answer: not a failure.
  if (failed == 0 || failed == EPIPE) return 0;
  write_line(stderr, "the answer could not be written: " + errno_error("standard output", failed).message);
  return 1;
}

}  // namespace korvel
