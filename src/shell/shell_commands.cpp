/*
 * Answers three small commands from the page side and holds a separate probe for a readable notes
 * database. Registration ties each command name to a short body; two answer fixed text, while the
 * settings command looks its pane up in the platform opener before it starts anything.
 */
#include "shell/shell_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/opener.h"

namespace korvel {

std::string notes_access_at(const std::filesystem::path& database) {
  if (int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::close(fd);
    return "ready";
  }
  // ENOENT alone leaves the question open, since a missing file and a missing folder both give it;
  // the folder probe below settles which.
  if (errno != ENOENT) return "denied";
  const std::filesystem::path folder = database.has_parent_path() ? database.parent_path() : database;
  if (DIR* dir = ::opendir(folder.c_str())) {
    ::closedir(dir);
    return "unused";
  }
  // This errno comes from opendir: a missing folder means the notes were never set up, while a
  // folder that exists but cannot be listed counts as denied.
  return errno == ENOENT ? "unused" : "denied";
}

Result<Json> open_settings_pane(std::string_view pane) {
  auto command = settings_command(pane);
  if (!command) return fail(fmt::format("Unknown settings pane \"{}\".", pane));
  if (auto st = run_settings_command(*command); !st) return std::unexpected(st.error());
  return Json(nullptr);
}

Status register_shell_commands(CommandTable& table) {
  return table.add_all({
      {.name = "ping", .body = [](const CommandArgs&) -> Result<Json> { return Json("pong"); }},
      // Linux keeps no system notes database for Korvel to read: nothing is
      // blocked and nothing is there.
      {.name = "notes_access",
       .body = [](const CommandArgs&) -> Result<Json> { return Json("unused"); },
       .answer = "text"},
      {.name = "open_settings",
       .args = {{"pane", ArgType::kText, {}}},
       .body = [](const CommandArgs& a) { return open_settings_pane(a.text("pane")); },
       .thread = Thread::kOffMain},
  });
}

}  // namespace korvel
