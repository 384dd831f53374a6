/*
 * Builds git command lines, runs them and hands back their output. Both git_output forms end in
 * run_git_call, which adds the environment and the deadline. git_output drops the error, so its
 * callers cannot tell a failed call from one that printed nothing.
 */
#include "sources/git.h"
#include "sources/git_test_hooks.h"

#include <atomic>

#include "base/launch_log.h"
#include "base/process.h"
#include "base/text.h"

namespace korvel {
namespace {

// Atomic, so that changing it while other threads start git is no data race.
std::atomic<long long> deadline_ms{120'000};

}  // namespace

std::vector<std::pair<std::string, std::string>> git_environment() { return {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", ""}}; }

std::chrono::milliseconds git_deadline() { return std::chrono::milliseconds(deadline_ms.load()); }

void set_git_deadline(std::chrono::milliseconds deadline) { deadline_ms.store(deadline.count()); }

Result<std::string> run_git_call(const GitCall& call) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  ProcessOptions options;
  options.input = call.input;
  options.env = git_environment();
  options.deadline = git_deadline();
  auto output = run_process(argv, options);
  if (!output) return std::unexpected(output.error());
  if (output->timed_out) {
    auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(git_deadline()).count();
    // std::to_string writes six decimals and the cut keeps one: 120 seconds is logged as "120.0s".
    launch_log("git: timed out after " + std::to_string(seconds).substr(0, std::to_string(seconds).find('.') + 2) +
               "s: " + join(call.args, " "));
    return std::unexpected(process_error("git", *output));
  }
  // The timeout was handled above, so any_status excuses an exit status but not a call that ran
  // out of time.
  if (!call.any_status && !output->ok()) return std::unexpected(process_error("git", *output));
  return std::move(output->out);
}

std::string git_output(const std::filesystem::path& folder, GitCall call, GitPaths paths) {
  std::vector<std::string> argv;
  // -c and -C are options of git itself and must stand before the subcommand in call.args.
  if (paths == GitPaths::kOwnBytes) argv = {"-c", "core.quotePath=false"};
  argv.insert(argv.end(), {"-C", folder.string()});
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  call.args = std::move(argv);
  auto out = run_git_call(call);
  return out ? lossy_utf8(*out) : std::string();
}

std::string git_output(const std::filesystem::path& folder, const std::vector<std::string>& args, GitPaths paths) {
  return git_output(folder, GitCall{args}, paths);
}

}  // namespace korvel
