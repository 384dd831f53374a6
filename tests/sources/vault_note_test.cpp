/*
 * Pins down how a Markdown note is read: parse_note yields front matter, body, links, tags, inline
 * fields and tasks, and the helpers slug, clean_value and date_after are checked on their own. The
 * table tests name the failing row through SCOPED_TRACE or the streamed input. The parts of a note
 * depend on each other: task line numbers count the front matter, and links and tags from front
 * matter come before those of the body.
 */
#include "sources/vault_note.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using Values = std::vector<std::string>;

std::string show(const std::optional<std::string>& v) { return v ? *v : "<none>"; }

// Keys are lower-cased and repeated keys add up in text order, so Project and project give Apollo,
// Zeus. An empty item inside a list is dropped, but a lone quoted empty string stays as one empty
// value. Unquoted [[Bob]] is read as a list whose single item is [Bob], not as a link. An indented
// line adds nothing to the key above it.
TEST(FrontMatter, Cases) {
  struct Case {
    std::string text;
    std::string key;
    Values values;
    // Counts both fences, so a block with one key has 3 lines; an unclosed block has 0, though its
    // keys are still read.
    std::uint32_t lines;
  };
  const Case cases[] = {
      {"---   \ntitle: x\n---\nbody", "title", {"x"}, 3},
      {"---\ntags: [work, '', \"home\"]\n---\n", "tags", {"work", "home"}, 3},
      {"---\ntags:\n- '#alpha'\n- beta\n---\n", "tags", {"#alpha", "beta"}, 5},
      {"---\nProject: \"Apollo\"\nproject: Zeus\n---\n", "project", {"Apollo", "Zeus"}, 4},
      {"---\nattendees: [[Bob]]\n---\n", "attendees", {"[Bob]"}, 3},
      {"---\nempty:\n---\n", "empty", {}, 3},
      {"---\nq: ''\n---\n", "q", {""}, 3},
      {"---\nouter: a\n  inner: b\n---\n", "outer", {"a"}, 4},
      {"---\nopen: yes\nno close\n", "open", {"yes"}, 0},
      {"---\r\ndate: 2024-05-01T09:30\r\n---\r\n", "date", {"2024-05-01T09:30"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    VaultNote note = parse_note(c.text);
    // A key without a value must still be present, with an empty list; at() below would throw on a
    // missing key.
    ASSERT_TRUE(note.front_matter.contains(c.key));
    EXPECT_EQ(note.front_matter.at(c.key), c.values);
    EXPECT_EQ(note.front_matter_lines, c.lines);
  }
}

TEST(FrontMatter, BodyForms) {
  // Without front matter the body is the input unchanged, CR LF and final newline included.
  EXPECT_EQ(parse_note("# Title\r\ntext\n").body, "# Title\r\ntext\n");
  EXPECT_TRUE(parse_note("# Title\na: b\n").front_matter.empty());
  // After front matter the body is rebuilt from lines, so CR LF becomes LF and the last newline
  // goes.
  EXPECT_EQ(parse_note("---\na: b\n---\nline1\r\nline2\n").body, "line1\nline2");
  // An unclosed block keeps its keys and the body is every line.
  VaultNote open = parse_note("---\na: b\n- [ ] task\n");
  EXPECT_EQ(open.body, "---\na: b\n- [ ] task");
  ASSERT_EQ(open.tasks.size(), 1u);
  EXPECT_EQ(open.tasks[0].line, 3u);
  EXPECT_TRUE(parse_note("").tags.empty());
}

// The display falls back to the last path part of the target when the alias is missing or blank. A
// heading that is present but empty, as in [[Spec#]], differs from no heading, and #^ gives a
// block instead. A link with no target is kept only if it names a heading.
TEST(WikiLinks, Cases) {
  struct Case {
    std::string text;
    std::string target, display;
    std::optional<std::string> heading, block;
    bool embed;
  };
  const Case cases[] = {
      {"[[People/Jane Doe|Jane]]", "People/Jane Doe", "Jane", {}, {}, false},
      {"[[People/Jane Doe]]", "People/Jane Doe", "Jane Doe", {}, {}, false},
      {"see ![[diagram.png]]", "diagram.png", "diagram.png", {}, {}, true},
      {"[[#Intro]]", "", "", "Intro", {}, false},
      {"[[Spec#^b12]]", "Spec", "Spec", {}, "b12", false},
      {"[[Spec#]]", "Spec", "Spec", "", {}, false},
      {"[[ Note | ]]", "Note", "Note", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto links = parse_wikilinks(c.text);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0], (WikiLink{c.target, c.display, c.heading, c.block, c.embed}));
  }
  for (const char* none : {"[[]]", "[[ |x]]", "[[open", "text"}) EXPECT_TRUE(parse_wikilinks(none).empty()) << none;
  // A link runs to the first closing pair, so the inner opening brackets become part of the target
  // and the leftover "c]]" is passed over.
  auto nested = parse_wikilinks("[[a [[b]] c]] [[d]]");
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[0].target, "a [[b");
  EXPECT_EQ(nested[1].target, "d");
}

TEST(WikiLinks, FrontMatterLinksComeFirstByKey) {
  VaultNote note = parse_note("---\nz: \"[[Zed]]\"\na: \"[[Ann]]\"\n---\n[[Body]]\n");
  ASSERT_EQ(note.links.size(), 3u);
  EXPECT_EQ(note.links[0].target, "Ann");
  EXPECT_EQ(note.links[1].target, "Zed");
  EXPECT_EQ(note.links[2].target, "Body");
}

// A tag needs a letter and a boundary before its mark, so x#y, #123 and #12-3 give none, and
// neither does a heading line. Letters of any script count, while an emoji ends the tag. Front
// matter values lose their leading marks, which turns '###' into an empty tag that is kept.
TEST(Tags, Cases) {
  struct Case {
    std::string text;
    Values tags;
  };
  const Case cases[] = {
      {"note #work/q3 and (#idea)", {"work/q3", "idea"}},
      {"#errand later", {"errand"}},
      {"## Heading #not", {}},
      {"x#y #123 #- #12-3", {}},
      {"#año #日本 #v2", {"año", "日本", "v2"}},
      {"#tag😀rest", {"tag"}},
      {"---\ntags: [work, '', \"home\"]\n---\n#body", {"work", "home", "body"}},
      {"---\ntags:\n- '#alpha'\n- beta\ntag: '###'\n---\n", {"alpha", "beta", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_note(c.text).tags, c.tags);
  }
}

// An unbracketed field must begin its line with the key: list items, quotes and a key with
// parentheses before it are ignored. Keys are lower-cased and the last value wins, so due ends as
// later.
TEST(InlineFields, Cases) {
  VaultNote note = parse_note(
      "Text [due:: 2024-05-01] and (status:: open)\n"
      "Owner:: Dana\n"
      "- item:: x\n"
      "> quote:: y\n"
      "a (b) c:: z\n"
      "[Due:: later]\n");
  std::map<std::string, std::string> expected{{"due", "later"}, {"owner", "Dana"}, {"status", "open"}};
  EXPECT_EQ(note.fields, expected);
}

// The expected values are text, the date after 📅, the date after ⏳, line, done and cancelled. ✅ or
// ❌ sets its state even when the box is blank. A mark without a date is removed but the word after
// it stays, so "Call 📅 soon" becomes "Call soon".
TEST(Tasks, Cases) {
  struct Case {
    std::string line;
    VaultTask task;
  };
  const Case cases[] = {
      {"- [ ] Call Bob 📅 2024-05-01 #task", {"Call Bob", "2024-05-01", {}, 1, false, false}},
      {"* [x] Pay rent ⏳ 2024-04-28", {"Pay rent", {}, "2024-04-28", 1, true, false}},
      {"- [-] Old idea", {"Old idea", {}, {}, 1, false, true}},
      {"- [ ] Ship ✅ 2024-05-02", {"Ship", {}, {}, 1, true, false}},
      {"- [ ] Call 📅 soon", {"Call soon", {}, {}, 1, false, false}},
      {"- [ ] Call Bob 📅2024-05-01", {"Call Bob", "2024-05-01", {}, 1, false, false}},
      {"  - [/] Half ❌ 2024-05-02 🔁 12-3 done", {"Half done", {}, {}, 1, false, true}},
      {"- [ ] Odd ❌ 🔁 x", {"Odd 🔁 x", {}, {}, 1, false, true}},
      {"- [ ]", {"", {}, {}, 1, false, false}},
      {"- [X] Upper 📅 2024-13-45", {"Upper", "2024-13-45", {}, 1, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto tasks = parse_note(c.line).tasks;
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0], c.task);
  }
  for (const char* no : {"+ [ ] plus", "1. [ ] number", "- [x", "-  [ ] spaced", "- [😀] emoji status"})
    EXPECT_TRUE(parse_note(no).tasks.empty()) << no;
}

TEST(Tasks, LineNumbersCountFrontMatter) {
  auto tasks = parse_note("---\na: b\n---\nintro\n- [ ] one\n\n- [x] two\n").tasks;
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].line, 5u);
  EXPECT_EQ(tasks[1].line, 7u);
}

// "İ" lower-cases fully to "i" + U+0307, and the combining dot is not
// alphanumeric.
TEST(TextOperations, Slug) {
  const std::pair<std::string, std::string> cases[] = {
      {"Jane  Doe!", "jane-doe"},
      {"Q3 Roadmap (final)", "q3-roadmap-final"},
      {"  Ünïcode Name ", "ünïcode-name"},
      {"--", ""},
      {"İstanbul", "i-stanbul"},
      {"Café 😀 Bar", "café-bar"},
      {"Ⅻ kings", "ⅻ-kings"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(slug(in), out) << in;
}

TEST(TextOperations, CleanValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"  'Apollo'  ", "Apollo"}, {"\"'x'\"", "x"}, {"' spaced '", "spaced"},
      {"it's", "it's"},           {"''", ""},       {"\u00a0\"a\"\u2003", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_value(in), out) << in;
}

// Only the shape of the date is checked, so month 13 passes. The first mark decides: when another
// mark follows it, the date after the second is not used.
TEST(TextOperations, DateAfter) {
  const std::string due = "📅";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"x 📅 2024-05-01 y", "2024-05-01"}, {"📅2024-05-01", "2024-05-01"},  {"📅 2024-13-45", "2024-13-45"},
      {"📅 2024-5-01", std::nullopt},      {"📅 soon", std::nullopt},       {"no marker 2024-05-01", std::nullopt},
      {"📅 📅 2024-05-01", std::nullopt},   {"📅 2024-05-0😀", std::nullopt}, {"📅\u2003 2024-05-01", "2024-05-01"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(show(date_after(in, due)), show(out)) << in;
}

}  // namespace
}  // namespace korvel
