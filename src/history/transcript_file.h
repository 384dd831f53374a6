// What the Claude Code and Codex readers share when reading one transcript
// file: the line loop, optional string members, the joining of a message's
// texts and the note of one message line.
//
// Runs on the caller's thread, touches no shared state, takes no lock, never
// fails towards the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "history/claude_code.h"
#include "local/event.h"

namespace korvel {

// What a reader made of one line handed to it by `read_transcript_lines`.
enum class LineTaken {
  kTaken,       // read (whether or not it gave a note)
  kUnreadable,  // not a line the reader understands: skipped
  kStop,        // read, and nothing after it is to be read
};

// Opens `file` and hands each line to `take` in file order. When the file
// cannot be opened, sets `read.outcome` to kCannotOpen with the reason in
// `read.detail` and returns none. Otherwise returns how many lines were met:
// reading stops at a read failure or bytes that are not UTF-8 (that line is
// counted and kept in `read.stopped_at_line`), or after a line `take` answers
// kStop for. A line `take` answers kUnreadable for that had no line break
// sets `read.unfinished_last_line`.
std::optional<std::uint64_t> read_transcript_lines(const std::filesystem::path& file, TranscriptRead& read,
                                                   const std::function<LineTaken(std::string_view)>& take);

// Reads an optional string member: a missing key leaves `out` as it is and
// answers true; a value of another type answers false.
bool read_optional_string(const Json& object, const char* key, std::string& out);

// Adds a cleaned text to a message's joined text, "\n" between texts; no
// text changes nothing.
void join_message_text(std::optional<std::string>& joined, std::optional<std::string> text);

// Which agent a note comes from: its id prefix and its source title.
struct TranscriptAgent {
  std::string_view id_prefix;
  std::string_view title;
};

// The note of one message line: id "<prefix>:<session>:<line id>", kind
// note, source kind agent with the agent's title and reference
// "<file>#<line id>", project from the state's current project.
Event transcript_note(const TranscriptAgent& agent, const std::string& session_id, const std::string& line_id,
                      const std::string& timestamp, const TranscriptState& state, std::string text,
                      const std::filesystem::path& file, Actor actor);

}  // namespace korvel
