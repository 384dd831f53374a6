// Fixture homes for the coding-agent readers: a temporary folder that stands
// for HOME (and holds the data directory; XDG_CONFIG_HOME is unset), with
// helpers that write Claude Code transcripts, Codex rollouts and Cursor
// databases in their formats.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "local/event.h"
#include "support/temp_dir.h"

namespace korvel::testing {

class AgentHome {
 public:
  AgentHome();

  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path claude() const { return home() / ".claude" / "projects"; }
  std::filesystem::path codex() const { return home() / ".codex" / "sessions"; }
  std::filesystem::path cursor() const { return home() / ".config" / "Cursor" / "User"; }

  // Makes a working folder under the home's "work" folder; with `repo` it
  // holds a ".git" folder. Returns its path.
  std::filesystem::path folder(const std::string& relative, bool repo = false) const;

 private:
  TempDir dir_;
  ScopedEnv home_env_;
  ScopedEnv data_env_;
  ScopedEnv config_env_;  // unset: Cursor is looked up under the home folder
};

// One JSON value per line, each line ending in "\n".
std::string jsonl(const std::vector<Json>& lines);

// A Claude Code line of the given type with a text message.
Json claude_line(const std::string& type, const std::string& uuid, const std::string& ts, const std::string& cwd,
                 Json content);

// A Codex "response_item" message line.
Json codex_message(const std::string& role, const std::string& id, const std::string& ts, const std::string& text,
                   const std::string& block_type = "input_text");
Json codex_meta(const std::string& id, const std::string& cwd, Json source = nullptr);

// Sets a file's modification time.
void set_mtime(const std::filesystem::path& file, std::chrono::system_clock::time_point when);

// Cursor: the global database with the given (key, value) rows; a value
// given as Json is stored as its text.
void write_cursor_global(const std::filesystem::path& cursor_user,
                         const std::vector<std::pair<std::string, std::string>>& rows);
// A workspace folder with workspace.json (the text as given) and a state
// database listing the chats (none when `composers` is null).
void write_cursor_workspace(const std::filesystem::path& cursor_user, const std::string& name,
                            const std::string& workspace_json, const Json& composers);
std::string bubble(int type, const std::string& created_at, const std::string& text);

// Odd entries under an agents' folder. A named pipe with no writer at `file`:
void make_fifo(const std::filesystem::path& file);
// "[" `depth` times, then "]" as often: nesting far past any reader's limit.
std::string nested_arrays(std::size_t depth);
// A file whose first line is `bytes` zero bytes long (a sparse file: the
// zeros take no disk), then `after`.
void write_long_line_then(const std::filesystem::path& file, std::uint64_t bytes, const std::string& after);

// A short readable form of a note list: "me|text" per note, comma-joined.
std::string notes_summary(const std::vector<Event>& notes);

}  // namespace korvel::testing
