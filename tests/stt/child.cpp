/*
 * Starts korvel-stt with pipes as its standard streams, feeds it input and collects its output and
 * its ending. run_child writes from a second thread while drain reads both outputs, and asks for
 * the ending only after both have reached their end. A descriptor given up becomes -1, so closing
 * it again does nothing.
 */
#include "stt/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace korvel::stt::testing {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads both outputs to their end, together, so that neither pipe fills.
void drain(int out, int err, std::string& out_text, std::string& err_text) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* texts[2] = {&out_text, &err_text};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up may arrive without POLLIN, so any event leads to a read, which then returns 0 at
      // the end of the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips entries with a negative descriptor, so the finished stream no longer wakes
        // the loop while the other goes on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::string stt_path() { return std::string(KORVEL_BIN_DIR) + "/korvel-stt"; }

Child::Child(const ChildSpec& spec) {
  int in[2], out[2], err[2];
  // Without O_CLOEXEC the program would inherit the write end of its own input and never see that
  // input end. The dup2 copies below do not carry the flag, so they survive execv.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    for (const auto& [name, value] : spec.env) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::vector<char*> argv;
    for (const std::string& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(stt_path().c_str(), argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and buffered output copied
    // from the test process.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

Child::~Child() {
  close_in();
  close_out();
  close_fd(err_);
  // The guard matters: kill with -1 would signal every process we may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Child::close_in() { close_fd(in_); }
void Child::close_out() { close_fd(out_); }

bool Child::write_input(const std::string& bytes, const std::vector<std::size_t>& pieces) {
  std::size_t done = 0, turn = 0;
  while (done < bytes.size()) {
    // With pieces {3, 5} and 10 bytes the sizes are 3, 5 and 2, the last one cut to what is left.
    std::size_t size = pieces.empty() ? bytes.size() : pieces[turn++ % pieces.size()];
    size = std::min(size, bytes.size() - done);
    std::size_t written = 0;
    while (written < size) {
      ssize_t n = ::write(in_, bytes.data() + done + written, size - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      written += static_cast<std::size_t>(n);
    }
    done += size;
  }
  return true;
}

std::optional<Ending> Child::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // The process is reaped and its number may be reused, so the destructor must not kill it.
      pid_ = -1;
      if (WIFSIGNALED(status)) return Ending{-1, WTERMSIG(status)};
      return Ending{WEXITSTATUS(status), 0};
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Finished run_child(const ChildSpec& spec, const std::string& input, const std::vector<std::size_t>& pieces) {
  Child child(spec);
  Finished finished;
  // Writing on this thread could deadlock: the child blocks on a full output pipe while we block
  // on its full input.
  std::thread writer([&] {
    child.write_input(input, pieces);  // a child that stops reading early is the test's to judge
    child.close_in();
  });
  drain(child.out(), child.err(), finished.out, finished.err);
  writer.join();
  std::optional<Ending> ending = child.wait();
  if (!ending)
    ADD_FAILURE() << "korvel-stt did not end";
  else
    finished.ending = *ending;
  return finished;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // "a\n\nb\n" gives "a", "" and "b": empty lines count, but the final line feed starts no
    // further line.
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace korvel::stt::testing
