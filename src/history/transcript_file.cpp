#include "history/transcript_file.h"

#include <utility>

namespace korvel {

std::optional<std::uint64_t> read_transcript_lines(const std::filesystem::path& file, TranscriptRead& read,
                                                   const std::function<LineTaken(std::string_view)>& take) {
  auto opened = LineFile::open(file);
  if (!opened) {
    read.outcome = TranscriptOutcome::kCannotOpen;
    read.detail = opened.error().message;
    return std::nullopt;
  }
  std::uint64_t lines = 0;
  std::string line;
  for (;;) {
    LineRead status = read_text_line(*opened, line);
    if (status == LineRead::kEnd) break;
    ++lines;
    if (status == LineRead::kError) {
      read.stopped_at_line = lines;
      break;
    }
    LineTaken taken = take(line);
    if (taken == LineTaken::kStop) break;
    if (taken == LineTaken::kUnreadable && !opened->ended_with_newline()) read.unfinished_last_line = true;
  }
  return lines;
}

bool read_optional_string(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

void join_message_text(std::optional<std::string>& joined, std::optional<std::string> text) {
  if (!text) return;
  if (joined) {
    joined->push_back('\n');
    joined->append(*text);
  } else {
    joined = std::move(text);
  }
}

Event transcript_note(const TranscriptAgent& agent, const std::string& session_id, const std::string& line_id,
                      const std::string& timestamp, const TranscriptState& state, std::string text,
                      const std::filesystem::path& file, Actor actor) {
  Event note;
  note.id = std::string(agent.id_prefix) + ":" + session_id + ":" + line_id;
  note.ts = timestamp;
  note.kind = EventKind::kNote;
  note.project = state.current_project;
  note.actor = actor;
  note.text = std::move(text);
  note.source = EventSource{SourceKind::kAgent, std::string(agent.title), lossy_utf8(file.native()) + "#" + line_id};
  note.session_id = session_id;
  return note;
}

}  // namespace korvel
