// The grep file scan of one file, read in blocks of a fixed size: its memory
// stays bounded whatever the size of the file or of its longest line, and it
// finds the lines that reading the whole file at once would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

class FileHandle;

inline constexpr std::size_t kGrepHitsPerFile = 4;
inline constexpr std::size_t kGrepLineChars = 240;

struct GrepHit {
  std::string path;        // the folder's path joined with the file's relative path, or the files row's path
  std::uint64_t line = 0;  // 1-based
  std::string text;        // the line as shown: trimmed, its first kGrepLineChars characters
};

// Bytes read from a file at a time: a scanner holds about twice this much.
inline constexpr std::size_t kScanBlockBytes = 256 * 1024;
// git grep judges a file binary when a NUL byte is among its first this many
// bytes. The file scan looks there too, but takes such a file for text when
// the whole of it is valid UTF-8.
inline constexpr std::size_t kBinaryProbeBytes = 8000;

// How a search tells that a file is binary (and gives no hit).
enum class BinaryRule {
  kNulInProbe,  // a NUL among the first kBinaryProbeBytes (git grep's rule)
  kNotText,     // that, and bytes that are not valid UTF-8 (the file scan's rule)
};

// Whether the open file is binary by `rule`, read from its current offset
// (which moves). A file that cannot be read counts as binary.
bool is_binary_file(const FileHandle& file, BinaryRule rule);

// Scans files one after another with buffers it keeps between them. Not for
// two threads at once.
class FileScanner {
 public:
  // `lowered_pattern`: the pattern in its full Unicode lower-case form.
  explicit FileScanner(std::string_view lowered_pattern);

  // Appends to `hits` the first kGrepHitsPerFile hits of the regular file
  // open as `file`, each with `path`. Lines are split at "\n" (a "\r" before
  // it removed, a last line without "\n" counted) and numbered from 1; a line
  // is a hit when its full Unicode lower-case form contains the pattern. The
  // bytes are read as UTF-8 with each invalid sequence replaced by U+FFFD, as
  // the import reads them, and a hit's text is its line so decoded, trimmed
  // and cut to kGrepLineChars characters. A binary file (BinaryRule::kNotText:
  // a file with a NUL among its first bytes is read to its end to tell) gives
  // no hit, and neither does a file whose reading fails.
  void scan(const FileHandle& file, const std::string& path, std::vector<GrepHit>& hits);

 private:
  // A line longer than a block, read piece by piece: whether it holds the
  // pattern and the start of its text are all that is kept of it.
  struct LongLine {
    bool active = false;
    bool matched = false;
    std::string overlap;     // the last (pattern length - 1) bytes of its lower-case form so far
    std::string head;        // its text from the first non-space, at most kGrepLineChars characters
    bool head_full = false;  // head holds kGrepLineChars characters
    bool ink_after = false;  // a character that is not white space follows head
  };

  std::size_t scan_block(std::string_view data, bool end);
  void scan_lines(std::string_view text, bool end);
  void scan_lines_one_by_one(std::string_view text);
  bool line_matches(std::string_view line);
  std::size_t take_piece(std::string_view data);
  void feed_long(std::string_view piece);
  void finish_long(std::string_view tail, bool ended_by_newline);
  void emit(std::string text);
  bool read_done() const { return file_done() && !check_text_; }
  bool file_done() const { return found_ >= kGrepHitsPerFile; }

  std::string pattern_;
  std::string block_;    // the bytes read and not yet scanned, at its front
  std::string lowered_;  // reused for lower-case forms
  // The file being scanned:
  const std::string* path_ = nullptr;
  std::vector<GrepHit>* hits_ = nullptr;
  std::uint64_t line_ = 1;  // the number of the line at the front of the unscanned bytes
  std::size_t found_ = 0;   // hits in this file
  LongLine long_;
  bool check_text_ = false;  // a NUL among the first bytes: the file must be valid UTF-8 to the end
  std::string utf8_carry_;   // the start of a character the last block cut
};

}  // namespace korvel
