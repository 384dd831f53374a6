// One line of a Claude Code transcript or Codex rollout as the transcript
// index sees it, and the cutting of a long message into index pieces.
//
// Pure functions on the caller's thread: no state, no lock, no logging.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// What one transcript line gives the index.
struct TalkLine {
  std::string working_folder;     // the folder the line names; empty when none
  std::string session;            // the session id the line names; empty when none
  std::optional<std::string> at;  // the timestamp; present exactly when the line yields a row
  std::string role;               // "user" or "assistant" when the line yields a row, else empty
  std::string text;               // the cleaned message text when the line yields a row
  bool abandon = false;           // the whole file is to be left out of the index
};

// Reads one line (a trailing line feed is allowed) of a Codex rollout when
// `codex`, else of a Claude Code transcript. A line that is not JSON or not
// the expected record gives an empty TalkLine. Claude Code: folder `cwd`,
// session `sessionId`; a row for a "user" or "assistant" line that is neither
// meta nor a compact summary, has a timestamp and a message with text
// (side-chain lines are indexed). Codex: folder and session from
// "session_meta" (abandon for the "guardian" sub-agent), folder from
// "turn_context", a row for a "response_item" message of the user or the
// assistant with a timestamp and text.
TalkLine parse_talk_line(std::string_view line, bool codex);

// True when the file's name starts with "rollout-" (a Codex rollout).
bool is_codex_rollout(const std::filesystem::path& file);

// The longest message piece the index stores, in bytes.
inline constexpr size_t kTalkPieceBytes = 1500;

// Cuts `text` into pieces of at most kTalkPieceBytes: each cut lies just
// before the last white-space character (Unicode White_Space) that starts
// after the piece's first byte and at or before the largest character
// boundary within the limit, else at that boundary; the next piece begins
// with that white space. A text within the limit is one piece; an empty
// text is one empty piece. The views point into `text`.
std::vector<std::string_view> talk_pieces(std::string_view text);

}  // namespace korvel
