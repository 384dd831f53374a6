// Small file helpers of the service client.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvel {

// The whole file; the error names the path and the system's reason.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace korvel
