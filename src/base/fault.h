// Where an unexpected failure is handed after it has been logged.
//
// The thread entries of base/ (spawn_detached, run_guarded) and the command
// table catch what their bodies throw and log it as "panic: ..."; a module
// higher up (the problem reports) registers a reporter here to keep a record
// of it, without base/ knowing that module.
#pragma once

#include <optional>
#include <string>

namespace korvel {

// One caught failure: the name of the entry that caught it (a thread or
// command name) and the failure's text when it had one.
struct Fault {
  std::string where;
  std::optional<std::string> message;
};

// Receives each caught failure on the thread that caught it, after the
// launch-log line is written. It must not throw.
using FaultReporter = void (*)(const Fault& fault);

// Installs the process-wide reporter (null: none, the default). Safe from
// any thread; the last one set wins.
void set_fault_reporter(FaultReporter reporter);

// Hands a caught failure to the reporter, if one is installed.
void report_fault(const Fault& fault);

}  // namespace korvel
