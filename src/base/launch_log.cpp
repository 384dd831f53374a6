#include "base/launch_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/data_dir.h"

namespace korvel {
namespace {

std::atomic<bool> main_recorded{false};
std::atomic<bool> standard_error_only{false};
std::thread::id main_thread_id;  // written once before main_recorded is set

// Writes all of `data`, going on after partial writes and interruptions; a
// write of zero bytes or another error ends the attempt.
void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void log_to_standard_error_only() { standard_error_only.store(true); }

void record_main_thread() {
  if (main_recorded.load()) return;
  main_thread_id = std::this_thread::get_id();
  main_recorded.store(true);
}

void launch_log(std::string_view message) {
  bool is_main = main_recorded.load() && std::this_thread::get_id() == main_thread_id;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  long long seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  if (seconds < 0) seconds = 0;

  std::string line = "t=" + std::to_string(seconds) + "  [" + (is_main ? "main" : "worker") + "] ";
  line.append(message);
  line.push_back('\n');

  write_all(STDERR_FILENO, "korvel: " + line);  // a closed standard error is fine
  if (standard_error_only.load()) return;

  auto path = data_dir() / "launch.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;  // no log file: the line is on standard error only
  write_all(fd, line);
  ::close(fd);
}

}  // namespace korvel
