// The small text helpers every layer shares: joining, lines that are not
// empty, white space, hex digits, and Base64 both ways.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/text.h"

namespace korvel {
namespace {

TEST(TextHelpers, JoinPutsTheSeparatorBetweenParts) {
  EXPECT_EQ(join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(join(std::vector<std::string>{"a"}, ", "), "a");
  EXPECT_EQ(join(std::vector<std::string>{"", "a", ""}, " "), " a ");
  EXPECT_EQ(join(std::vector<std::string_view>{"x", "y", "z"}, "\n"), "x\ny\nz");
}

TEST(TextHelpers, LinesThatAreNotEmpty) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"\n\r\n\n", {}},
      {"a\r\n\nb\n", {"a", "b"}},
      {"untrusted comment: x\nRWQ\n", {"untrusted comment: x", "RWQ"}},
      {"last", {"last"}},
  };
  for (const auto& c : cases) EXPECT_EQ(non_empty_line_views(c.text), c.lines) << c.text;
}

TEST(TextHelpers, WhiteSpaceIsUnicodesWhiteSpaceInValidUtf8Only) {
  struct Case {
    std::string text;
    bool blank;
    std::string_view trimmed;
    size_t space_at_start;  // white_space_at(text, 0) when the text is not empty
  } cases[] = {
      {"", true, "", 0},
      {" \t\n\v\f\r", true, "", 1},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", true, "", 2},
      {"\u3000 a b\u00a0", false, "a b", 3},
      {"\u200b", false, "\u200b", 0},                // zero width space: not White_Space
      {"\u180e", false, "\u180e", 0},                // Mongolian vowel separator: no longer White_Space
      {"\xC0\xA0", false, "\xC0\xA0", 0},            // an overlong space is no character at all
      {" \xE0\x80\xA0 ", false, "\xE0\x80\xA0", 1},  // nor is a longer one
      {"\xE3\x80", false, "\xE3\x80", 0},            // a cut ideographic space
      {"a\x80\u00a0", false, "a\x80", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
    EXPECT_EQ(trim_white(c.text), c.trimmed) << c.text;
    if (!c.text.empty()) {
      EXPECT_EQ(white_space_at(c.text, 0), c.space_at_start) << c.text;
    }
  }
}

TEST(TextHelpers, HexDigits) {
  const std::string digits = "0123456789abcdef";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const auto at = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    const int expected = at == std::string::npos ? -1 : static_cast<int>(at);
    EXPECT_EQ(hex_digit_value(c), expected) << byte;
    EXPECT_EQ(is_hex_digit(c), expected >= 0) << byte;
  }
}

TEST(TextHelpers, Base64BothWays) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\0\xff\x10", 3), std::string(1000, 'q')}) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes.empty() ? "" : bytes) << bytes.size();
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  EXPECT_EQ(base64_decode(" Zm9v\nYg==\r\n"), "foob");
  for (const char* bad : {"", "Zm9", "Zm9v!", "Zm9!", "  "}) EXPECT_EQ(base64_decode(bad), "") << bad;
}

}  // namespace
}  // namespace korvel
