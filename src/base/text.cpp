/*
 * Checks, repairs, splits, trims and lower-cases UTF-8 text held in strings and views. A strict
 * sequence checker drives validation, repair and the white-space test, while a looser decoder
 * turns bytes into code points for classification and for counting characters. Line splitting has
 * one scanner, and the other line functions build on its views. No state is kept between calls,
 * and functions returning views allocate no text, so the caller's buffer must outlive their
 * results.
 */
#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace korvel {
namespace {}  // namespace

// The caller must pass an index inside the text, since the lead byte is read before any bounds
// check.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The second byte's range is narrowed for four lead bytes: E0 and F0 would otherwise admit
    // overlong forms, ED surrogates, and F4 values above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    if (b < lo || b > hi) return 0;
    // Only the second byte has a narrowed range; later ones may be any continuation byte.
    lo = 0x80, hi = 0xBF;
    // Counts the bytes accepted so far. For E2 82 41, 82 raises it to 2 and 41 fails, so one
    // replacement covers E2 82 and 41 is read afresh.
    bad = k + 1;
  }
  return need + 1;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    size_t n = utf8_sequence(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    size_t n = utf8_sequence(text, i, bad);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // At least 1 here, so the loop always advances.
      i += bad;
    }
  }
  return out;
}

std::vector<std::string_view> split_line_views(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    // The start check keeps an empty line from looking at the previous line's newline.
    size_t stop = (end > start && text[end - 1] == '\r') ? end - 1 : end;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string_view line : split_line_views(text)) lines.emplace_back(line);
  return lines;
}

std::vector<std::string_view> non_empty_line_views(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : split_line_views(text)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char32_t decode_utf8(std::string_view s, size_t at, size_t& length) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(at);
  length = 1;
  if (b < 0x80) return b;
  size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (need == 0 || at + need > s.size()) return 0xFFFD;
  // Keeps the lead byte's payload bits. E2 82 AC gives 2, then 0x82, then 0x20AC.
  char32_t c = b & (0x7F >> need);
  for (size_t k = 1; k < need; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (byte(at + k) & 0x3F);
  }
  length = need;
  return c;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
  // Catches numbers that are not alphabetic, such as superscript two.
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

size_t white_space_at(std::string_view text, size_t at) {
  size_t bad = 0;
  const size_t length = utf8_sequence(text, at, bad);
  if (length == 0) return 0;
  size_t decoded = 0;
  return is_white_space(decode_utf8(text, at, decoded)) ? length : 0;
}

std::string_view trim_white_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t length = white_space_at(text, i);
    if (length == 0) break;
    i += length;
  }
  return text.substr(i);
}

std::string_view trim_white(std::string_view text) {
  text = trim_white_start(text);
  size_t end = text.size();
  while (end > 0) {
    // Backs up to the last character's lead byte. With "a" then C2 A0, start goes from 2 to 1, the
    // length 2 matches, and end becomes 1.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (white_space_at(text, start) != end - start) break;  // a broken sequence is not space
    end = start;
  }
  return text.substr(0, end);
}

bool is_blank(std::string_view text) { return trim_white_start(text).empty(); }

std::string lower_full(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view first_chars(std::string_view text, size_t count) {
  size_t at = 0;
  // Counts characters while the offset counts bytes; a failed decode leaves the length at 1, so it
  // still advances.
  for (size_t n = 0; n < count && at < text.size(); ++n) {
    size_t length = 1;
    (void)decode_utf8(text, at, length);  // only the length matters here
    at += length;
  }
  return text.substr(0, at);
}

}  // namespace korvel
