/*
 * Reads a transcript file line by line through a fixed buffer and turns its lines into checked
 * text for a caller's callback, with helpers that build notes from what the callback finds. Bytes
 * go from refill to read_raw_line, which cuts at line feeds and enforces the length limit, then to
 * read_text_line, which checks UTF-8 and strips the line ending, and then to
 * read_transcript_lines, which counts lines and records what it passed over. LineFile owns the
 * descriptor and the read position that these steps share. TranscriptState carries the project
 * between lines: set_cwd_project has to run before transcript_note for a note to get its folder's
 * project, and finish_notes comes last to fill the gaps.
 */
#include "history/transcript_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/json_depth.h"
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
    // The mask picks the top bit of each of the eight bytes, which is set only outside ASCII, so
    // byte order does not matter. A 20-byte ASCII line takes two such steps, and the loop below
    // checks the last 4 bytes.
    if ((word & 0x8080808080808080ULL) != 0) return is_valid_utf8(line);
  }
  for (; i < line.size(); ++i) {
    if (static_cast<unsigned char>(line[i]) >= 0x80) return is_valid_utf8(line);
  }
  return true;
}

// What stands at a path instead of a regular file, as the launch log names it.
std::string_view not_regular_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::unexpected<LineFileRefusal> cannot_open(const std::filesystem::path& path, int err) {
  return std::unexpected(LineFileRefusal{false, errno_error(path.native(), err).message});
}

}  // namespace

// ---- LineFile ----

std::expected<LineFile, LineFileRefusal> LineFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK: a named pipe must not hold the reader until some writer comes;
  // it is refused below like every other file that is not regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return cannot_open(path, errno);
  // The descriptor gets its owner before the checks, so every refusal below closes it on return.
  LineFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return cannot_open(path, errno);
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(LineFileRefusal{true, std::string(not_regular_kind(st.st_mode))});
  }
  // a regular file never blocks; the flag is dropped only to read as any other file does
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

LineFile::LineFile(int fd) : fd_(fd), buffer_(kLineBufferSize) {}

// The assignment closes fd_ when it is not negative, so this relies on fd_ starting out negative.
LineFile::LineFile(LineFile&& other) noexcept { *this = std::move(other); }

LineFile& LineFile::operator=(LineFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then go on using it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    end_ = other.end_;
    failed_ = other.failed_;
    ended_with_newline_ = other.ended_with_newline_;
    line_bytes_ = other.line_bytes_;
  }
  return *this;
}

LineFile::~LineFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status LineFile::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(std::strerror(errno));
  // Buffered bytes belong to the old position; dropping them makes the next read call refill from
  // the new offset. When lseek fails, the buffer and position stay as they were.
  begin_ = end_ = 0;
  failed_ = false;
  return {};
}

// Overwrites the buffer, so it may be called only once begin_ has reached end_. False means end of
// file or a read error, and failed_ tells the two apart.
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

LineRead read_raw_line(LineFile& file, std::string& line) {
  line.clear();
  file.ended_with_newline_ = false;
  file.line_bytes_ = 0;
  bool too_long = false;
  for (;;) {
    if (file.begin_ == file.end_ && !file.refill()) {
      if (file.failed_) return LineRead::kError;
      break;
    }
    const char* start = file.buffer_.data() + file.begin_;
    size_t available = file.end_ - file.begin_;
    const void* nl = std::memchr(start, '\n', available);
    // take counts the line feed and body does not, so the limit applies to the text alone. With
    // "ab\nc" buffered, take is 3, body is 2 and the next call starts at "c".
    size_t take = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : available;
    file.begin_ += take;
    file.line_bytes_ += take;
    const size_t body = nl != nullptr ? take - 1 : take;
    if (!too_long && line.size() + body > kMaxTranscriptLineBytes) {
      too_long = true;
      std::string().swap(line);  // the rest of the line is only counted, never held
    }
    if (!too_long) {
      // Growth by doubling could pass the limit: the buffer never outgrows it.
      if (line.size() + take > line.capacity()) {
        // The length check above leaves at most the limit plus one line feed to store, so this cap
        // is always large enough for the append.
        line.reserve(std::min(std::max(line.capacity() * 2, line.size() + take), kMaxTranscriptLineBytes + 1));
      }
      line.append(start, take);
    }
    if (nl != nullptr) {
      file.ended_with_newline_ = true;
      break;
    }
  }
  // Zero bytes can only mean the end: a blank line has counted its line feed. A last line without
  // a line feed is still returned as a line, and the call after it gives kEnd.
  if (file.line_bytes_ == 0) return LineRead::kEnd;
  return too_long ? LineRead::kTooLong : LineRead::kLine;
}

// kError stands for a failed read as well as for bytes that are not UTF-8. A carriage return goes
// only together with a line feed: "ab\r\n" gives "ab", while a final "ab\r" keeps it.
LineRead read_text_line(LineFile& file, std::string& line) {
  const LineRead read = read_raw_line(file, line);
  if (read != LineRead::kLine) return read;
  if (!is_valid_utf8_line(line)) return LineRead::kError;
  if (file.ended_with_newline_) {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return LineRead::kLine;
}

// ---- Per-file state ----

void set_cwd_project(TranscriptState& state, std::string_view cwd) {
  // A line that names no folder leaves the current project as it was.
  if (cwd.empty()) return;
  std::string key(cwd);
  auto it = state.folder_projects.find(key);
  if (it == state.folder_projects.end()) {
    std::string project = project_of_folder(std::filesystem::path(key));
    it = state.folder_projects.emplace(std::move(key), std::move(project)).first;
  }
  state.current_project = it->second;
  // The first folder named fixes the file's project, while current_project follows the latest one.
  // The map spares looking up a folder's project again.
  if (!state.file_project) state.file_project = it->second;
}

std::vector<Event> finish_notes(const TranscriptState& state, std::vector<Event> user_notes,
                                std::optional<Event> assistant_note) {
  // A file that never named a folder gives no notes at all, even when some were collected.
  if (!state.file_project) return {};
  if (assistant_note) user_notes.push_back(std::move(*assistant_note));
  for (Event& note : user_notes) {
    // Notes made before the first folder was known have no project yet and take the file's.
    if (!note.project) note.project = state.file_project;
  }
  return user_notes;
}

// ---- Content blocks ----

Result<std::vector<ContentBlock>> parse_content_blocks(const Json& value) {
  // The first bad block fails the whole list, so a caller never gets part of it. A missing text is
  // allowed and leaves the block's text as it was constructed.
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
  // A leading dot starts a hidden name, not an extension: "a.jsonl" passes, ".jsonl" and
  // "a.jsonl.bak" do not.
  if (dot == std::string::npos || dot == 0 || name == "..") return false;
  return name.compare(dot + 1, std::string::npos, "jsonl") == 0;
}

std::optional<std::uint64_t> read_transcript_lines(const std::filesystem::path& file, TranscriptRead& read,
                                                   const std::function<LineTaken(std::string_view)>& take) {
  auto opened = LineFile::open(file);
  if (!opened) {
    read.outcome = opened.error().not_regular ? TranscriptOutcome::kNotRegularFile : TranscriptOutcome::kCannotOpen;
    read.detail = opened.error().detail;
    return std::nullopt;
  }
  std::uint64_t lines = 0;
  std::string line;
  for (;;) {
    LineRead status = read_text_line(*opened, line);
    if (status == LineRead::kEnd) break;
    // Every line met is counted, including those passed over below and the one that stops the
    // loop, so the recorded numbers are positions in the file, from 1.
    ++lines;
    if (status == LineRead::kError) {
      // Nothing after this line is read, but the lines already taken stand and the count is still
      // returned; nullopt is kept for a file that did not open.
      read.stopped_at_line = lines;
      break;
    }
    if (status == LineRead::kTooLong) {
      if (read.too_long_lines++ == 0) read.first_too_long_line = lines;
      continue;
    }
    if (json_deeper_than(line)) {
      if (read.too_deep_lines++ == 0) read.first_too_deep_line = lines;
      continue;
    }
    // The view points into a buffer reused for the next line, so the callback must copy what it
    // keeps.
    LineTaken taken = take(line);
    if (taken == LineTaken::kStop) break;
    // An unreadable line with no line feed can only be the last one, perhaps still being written,
    // so it is marked apart from other unreadable lines.
    if (taken == LineTaken::kUnreadable && !opened->ended_with_newline()) read.unfinished_last_line = true;
  }
  return lines;
}

bool read_optional_string(const Json& object, const char* key, std::string& out) {
  // A missing member succeeds and leaves out untouched; a null or any other non-string value
  // fails.
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

void join_message_text(std::optional<std::string>& joined, std::optional<std::string> text) {
  // No text changes nothing, but an empty text still counts as a part: "a" joined with "" gives
  // "a\n".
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
  // May still be empty here; finish_notes fills it in later.
  note.project = state.current_project;
  note.actor = actor;
  note.text = std::move(text);
  // The path may hold bytes that are not UTF-8, so they are replaced before it becomes part of the
  // source text.
  note.source = EventSource{SourceKind::kAgent, std::string(agent.title), lossy_utf8(file.native()) + "#" + line_id};
  note.session_id = session_id;
  return note;
}

}  // namespace korvel
