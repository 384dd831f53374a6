// The SHA-256 of a file, for what is kept beside the model and the store
// and must be rebuilt when the model's files change.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvel {

// The SHA-256 of the file's bytes as 64 lower-case hex digits, read in
// pieces (a model file never sits in memory whole). A file already digested
// by this process with the same size, change time and inode answers its
// remembered digest. Fails with "<path>: <reason>".
[[nodiscard]] Result<std::string> file_sha256(const std::filesystem::path& path);

// The SHA-256 of `bytes`, as file_sha256 writes it.
std::string bytes_sha256(std::string_view bytes);

}  // namespace korvel
