#include "service/panic_hook.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "base/fault.h"
#include "base/threads.h"
#include "base/data_dir.h"
#include "base/launch_log.h"
#include "service/report.h"
#include "service/report_queue.h"

namespace korvel {
namespace {

constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::array<const char*, 5> kSignalNames = {"SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"};
constexpr const char* kSignalLocation = "fatal signal handler";

// Everything the signal handler needs, made before any handler is installed
// and never changed or freed afterwards: the handler only reads it.
struct Prepared {
  std::string reports;      // the reports folder
  std::string reports_off;  // the opt-out marker
  std::string log;          // launch.log
  std::array<std::string, kSignals.size()> report_json;
  std::array<std::string, kSignals.size()> log_message;  // "panic: ..." without the line's start
  std::array<struct sigaction, kSignals.size()> previous{};
};
const Prepared* prepared = nullptr;

std::terminate_handler previous_terminate = nullptr;
// Set once the terminate handler has kept its report: the abort that follows
// must not keep a second one for the same fault.
std::atomic<bool> terminate_reported{false};

// ---- async-signal-safe helpers: no allocation, no locks, no stdio ----

void raw_write(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Writes `value` in decimal into `out` (at least 21 bytes); answers its length.
size_t format_number(unsigned long long value, char* out) {
  char reversed[24];
  size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

// "t=<seconds>  [main|worker] <message>\n", as the launch log writes it.
void log_from_signal(const std::string& message) {
  char head[64];
  size_t n = 0;
  head[n++] = 't';
  head[n++] = '=';
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  n += format_number(now.tv_sec < 0 ? 0 : static_cast<unsigned long long>(now.tv_sec), head + n);
  const bool main_thread = ::syscall(SYS_gettid) == ::getpid();
  const char* tag = main_thread ? "  [main] " : "  [worker] ";
  std::memcpy(head + n, tag, std::strlen(tag));
  n += std::strlen(tag);
  raw_write(STDERR_FILENO, "korvel: ", 8);
  raw_write(STDERR_FILENO, head, n);
  raw_write(STDERR_FILENO, message.data(), message.size());
  raw_write(STDERR_FILENO, "\n", 1);
  int fd = ::open(prepared->log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;  // no log file: the line is on standard error
  raw_write(fd, head, n);
  raw_write(fd, message.data(), message.size());
  raw_write(fd, "\n", 1);
  ::close(fd);
}

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Entries of an open folder, "." and ".." not counted; stops counting at the limit.
size_t count_entries(int dir) {
  alignas(LinuxDirent64) char buffer[4096];
  size_t count = 0;
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got <= 0) return count;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      const bool dots = entry->d_name[0] == '.' &&
                        (entry->d_name[1] == '\0' || (entry->d_name[1] == '.' && entry->d_name[2] == '\0'));
      if (!dots) ++count;
      at += entry->d_reclen;
    }
    if (count >= kMaxPendingReports) return count;
  }
}

void write_report_from_signal(const std::string& json) {
  ::mkdir(prepared->reports.c_str(), 0777);  // an existing folder is the usual case
  int dir = ::open(prepared->reports.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  if (count_entries(dir) < kMaxPendingReports) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long nanos = now.tv_sec < 0 ? 0
                                              : static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                                                    static_cast<unsigned long long>(now.tv_nsec);
    for (int attempt = 0; attempt < 1000; ++attempt, ++nanos) {
      char name[64];
      size_t n = format_number(nanos, name);
      name[n++] = '-';
      n += format_number(static_cast<unsigned long long>(::getpid()), name + n);
      std::memcpy(name + n, ".json", 6);
      int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) break;
      raw_write(fd, json.data(), json.size());
      ::close(fd);
      break;
    }
  }
  ::close(dir);
}

void on_fatal_signal(int signal) {
  const int saved_errno = errno;
  size_t index = 0;
  while (index < kSignals.size() && kSignals[index] != signal) ++index;
  if (index == kSignals.size()) return;  // not one of ours: cannot happen
  if (!(signal == SIGABRT && terminate_reported.load())) {
    log_from_signal(prepared->log_message[index]);
    struct stat marker {};
    if (!quiet_panics() && ::lstat(prepared->reports_off.c_str(), &marker) != 0) {
      write_report_from_signal(prepared->report_json[index]);
    }
  }
  // The earlier disposition handles the signal again when this handler returns.
  ::sigaction(signal, &prepared->previous[index], nullptr);
  ::raise(signal);
  errno = saved_errno;
}

// ---- the ordinary paths ----

void store_panic_report(const std::optional<std::string>& message, const std::string& location) {
  if (!crash_reports_on() || quiet_panics()) return;
  // a report that cannot be written is lost: there is nobody left to tell
  (void)write_report(reports_folder(), build_report("panic", message.value_or("panic"), location));
}

void on_caught_fault(const Fault& fault) {
  try {
    store_panic_report(fault.message, fault.where);
  } catch (...) {
    // the reporter must not throw into the thread entry that called it
  }
}

[[noreturn]] void on_terminate() {
  std::optional<std::string> message;
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      // not a standard exception: the report says "panic"
    }
  }
  try {
    panic_hook({message, "std::terminate"});
  } catch (...) {
    // the process is ending either way
  }
  terminate_reported.store(true);
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

void install_signal_handlers() {
  auto* p = new Prepared();  // never freed: a signal may arrive at any time until the process ends
  p->reports = reports_folder().string();
  p->reports_off = (data_dir() / "crash-reports-off").string();
  p->log = (data_dir() / "launch.log").string();
  for (size_t i = 0; i < kSignals.size(); ++i) {
    const std::string message = std::string("fatal signal ") + kSignalNames[i];
    p->report_json[i] = report_json(build_report("panic", message, kSignalLocation));
    p->log_message[i] = std::string("panic: panicked at ") + kSignalLocation + ":\n" + message;
  }
  prepared = p;
  // A stack overflow leaves no stack to run the handler on: give this thread a spare one.
  static char spare_stack[64 * 1024];
  stack_t alternate{};
  alternate.ss_sp = spare_stack;
  alternate.ss_size = sizeof spare_stack;
  ::sigaltstack(&alternate, nullptr);
  for (size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = &on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    ::sigaction(kSignals[i], &action, &p->previous[i]);
  }
}

}  // namespace

void panic_hook(const PanicInfo& info) {
  launch_log("panic: panicked at " + info.location + (info.message ? ":\n" + *info.message : std::string()));
  store_panic_report(info.message, info.location);
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_report_os_text(system_os_text());
    install_signal_handlers();
    previous_terminate = std::set_terminate(&on_terminate);
    set_fault_reporter(&on_caught_fault);
  });
}

}  // namespace korvel
