/*
 * Decides from the text of a name or path alone, without touching the disk; file_kind takes its
 * extension from file_extension and falls back to plain text.
 */
#include "sources/file_types.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace korvel {

bool is_skipped_name(std::string_view name) {
  return name.starts_with('.') || std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

std::optional<std::string> file_extension(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot of ".." is at index 1, so the test for a leading dot would let it through with an
  // empty extension.
  if (name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // "a.tar.gz" gives "gz"; "name." gives an empty string rather than none.
  return std::string(name.substr(dot + 1));
}

FileKind file_kind(std::string_view path) {
  auto raw = file_extension(path);
  if (!raw) return FileKind::kText;
  std::string ext = lossy_utf8(*raw);
  if (std::find(kCodeExtensions.begin(), kCodeExtensions.end(), ext) != kCodeExtensions.end()) return FileKind::kCode;
  if (ext == "md" || ext == "markdown") return FileKind::kMarkdown;
  if (ext == "csv") return FileKind::kCsv;
  if (ext == "pdf") return FileKind::kPdf;
  return FileKind::kText;
}

}  // namespace korvel
