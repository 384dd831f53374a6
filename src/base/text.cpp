#include "base/text.h"

#include "base/json.h"

namespace korvel {

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace korvel
