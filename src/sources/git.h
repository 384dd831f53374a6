// The one way this subsystem runs git: argv only, standard input closed (or
// fed), output captured, and a deadline so that a hung git cannot stall an
// import or a refresh pass. A call that times out is written to the launch
// log and then treated exactly like a call that failed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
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

// How git writes a path outside ASCII in the output of `git_output`.
enum class GitPaths {
  // In the path's own bytes (`-c core.quotePath=false`), whatever the
  // configuration says: for output that names files to open or show, and
  // for output with no path at all. The history read (its changed files),
  // the identity discovery (e-mails, remotes, reflog subjects, the authors of
  // the own commits, read with the hashes on standard input) and the digest
  // of what the history depends on take this form.
  kOwnBytes,
  // As the repository's configuration has git write it (by default a path
  // outside ASCII in double quotes with octal escapes): the vocabulary's
  // terms of branch and file names are made from this form, and stay as
  // they were made.
  kAsConfigured,
};

// Output of `git -C folder args...` as text (invalid UTF-8 replaced), its
// paths written as `paths` says. Empty when git cannot start, times out or
// (unless `call.any_status`) fails. `call.args` come after "-C folder".
std::string git_output(const std::filesystem::path& folder, GitCall call, GitPaths paths);
// The same for a call that only passes arguments.
std::string git_output(const std::filesystem::path& folder, const std::vector<std::string>& args, GitPaths paths);

// What every git Korvel starts (this subsystem's and grep's) finds in its
// environment over what Korvel inherited: the UTF-8 character locale
// (LC_ALL=C.UTF-8), so that git reads, folds and writes text alike whether
// Korvel was started by a desktop session or by a client that passes only
// HOME LOGNAME PATH SHELL TERM USER; and no LANGUAGE, which would still
// translate its messages (the reasons the launch log and grep give).
std::vector<std::pair<std::string, std::string>> git_environment();

// The deadline of every git call; 120 seconds unless changed (tests shorten
// it through git_test_hooks.h).
std::chrono::milliseconds git_deadline();

}  // namespace korvel
