#include "mcp/entry.h"

#include <cstdio>
#include <cstdlib>

namespace korvel {

void mcp_serve() {
  std::fputs("The MCP server is not available in this build.\n", stderr);
  std::exit(1);
}

int tool_cli(const std::vector<std::string>&) {
  std::fputs("The tool command line is not available in this build.\n", stderr);
  return 1;
}

}  // namespace korvel
