#include "app/modes.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/commands.h"
#include "base/launch_log.h"
#include "mcp/entry.h"
#include "shell/app.h"
#include "shell/setup.h"

namespace korvel {
namespace {

// The desktop application's set-up, in order; each subsystem that needs the
// running shell (tray, quick-ask panel, start-up threads) adds its step here.
std::vector<SetupStep> desktop_setup() { return {&setup_app}; }

[[noreturn]] void run_desktop() { run_app(command_table(), desktop_setup()); }

}  // namespace

int run_mode(const std::vector<std::string>& args) {
  // The read-only modes change no file of the data directory, the log included.
  if (!args.empty() && (args[0] == "mcp" || args[0] == "tool")) log_to_standard_error_only();
  if (args.empty()) run_desktop();
  if (args[0] == "mcp" || args[0] == "tool") {
    // A client that closes our output early ends the answer, not the
    // process: a failed write is seen where it happens and handled there.
    ::signal(SIGPIPE, SIG_IGN);
  }
  if (args[0] == "mcp") {
    mcp_serve();
    return 0;
  }
  if (args[0] == "tool") {
    int status = tool_cli(std::vector<std::string>(args.begin() + 1, args.end()));
    std::exit(status);
  }
  run_desktop();
}

}  // namespace korvel
