// Reading a whole file.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace korvel {

// The file's bytes as they are. Fails with "<path>: <reason>" when it cannot
// be opened or read (a folder cannot be read).
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace korvel
