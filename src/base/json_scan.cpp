/*
 * Moves one cursor, at_, forward through JSON text, checking the grammar on the way and handing
 * back strings and numbers as views. The public readers pass white space first, while scan_string
 * and scan_number expect the cursor on the token already. Escapes are measured by escape_length
 * during the scan and again in JsonString::decode, so both agree on where each one ends. A refusal
 * sets failed_, which the later reads test before anything else. Reading a value does not look at
 * what follows it, so a caller ends with finish to refuse trailing text.
 */
#include "base/json_scan.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace korvel {
namespace {

// Multiplying kOnes by a byte value copies it into all eight bytes; kHighs picks out the top bit
// of each.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether one of the eight bytes is below `n` (n at most 128); exact as to
// whether one is, though not as to which.
constexpr std::uint64_t has_below(std::uint64_t word, std::uint64_t n) { return (word - kOnes * n) & ~word & kHighs; }
// The XOR turns a matching byte into zero, the one value below 1.
constexpr std::uint64_t has_byte(std::uint64_t word, std::uint64_t byte) { return has_below(word ^ (kOnes * byte), 1); }

// Whether the eight bytes hold anything a string scan must look at: a quote,
// a backslash, a control character or a byte of a multi-byte character.
bool needs_a_look(const char* bytes) {
  // Copied because the position in the text need not be aligned for a 64-bit read. Byte order does
  // not matter, as only zero or non-zero is used.
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return (has_byte(word, '"') | has_byte(word, '\\') | has_below(word, 0x20) | (word & kHighs)) != 0;
}

// The four hex digits after "\u" at `at` (the backslash), or -1.
int code_unit(std::string_view s, size_t at) {
  // Also covers a position at or past the end, as when a high surrogate closes the text and its
  // partner is looked for.
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    const int digit = hex_digit_value(s[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The byte length of the escape at `at` (a backslash), or 0 when it is not
// valid; `code` receives a \u escape's code point.
size_t escape_length(std::string_view s, size_t at, char32_t& code) {
  if (at + 1 >= s.size()) return 0;
  switch (s[at + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u':
      break;
    default:
      return 0;
  }
  const int first = code_unit(s, at);
  if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return 0;  // a low surrogate must follow a high one
  if (first < 0xD800 || first > 0xDBFF) {
    code = static_cast<char32_t>(first);
    return 6;
  }
  const int second = code_unit(s, at + 6);
  // A missing or malformed second escape gives -1, which this range test refuses too.
  if (second < 0xDC00 || second > 0xDFFF) return 0;
  // Each half carries ten bits: for D83D DE00, 0x3D shifted left by 10 is 0xF400, plus 0x200 and
  // 0x10000 gives 0x1F600.
  code = 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (static_cast<char32_t>(second) - 0xDC00);
  return 12;
}

// Takes the shortest form that holds the code point: 0xE9 becomes C3 A9. Surrogates do not arrive
// here, since escape_length refuses lone ones and joins pairs.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char simple_escape(char c) {
  switch (c) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return c;  // '"', '\\' and '/' stand for themselves
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a valid number token reads as a finite double, as the full parser
// requires. Whole numbers of up to 300 digits always do; the rest is read in
// the C locale, whatever locale the process runs in (the full parser adapts
// the decimal point to it, which comes to the same).
bool reads_finite(std::string_view token, bool whole) {
  // The largest finite double is about 1.8e308, so 300 digits cannot overflow and the copy below
  // is spared.
  if (whole && token.size() <= 300) return true;
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a terminating zero, which a view into the text lacks.
  const std::string copy(token);
  // Overflow reads as infinity and is refused; underflow, as in 1e-400, gives a finite result and
  // passes.
  return std::isfinite(::strtod_l(copy.c_str(), nullptr, c_locale));
}

}  // namespace

std::string JsonString::decode() const {
  if (!escaped) return std::string(raw);
  std::string out;
  // Enough for the whole result, as decoding only shrinks: two bytes become one, six at most
  // three, twelve four.
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    const size_t slash = raw.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, slash - i));
    char32_t code = 0;
    const size_t length = escape_length(raw, slash, code);
    if (length == 2) {
      out.push_back(simple_escape(raw[slash + 1]));
    } else {
      append_utf8(out, code);
    }
    i = slash + (length == 0 ? 1 : length);  // never 0: the scan checked every escape
  }
  return out;
}

bool JsonString::equals(std::string_view text) const { return escaped ? decode() == text : raw == text; }

JsonScan::JsonScan(std::string_view text) : text_(text) {
  if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
}

void JsonScan::skip_space() {
  while (at_ < text_.size()) {
    const char c = text_[at_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++at_;
  }
}

bool JsonScan::expect(char c) {
  skip_space();
  if (failed_ || at_ >= text_.size() || text_[at_] != c) return fail();
  ++at_;
  return true;
}

bool JsonScan::open(char c) {
  if (!expect(c)) return false;
  // Bounds the recursion of skip as well. A failure leaves depth_ raised, which is harmless
  // because the scan stays failed.
  if (depth_ >= kMaxJsonDepth) return fail();
  ++depth_;
  return true;
}

JsonKind JsonScan::peek() {
  skip_space();
  if (failed_ || at_ >= text_.size()) return JsonKind::kNone;
  const char c = text_[at_];
  switch (c) {
    case '{':
      return JsonKind::kObject;
    case '[':
      return JsonKind::kArray;
    case '"':
      return JsonKind::kString;
    case 't':
      return JsonKind::kTrue;
    case 'f':
      return JsonKind::kFalse;
    case 'n':
      return JsonKind::kNull;
    default:
      return c == '-' || is_digit(c) ? JsonKind::kNumber : JsonKind::kNone;
  }
}

bool JsonScan::literal(std::string_view word) {
  skip_space();
  // A text that ends early yields a shorter piece and so a mismatch. For "nullx" the word matches,
  // and the x is left for the enclosing container or finish to refuse.
  if (failed_ || text_.substr(at_, word.size()) != word) return fail();
  at_ += word.size();
  return true;
}

bool JsonScan::string(JsonString& out) {
  skip_space();
  return scan_string(out);
}

bool JsonScan::scan_string(JsonString& out) {
  if (failed_ || at_ >= text_.size() || text_[at_] != '"') return fail();
  const size_t start = ++at_;
  const size_t size = text_.size();
  bool escaped = false;
  size_t i = start;
  for (;;) {
    while (i + 8 <= size && !needs_a_look(text_.data() + i)) i += 8;
    if (i >= size) return fail();
    // Where char is signed, bytes from 0x80 up would be negative and be taken for control
    // characters.
    const unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '"') break;
    if (c == '\\') {
      char32_t code = 0;
      const size_t length = escape_length(text_, i, code);
      if (length == 0) return fail();
      escaped = true;
      // Passing the whole escape keeps an escaped quote from ending the string.
      i += length;
    } else if (c < 0x20) {
      return fail();
    } else if (c >= 0x80) {
      size_t bad = 0;
      const size_t length = utf8_sequence(text_, i, bad);
      if (length == 0) return fail();
      i += length;
    } else {
      ++i;
    }
  }
  // Set only once the closing quote is found; the view is valid only as long as the scanned text.
  out.raw = text_.substr(start, i - start);
  out.escaped = escaped;
  at_ = i + 1;
  return true;
}

bool JsonScan::boolean(bool& out) {
  const JsonKind kind = peek();
  if (kind != JsonKind::kTrue && kind != JsonKind::kFalse) return fail();
  // Set from the first byte alone, so "tru" stores true and still answers false.
  out = kind == JsonKind::kTrue;
  return literal(out ? "true" : "false");
}

bool JsonScan::null() { return literal("null"); }

bool JsonScan::number(std::string_view& token) {
  skip_space();
  return scan_number(token);
}

bool JsonScan::scan_number(std::string_view& token) {
  if (failed_) return false;
  const size_t start = at_, size = text_.size();
  auto digits = [&] {
    const size_t from = at_;
    while (at_ < size && is_digit(text_[at_])) ++at_;
    // At least one digit is required, which refuses "-", "1." and "1e".
    return at_ > from;
  };
  if (at_ < size && text_[at_] == '-') ++at_;
  if (at_ < size && text_[at_] == '0') {
    // Nothing but a fraction or exponent may follow a leading zero: "01" yields the token "0" and
    // leaves the 1 unread.
    ++at_;
  } else if (!digits()) {
    return fail();
  }
  bool whole = true;
  if (at_ < size && text_[at_] == '.') {
    ++at_;
    whole = false;
    if (!digits()) return fail();
  }
  if (at_ < size && (text_[at_] == 'e' || text_[at_] == 'E')) {
    ++at_;
    whole = false;
    if (at_ < size && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
    if (!digits()) return fail();
  }
  token = text_.substr(start, at_ - start);
  // The token is already stored here, so a refused 1e999 still reaches the caller's variable.
  if (!reads_finite(token, whole)) return fail();
  return true;
}

bool JsonScan::skip() {
  switch (peek()) {
    case JsonKind::kObject:
      return object([this](const JsonString&) { return skip(); });
    case JsonKind::kArray:
      return array([this] { return skip(); });
    case JsonKind::kString: {
      JsonString ignored;
      return scan_string(ignored);
    }
    case JsonKind::kNumber: {
      std::string_view ignored;
      return scan_number(ignored);
    }
    case JsonKind::kTrue:
      return literal("true");
    case JsonKind::kFalse:
      return literal("false");
    case JsonKind::kNull:
      return literal("null");
    case JsonKind::kNone:
      break;
  }
  return fail();
}

bool JsonScan::finish() {
  skip_space();
  // Answers false on leftover text without marking the scan failed.
  return !failed_ && at_ == text_.size();
}

bool json_number_is_unsigned(std::string_view token) {
  constexpr std::string_view kLargest = "18446744073709551615";
  for (char c : token) {
    if (!is_digit(c)) return false;
  }
  if (token.empty() || token.size() > kLargest.size()) return false;
  // At equal length, text order is numeric order: 18446744073709551616 differs in its last digit,
  // 6 against 5, and is refused. Comparing lengths relies on the scan allowing no leading zeros.
  return token.size() < kLargest.size() || token <= kLargest;
}

}  // namespace korvel
