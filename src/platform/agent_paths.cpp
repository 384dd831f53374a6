/*
 * Builds the folders where three coding agents store their data from HOME and XDG_CONFIG_HOME,
 * composing paths without checking that they exist.
 */
#include "platform/agent_paths.h"

#include <cstdlib>

#include "base/json.h"
#include "base/text.h"

namespace korvel {

std::filesystem::path agent_home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return {};
  return std::filesystem::path(home);
}

std::filesystem::path claude_projects_dir() { return agent_home_folder() / ".claude" / "projects"; }

std::filesystem::path codex_sessions_dir() { return agent_home_folder() / ".codex" / "sessions"; }

std::filesystem::path cursor_user_dir() {
  // An XDG_CONFIG_HOME that is not an absolute path is to be ignored.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty value fails the test for a leading slash and takes the fallback below, while
  // "/data/cfg" gives "/data/cfg/Cursor/User".
  if (config != nullptr && config[0] == '/' && is_valid_utf8(config)) {
    return std::filesystem::path(config) / "Cursor" / "User";
  }
  return agent_home_folder() / ".config" / "Cursor" / "User";
}

std::filesystem::path cursor_global_state_db(const std::filesystem::path& cursor_user) {
  return cursor_user / "globalStorage" / "state.vscdb";
}

}  // namespace korvel
