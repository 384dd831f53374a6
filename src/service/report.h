// A problem report and the scrubber that every text in it passes through
// before it is stored or sent: paths under the user's folders, e-mail
// addresses, URLs beyond scheme and host, token-like strings and the quoted
// input of fault messages are replaced.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/text.h"

namespace korvel {

inline constexpr std::string_view kReportAppVersion = KORVEL_VERSION;  // the build's project version

struct Report {
  std::string kind;                     // "error" (from the pages) or "panic"
  std::string message;                  // scrubbed, at most 2,000 characters
  std::optional<std::string> location;  // scrubbed, at most 300 characters
  std::string app_version;
  std::string os;
};

// The report's JSON form: compact, keys kind, message, location (left out
// when absent), appVersion, os.
std::string report_json(const Report& report);

// Reads a stored report: kind, message, appVersion and os texts required;
// location text, null or absent; other keys ignored. A key twice, a wrong
// type or trailing text is an error.
[[nodiscard]] Result<Report> parse_report(std::string_view text);

// Builds a report: the message's first 4,000 characters scrubbed and cut to
// 2,000, the location's first 600 scrubbed and cut to 300 (characters are
// Unicode scalar values; a cut never splits one), the fixed application
// version and report_os_text() (or default_os_text() while it is unset).
Report build_report(std::string kind, std::string_view message, std::optional<std::string_view> location);

// The system description: set once (the first value wins), read by
// build_report. Safe from any thread.
void set_report_os_text(std::string text);
std::optional<std::string> report_os_text();
// "Linux <machine>" (e.g. "Linux x86_64"): what reports carry before it is set.
std::string default_os_text();

// The scrubber: one left-to-right pass; empty in, empty out.
std::string scrub_report_text(std::string_view text);

// Byte offset of the first Unicode white space or delimiter ("'`<>()[]{},;)
// in `text`; its length when there is none.
std::size_t find_token_end(std::string_view text);

// Splits a trailing ":line" or ":line:column" off: "notes.txt:12:5" gives
// ("notes.txt", ":12:5"), "host:8080" gives ("host", ":8080").
std::pair<std::string_view, std::string_view> split_line_suffix(std::string_view text);

}  // namespace korvel
