#include "history/claude_code.h"

#include <system_error>

#include "history/agent_text.h"
#include "history/transcript_file.h"

namespace korvel {
namespace {

// The members of a line that the reader looks at; the rest (tool results,
// usage figures, large pasted inputs) is skipped unread.
const std::vector<std::string>& claude_line_members() {
  static const std::vector<std::string> members = {
      "type",
      "uuid",
      "sessionId",
      "timestamp",
      "cwd",
      "message/content",
      "message/content/*/type",
      "message/content/*/text",
      "isMeta",
      "isSidechain",
      "isCompactSummary",
  };
  return members;
}

// Reads an optional boolean member: missing or null gives false.
bool read_flag(const Json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

Result<Content> parse_content(const Json& value) {
  if (value.is_string()) return Content(value.get<std::string>());
  if (value.is_null()) return Content(std::monostate{});
  if (value.is_array()) {
    auto blocks = parse_content_blocks(value);
    if (!blocks) return std::unexpected(blocks.error());
    return Content(std::move(*blocks));
  }
  return fail("content is neither text, blocks nor null");
}

// `message`: an object whose `content` is read (missing means nothing), or null.
Result<std::optional<Content>> parse_message(const Json& line) {
  auto it = line.find("message");
  if (it == line.end() || it->is_null()) return std::optional<Content>();
  if (!it->is_object()) return fail("message is not an object");
  auto content = it->find("content");
  if (content == it->end()) return std::optional<Content>(Content(std::monostate{}));
  auto parsed = parse_content(*content);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<Content>(std::move(*parsed));
}

// Counts what a file held, to say why it gave no notes.
struct LineTally {
  std::uint64_t lines = 0;
  std::uint64_t readable = 0;
  std::uint64_t sidechain = 0;
};

TranscriptRead finish_read(const TranscriptState& state, std::vector<Event> user_notes,
                           std::optional<Event> assistant_note, const LineTally& tally, TranscriptRead read) {
  read.notes = finish_notes(state, std::move(user_notes), std::move(assistant_note));
  if (state.file_project) return read;
  if (tally.lines == 0) {
    read.outcome = TranscriptOutcome::kEmpty;
  } else if (tally.readable == 0) {
    read.outcome = TranscriptOutcome::kNoReadableLine;
  } else if (tally.sidechain > 0) {
    read.outcome = TranscriptOutcome::kSubAgent;
  } else {
    read.outcome = TranscriptOutcome::kNoWorkingFolder;
  }
  return read;
}

}  // namespace

// ---- Claude Code lines ----

Result<Rec> parse_claude_line(std::string_view line) {
  auto json = parse_json_members(line, claude_line_members());
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return fail("line is not an object");
  auto type = json->find("type");
  if (type == json->end() || !type->is_string()) return fail("line has no type");
  Rec rec;
  rec.type = type->get<std::string>();
  if (!read_optional_string(*json, "uuid", rec.uuid) || !read_optional_string(*json, "sessionId", rec.session_id) ||
      !read_optional_string(*json, "timestamp", rec.timestamp) || !read_optional_string(*json, "cwd", rec.cwd) ||
      !read_flag(*json, "isMeta", rec.is_meta) || !read_flag(*json, "isSidechain", rec.is_sidechain) ||
      !read_flag(*json, "isCompactSummary", rec.is_compact_summary)) {
    return fail("a known key holds a value of another type");
  }
  auto message = parse_message(*json);
  if (!message) return std::unexpected(message.error());
  rec.message = std::move(*message);
  return rec;
}

std::optional<std::string> claude_message_text(const Content& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return clean_agent_text(*text);
  const auto* blocks = std::get_if<std::vector<ContentBlock>>(&content);
  if (blocks == nullptr) return std::nullopt;
  for (const auto& block : *blocks) {
    if (block.type == "tool_result") return std::nullopt;
  }
  std::optional<std::string> joined;
  for (const auto& block : *blocks) {
    if (block.type != "text") continue;
    join_message_text(joined, clean_agent_text(block.text));
  }
  return joined;
}

Event claude_note(const Rec& rec, const TranscriptState& state, std::string text, const std::filesystem::path& file,
                  Actor actor) {
  return transcript_note({"claude", "Claude Code"}, rec.session_id, rec.uuid, rec.timestamp, state, std::move(text),
                         file, actor);
}

// ---- Listing ----

std::vector<std::filesystem::path> list_claude_transcripts(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator top(root, ec);
  if (ec) return files;  // no Claude Code store: nothing to read
  for (auto it = top; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the listing broke off: keep what was met
    std::error_code inner_ec;
    std::filesystem::directory_iterator inner(it->path(), inner_ec);
    if (inner_ec) continue;  // a plain file or an unreadable folder contributes nothing
    for (auto f = inner; f != std::filesystem::directory_iterator(); f.increment(inner_ec)) {
      if (inner_ec) break;
      if (has_jsonl_extension(f->path())) files.push_back(f->path());
    }
  }
  return files;
}

std::vector<std::filesystem::path> unlisted_claude_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied,
                                                   ec);
  if (ec) return files;
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the walk broke off: report what was met
    if (it.depth() == 1 || !has_jsonl_extension(it->path())) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    files.push_back(it->path());
  }
  return files;
}

// ---- Reading one transcript ----

TranscriptRead read_claude_transcript(const std::filesystem::path& file) {
  TranscriptRead read;
  TranscriptState state;
  std::vector<Event> user_notes;
  std::optional<Event> assistant_note;
  LineTally tally;
  auto lines = read_transcript_lines(file, read, [&](std::string_view line) {
    auto rec = parse_claude_line(line);
    if (!rec) return LineTaken::kUnreadable;
    ++tally.readable;
    if (rec->is_sidechain) ++tally.sidechain;
    if (rec->is_meta || rec->is_sidechain || rec->is_compact_summary || rec->timestamp.empty()) {
      return LineTaken::kTaken;
    }
    set_cwd_project(state, rec->cwd);
    if (!rec->message) return LineTaken::kTaken;
    auto text = claude_message_text(*rec->message);
    if (!text) return LineTaken::kTaken;
    if (rec->type == "user") {
      user_notes.push_back(claude_note(*rec, state, std::move(*text), file, Actor::kMe));
    } else if (rec->type == "assistant") {
      assistant_note = claude_note(*rec, state, std::move(*text), file, Actor::kThem);
    }
    return LineTaken::kTaken;
  });
  if (!lines) return read;
  tally.lines = *lines;
  return finish_read(state, std::move(user_notes), std::move(assistant_note), tally, std::move(read));
}

}  // namespace korvel
