// The small text helpers every layer shares: joining, lines that are not
// empty, hex digits, and Base64 both ways.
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
