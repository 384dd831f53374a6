// Text helpers shared by every layer: paths as text, UTF-8 checks and
// repair, line splitting and joining, hex digits and the Unicode operations
// of the source readers.
// Texts are UTF-8; an invalid byte counts as one character that is neither
// space nor letter.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// A path's bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Returns the text with every invalid UTF-8 sequence replaced by U+FFFD, as a
// lossy decoder does (one replacement per maximal invalid subpart).
std::string lossy_utf8(std::string_view text);

// True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// Length of the valid UTF-8 sequence at `at` (1 for ASCII), or 0 with `bad`
// set to the number of bytes forming the maximal invalid subpart.
size_t utf8_sequence(std::string_view text, size_t at, size_t& bad);

// Splits at "\n", dropping a "\r" before it; text after the last "\n" is a
// line when not empty. Empty lines are kept. The views point into `text`.
std::vector<std::string_view> split_line_views(std::string_view text);
// The same lines as strings.
std::vector<std::string> split_lines(const std::string& text);
// The lines of split_line_views that are not empty.
std::vector<std::string_view> non_empty_line_views(std::string_view text);

// The parts in order with `separator` between each two; "" for no part.
// `Parts` is a range of std::string or std::string_view.
template <class Parts>
std::string join(const Parts& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out.append(separator);
    out.append(part);
    first = false;
  }
  return out;
}

// An ASCII hex digit (0-9, a-f, A-F), whatever the locale.
bool is_hex_digit(char c);
// The value of an ASCII hex digit, or -1 for any other byte.
int hex_digit_value(char c);

// Unicode White_Space removed at both ends / at the start.
std::string_view trim_white(std::string_view text);
std::string_view trim_white_start(std::string_view text);
// True when the text is empty or holds only Unicode White_Space (so a line of
// no-break spaces is blank).
bool is_blank(std::string_view text);
// Byte length of the Unicode White_Space character that starts at byte `at`,
// or 0 when the character there is none (or not valid UTF-8).
size_t white_space_at(std::string_view text, size_t at);
// Full Unicode lower-case mapping.
std::string lower_full(std::string_view text);
// ASCII A-Z lower-cased, everything else unchanged.
std::string lower_ascii(std::string_view text);
// Alphabetic or Numeric (general category N*).
bool is_alphanumeric(char32_t c);
bool is_white_space(char32_t c);
// Decodes the character at byte `at`; `length` receives its byte length.
char32_t decode_utf8(std::string_view text, size_t at, size_t& length);

// The first `count` characters (Unicode scalar values) of a UTF-8 text, or
// the whole text when it is shorter; nothing is appended. An invalid byte
// counts as one character.
std::string_view first_chars(std::string_view text, size_t count);

}  // namespace korvel
