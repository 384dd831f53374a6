// Codex rollouts: one JSON-lines file per session at any depth below
// ~/.codex/sessions, turned into agent notes by the per-file rules of the
// Claude Code reader (claude_code.h).
//
// Runs on the caller's thread, touches no shared state, takes no lock, never
// fails towards the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "history/transcript_file.h"
#include "local/event.h"

namespace korvel {

// The body of a rollout line.
struct Payload {
  std::string id;
  std::string type;
  std::string cwd;
  std::string role;
  std::vector<ContentBlock> content;
  Json source;  // null when missing
};

// One readable line of a rollout file.
struct Rollout {
  std::string timestamp;
  std::string type;
  std::optional<std::uint64_t> ordinal;
  Payload payload;
};

// Reads one line as a `Rollout`. Fails when the line is not a JSON object,
// has no string `type`, gives a known key a value of another type (an
// `ordinal` that is negative or fractional, a `content` that is not a list of
// blocks, null included), or gives a known key twice.
[[nodiscard]] Result<Rollout> parse_rollout_line(std::string_view line);

// Every file with extension "jsonl" below `folder`, at any depth, depth first
// in listing order. Links into folders are followed; a folder reached a
// second time through links is not listed again. Never fails.
std::vector<std::filesystem::path> list_jsonl_files(const std::filesystem::path& folder);

// The text of a message: of every block whose type is longer than four
// characters and ends in "_text", what follows the first
// "## My request for Codex:" (or the whole text), cleaned; the kept texts
// joined with "\n"; none when nothing is left.
std::optional<std::string> codex_message_text(const std::vector<ContentBlock>& blocks);

// The note of one message line (kind note, source kind agent, title "Codex",
// id "codex:<session>:<line id>", reference "<file>#<line id>").
Event codex_note(const std::string& session_id, const std::string& line_id, const std::string& timestamp,
                 const TranscriptState& state, std::string text, const std::filesystem::path& file, Actor actor);

// Reads one rollout: the user notes in file order, then the last assistant
// note; nothing for a sub-agent's session or a file without a working folder.
TranscriptRead read_codex_rollout(const std::filesystem::path& file);

}  // namespace korvel
