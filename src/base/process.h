// Child processes: started from an argument vector (never through a shell),
// with piped standard streams, waited for with a deadline and killed when it
// passes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace korvel {

struct ProcessOptions {
  std::string input;                                     // written to the child's standard input, then closed
  std::optional<std::chrono::milliseconds> deadline;     // none: wait for as long as it takes
  std::string cwd;                                       // empty: inherit
  std::vector<std::pair<std::string, std::string>> env;  // set (or override) in the child's environment
  // spawn_child only: these streams are the application's own instead of
  // pipes (the Child then holds -1 for them).
  bool inherit_stdin = false;
  bool inherit_stderr = false;
};

struct ProcessOutput {
  std::optional<int> exit_code;  // none when ended by a signal
  int signal = 0;                // the signal that ended it, else 0
  bool timed_out = false;        // killed because the deadline passed
  std::string out;
  std::string err;

  bool ok() const { return exit_code && *exit_code == 0 && !timed_out; }
};

// Runs argv[0] (looked up on PATH) with the given arguments and collects both
// output streams. Fails only when the child could not be started (the error
// names the program); a non-zero exit, a signal or a timeout are reported in
// the output, where `process_error` turns them into an error.
[[nodiscard]] Result<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                                const ProcessOptions& options = {});

// "<program>: exited with status N: <first line of stderr>", "<program>: killed
// by signal N" or "<program>: timed out"; for a successful run, an empty error.
[[nodiscard]] Error process_error(const std::string& program, const ProcessOutput& output);

// A started child whose streams the caller drives itself (for long-running
// helpers that are fed and read while they run). The destructor closes the
// caller's ends of the pipes and kills and reaps a child still running.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }  // -1 once closed
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  void close_stdin();
  // Hands the pipe end over to the caller, who closes it; -1 when there is
  // none. The Child no longer touches it.
  [[nodiscard]] int take_stdin();
  [[nodiscard]] int take_stdout();
  // Sends SIGKILL (if still running) and reaps.
  void kill();
  // Waits for the child to end for at most `timeout` (none: forever). Returns
  // the wait status as from waitpid, or none if it is still running.
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout);

 private:
  friend Result<Child> spawn_child(const std::vector<std::string>&, const ProcessOptions&);
  void close_all();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
};

// Starts a child with three pipes (fewer with `inherit_stdin` or
// `inherit_stderr`); `options.input` and `options.deadline` are not used here.
[[nodiscard]] Result<Child> spawn_child(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts argv[0] (looked up on PATH) with its standard streams on /dev/null
// and returns without waiting; the child is reaped in the background when it
// ends, and the future then holds its wait status (as from waitpid). Fails
// only when it could not be started (the error names the program). For
// handing a file or URL to a desktop tool.
[[nodiscard]] Result<std::shared_future<int>> start_detached_process(const std::vector<std::string>& argv);

}  // namespace korvel
