#include "app/modes.h"

#include <cstdio>
#include <cstdlib>

#include "mcp/entry.h"
#include "shell/app.h"

namespace korvel {

int run_mode(const std::vector<std::string>& args) {
  if (args.empty()) run_app();
  if (args[0] == "mcp") {
    mcp_serve();
    return 0;
  }
  if (args[0] == "tool") {
    int status = tool_cli(std::vector<std::string>(args.begin() + 1, args.end()));
    std::fflush(stdout);
    std::exit(status);
  }
  run_app();
}

}  // namespace korvel
