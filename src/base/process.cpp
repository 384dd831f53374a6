/*
 * Starts programs with posix_spawnp, either handing the caller a Child that owns the process and
 * its pipe ends, or running the program to its end and returning what it printed. A full run goes
 * through spawn_child, pump_child and finish_child; the last two share one ProcessOutput and one
 * absolute time limit, so time spent on the pipes shortens the wait for the exit. A Child kills
 * and reaps its process unless it was reaped before, which reaped_ records. The detached start
 * uses no Child: a background thread reaps that process and passes its status on through a future.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

extern char** environ;

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

// Resets the descriptor to -1, so closing twice does nothing and cannot hit a number the system
// has since given to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child's environment: ours, with the requested names replaced or added.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : options.env) {
      // The size test keeps the index of '=' in range, and the '=' test demands the whole name:
      // PATH replaces PATH=/bin but leaves PATHS=x alone.
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

// Builds the null-terminated pointer array that posix_spawnp expects. The pointers lead into the
// given strings, so that vector must stay alive and unchanged until the spawn call has returned.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The child starts with default signal handling and no blocked signals,
// whatever this process ignores or blocks.
void init_spawn_attributes(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and pump_child makes this process ignore SIGPIPE;
  // without the reset, a child writing to a closed pipe would not be ended by it.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The two sets above take effect only through these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Splits a wait status into its two exclusive cases. On Linux, status 256 gives exit code 1, and
// status 9 gives signal 9 and leaves exit_code empty.
int status_from_wait(int status, ProcessOutput& output) {
  if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) output.signal = WTERMSIG(status);
  return status;
}

}  // namespace

// The member initialisers have already set every field to its empty value, so the assignment finds
// nothing to close or kill.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process and pipes held so far are ended first, as overwriting the fields would leak
    // them. The source is then left with pid -1, so its destructor kills nothing.
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

Child::~Child() { close_all(); }

// The pipes are closed before the kill, and the kill waits until the process is gone, so a
// destructor may block for that moment.
void Child::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !reaped_) kill();
  pid_ = -1;
}

void Child::close_stdin() { close_fd(in_); }

// Leaves -1 behind, so close_all skips the descriptor and stdin_fd() reports none.
int Child::take_stdin() { return std::exchange(in_, -1); }

int Child::take_stdout() { return std::exchange(out_, -1); }

void Child::kill() {
  // After reaping, the system may give the pid to an unrelated process, so it must not be
  // signalled again.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A signal handled by this process can interrupt the wait; giving up then would leave a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// Without a timeout waitpid itself blocks. With one, the child is polled with WNOHANG, sleeping 1,
// 2, 4, 8, 16 and then 20 ms between tries, so short runs are noticed quickly and long ones cost
// little.
std::optional<int> Child::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto until = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, timeout ? WNOHANG : 0);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid, so a timeout of 0 still picks up a child that has already ended.
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Result<Child> spawn_child(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) return fail("no program to run");
  int in[2], out[2], err[2];
  // With close-on-exec, other programs started meanwhile do not inherit these ends, which would
  // hold the pipes open. The dup2 actions below make copies without the flag for the child's own
  // streams.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno_error(argv[0], errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(in[0]), ::close(in[1]);
    return std::unexpected(errno_error(argv[0], e));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return std::unexpected(errno_error(argv[0], e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.inherit_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!options.inherit_stderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  init_spawn_attributes(attr);

  // Writable copies, since the argument array takes char* and argv is const. Both string vectors
  // have to outlive the spawn call.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so rc is used below and not errno.
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  // The child's ends are closed by now on either outcome. Had this process kept out[1] or err[1],
  // reading would never reach end of file; on failure our own ends go too.
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return std::unexpected(errno_error(argv[0], rc));
  }
  // Pipes the child does not use are closed on our side too.
  if (options.inherit_stdin) ::close(std::exchange(in[1], -1));
  // The exchange leaves -1 in the array, which is what the Child then stores for this stream.
  if (options.inherit_stderr) ::close(std::exchange(err[0], -1));
  // From here the Child owns the process and the pipes. Returning it moves them out, and the
  // emptied local destroys nothing.
  Child child;
  child.pid_ = pid;
  child.in_ = in[1];
  child.out_ = out[0];
  child.err_ = err[0];
  return child;
}

namespace {

// The pump loop of run_process: writes `options.input` to the child's
// standard input (closed once written, or at once when there is none) and
// collects its standard output and error until both end. Stops early with
// `timed_out` set when the deadline `until` passes.
void pump_child(Child& child, const ProcessOptions& options, Clock::time_point until, ProcessOutput& output) {
  int in = child.stdin_fd(), out = child.stdout_fd(), err = child.stderr_fd();
  size_t written = 0;
  if (options.input.empty()) {
    child.close_stdin();
    in = -1;
  } else {
    // A poll result promises room for some bytes, not for all the input. A blocking write could
    // stall here while the child itself is stuck on a full output pipe that nobody reads.
    set_nonblocking(in);
  }
  // Writing to a child that has gone must not end us. Set once for the whole
  // process: changing it per call would race with other threads.
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;

  char buffer[65536];
  // Input does not keep the loop going: once both outputs have ended, unwritten input is dropped.
  while (out >= 0 || err >= 0) {
    // Rebuilt on each round, because streams drop out as they end. With stdout finished, for
    // example, stderr takes slot 0.
    pollfd fds[3];
    int n = 0;
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    if (in >= 0) fds[n++] = {in, POLLOUT, 0};
    int wait_ms = -1;
    if (options.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) {
        output.timed_out = true;
        break;
      }
      // The cap keeps the value within int; with 2500 ms left, an idle loop waits about 1000, 1000
      // and 500 ms.
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    // After an interrupted or timed-out poll, ready is not positive, so no entry is looked at and
    // the deadline is checked again.
    for (int i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in) {
        // Continues behind what was accepted so far: of 100000 bytes with 65536 written, the next
        // call offers 34464.
        ssize_t w = ::write(in, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();  // the child stopped reading
        if (written >= options.input.size()) {
          // Closing gives the child its end of input; a program that reads to the end would
          // otherwise wait forever.
          child.close_stdin();
          in = -1;
        }
        continue;
      }
      // At end of file or on a real error, the local number becomes -1 and polling stops for that
      // stream; the Child still owns the descriptor and closes it later.
      ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
      if (r > 0) {
        (fds[i].fd == out ? output.out : output.err).append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        (fds[i].fd == out ? out : err) = -1;
      }
    }
  }
  child.close_stdin();
}

// The wait-and-kill tail of run_process: waits for the child's exit within
// what is left of the deadline and records its status; a child still running
// then, or one whose pump already timed out, is killed and `timed_out` set.
void finish_child(Child& child, const ProcessOptions& options, Clock::time_point until, ProcessOutput& output) {
  std::optional<int> status;
  if (!output.timed_out) {
    auto left = options.deadline
                    ? std::optional(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))
                    : std::nullopt;
    // Time may have run out since the pump ended. Clamped to 0, the wait still makes one try and
    // can record a real exit status.
    if (left && left->count() < 0) left = std::chrono::milliseconds(0);
    status = child.wait(left);
    if (!status) output.timed_out = true;
  }
  if (output.timed_out) {
    child.kill();
    return;
  }
  status_from_wait(*status, output);
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  auto spawned = spawn_child(argv, options);
  if (!spawned) return std::unexpected(spawned.error());
  Child child = std::move(*spawned);
  ProcessOutput output;
  // Fixed once as a point in time, so both following steps count down to the same moment.
  const auto until = options.deadline ? Clock::now() + *options.deadline : Clock::time_point::max();
  pump_child(child, options, until, output);
  finish_child(child, options, until, output);
  return output;
}

Error process_error(const std::string& program, const ProcessOutput& output) {
  // Comes first, because a killed run carries neither exit code nor signal and would pass below as
  // a success.
  if (output.timed_out) return Error{program + ": timed out"};
  if (output.signal != 0) return Error{program + ": killed by signal " + std::to_string(output.signal)};
  if (output.exit_code && *output.exit_code != 0) {
    // Without a newline, find gives npos and substr takes the whole text. Stderr of "bad
    // flag\nusage" with status 2 ends the message in "exited with status 2: bad flag".
    std::string first = output.err.substr(0, output.err.find('\n'));
    std::string message = program + ": exited with status " + std::to_string(*output.exit_code);
    if (!first.empty()) message += ": " + first;
    return Error{message};
  }
  return Error{};
}

Result<std::shared_future<int>> start_detached_process(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to run");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  init_spawn_attributes(attr);
  std::vector<std::string> args = argv;
  auto c_args = c_strings(args);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(errno_error(argv[0], rc));
  // Reaped on a thread of its own so that no zombie stays behind.
  auto ended = std::make_shared<std::promise<int>>();
  std::shared_future<int> status = ended->get_future().share();
  std::thread([pid, ended] {
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    ended->set_value(wait_status);
  }).detach();
  return status;
}

}  // namespace korvel
