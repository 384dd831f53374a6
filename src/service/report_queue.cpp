#include "service/report_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "base/data_dir.h"
#include "base/file.h"

namespace korvel {
namespace {

constexpr int kNameAttempts = 1000;  // names tried before giving up on a write

// Creates `path` only when the name is free; *taken tells a name in use
// apart from other failures.
Status write_exclusive(const std::filesystem::path& path, const std::string& content, bool* taken) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  *taken = fd < 0 && errno == EEXIST;
  if (fd < 0) return std::unexpected(errno_error(path.string(), errno));
  size_t done = 0;
  Status st;
  while (st && done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      st = std::unexpected(errno_error(path.string(), n < 0 ? errno : EIO));
    else
      done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && st) st = std::unexpected(errno_error(path.string(), errno));
  return st;
}

std::mutex upload_mu;  // held for a whole upload pass; guards no data, only the order of passes

// The "*.json" entries of the folder (case-sensitive, not dot-files) in
// ascending byte order of their names; none when it cannot be listed.
std::vector<std::filesystem::path> pending_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends the listing; what we have is sent
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "json") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;  // a file that will not go is offered again next pass and deleted then
  std::filesystem::remove(path, ignored);
}

}  // namespace

bool crash_reports_on() {
  struct stat st {};
  return ::lstat((data_dir() / "crash-reports-off").c_str(), &st) != 0;
}

std::filesystem::path reports_folder() { return data_dir() / "reports"; }

std::int64_t unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return n < 0 ? 0 : n;
}

Result<bool> write_report(const std::filesystem::path& folder, const Report& report, const NanoClock& now) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(folder.string() + ": " + ec.message());
  std::size_t entries = 0;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(folder.string() + ": " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(folder.string() + ": " + ec.message());
    ++entries;
  }
  if (entries >= kMaxPendingReports) return false;  // full: this report is dropped
  const std::string content = report_json(report);
  std::int64_t nanos = now();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt, ++nanos) {
    const auto path = folder / (std::to_string(nanos) + "-" + std::to_string(::getpid()) + ".json");
    bool taken = false;
    Status st = write_exclusive(path, content, &taken);
    if (!st && taken) continue;
    if (!st) return std::unexpected(st.error());
    return true;
  }
  return fail(folder.string() + ": no free report name");
}

void upload_reports(std::chrono::milliseconds timeout) {
  if (!crash_reports_on()) return;
  const std::string base = service_base_url();
  std::lock_guard<std::mutex> pass(upload_mu);
  for (const auto& file : pending_files(reports_folder())) {
    auto text = read_file(file);
    auto report = text ? parse_report(*text) : Result<Report>(std::unexpected(text.error()));
    if (!report) {
      remove_quietly(file);
      continue;
    }
    HttpRequest request;
    request.method = "POST";
    request.url = base + "/reports";
    request.headers.push_back({"content-type", "application/json"});
    request.body = report_json(*report);
    request.timeout = timeout;
    auto answer = http_send(request);
    if (!answer) return;  // offline: everything waits for the next pass
    if (!is_success(answer->status) && answer->status != 400 && answer->status != 413) return;
    remove_quietly(file);
  }
}

void request_report_upload(std::chrono::milliseconds timeout) {
  // The one upload thread, if any, and whether it owes another pass.
  static std::mutex mu;
  static bool running = false;  // guarded by mu
  static bool again = false;    // guarded by mu
  {
    std::lock_guard<std::mutex> l(mu);
    if (running) {
      again = true;
      return;
    }
    running = true;
  }
  spawn_detached("report upload", [timeout] {
    for (;;) {
      upload_reports(timeout);
      std::lock_guard<std::mutex> l(mu);
      if (!again) {
        running = false;
        return;
      }
      again = false;
    }
  });
}

bool RecentErrors::accept(const std::string& text, std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(seen_, [&](const auto& entry) { return now - entry.second >= std::chrono::seconds(60); });
  return seen_.emplace(text, now).second;
}

std::string page_error_text(const std::string& message, const std::optional<std::string>& stack) {
  if (!stack) return message;
  const bool blank = std::all_of(stack->begin(), stack->end(), [](unsigned char c) { return std::isspace(c); });
  return blank ? message : message + "\n" + *stack;
}

std::string system_os_text() {
  struct utsname u {};
  if (::uname(&u) != 0) return default_os_text();
  std::string text = std::string("Linux ") + u.release + " " + u.machine;
  for (auto pos = text.find("  "); pos != std::string::npos; pos = text.find("  ")) text.erase(pos, 1);
  return text;
}

void start_report_sender() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  spawn_detached("report sender", [] {
    set_report_os_text(system_os_text());
    for (;;) {
      upload_reports();
      std::this_thread::sleep_for(kReportPassEvery);  // sleep_for resumes after interruptions by itself
    }
  });
}

}  // namespace korvel
