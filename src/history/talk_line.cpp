#include "history/talk_line.h"

#include "base/json_scan.h"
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

// ---- one line, read in place ----
//
// The line is scanned once (base/json_scan.h) and only the members the index
// uses are looked at, with the rules of the agent-notes readers
// (parse_claude_line, parse_rollout_line): a known member given twice or
// holding a value of another type, or a line that is not one JSON object,
// makes the line unreadable; other members are checked as JSON and passed
// over. Message texts are decoded only for a line that yields a row.

// Reads a string member that may be given once.
bool once_string(JsonScan& scan, bool& seen, JsonString& out) {
  if (seen) return false;
  seen = true;
  return scan.string(out);
}

// Reads a flag that may be given once: true, false, or null for false.
bool once_flag(JsonScan& scan, bool& seen, bool& out) {
  if (seen) return false;
  seen = true;
  if (scan.peek() == JsonKind::kNull) return scan.null();
  return scan.boolean(out);
}

// Reads a list of content blocks: each element an object with a string
// `type` and, when given, a string `text`; `take(type, text)` sees each
// block (text empty when missing).
template <class Take>
bool read_blocks(JsonScan& scan, Take&& take) {
  return scan.array([&] {
    if (scan.peek() != JsonKind::kObject) return false;
    JsonString type, text;
    bool has_type = false, has_text = false;
    const bool read = scan.object([&](const JsonString& key) {
      if (key.equals("type")) return once_string(scan, has_type, type);
      if (key.equals("text")) return once_string(scan, has_text, text);
      return scan.skip();
    });
    if (!read || !has_type) return false;
    take(type, text);
    return true;
  });
}

std::vector<ContentBlock> decoded(const std::vector<std::pair<JsonString, JsonString>>& blocks) {
  std::vector<ContentBlock> out;
  out.reserve(blocks.size());
  for (const auto& [type, text] : blocks) out.push_back(ContentBlock{type.decode(), text.decode()});
  return out;
}

// ---- Claude Code ----

struct ClaudeFields {
  JsonString type, uuid, session, timestamp, cwd;
  bool has_type = false, has_uuid = false, has_session = false, has_timestamp = false, has_cwd = false;
  bool meta = false, sidechain = false, compact = false;
  bool has_meta = false, has_sidechain = false, has_compact = false;
  bool has_message = false;
  bool message = false;  // an object (not missing, not null)
  bool has_content = false;
  enum class Content { kNothing, kText, kBlocks } content = Content::kNothing;
  JsonString text;
  std::vector<std::pair<JsonString, JsonString>> text_blocks;  // the "text" blocks
  bool tool_result = false;
};

bool read_claude_content(JsonScan& scan, ClaudeFields& f) {
  if (f.has_content) return false;
  f.has_content = true;
  switch (scan.peek()) {
    case JsonKind::kString:
      f.content = ClaudeFields::Content::kText;
      return scan.string(f.text);
    case JsonKind::kNull:
      return scan.null();
    case JsonKind::kArray:
      f.content = ClaudeFields::Content::kBlocks;
      return read_blocks(scan, [&](const JsonString& type, const JsonString& text) {
        if (type.equals("text")) f.text_blocks.emplace_back(type, text);
        if (type.equals("tool_result")) f.tool_result = true;
      });
    default:
      return false;
  }
}

bool read_claude_message(JsonScan& scan, ClaudeFields& f) {
  if (f.has_message) return false;
  f.has_message = true;
  if (scan.peek() == JsonKind::kNull) return scan.null();
  if (scan.peek() != JsonKind::kObject) return false;
  f.message = true;
  return scan.object(
      [&](const JsonString& key) { return key.equals("content") ? read_claude_content(scan, f) : scan.skip(); });
}

bool read_claude_member(JsonScan& scan, const JsonString& key, ClaudeFields& f) {
  if (key.equals("type")) return once_string(scan, f.has_type, f.type);
  if (key.equals("uuid")) return once_string(scan, f.has_uuid, f.uuid);
  if (key.equals("sessionId")) return once_string(scan, f.has_session, f.session);
  if (key.equals("timestamp")) return once_string(scan, f.has_timestamp, f.timestamp);
  if (key.equals("cwd")) return once_string(scan, f.has_cwd, f.cwd);
  if (key.equals("message")) return read_claude_message(scan, f);
  if (key.equals("isMeta")) return once_flag(scan, f.has_meta, f.meta);
  if (key.equals("isSidechain")) return once_flag(scan, f.has_sidechain, f.sidechain);
  if (key.equals("isCompactSummary")) return once_flag(scan, f.has_compact, f.compact);
  return scan.skip();
}

std::optional<std::string> claude_text(const ClaudeFields& f) {
  switch (f.content) {
    case ClaudeFields::Content::kText:
      return claude_message_text(Content(f.text.decode()));
    case ClaudeFields::Content::kBlocks:
      if (f.tool_result) return std::nullopt;
      return claude_message_text(Content(decoded(f.text_blocks)));
    case ClaudeFields::Content::kNothing:
      break;
  }
  return std::nullopt;
}

// None when the line is unreadable.
std::optional<TalkLine> parse_claude(std::string_view text) {
  JsonScan scan(text);
  ClaudeFields f;
  if (scan.peek() != JsonKind::kObject) return std::nullopt;
  if (!scan.object([&](const JsonString& key) { return read_claude_member(scan, key, f); }) || !scan.finish() ||
      !f.has_type) {
    return std::nullopt;
  }
  TalkLine out;
  out.working_folder = f.cwd.decode();
  out.session = f.session.decode();
  const bool message_line = f.type.equals("user") || f.type.equals("assistant");
  if (!message_line || f.meta || f.compact || f.timestamp.raw.empty() || !f.message) return out;
  if (auto message = claude_text(f)) {
    out.at = f.timestamp.decode();
    out.role = f.type.decode();
    out.text = std::move(*message);
  }
  return out;
}

// ---- Codex ----

struct RolloutFields {
  JsonString timestamp, type;
  bool has_timestamp = false, has_type = false, has_ordinal = false, has_payload = false;
  JsonString id, payload_type, cwd, role;
  bool has_id = false, has_payload_type = false, has_cwd = false, has_role = false, has_content = false,
       has_source = false;
  std::vector<std::pair<JsonString, JsonString>> text_blocks;  // blocks whose type ends in "_text"
  bool guardian = false;
};

bool read_ordinal(JsonScan& scan, bool& seen) {
  if (seen) return false;
  seen = true;
  if (scan.peek() == JsonKind::kNull) return scan.null();
  std::string_view token;
  return scan.number(token) && json_number_is_unsigned(token);
}

// A member at most once whose value is any JSON: for an object, `member` reads each of its members.
template <class Member>
bool read_last_object(JsonScan& scan, Member&& member) {
  if (scan.peek() != JsonKind::kObject) return scan.skip();
  return scan.object(member);
}

// The sub-agent marker: `source` holds "guardian" at /subagent/other. A key
// given twice counts by its last value there, as the full parser keeps it.
bool read_source(JsonScan& scan, RolloutFields& f) {
  if (f.has_source) return false;
  f.has_source = true;
  return read_last_object(scan, [&](const JsonString& key) {
    if (!key.equals("subagent")) return scan.skip();
    f.guardian = false;
    return read_last_object(scan, [&](const JsonString& inner) {
      if (!inner.equals("other")) return scan.skip();
      f.guardian = false;
      if (scan.peek() != JsonKind::kString) return scan.skip();
      JsonString other;
      if (!scan.string(other)) return false;
      f.guardian = other.equals("guardian");
      return true;
    });
  });
}

bool read_payload_member(JsonScan& scan, const JsonString& key, RolloutFields& f) {
  if (key.equals("id")) return once_string(scan, f.has_id, f.id);
  if (key.equals("type")) return once_string(scan, f.has_payload_type, f.payload_type);
  if (key.equals("cwd")) return once_string(scan, f.has_cwd, f.cwd);
  if (key.equals("role")) return once_string(scan, f.has_role, f.role);
  if (key.equals("source")) return read_source(scan, f);
  if (!key.equals("content")) return scan.skip();
  if (f.has_content) return false;
  f.has_content = true;
  return read_blocks(scan, [&](const JsonString& type, const JsonString& text) {
    const std::string name = type.decode();
    if (name.size() > 4 && name.ends_with("_text")) f.text_blocks.emplace_back(type, text);
  });
}

bool read_rollout_member(JsonScan& scan, const JsonString& key, RolloutFields& f) {
  if (key.equals("timestamp")) return once_string(scan, f.has_timestamp, f.timestamp);
  if (key.equals("type")) return once_string(scan, f.has_type, f.type);
  if (key.equals("ordinal")) return read_ordinal(scan, f.has_ordinal);
  if (!key.equals("payload")) return scan.skip();
  if (f.has_payload || scan.peek() != JsonKind::kObject) return false;
  f.has_payload = true;
  return scan.object([&](const JsonString& inner) { return read_payload_member(scan, inner, f); });
}

// None when the line is unreadable.
std::optional<TalkLine> parse_codex(std::string_view text) {
  JsonScan scan(text);
  RolloutFields f;
  if (scan.peek() != JsonKind::kObject) return std::nullopt;
  if (!scan.object([&](const JsonString& key) { return read_rollout_member(scan, key, f); }) || !scan.finish() ||
      !f.has_type) {
    return std::nullopt;
  }
  TalkLine out;
  if (f.type.equals("session_meta")) {
    out.working_folder = f.cwd.decode();
    out.session = f.id.decode();
    out.abandon = f.guardian;
  } else if (f.type.equals("turn_context")) {
    out.working_folder = f.cwd.decode();
  } else if (f.type.equals("response_item") && f.payload_type.equals("message") &&
             (f.role.equals("user") || f.role.equals("assistant")) && !f.timestamp.raw.empty()) {
    if (auto message = codex_message_text(decoded(f.text_blocks))) {
      out.at = f.timestamp.decode();
      out.role = f.role.decode();
      out.text = std::move(*message);
    }
  }
  return out;
}

}  // namespace

TalkLine parse_talk_line(std::string_view line, bool codex) {
  auto parse = [codex](std::string_view text) { return codex ? parse_codex(text) : parse_claude(text); };
  // The scan refuses bytes that are not UTF-8, so a line that holds some is
  // read again with them replaced: only such lines pay for a repaired copy.
  auto read = parse(line);
  if (!read && !is_valid_utf8(line)) read = parse(lossy_utf8(line));
  return read ? std::move(*read) : TalkLine{};
}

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
