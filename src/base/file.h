// Reading a whole file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace korvel {

// The file's bytes as they are. Fails with "<path>: <reason>" when it cannot
// be opened or read (a folder cannot be read).
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// The bytes of a regular file whose last path component is not followed when
// it is a symbolic link. Answers none when it is a link or anything but a
// regular file (a folder, a pipe, a device), and fails as read_file when it
// is missing or cannot be read.
[[nodiscard]] Result<std::optional<std::string>> read_regular_file_no_follow(const std::filesystem::path& path);

}  // namespace korvel
