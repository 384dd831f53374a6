// Claude Code transcripts: one JSON-lines file per session in the folders one
// level below ~/.claude/projects, turned into agent notes.
//
// This header also holds the per-file rules that the Codex reader shares:
// the line reader, the per-file `TranscriptState` (which project a line
// belongs to) and `finish_notes` (every user note, only the last assistant
// note, notes without a project given the file's first project).
//
// Everything here runs on the caller's thread, touches no shared state and
// takes no lock. Nothing fails towards the caller: a problem means fewer notes,
// and `TranscriptRead` says why a file gave none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "local/event.h"

namespace korvel {

// ---- Reading a file line by line ----

enum class LineRead { kLine, kEnd, kError };
class LineFile;

// Reads bytes up to and including the next "\n", or to the end of the file,
// into `line`. Answers kEnd when no byte was left, kError on a read failure or
// when the bytes are not valid UTF-8, else kLine with the "\n" removed
// together with one "\r" directly before it (a last line without "\n" is kept
// whole, a final "\r" included).
LineRead read_text_line(LineFile& file, std::string& line);

// A file opened for reading through one buffer of 8,192 bytes; a line may be
// of any length. Owns the descriptor and closes it when it goes.
class LineFile {
 public:
  // Opens `path` for reading; fails with "<path>: <reason>".
  [[nodiscard]] static Result<LineFile> open(const std::filesystem::path& path);

  LineFile(LineFile&& other) noexcept;
  LineFile& operator=(LineFile&& other) noexcept;
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;
  ~LineFile();

  // Whether the line last returned by `read_text_line` ended in "\n".
  bool ended_with_newline() const { return ended_with_newline_; }

 private:
  friend LineRead read_text_line(LineFile& file, std::string& line);
  explicit LineFile(int fd);
  // Refills the buffer; false at the end of the file or on a read failure.
  bool refill();

  int fd_ = -1;
  std::vector<char> buffer_;
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  bool failed_ = false;
  bool ended_with_newline_ = false;
};

// ---- Per-file state shared with the Codex reader ----

// The reading state of one transcript file.
struct TranscriptState {
  std::optional<std::string> current_project;  // project of the latest non-empty working folder
  std::optional<std::string> file_project;     // project of the first one; set once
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
};

// ---- Claude Code lines ----

struct ContentBlock {
  std::string type;
  std::string text;
};

// A message's content: its text, its typed blocks, or nothing (JSON null).
using Content = std::variant<std::monostate, std::string, std::vector<ContentBlock>>;

// One readable line of a Claude Code transcript.
struct Rec {
  std::string type;
  std::string uuid;
  std::string session_id;
  std::string timestamp;
  std::string cwd;
  std::optional<Content> message;  // none when `message` is missing or null
  bool is_meta = false;
  bool is_sidechain = false;
  bool is_compact_summary = false;
};

// Reads one line as a `Rec`. Fails when the line is not a JSON object, has no
// string `type`, gives a known key a value of another type, or gives a known
// key twice. Keys other than the nine known ones are skipped unread.
[[nodiscard]] Result<Rec> parse_claude_line(std::string_view line);

// Reads a block list (shared with the Codex reader): every element must be
// an object with a string `type` and, if present, a string `text`.
[[nodiscard]] Result<std::vector<ContentBlock>> parse_content_blocks(const Json& value);

// The text of a message: a string content cleaned; for blocks, none when any
// block is a "tool_result", else the cleaned texts of the "text" blocks
// joined with "\n"; none when nothing is left.
std::optional<std::string> claude_message_text(const Content& content);

// The note of one line (kind note, source kind agent, title "Claude Code",
// reference "<file>#<uuid>", project from the state's current project).
Event claude_note(const Rec& rec, const TranscriptState& state, std::string text,
                  const std::filesystem::path& file, Actor actor);

// Every file with extension "jsonl" in the folders one level below `root`,
// in listing order. A root that cannot be read gives none.
std::vector<std::filesystem::path> list_claude_transcripts(const std::filesystem::path& root);

// Every file with extension "jsonl" under `root` that `list_claude_transcripts`
// does not list (directly in the root, or two or more folders below it), in
// listing order, without following links. Reported as unread; never fails.
std::vector<std::filesystem::path> unlisted_claude_files(const std::filesystem::path& root);

// Reads one transcript: the user notes in file order, then the last
// assistant note; nothing when no usable line carried a working folder.
TranscriptRead read_claude_transcript(const std::filesystem::path& file);

// True when the file name's extension (text after the last dot; a name whose
// only dot is its first character has none) is exactly "jsonl".
bool has_jsonl_extension(const std::filesystem::path& file);

}  // namespace korvel
