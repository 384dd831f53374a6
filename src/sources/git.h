// The one way this subsystem runs git: argv only, standard input closed (or
// fed), output captured, and a deadline so that a hung git cannot stall an
// import or a refresh pass. A call that times out is written to the launch
// log and then treated exactly like a call that failed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvel {

struct GitCall {
  std::vector<std::string> args;  // everything after "git"
  std::string input;              // written to git's standard input, then closed
  bool any_status = false;        // take the output whatever the exit status
};

// Runs git and returns its raw standard output. Fails when git cannot start,
// times out (logged: "git: timed out after Ns: <args>") or, unless
// `any_status`, exits with a status other than 0.
[[nodiscard]] Result<std::string> run_git_call(const GitCall& call);

// Output of `git -c core.quotePath=false -C folder args...` as text (invalid
// UTF-8 replaced): paths come in their own bytes, whatever the configuration
// says. Empty when git cannot start, fails or times out.
std::string git_output(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The deadline of every git call; 120 seconds unless changed (tests shorten
// it through git_test_hooks.h).
std::chrono::milliseconds git_deadline();

}  // namespace korvel
