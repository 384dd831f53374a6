// The report record and its scrubber.
#include "service/report.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Pins down how report text is stripped of what could identify a user, and how the record around
// it is limited, written and read back. Most checks are tables of input and expected text, and
// several rows mark a boundary: a near miss that must stay beside a match that must go.
// build_report ties the parts together by scrubbing the message and cutting it to length, while
// report_json and parse_report have to agree on the stored form.
TEST(Scrubber, ReplacesWhatCouldNameTheUser) {
  // A path counts only where no letter stands before its slash: `x/Users` and `é/Users` stay,
  // `(/Users` is replaced. A single space continues the path when the next word holds a slash, so
  // `a b/c.txt` goes as one; two spaces end it. A short extension is kept, while `.verylongext`
  // and `.t-t` are dropped with the rest.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"failed to read /Users/ada/notes.txt:12:5 now", "failed to read <path>.txt:12:5 now"},
      // where a user's files lie on Linux
      {"at /home/ada/src/app.cpp:40", "at <path>.cpp:40"},
      {"/root/build.log and /tmp/korvel-1/a.json", "<path>.log and <path>.json"},
      {"bus /run/user/1000/bus gone", "bus <path> gone"},
      {"/media/usb/Photos/x.jpeg /mnt/data/f.txt", "<path>.txt"},  // one path: the word after the space holds a "/"
      {"/media/usb/x.jpeg, /mnt/data/f", "<path>.jpeg, <path>"},
      {"see ~/.bashrc", "see <path>"},
      {"name /Users/ada/archive.verylongext", "name <path>"},
      {"name /Users/ada/odd.t-t", "name <path>"},
      {"open /Users/ada/report.txt.", "open <path>.txt."},
      {"cd /Users/ada/..", "cd <path>"},
      {"at /home/ada/.cache/korvel-build/src/tree-sitter@0.25.1/package/lib/src/parser.c:120:7",
       "at tree-sitter@0.25.1/package/lib/src/parser.c:120:7"},
      {"open \"/Users/ada/My Notes/a b.md\" failed", "open \"<path>.md\" failed"},
      {"copy /Users/ada/a b/c.txt to x", "copy <path>.txt to x"},
      {"copy /Users/ada/a  b/c.txt", "copy <path>  b/c.txt"},
      {"x/Users/ada/a.txt", "x/Users/ada/a.txt"},
      {"GET https://user:pw@api.example.com:8443/v1/x?q=1#f failed", "GET https://api.example.com:8443 failed"},
      {"at https://app.example.com/assets/index.js:10:20", "at https://app.example.com:10:20"},
      {"file:///Users/ada/a.txt", "file://"},
      {"h2c://example.com/x", "h2c://example.com"},
      {"1http://x.com/a", "1http://x.com/a"},
      {"mail ada.l@example.co.uk.", "mail <email>."},
      {"a@localhost a@b.c a@b.c0m", "a@localhost a@b.c a@b.c0m"},
      {"sha 0123456789abcdef0123456789abcdef01234567", "sha <token>"},
      {"deadbeefdeadbeefcafe", "deadbeefdeadbeefcafe"},
      {"id 123e4567-e89b-12d3-a456-426614174000", "id <token>"},
      {"Abcdefghijklmnopq12 Abcdefghijklmnopqr12", "Abcdefghijklmnopq12 <token>"},
      {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwxyz0123"},
      {"key=Abcdefghijklmnop1234", "<token>"},
      {"x0123456789abcdef0123", "x0123456789abcdef0123"},
      {"called on of `secret stuff` here", "called on of `<text>` here"},
      {"range for slicing `a\nb` end", "range for slicing `<text>` end"},
      {"unwrap of `open", "unwrap of `open"},
      {"é/Users/ada/a.txt", "é/Users/ada/a.txt"},
      {"(/Users/ada/a.txt)", "(<path>.txt)"},
  };
  // For mixed-case words with digits the limit is 20 characters: `Abcdefghijklmnopq12` has 19 and
  // stays, and one letter more makes it a token. The 30 characters of lower-case letters and
  // digits stay, but a 40-digit hex string and a UUID go.
  for (const auto& c : cases) EXPECT_EQ(scrub_report_text(c.in), c.out) << c.in;
}

TEST(Scrubber, HelpersSplitSuffixesAndFindTokenEnds) {
  // Up to two groups of a colon and digits come off the end. `a::5` gives up only `:5`, as nothing
  // stands between its colons, and `12:34` keeps its leading number.
  struct Split {
    std::string in, head, tail;
  } splits[] = {
      {"notes.txt:12:5", "notes.txt", ":12:5"},
      {"host:8080", "host", ":8080"},
      {"a::5", "a:", ":5"},
      {":7", "", ":7"},
      {"12:34", "12", ":34"},
      {"abc", "abc", ""},
      {"a:b5", "a:b5", ""},
      {"", "", ""},
  };
  for (const auto& s : splits) {
    auto [head, tail] = split_line_suffix(s.in);
    EXPECT_EQ(head, s.head) << s.in;
    EXPECT_EQ(tail, s.tail) << s.in;
  }
  EXPECT_EQ(find_token_end("abc def"), 3u);
  // The result is a byte position just before the separator, so a no-break space of two bytes ends
  // the token at 2, as does a wider space of three.
  EXPECT_EQ(find_token_end("ab\u00a0c"), 2u);
  EXPECT_EQ(find_token_end("ab\u3000c"), 2u);
  EXPECT_EQ(find_token_end("a;b"), 1u);
  // With no separator the end is the text's length.
  EXPECT_EQ(find_token_end("abc"), 3u);
}

TEST(Report, LimitsCountCharactersBeforeAndAfterScrubbing) {
  EXPECT_EQ(build_report("error", std::string(5000, 'a'), std::nullopt).message.size(), 2000u);
  std::string accents;
  // `é` takes two bytes in UTF-8, so 2000 characters are 4000 bytes here. A limit in bytes would
  // cut the text to half of that.
  for (int i = 0; i < 2500; ++i) accents += "é";
  EXPECT_EQ(build_report("error", accents, std::nullopt).message, std::string(first_chars(accents, 2000)));
  // "<path>" is shorter than what it replaces: a message a little over the limit comes through whole
  const std::string long_path = "/Users/ada/" + std::string(100, 'p') + ".txt " + std::string(1950, 'b');
  // The input has 11 + 100 + 5 + 1950 = 2066 characters and the scrubbed text 1961. Cutting to
  // 2000 before scrubbing would lose 66 of the trailing letters.
  EXPECT_EQ(build_report("error", long_path, std::nullopt).message, "<path>.txt " + std::string(1950, 'b'));
  const Report r = build_report("panic", "", std::string(700, 'l'));
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.location->size(), 300u);
  // An empty location is kept as an empty string, which is not the same as having none.
  EXPECT_EQ(build_report("panic", "x", "").location, "");
  EXPECT_EQ(r.app_version, "0.1.5");
  EXPECT_FALSE(r.os.empty());
}

TEST(Report, JsonFormIsWrittenInFieldOrderAndReadStrictly) {
  Report r{"panic", "boom \"é\"", "src/a.cpp:1:2", "0.1.5", "Linux x86_64"};
  EXPECT_EQ(
      report_json(r),
      R"({"kind":"panic","message":"boom \"é\"","location":"src/a.cpp:1:2","appVersion":"0.1.5","os":"Linux x86_64"})");
  // Without a location the key is left out altogether, not written as null.
  r.location.reset();
  EXPECT_EQ(report_json(r), R"({"kind":"panic","message":"boom \"é\"","appVersion":"0.1.5","os":"Linux x86_64"})");
  // Reading accepts keys in any order, unknown keys and a null location. It refuses a missing or
  // repeated field, a wrong type, and text after the closing brace.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"os":"o","appVersion":"v","message":"m","kind":"error","extra":1})", true},
      {R"({"kind":"error","message":"m","location":null,"appVersion":"v","os":"o"})", true},
      {R"({"kind":"error","message":"m","appVersion":"v"})", false},
      {R"({"kind":"error","kind":"panic","message":"m","appVersion":"v","os":"o"})", false},
      {R"({"kind":"error","message":5,"appVersion":"v","os":"o"})", false},
      {R"({"kind":"error","message":"m","location":3,"appVersion":"v","os":"o"})", false},
      {R"({"kind":"error","message":"m","appVersion":"v","os":"o"} x)", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_report(c.text).has_value(), c.ok) << c.text;
  // Writing the parsed record again restores the field order and drops the unknown key.
  EXPECT_EQ(report_json(*parse_report(R"({"os":"o","appVersion":"v","message":"m","kind":"error","extra":1})")),
            R"({"kind":"error","message":"m","appVersion":"v","os":"o"})");
}

}  // namespace
}  // namespace korvel
