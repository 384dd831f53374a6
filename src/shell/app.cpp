#include "shell/app.h"

#include <cstdio>
#include <cstdlib>

#include "base/launch_log.h"

namespace korvel {

void run_app() {
  record_main_thread();
  std::fputs("The desktop application is not available in this build.\n", stderr);
  std::exit(1);
}

}  // namespace korvel
