/*
 * Turns a requested path and line range into a JSON page of numbered lines. The path is resolved
 * first, then checked against the stored roots, and only then read, so the folder and hidden-file
 * rules are judged on the resolved path rather than on the text the caller sent. The whole text is
 * loaded and split before the window is cut, which is how total_lines can be answered even for a
 * window past the end.
 */
#include "search/read_source.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "search/folder_file.h"
#include "search/grep.h"
#include "search/project_roots.h"
#include "search/source_hit.h"
#include "sources/file_types.h"
#include "sources/pdf_text.h"

namespace fs = std::filesystem;

namespace korvel {
namespace {

constexpr const char* kTooLarge = "That file is too large to read whole; grep it instead.";
// Said instead where grep would not search the file either: the advice would
// send the caller to an empty answer.
constexpr const char* kTooLargeUnsearched =
    "That file is too large to read whole, and grep does not search it: Korvel did not index it.";
// Said where grep would skip it: a binary file holds no line to find.
constexpr const char* kTooLargeBinary =
    "That file is too large to read whole, and grep skips it as a binary file: Korvel cannot show its text.";

// Stops at the largest value instead of wrapping: with a start at the 64-bit maximum, first + 299
// would wrap to 298, and std::clamp requires its upper bound not to be below the lower.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Result<std::string> file_text(const StoreAccess& store_access, const fs::path& resolved,
                              const std::vector<std::string>& roots) {
  if (lower_ascii(file_extension(resolved.filename().string()).value_or("")) == "pdf") {
    auto bytes = read_checked_file(resolved, roots, HiddenFiles::kRefused);
    // A folder refusal keeps its own wording; other read failures are reported as PDF errors.
    if (!bytes && is_folder_refusal(bytes.error())) return std::unexpected(bytes.error());
    if (!bytes) return fail("PDF error: " + bytes.error().message);
    auto text = read_pdf_text(bytes->bytes);
    if (!text) return fail("PDF error: " + text.error().message);
    return lossy_utf8(*text);
  }
  auto bytes = read_checked_file(resolved, roots, HiddenFiles::kRefused, kReadFileBytes);
  if (!bytes) return std::unexpected(bytes.error());
  // An oversized file arrives as a successful result with a flag, so the flag has to be tested
  // before the bytes are used as text.
  if (bytes->too_large) {
    auto place = containing_folder(resolved, roots);
    // A path for which no containing folder is found gets the same answer as a file grep does not
    // list.
    switch (place ? grep_reach(store_access, resolved, place->root, place->rest) : GrepReach::kUnlisted) {
      case GrepReach::kSearched:
        return fail(kTooLarge);
      case GrepReach::kBinary:
        return fail(kTooLargeBinary);
      case GrepReach::kUnlisted:
        return fail(kTooLargeUnsearched);
    }
    return fail(kTooLargeUnsearched);
  }
  return lossy_utf8(bytes->bytes);
}

}  // namespace

Result<Json> read_source(const StoreAccess& store_access, const SourceWindow& window) {
  auto found = resolve_path(window.path);
  if (!found) return std::unexpected(found.error());
  const fs::path& resolved = *found;
  auto roots = project_roots(store_access, std::nullopt);
  if (!roots) return std::unexpected(roots.error());
  if (auto st = check_in_folders(resolved, *roots, HiddenFiles::kRefused); !st) return std::unexpected(st.error());
  auto text = file_text(store_access, resolved, *roots);
  if (!text) return std::unexpected(text.error());

  const std::uint64_t first = std::max<std::uint64_t>(window.start.value_or(1), 1);
  // With start 10, no end gives 10 to 209, end 1000 is cut to 309, and end 5 is raised to 10, so
  // last is never below first.
  const std::uint64_t last = std::clamp(window.end.value_or(saturating_add(first, kReadWindowLines - 1)), first,
                                        saturating_add(first, kReadMaxLines - 1));
  // A window that starts past the last line shows no line: its empty text,
  // "{first}-{first}" and total_lines tell the caller where the file ends.
  auto lines = split_line_views(*text);
  std::string numbered;
  std::uint64_t written = first;
  for (std::uint64_t n = first; n <= last && n <= lines.size(); ++n) {
    // Tested before a line is added, so the text may pass the limit by one line, and the first
    // line is shown however long it is; `written` keeps the last line really included.
    if (numbered.size() > kReadTextBytes) break;
    numbered += fmt::format("{:>5}  {}\n", n, lines[n - 1]);
    written = n;
    if (n == std::numeric_limits<std::uint64_t>::max()) break;
  }
  const std::string ref = path_text(resolved);
  Json out = Json::object();
  out["id"] = local_hit_id(ref, first);
  out["lines"] = fmt::format("{}-{}", first, written);
  out["source"] = local_source(ref);
  out["text"] = numbered;
  out["total_lines"] = lines.size();
  return out;
}

}  // namespace korvel
