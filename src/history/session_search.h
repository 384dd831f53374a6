// Session search: finds, by their words, the messages of the Claude Code and
// Codex sessions that the transcript index (talk_index.h) holds, and answers
// each with an excerpt re-read from its transcript file.
//
// For the MCP server and the tool mode: call `use_read_only_talk_index()`
// (talk_index.h) once before the first search, then
// `search_sessions(*talk_index(), query, project, std::nullopt)` and send
// `talk_hits_json` of the answer. A missing talk.sqlite answers an empty
// list and is never created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "history/talk_index.h"

namespace korvel {

class CommandTable;

// One hit of a session search.
struct TalkHit {
  std::string id;                      // "talk:<row id>"
  std::string at;                      // the message's timestamp, as in the transcript
  std::optional<std::string> project;  // none when the row has no project
  std::string role;                    // "user" or "assistant"
  std::string path;                    // the transcript file
  std::string text;                    // the message, or an excerpt of at most 600 bytes with "..." marks
  std::string session;                 // carried, not written into the JSON
};

// How many different words of a question a search looks up at most, the
// first asked; the words after them are left out.
inline constexpr std::size_t kSessionQuestionLookups = 16384;

// At most `k` hits (none: 8; capped at 30; 0: none) for the words of `query`
// (query_words), limited to rows of `project` when given. Words absent from
// the index are left out (each word is folded the way the index's tokenizer
// folds it before it is looked up); words in more than one row in twenty are
// left out when a rarer word is there. Of more than 64 different words, the
// 64 in the fewest rows are searched (the first met among equals, and the
// first met when every word is in more than one row in twenty); the words
// of such a question are looked up for at most two seconds and at most
// kSessionQuestionLookups of them, the first asked, the rest left out (which
// the launch log says), and each is counted only as far as it can change
// which words are searched, so the time a question takes is bounded
// whatever its length. With 2 to 4 words the rows
// holding all of them come first, then (when fewer than the count) rows
// holding any; hits are ranked in bands of relevance, newest first within a
// band. A row whose transcript line can no longer be read, no longer yields
// a message, or now holds a message of another time or role is passed over.
// Pieces of one message and repeated texts give one hit. Never fails: a
// database or file problem means fewer hits. Takes the talk lock for the
// queries only and reads transcript files without it.
// Requires: not the talk lock.
std::vector<TalkHit> search_sessions(TalkIndex& index, const std::string& query,
                                     const std::optional<std::string>& project, std::optional<std::uint64_t> k);

// The hits as a JSON array of objects with the keys at, id, project (null
// when none), ref (the transcript path), role, source {kind "agent", title
// "Codex session <date>" or "Claude Code session <date>"}, text.
Json talk_hits_json(const std::vector<TalkHit>& hits);

// Registers `search_sessions` (arguments query, project, k; run on the
// blocking pool over the process's talk index; answers the JSON array).
[[nodiscard]] Status register_session_search_commands(CommandTable& table);

}  // namespace korvel
