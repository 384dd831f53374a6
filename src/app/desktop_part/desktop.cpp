#include "app/desktop_part/desktop.h"

#include "app/desktop_part/commands.h"
#include "shell/desktop_part/app.h"
#include "shell/desktop_part/setup.h"

namespace korvel {
namespace {

// The desktop application's set-up, in order; each subsystem that needs the
// running shell (tray, quick-ask panel, start-up threads) adds its step here.
std::vector<SetupStep> desktop_setup() {
  return {[](App& app) { return setup_app(app, desktop_imports()); }};
}

}  // namespace
}  // namespace korvel

void korvel_run_desktop() { korvel::run_app(korvel::command_table(), korvel::desktop_setup()); }
