#include "shell/shell_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvel {

std::string notes_access_at(const std::filesystem::path& database) {
  if (int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::close(fd);
    return "ready";
  }
  if (errno != ENOENT) return "denied";
  const std::filesystem::path folder = database.has_parent_path() ? database.parent_path() : database;
  if (DIR* dir = ::opendir(folder.c_str())) {
    ::closedir(dir);
    return "unused";
  }
  return errno == ENOENT ? "unused" : "denied";
}

Status register_shell_commands(CommandTable& table) {
  return table.add_all({
      {"ping", Runs::kOnCall, {}, [](const CommandArgs&) -> Result<Json> { return Json("pong"); }},
      // Linux keeps no system notes database for Korvel to read: nothing is
      // blocked and nothing is there.
      {"notes_access", Runs::kOnCall, {}, [](const CommandArgs&) -> Result<Json> { return Json("unused"); }},
  });
}

}  // namespace korvel
