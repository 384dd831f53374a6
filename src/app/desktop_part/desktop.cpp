#include "app/desktop_part/desktop.h"

#include "app/desktop_part/commands.h"
#include "base/launch_log.h"
#include "base/threads.h"
#include "calls/call_end.h"
#include "calls/speech_program.h"
#include "calls/desktop_part/call_start.h"
#include "shell/desktop_part/app.h"
#include "shell/desktop_part/setup.h"

namespace korvel {
namespace {

// The desktop application's set-up, in order; each subsystem that needs the
// running shell (tray, quick-ask panel, start-up threads) adds its step here.
std::vector<SetupStep> desktop_setup() {
  return {[](App& app) { return setup_app(app, desktop_imports()); },
          // the first call then finds the speech program's check done
          [](App&) {
            spawn_detached("stt check ahead", [] { check_speech_program_ahead(); });
            return Status{};
          }};
}

// Before the process ends: a running call is stopped and every call still
// ending stores its last lines and end time.
void before_exit() {
  if (!finish_call_ends([] { (void)capture_stop(); })) {
    launch_log("shell: a call was still ending when the application quit; its last lines may be missing");
  }
}

}  // namespace
}  // namespace korvel

void korvel_run_desktop() { korvel::run_app(korvel::command_table(), korvel::desktop_setup(), korvel::before_exit); }
