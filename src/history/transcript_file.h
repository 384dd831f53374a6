// What the Claude Code and Codex readers share when reading one transcript
// file: the line reader, the per-file `TranscriptState` (which project a line
// belongs to) and `finish_notes` (every user note, only the last assistant
// note, notes without a project given the file's first project), content
// blocks, the line loop, optional string members, the joining of a message's
// texts and the note of one message line.
//
// Runs on the caller's thread, touches no shared state, takes no lock, never
// fails towards the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "local/event.h"

namespace korvel {

// ---- Reading a file line by line ----

// The longest line a transcript reader takes: 64 MiB. A longer line is
// skipped, and never more than this much of it is held.
inline constexpr std::size_t kMaxTranscriptLineBytes = std::size_t{64} << 20;

enum class LineRead {
  kLine,     // a line
  kTooLong,  // a line longer than kMaxTranscriptLineBytes, skipped: `line` is empty
  kEnd,      // no byte was left
  kError,    // a read failure, or (read_text_line) bytes that are not UTF-8
};
class LineFile;

// Reads bytes up to and including the next "\n", or to the end of the file,
// into `line`. Answers kEnd when no byte was left, kTooLong for a line past
// the limit, kError on a read failure or when the bytes are not valid UTF-8,
// else kLine with the "\n" removed together with one "\r" directly before it
// (a last line without "\n" is kept whole, a final "\r" included).
LineRead read_text_line(LineFile& file, std::string& line);

// Reads bytes up to and including the next "\n", or to the end of the file,
// into `line`, unchanged (the "\n" stays, bytes are not checked). Answers
// kEnd when no byte was left, kTooLong for a line past the limit, kError on a
// read failure (the bytes read before it are dropped), else kLine.
LineRead read_raw_line(LineFile& file, std::string& line);

// Why `LineFile::open` gave no file.
struct LineFileRefusal {
  // Something other than a regular file stands at the path (a named pipe,
  // a device, a folder, a socket): `detail` names what. Otherwise the file
  // could not be opened and `detail` reads "<path>: <reason>".
  bool not_regular = false;
  std::string detail;
};

// A regular file opened for reading through one buffer of 8,192 bytes; a
// line may be up to kMaxTranscriptLineBytes long. Owns the descriptor and
// closes it when it goes.
class LineFile {
 public:
  // Opens `path` for reading, following a symbolic link, and refuses
  // whatever is not a regular file without waiting on it (a named pipe with
  // no writer, a device that never ends).
  [[nodiscard]] static std::expected<LineFile, LineFileRefusal> open(const std::filesystem::path& path);

  LineFile(LineFile&& other) noexcept;
  LineFile& operator=(LineFile&& other) noexcept;
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;
  ~LineFile();

  // Moves to byte `offset` of the file, dropping what the buffer held; fails
  // with "<reason>".
  [[nodiscard]] Status seek(std::uint64_t offset);

  // Whether the line last returned ended in "\n".
  bool ended_with_newline() const { return ended_with_newline_; }

  // The length in the file of the line last returned (kLine or kTooLong),
  // its "\n" included.
  std::uint64_t line_bytes() const { return line_bytes_; }

 private:
  friend LineRead read_text_line(LineFile& file, std::string& line);
  friend LineRead read_raw_line(LineFile& file, std::string& line);
  explicit LineFile(int fd);
  // Refills the buffer; false at the end of the file or on a read failure.
  bool refill();

  int fd_ = -1;
  std::vector<char> buffer_;
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  bool failed_ = false;
  bool ended_with_newline_ = false;
  std::uint64_t line_bytes_ = 0;
};

// ---- Per-file state shared with the Codex reader ----

// The reading state of one transcript file.
struct TranscriptState {
  std::optional<std::string> current_project;                    // project of the latest non-empty working folder
  std::optional<std::string> file_project;                       // project of the first one; set once
  std::unordered_map<std::string, std::string> folder_projects;  // working folder text -> project
};

// Takes a line's working folder into the state: an empty text changes
// nothing; otherwise its project (`project_of_folder`, resolved once per
// distinct text) becomes the current project, and the file project when none
// was set yet.
void set_cwd_project(TranscriptState& state, std::string_view cwd);

// The file's notes: none when the file project was never set; otherwise the
// user notes in file order, then the held assistant note, every note without
// a project given the file project.
std::vector<Event> finish_notes(const TranscriptState& state, std::vector<Event> user_notes,
                                std::optional<Event> assistant_note);

// What reading one transcript file gave, and why it gave nothing if so.
enum class TranscriptOutcome {
  kRead,             // read (notes may still be empty: nothing worth a note)
  kCannotOpen,       // `detail` holds the reason
  kNotRegularFile,   // a named pipe, a device, a folder or a socket: `detail` names what
  kEmpty,            // no line at all
  kNoReadableLine,   // lines, but none of them could be read
  kNoWorkingFolder,  // no usable line carried a working folder
  kSubAgent,         // a sub-agent's session (Codex) or sidechain lines only (Claude Code)
};

struct TranscriptRead {
  std::vector<Event> notes;
  TranscriptOutcome outcome = TranscriptOutcome::kRead;
  std::string detail;
  // The 1-based line at which reading stopped early (a read failure or bytes
  // that are not UTF-8; the lines after it were not read); 0 when the file
  // was read to its end.
  std::uint64_t stopped_at_line = 0;
  // The last line had no line break and could not be read: an unfinished write.
  bool unfinished_last_line = false;
  // Lines skipped unread for their size (over kMaxTranscriptLineBytes) or
  // their nesting (deeper than kMaxJsonDepth), with the 1-based number of
  // the first of each; 0 when there was none.
  std::uint64_t too_long_lines = 0;
  std::uint64_t first_too_long_line = 0;
  std::uint64_t too_deep_lines = 0;
  std::uint64_t first_too_deep_line = 0;
};

// ---- Content blocks ----

struct ContentBlock {
  std::string type;
  std::string text;
};

// Reads a block list (shared with the Codex reader): every element must be
// an object with a string `type` and, if present, a string `text`.
[[nodiscard]] Result<std::vector<ContentBlock>> parse_content_blocks(const Json& value);

// ---- The line loop and notes ----

// True when the file name's extension (text after the last dot; a name whose
// only dot is its first character has none) is exactly "jsonl".
bool has_jsonl_extension(const std::filesystem::path& file);

// What a reader made of one line handed to it by `read_transcript_lines`.
enum class LineTaken {
  kTaken,       // read (whether or not it gave a note)
  kUnreadable,  // not a line the reader understands: skipped
  kStop,        // read, and nothing after it is to be read
};

// Opens `file` and hands each line to `take` in file order. When the file
// cannot be opened or is not a regular file, sets `read.outcome` to
// kCannotOpen or kNotRegularFile with the reason in `read.detail` and returns
// none. Otherwise returns how many lines were met: reading stops at a read
// failure or bytes that are not UTF-8 (that line is counted and kept in
// `read.stopped_at_line`), or after a line `take` answers kStop for. A line
// too long or nested too deeply is not handed to `take`: it is counted in
// `read` and reading goes on. A line `take` answers kUnreadable for that had
// no line break sets `read.unfinished_last_line`.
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
