#include "search/read_source.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "search/file_bytes.h"
#include "search/project_roots.h"
#include "search/source_hit.h"
#include "sources/file_types.h"
#include "sources/pdf_text.h"

namespace fs = std::filesystem;

namespace korvel {
namespace {

constexpr const char* kOutsideFolders = "That file is not in a folder Korvel was given.";
constexpr const char* kHiddenFile = "Korvel does not read hidden files.";
constexpr const char* kTooLarge = "That file is too large to read whole; grep it instead.";

// The named components of a path ("/" and empty or "." components dropped,
// as a trailing or doubled slash gives them).
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    std::string text = part.string();
    if (text.empty() || text == "." || text == "/") continue;
    out.push_back(std::move(text));
  }
  return out;
}

// The components of `path` below `root`, or none when `root` does not
// contain it. Both must be absolute.
std::optional<std::vector<std::string>> below(const std::string& root, const fs::path& path) {
  if (root.empty() || root.front() != '/') return std::nullopt;  // a relative root contains no resolved path
  auto outer = components(root);
  auto inner = components(path);
  if (outer.size() > inner.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) return std::nullopt;
  return std::vector<std::string>(inner.begin() + static_cast<std::ptrdiff_t>(outer.size()), inner.end());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Result<std::string> file_text(const fs::path& resolved) {
  if (lower_ascii(file_extension(resolved.filename().string()).value_or("")) == "pdf") {
    auto bytes = read_regular_file(resolved);
    if (!bytes) return fail("PDF error: " + bytes.error().message);
    auto text = read_pdf_text(bytes->bytes);
    if (!text) return fail("PDF error: " + text.error().message);
    return lossy_utf8(*text);
  }
  auto bytes = read_regular_file(resolved, kReadFileBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->too_large) return fail(kTooLarge);
  return lossy_utf8(bytes->bytes);
}

}  // namespace

Result<Json> read_source(const SourceWindow& window) {
  std::error_code ec;
  fs::path resolved = fs::canonical(window.path, ec);
  if (ec) return fail(fmt::format("{} does not exist", window.path));
  auto roots = project_roots(std::nullopt);
  if (!roots) return std::unexpected(roots.error());
  std::optional<std::vector<std::string>> rest;
  for (const auto& root : *roots) {
    if ((rest = below(root, resolved))) break;
  }
  if (!rest) return fail(kOutsideFolders);
  if (std::any_of(rest->begin(), rest->end(), [](const std::string& c) { return c.starts_with('.'); })) {
    return fail(kHiddenFile);
  }
  auto text = file_text(resolved);
  if (!text) return std::unexpected(text.error());

  const std::uint64_t first = std::max<std::uint64_t>(window.start.value_or(1), 1);
  const std::uint64_t last = std::clamp(window.end.value_or(saturating_add(first, kReadWindowLines - 1)), first,
                                        saturating_add(first, kReadMaxLines - 1));
  auto lines = split_line_views(*text);
  std::string numbered;
  std::uint64_t written = first;
  for (std::uint64_t n = first; n <= last && n <= lines.size(); ++n) {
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
