// Where the coding agents keep their session transcripts on this platform.
//
// Linux locations, all under the home folder:
//   Claude Code  ~/.claude/projects        (one folder per project, *.jsonl)
//   Codex        ~/.codex/sessions         (rollout *.jsonl at any depth)
//   Cursor       $XDG_CONFIG_HOME/Cursor/User, else ~/.config/Cursor/User
//                (globalStorage/, workspaceStorage/)
// Another platform supplies its own locations by replacing agent_paths.cpp.
#pragma once

#include <filesystem>

namespace korvel {

// The home folder: the value of HOME, or the empty path when HOME is unset or
// not valid UTF-8 (the stores are then looked up relative to the working
// folder). Reads the environment on every call.
std::filesystem::path agent_home_folder();

// The Claude Code transcript root under the home folder.
std::filesystem::path claude_projects_dir();

// The Codex rollout root under the home folder.
std::filesystem::path codex_sessions_dir();

// Cursor's user folder: under XDG_CONFIG_HOME when that is an absolute path,
// else under ".config" in the home folder.
std::filesystem::path cursor_user_dir();

// Cursor's global state database inside its user folder; its modification
// time tells whether Cursor changed anything recently.
std::filesystem::path cursor_global_state_db(const std::filesystem::path& cursor_user);

}  // namespace korvel
