// Replacing a small file so that a crash leaves either the old content or the
// new one, never a truncated file.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace korvel {

// Writes `content` to a temporary file beside `path`, flushes it to disk,
// renames it over `path` (created when missing) and flushes the folder. On
// failure the temporary file is removed, `path` is left as it was and the
// error names the path: "<path>: <reason>".
[[nodiscard]] Status replace_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace korvel
