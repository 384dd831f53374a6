#include "history/agent_text.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

const std::string kDropped = "<dropped>";

std::string clean(const std::string& text) { return clean_agent_text(text).value_or(kDropped); }

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// Names the case in test listings (the default prints raw bytes, pointers included).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CleanAgentText : public ::testing::TestWithParam<Case> {};

TEST_P(CleanAgentText, GivesExpectedText) { EXPECT_EQ(clean(GetParam().input), GetParam().expected); }

const std::string k31 = "abcdefghij0123456789abcdefghij0";  // 31 characters with digits
const std::string k32 = k31 + "x";

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanAgentText,
    ::testing::Values(
        // Dropped whole.
        Case{"only_space", " \t\n\r ", kDropped},
        Case{"tag_after_space", "  \n<command-name>/clear</command-name>", kDropped},
        Case{"image", "[Image #1]", kDropped}, Case{"interrupted", "[Request interrupted by user]", kDropped},
        Case{"agents_md", "# AGENTS.md instructions for /repo\nbe nice", kDropped},
        // Drop prefixes are case-sensitive; white space inside is kept.
        Case{"lower_image", "[image of a cat]", "[image of a cat]"},
        Case{"inner_space", "\u00a0 a\t\tb\n\n c \u3000", "a\t\tb\n\n c"},
        // URL passwords.
        Case{"url_password", "clone https://bob:hunter2@github.com/x.git now",
             "clone https://bob:[redacted]@github.com/x.git now"},
        Case{"url_user_only", "see https://bob@host/x", "see https://bob@host/x"},
        Case{"url_no_at", "see https://host:8080/x", "see https://host:8080/x"},
        Case{"url_at_in_path", "see http://host:8080/a@b", "see http://host:[redacted]@b"},
        Case{"url_per_piece", "a://x:y\nb@c", "a://x:y\nb@c"},
        // Assignments written as one token.
        Case{"assign_secret_short", "MY_TOKEN=x1", "MY_TOKEN=[redacted]"},
        Case{"assign_secret_letters", "password=hunter", "password=[redacted]"},
        Case{"trailing_equals", "password= ", "password="}, Case{"assign_plain_name", "mode=fast1", "mode=fast1"},
        Case{"assign_prefixed_value", "URL=ghp_abcdefghij123456", "URL=[redacted]"},
        // Known service prefixes.
        Case{"prefix_enough", "use ghp_abcdefghij123456 here", "use [redacted] here"},
        Case{"prefix_too_short", "use ghp_abcdefghij12345 here", "use ghp_abcdefghij12345 here"},
        Case{"prefix_no_digit", "use ghp_abcdefghijklmnopq here", "use ghp_abcdefghijklmnopq here"},
        Case{"prefix_case_sensitive", "GHP_abcdefghij123456", "GHP_abcdefghij123456"},
        Case{"aws_key", "AKIA1234567890ABCDEF", "[redacted]"},
        // Values near a secret name.
        Case{"colon_value_8", "password: abc12345", "password: [redacted]"},
        Case{"colon_value_7", "password: abc1234", "password: abc1234"},
        Case{"colon_digits_only", "password: 12345678", "password: 12345678"},
        Case{"colon_digits_32", "password: " + std::string(32, '7'), "password: [redacted]"},
        Case{"space_31", "secret " + k31, "secret " + k31}, Case{"space_32", "secret " + k32, "secret [redacted]"},
        Case{"one_word_between", "token is " + k32, "token is [redacted]"},
        Case{"two_words_between", "token is now " + k32, "token is now " + k32},
        Case{"lone_equals", "API_KEY = abcd1234", "API_KEY = [redacted]"},
        Case{"monkey_is_key", "monkey: abcd1234", "monkey: [redacted]"},
        Case{"non_ascii_breaks_token", "password: abcdefgh1\u00e92", "password: [redacted]\u00e92"},
        Case{"non_ascii_pieces_short", "password: abc123\u00e945678", "password: abc123\u00e945678"},
        Case{"plain_prose", "Fix the parser: it drops 12 lines.", "Fix the parser: it drops 12 lines."}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SecretKeyName, MatchesKeyWordsAnywhereIgnoringAsciiCase) {
  for (const char* word : {"apiKey", "ACCESS_TOKEN", "Secret", "passwd", "Bearer", "credentials", "keyboard"}) {
    EXPECT_TRUE(is_secret_key_name(word)) << word;
  }
  for (const char* word : {"pass", "tok", "name", "ke-y"}) EXPECT_FALSE(is_secret_key_name(word)) << word;
}

}  // namespace
}  // namespace korvel
