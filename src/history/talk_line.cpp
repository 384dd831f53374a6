#include "history/talk_line.h"

#include "base/text.h"
#include "history/claude_code.h"
#include "history/codex.h"

namespace korvel {
namespace {

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t floor_boundary(std::string_view text, size_t at) {
  while (at > 0 && at < text.size() && is_utf8_continuation(text[at])) --at;
  return at;
}

// Where the white space nearest before `limit` starts, past byte 0; none: npos.
size_t last_white_space(std::string_view text, size_t limit) {
  const std::string_view head = text.substr(0, limit);
  size_t found = std::string_view::npos;
  for (size_t at = 0; at < head.size();) {
    size_t length = 1;
    if (is_white_space(decode_utf8(head, at, length)) && at > 0) found = at;
    at += length;
  }
  return found;
}

bool is_guardian(const Json& source) {
  if (!source.is_object()) return false;
  const Json::json_pointer pointer("/subagent/other");
  if (!source.contains(pointer)) return false;
  const Json& other = source.at(pointer);
  return other.is_string() && other.get_ref<const std::string&>() == "guardian";
}

TalkLine parse_codex(std::string_view text) {
  TalkLine out;
  auto line = parse_rollout_line(text);
  if (!line) return out;  // not a rollout line: no row
  const Payload& payload = line->payload;
  if (line->type == "session_meta") {
    out.working_folder = payload.cwd;
    out.session = payload.id;
    out.abandon = is_guardian(payload.source);
  } else if (line->type == "turn_context") {
    out.working_folder = payload.cwd;
  } else if (line->type == "response_item" && payload.type == "message" &&
             (payload.role == "user" || payload.role == "assistant") && !line->timestamp.empty()) {
    if (auto message = codex_message_text(payload.content)) {
      out.at = line->timestamp;
      out.role = payload.role;
      out.text = std::move(*message);
    }
  }
  return out;
}

TalkLine parse_claude(std::string_view text) {
  TalkLine out;
  auto rec = parse_claude_line(text);
  if (!rec) return out;  // not a transcript line: no row
  out.working_folder = rec->cwd;
  out.session = rec->session_id;
  if ((rec->type != "user" && rec->type != "assistant") || rec->is_meta || rec->is_compact_summary ||
      rec->timestamp.empty() || !rec->message) {
    return out;
  }
  if (auto message = claude_message_text(*rec->message)) {
    out.at = rec->timestamp;
    out.role = rec->type;
    out.text = std::move(*message);
  }
  return out;
}

}  // namespace

TalkLine parse_talk_line(std::string_view line, bool codex) { return codex ? parse_codex(line) : parse_claude(line); }

bool is_codex_rollout(const std::filesystem::path& file) { return file.filename().native().starts_with("rollout-"); }

std::vector<std::string_view> talk_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (text.size() > kTalkPieceBytes) {
    const size_t boundary = floor_boundary(text, kTalkPieceBytes);
    size_t cut = last_white_space(text, boundary);
    if (cut == std::string_view::npos) cut = boundary;
    if (cut == 0) cut = boundary;  // a first character longer than the limit cannot happen in UTF-8
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  pieces.push_back(text);
  return pieces;
}

}  // namespace korvel
