#include "search/grep_scan.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "search/file_bytes.h"
#include "search/source_hit.h"

namespace korvel {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
constexpr std::uint64_t kLowBits = 0x0101010101010101ull;

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {  // eight bytes at a time: most source files are all ASCII
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if (word & kHighBits) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// ASCII text lowered into `out`, eight bytes at a time: a byte from 'A' to
// 'Z' gets its 0x20 bit set. Every byte is below 0x80, so no sum carries into
// the next byte.
void lower_ascii_into(std::string_view text, std::string& out) {
  out.resize(text.size());
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t from_a = word + 0x3f * kLowBits;  // high bit set for bytes >= 'A'
    const std::uint64_t past_z = word + 0x25 * kLowBits;  // high bit set for bytes > 'Z'
    word |= ((from_a ^ past_z) & kHighBits) >> 2;
    std::memcpy(out.data() + i, &word, 8);
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
}

// The number of "\n" bytes, eight at a time: a byte of word ^ "\n\n..." is
// zero exactly where the text holds "\n".
std::uint64_t count_newlines(std::string_view text) {
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t x = word ^ ('\n' * kLowBits);
    const std::uint64_t nonzero = ((x & ~kHighBits) + ~kHighBits) | x;  // high bit set for each nonzero byte
    count += static_cast<std::uint64_t>(std::popcount(~nonzero & kHighBits));
  }
  for (; i < text.size(); ++i) count += text[i] == '\n';
  return count;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// Lower-casing looks at a character's neighbours (a final sigma), but never
// across an ASCII character that is neither a letter nor one that lower-casing
// passes over (' . : ^ `): a long line cut after one lowers as it would whole.
// A "\r" is no such place either, since it may turn out to end the line.
bool is_cut_place(unsigned char c) {
  if (c >= 0x80 || c == '\r' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
  return std::string_view("'.:^`").find(static_cast<char>(c)) == std::string_view::npos;
}

void lower_into(std::string_view text, std::string& out) {
  if (is_ascii(text)) {
    lower_ascii_into(text, out);
  } else {
    out = lower_full(text);  // invalid UTF-8 lowers to U+FFFD
  }
}

// Feeds `bytes`, the next bytes of a file, to a UTF-8 check that runs
// across reads: `carry` holds the start of a character the previous bytes
// cut off. False once a sequence is invalid; at the end of the file a
// non-empty carry is invalid too.
bool still_utf8(std::string& carry, std::string_view bytes) {
  const std::string joined = carry + std::string(bytes);
  std::size_t whole = joined.size();
  for (std::size_t back = 1; back <= 3 && back <= joined.size(); ++back) {
    const auto c = static_cast<unsigned char>(joined[joined.size() - back]);
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte: its lead is further back
    const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    if (length > back) whole = joined.size() - back;
    break;
  }
  carry = joined.substr(whole);
  return is_valid_utf8(std::string_view(joined).substr(0, whole));
}

std::string shown_text(std::string_view line) {
  const std::string text = lossy_utf8(line);
  return std::string(trimmed_prefix(text, kGrepLineChars));
}

}  // namespace

bool is_binary_file(const FileHandle& file, BinaryRule rule) {
  std::string block(kScanBlockBytes, '\0');
  std::string carry;
  bool nul = false;
  for (std::size_t total = 0;;) {
    ssize_t n = ::read(file.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // unreadable: nothing can be found in it
    const std::string_view bytes(block.data(), static_cast<std::size_t>(n));
    if (total < kBinaryProbeBytes) {
      nul = nul || bytes.substr(0, kBinaryProbeBytes - total).find('\0') != std::string_view::npos;
    }
    total += bytes.size();
    if (total >= kBinaryProbeBytes || n == 0) {
      if (!nul) return false;
      if (rule == BinaryRule::kNulInProbe) return true;
    }
    if (n == 0) return !carry.empty();
    if (!still_utf8(carry, bytes)) return true;
  }
}

FileScanner::FileScanner(std::string_view lowered_pattern) : pattern_(lowered_pattern) {
  block_.resize(kScanBlockBytes);
}

void FileScanner::scan(const FileHandle& file, const std::string& path, std::vector<GrepHit>& hits) {
  path_ = &path;
  hits_ = &hits;
  line_ = 1;
  found_ = 0;
  long_ = LongLine{};
  check_text_ = false;
  utf8_carry_.clear();
  const std::size_t before = hits.size();
  std::size_t have = 0;  // bytes at the front of block_ not yet scanned
  bool first = true;
  while (!read_done()) {
    ssize_t n = ::read(file.get(), block_.data() + have, kScanBlockBytes - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      hits.resize(before);  // a file that cannot be read gives no hit
      return;
    }
    const std::size_t read_now = static_cast<std::size_t>(n);
    const std::string_view fresh(block_.data() + have, read_now);
    if (first && ::memchr(block_.data(), '\0', std::min(read_now, kBinaryProbeBytes)) != nullptr) check_text_ = true;
    first = false;
    const bool end = read_now == 0;
    if (check_text_ && (!still_utf8(utf8_carry_, fresh) || (end && !utf8_carry_.empty()))) {
      hits.resize(before);  // a NUL and bytes that are not UTF-8: binary
      return;
    }
    if (file_done()) {
      have = 0;  // the hits are all found: the rest is only checked to be text
      if (end) return;
      continue;
    }
    have += read_now;
    const std::string_view data(block_.data(), have);
    std::size_t done = scan_block(data, end);
    if (end) return;
    if (done == 0 && have == kScanBlockBytes) done = take_piece(data);
    std::memmove(block_.data(), block_.data() + done, have - done);
    have -= done;
  }
}

// Scans the whole lines at the front of `data` (all of it at the end of the
// file); returns how many bytes that took.
std::size_t FileScanner::scan_block(std::string_view data, bool end) {
  std::size_t stop = data.size();
  if (!end) {
    const void* last = ::memrchr(data.data(), '\n', data.size());
    stop = last == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(last) - data.data()) + 1;
  }
  std::string_view lines = data.substr(0, stop);
  if (long_.active && (!lines.empty() || end)) {
    const std::size_t newline = lines.find('\n');
    finish_long(lines.substr(0, newline), newline != std::string_view::npos);
    lines.remove_prefix(newline == std::string_view::npos ? lines.size() : newline + 1);
  }
  if (!file_done()) scan_lines(lines, end);
  return stop;
}

// `text`: whole lines, each ending in "\n" but, at the end of the file, the
// last.
void FileScanner::scan_lines(std::string_view text, bool end) {
  if (text.empty()) return;
  if (!is_ascii(text)) {
    // Lower-casing never makes or removes a line break and looks at no
    // neighbour across one, so the lines lowered together tell whether any
    // line can hit.
    lowered_ = lower_full(text);
    if (contains(lowered_, pattern_)) {
      scan_lines_one_by_one(text);
    } else if (!end) {
      line_ += count_newlines(text);
    }
    return;
  }
  // ASCII: the lower-case form has each byte where the text has it, so a
  // match's place is its line's place. Lines before a hit are counted only
  // when one is found.
  lower_ascii_into(text, lowered_);
  const std::string_view low = lowered_;
  std::size_t counted = 0;  // line_ numbers the line that starts here
  std::size_t from = 0;     // a line start
  while (from < text.size() && !file_done()) {
    const void* found = ::memmem(low.data() + from, low.size() - from, pattern_.data(), pattern_.size());
    if (found == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - low.data());
    const std::size_t before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    const std::size_t newline = text.find('\n', at);
    std::string_view line = text.substr(start, (newline == std::string_view::npos ? text.size() : newline) - start);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line_ += count_newlines(text.substr(counted, start - counted));
    counted = start;
    // else: the match took the "\r" that ends the line, and nothing after it
    if (at + pattern_.size() <= start + line.size()) emit(shown_text(line));
    from = newline == std::string_view::npos ? text.size() : newline + 1;
  }
  if (!end && !file_done()) line_ += count_newlines(text.substr(counted));
}

void FileScanner::scan_lines_one_by_one(std::string_view text) {
  std::size_t from = 0;
  while (from < text.size() && !file_done()) {
    const std::size_t newline = text.find('\n', from);
    std::string_view line = text.substr(from, (newline == std::string_view::npos ? text.size() : newline) - from);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line_matches(line)) emit(shown_text(line));
    ++line_;
    from = newline == std::string_view::npos ? text.size() : newline + 1;
  }
}

bool FileScanner::line_matches(std::string_view line) {
  lower_into(line, lowered_);
  return contains(lowered_, pattern_);
}

// A full block without a line break: its front, up to a place where it can
// be cut, goes to the long line. Returns the bytes taken.
std::size_t FileScanner::take_piece(std::string_view data) {
  std::size_t cut = data.size();
  while (cut > 0 && !is_cut_place(static_cast<unsigned char>(data[cut - 1]))) --cut;
  if (cut == 0) {
    // No such place in a whole block (one word of letters): cut before the
    // last character instead, which only a sigma right at the cut could tell.
    cut = data.size();
    while (cut > 1 && (static_cast<unsigned char>(data[cut - 1]) & 0xc0) == 0x80) --cut;
    if (cut > 1) --cut;
  }
  feed_long(data.substr(0, cut));
  return cut;
}

void FileScanner::feed_long(std::string_view piece) {
  long_.active = true;
  if (!long_.matched) {
    lower_into(piece, lowered_);
    long_.overlap += lowered_;
    long_.matched = contains(long_.overlap, pattern_);
    const std::size_t keep = pattern_.empty() ? 0 : pattern_.size() - 1;
    if (long_.overlap.size() > keep) long_.overlap.erase(0, long_.overlap.size() - keep);
  }
  const std::string text = lossy_utf8(piece);
  if (long_.head_full) {
    if (!long_.ink_after && !trim_white(text).empty()) long_.ink_after = true;
    return;
  }
  long_.head += long_.head.empty() ? trim_white_start(text) : std::string_view(text);
  const std::size_t shown = first_chars(long_.head, kGrepLineChars).size();
  if (shown < long_.head.size()) {
    long_.head_full = true;
    long_.ink_after = !trim_white(std::string_view(long_.head).substr(shown)).empty();
    long_.head.resize(shown);
  }
}

void FileScanner::finish_long(std::string_view tail, bool ended_by_newline) {
  if (ended_by_newline && tail.ends_with('\r')) tail.remove_suffix(1);
  feed_long(tail);
  if (long_.matched) {
    // The head is the line's first characters from its first non-space; its
    // end is trimmed only where nothing but white space follows it.
    emit(long_.head_full && long_.ink_after ? long_.head : std::string(trim_white(long_.head)));
  }
  ++line_;
  long_ = LongLine{};
}

void FileScanner::emit(std::string text) {
  hits_->push_back(GrepHit{*path_, line_, std::move(text)});
  ++found_;
}

}  // namespace korvel
