// Text helpers shared by every layer: paths as text and UTF-8 checks.
#pragma once

#include <filesystem>
#include <string>

namespace korvel {

// A path's bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace korvel
