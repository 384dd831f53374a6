// The fault hook of the desktop application: every fault is written to the
// launch log and, unless reports are off or the faulting thread has set its
// quiet-panics flag, kept as a "panic" report that the sender uploads later.
#pragma once

#include <optional>
#include <string>

namespace korvel {

struct PanicInfo {
  std::optional<std::string> message;  // none when the fault carried no text
  std::string location;                // where it was caught
};

// Logs "panic: panicked at <location>" (followed by ":", a line feed and the
// message when there is one) and, when reports are on and this thread's
// quiet_panics() is false, writes a report with the message (or "panic") and
// the location. Runs on the faulting thread; never throws.
void panic_hook(const PanicInfo& info);

// Installs the hook for the desktop mode, once (later calls do nothing):
// - a std::terminate handler, which runs panic_hook and then the handler
//   installed before it;
// - the reporter of failures caught at thread entries and command bodies
//   (base/fault.h), which store a report (they log their own line);
// - handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that log and
//   store a report with async-signal-safe calls only (everything else is
//   prepared here), then restore the earlier disposition and raise again.
// The data directory and system description are fixed at this call.
void install_panic_hook();

}  // namespace korvel
