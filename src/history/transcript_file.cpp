#include "history/transcript_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "history/project_name.h"

namespace korvel {
namespace {

constexpr size_t kLineBufferSize = 8192;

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

// ---- Content blocks ----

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

// ---- The line loop and notes ----

bool has_jsonl_extension(const std::filesystem::path& file) {
  std::string name = file.filename().native();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  return name.compare(dot + 1, std::string::npos, "jsonl") == 0;
}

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
