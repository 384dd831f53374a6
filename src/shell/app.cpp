/*
 * Provides the desktop entry points where no desktop exists: current_app answers null, and run_app
 * prints a notice and exits with status 1.
 */
#include "shell/app.h"

#include <cstdio>
#include <cstdlib>

#include "base/launch_log.h"
#include "service/panic_hook.h"

namespace korvel {

App* current_app() { return nullptr; }

void reopen_panel(App& app) { app.show_and_focus("panel"); }

void run_app(CommandTable&, std::vector<SetupStep>) {
  record_main_thread();
  install_panic_hook();  // first: every later fault is recorded
  std::fputs("The desktop application is not available in this build.\n", stderr);
  std::exit(1);
}

}  // namespace korvel
