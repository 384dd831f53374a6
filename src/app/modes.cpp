#include "app/modes.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/desktop_part/desktop.h"
#include "base/launch_log.h"
#include "base/part.h"
#include "local/embedding.h"
#include "local/store.h"
#include "mcp/entry.h"

namespace korvel {
namespace {

// The desktop part is loaded here, not linked: its toolkit, web engine, X11
// and sound libraries would otherwise be mapped by every command-line start
// too. It resolves the rest of Korvel against this executable.
[[noreturn]] void run_desktop() {
  auto entry = part_symbol(kDesktopEntry);
  if (!entry) {
    std::fprintf(stderr, "korvel: the desktop application: %s\n", entry.error().message.c_str());
    std::exit(1);
  }
  reinterpret_cast<void (*)()> (*entry)();
  std::abort();  // the entry never returns
}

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
  // The read-only modes' store, with the real embedding model: never
  // created, migrated or written.
  const StoreAccess store(StoreMode::kReadOnly, model_slot());
  if (args[0] == "mcp") {
    mcp_serve(store);
    return 0;
  }
  if (args[0] == "tool") {
    int status = tool_cli(store, std::vector<std::string>(args.begin() + 1, args.end()));
    std::exit(status);
  }
  run_desktop();
}

}  // namespace korvel
