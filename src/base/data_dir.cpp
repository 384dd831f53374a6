#include "base/data_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace korvel {
namespace {

std::filesystem::path default_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "korvel";
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home != nullptr ? std::filesystem::path(home) : std::filesystem::path();
  return base / ".local" / "share" / "korvel";
}

// Creates each missing component with mode 0700 (private to the user).
void make_private_dirs(const std::filesystem::path& path) {
  std::filesystem::path so_far;
  for (const auto& part : path) {
    so_far /= part;
    if (so_far.empty() || so_far == so_far.root_path()) continue;
    // an existing folder (or anything in the way) is fine here: callers see it when they open files
    ::mkdir(so_far.c_str(), 0700);
  }
}

}  // namespace

std::filesystem::path data_dir() {
  const char* set = std::getenv("KORVEL_DATA");
  std::filesystem::path dir = set != nullptr ? std::filesystem::path(set) : default_dir();
  if (!dir.empty()) make_private_dirs(dir);
  return dir;
}

}  // namespace korvel
