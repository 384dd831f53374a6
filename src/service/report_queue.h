// Pending problem reports: the opt-out marker, the reports folder (at most
// 50 entries), the upload pass and the background sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/result.h"
#include "service/report.h"
#include "service/requests.h"

namespace korvel {

inline constexpr std::size_t kMaxPendingReports = 50;
inline constexpr std::chrono::seconds kReportPassEvery{300};

// True unless something exists at "crash-reports-off" in the data directory.
bool crash_reports_on();

// The folder "reports" of the data directory.
std::filesystem::path reports_folder();

// Nanoseconds since the Unix epoch (0 before it): the first part of a
// report file's name.
using NanoClock = std::function<std::int64_t()>;
std::int64_t unix_nanos();

// Writes one report as "<nanos>-<pid>.json" into `folder` (created with its
// parents). Creates the file exclusively: a name already taken (two reports
// in the same nanosecond) is retried with the next nanosecond, so no report
// replaces another. Answers true when the report was stored, false (nothing
// written) when the folder already holds 50 entries of any kind; otherwise
// the file system's error.
[[nodiscard]] Result<bool> write_report(const std::filesystem::path& folder, const Report& report,
                                        const NanoClock& now = unix_nanos);

// One upload pass: sends the "*.json" files of the reports folder oldest
// name first to "/reports"; 2xx, 400 and 413 delete a file, as does a file
// that cannot be read or is no report; a transport failure or any other
// status ends the pass and keeps the rest. Nothing when reports are off.
// Passes run one after another.
void upload_reports(std::chrono::milliseconds timeout = kReportTimeout);

// Asks for an upload pass soon, without waiting for it. At most one thread
// runs or waits for these passes: while it exists, a request only makes it
// run one more pass before it ends, however many requests came meanwhile.
void request_report_upload(std::chrono::milliseconds timeout = kReportTimeout);

// Remembers which error texts were accepted in the last 60 seconds.
class RecentErrors {
 public:
  // True (and remembered from `now`) unless the same text was accepted less
  // than 60 seconds before `now`.
  bool accept(const std::string& text, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;  // guarded by mu_
};

// The error text of a page's report: the message, or the message, a line
// feed and the stack when the stack holds more than white space.
std::string page_error_text(const std::string& message, const std::optional<std::string>& stack);

// The system description of this computer: "Linux <release> <machine>".
std::string system_os_text();

// Starts the background sender once per process (later calls do nothing):
// it sets the system description, then runs a pass at once and every 300 s.
void start_report_sender();

}  // namespace korvel
