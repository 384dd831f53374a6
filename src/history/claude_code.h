// Claude Code transcripts: one JSON-lines file per session in the folders one
// level below ~/.claude/projects, turned into agent notes.
//
// The per-file rules it shares with the Codex reader (line reading, the
// project state, content blocks) are in transcript_file.h.
//
// Everything here runs on the caller's thread, touches no shared state and
// takes no lock. Nothing fails towards the caller: a problem means fewer notes,
// and `TranscriptRead` says why a file gave none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "history/transcript_file.h"
#include "local/event.h"

namespace korvel {

// ---- Claude Code lines ----

// A message's content: its text, its typed blocks, or nothing (JSON null).
using Content = std::variant<std::monostate, std::string, std::vector<ContentBlock>>;

// One readable line of a Claude Code transcript.
struct Rec {
  std::string type;
  std::string uuid;
  std::string session_id;
  std::string timestamp;
  std::string cwd;
  std::optional<Content> message;  // none when `message` is missing or null
  bool is_meta = false;
  bool is_sidechain = false;
  bool is_compact_summary = false;
};

// Reads one line as a `Rec`. Fails when the line is not a JSON object, has no
// string `type`, gives a known key a value of another type, or gives a known
// key twice. Keys other than the nine known ones are skipped unread.
[[nodiscard]] Result<Rec> parse_claude_line(std::string_view line);

// The text of a message: a string content cleaned; for blocks, none when any
// block is a "tool_result", else the cleaned texts of the "text" blocks
// joined with "\n"; none when nothing is left.
std::optional<std::string> claude_message_text(const Content& content);

// The note of one line (kind note, source kind agent, title "Claude Code",
// reference "<file>#<uuid>", project from the state's current project).
Event claude_note(const Rec& rec, const TranscriptState& state, std::string text, const std::filesystem::path& file,
                  Actor actor);

// Every file with extension "jsonl" in the folders one level below `root`,
// in listing order. A root that cannot be read gives none.
std::vector<std::filesystem::path> list_claude_transcripts(const std::filesystem::path& root);

// Every file with extension "jsonl" under `root` that `list_claude_transcripts`
// does not list (directly in the root, or two or more folders below it), in
// listing order, without following links. Reported as unread; never fails.
std::vector<std::filesystem::path> unlisted_claude_files(const std::filesystem::path& root);

// Reads one transcript: the user notes in file order, then the last
// assistant note; nothing when no usable line carried a working folder.
TranscriptRead read_claude_transcript(const std::filesystem::path& file);

}  // namespace korvel
