// The desktop application.
#pragma once

namespace korvel {

// Starts the desktop application; never returns (the shell ends the process).
[[noreturn]] void run_app();

}  // namespace korvel
