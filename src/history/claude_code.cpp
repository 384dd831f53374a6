#include "history/claude_code.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "history/agent_text.h"
#include "history/cursor.h"
#include "history/transcript_file.h"

namespace korvel {
namespace {

constexpr size_t kLineBufferSize = 8192;

// The members of a line that the reader looks at; the rest (tool results,
// usage figures, large pasted inputs) is skipped unread.
const std::vector<std::string>& claude_line_members() {
  static const std::vector<std::string> members = {
      "type", "uuid", "sessionId", "timestamp", "cwd", "message/content",
      "message/content/*/type", "message/content/*/text", "isMeta", "isSidechain", "isCompactSummary",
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

// Transcripts are nearly all ASCII: check eight bytes at a time and leave the
// full UTF-8 check to lines that hold other bytes.
bool is_valid_utf8_line(std::string_view line) {
  size_t i = 0;
  for (; i + 8 <= line.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, line.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return is_valid_utf8(line);
  }
  for (; i < line.size(); ++i) {
    if (static_cast<unsigned char>(line[i]) >= 0x80) return is_valid_utf8(line);
  }
  return true;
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

// ---- LineFile ----

Result<LineFile> LineFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(path.native(), errno));
  return LineFile(fd);
}

LineFile::LineFile(int fd) : fd_(fd), buffer_(kLineBufferSize) {}

LineFile::LineFile(LineFile&& other) noexcept { *this = std::move(other); }

LineFile& LineFile::operator=(LineFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    end_ = other.end_;
    failed_ = other.failed_;
    ended_with_newline_ = other.ended_with_newline_;
  }
  return *this;
}

LineFile::~LineFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineFile::refill() {
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed_ = true;
    begin_ = 0;
    end_ = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0;
  }
}

LineRead read_text_line(LineFile& file, std::string& line) {
  line.clear();
  file.ended_with_newline_ = false;
  bool any = false;
  for (;;) {
    if (file.begin_ == file.end_ && !file.refill()) {
      if (file.failed_) return LineRead::kError;
      break;
    }
    const char* start = file.buffer_.data() + file.begin_;
    size_t available = file.end_ - file.begin_;
    const void* nl = std::memchr(start, '\n', available);
    size_t take = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : available;
    line.append(start, take);
    file.begin_ += take;
    any = true;
    if (nl != nullptr) {
      file.ended_with_newline_ = true;
      break;
    }
  }
  if (!any) return LineRead::kEnd;
  if (!is_valid_utf8_line(line)) return LineRead::kError;
  if (file.ended_with_newline_) {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return LineRead::kLine;
}

// ---- Per-file state ----

void set_cwd_project(TranscriptState& state, std::string_view cwd) {
  if (cwd.empty()) return;
  std::string key(cwd);
  auto it = state.folder_projects.find(key);
  if (it == state.folder_projects.end()) {
    std::string project = project_of_folder(std::filesystem::path(key));
    it = state.folder_projects.emplace(std::move(key), std::move(project)).first;
  }
  state.current_project = it->second;
  if (!state.file_project) state.file_project = it->second;
}

std::vector<Event> finish_notes(const TranscriptState& state, std::vector<Event> user_notes,
                                std::optional<Event> assistant_note) {
  if (!state.file_project) return {};
  if (assistant_note) user_notes.push_back(std::move(*assistant_note));
  for (Event& note : user_notes) {
    if (!note.project) note.project = state.file_project;
  }
  return user_notes;
}

// ---- Claude Code lines ----

Result<std::vector<ContentBlock>> parse_content_blocks(const Json& value) {
  if (!value.is_array()) return fail("content is not a list of blocks");
  std::vector<ContentBlock> blocks;
  blocks.reserve(value.size());
  for (const Json& element : value) {
    if (!element.is_object()) return fail("a content block is not an object");
    auto type = element.find("type");
    if (type == element.end() || !type->is_string()) return fail("a content block has no type");
    ContentBlock block;
    block.type = type->get<std::string>();
    if (!read_optional_string(element, "text", block.text)) return fail("a content block's text is not text");
    blocks.push_back(std::move(block));
  }
  return blocks;
}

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

Event claude_note(const Rec& rec, const TranscriptState& state, std::string text,
                  const std::filesystem::path& file, Actor actor) {
  return transcript_note({"claude", "Claude Code"}, rec.session_id, rec.uuid, rec.timestamp, state, std::move(text),
                         file, actor);
}

// ---- Listing ----

bool has_jsonl_extension(const std::filesystem::path& file) {
  std::string name = file.filename().native();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  return name.compare(dot + 1, std::string::npos, "jsonl") == 0;
}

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
