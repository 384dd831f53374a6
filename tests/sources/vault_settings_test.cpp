/*
 * Checks what is read from a vault's .obsidian folder and how notes get their dates. Template
 * folders and daily note settings come from JSON files that each row writes into its own temporary
 * root, where an empty string means no file. The daily settings then drive daily_note_date, which
 * matches a note's path against folder and format, while front_matter_date takes a date from
 * parsed keys.
 */
#include "sources/vault_settings.h"

#include <gtest/gtest.h>

#include "sources/vault_note.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string show_date(const std::optional<std::string>& v) { return v ? *v : "<none>"; }
// Joins folder and format with a bar, so a lone bar means settings that exist with both parts
// empty, unlike no settings at all.
std::string show(const std::optional<DailyNoteSettings>& s) { return s ? s->folder + "|" + s->format : "<none>"; }

// Slashes at both ends are stripped, so "///" leaves an empty entry rather than none. The core
// folder comes before the Templater one, and a file that is not JSON or holds the wrong type does
// not stop the other from being read.
TEST(TemplateFolders, Cases) {
  struct Case {
    std::string core, templater;  // empty: file absent
    std::vector<std::string> folders;
  };
  const Case cases[] = {
      {R"({"folder": "/Templates/"})", "", {"Templates"}},
      {R"({"folder": "///"})", "", {""}},
      {R"({"folder": "T"})", R"({"templates_folder": "/Tpl"})", {"T", "Tpl"}},
      {R"({"folder": 3})", R"(["x"])", {}},
      {"not json", R"({"templates_folder": "a/b/"})", {"a/b"}},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (!c.core.empty()) write_file(root / ".obsidian/templates.json", c.core);
    if (!c.templater.empty()) write_file(root / ".obsidian/plugins/templater-obsidian/data.json", c.templater);
    EXPECT_EQ(read_template_folders(root.path()), c.folders) << c.core << " " << c.templater;
  }
}

// The periodic file wins only when daily is an object with both folder and format and is not
// disabled; a missing enabled counts as on. Otherwise the core file decides, with an empty folder
// and YYYY-MM-DD as defaults. A format given as empty stays empty, and a core file that cannot be
// parsed gives no settings.
TEST(DailyNoteSettings, Cases) {
  struct Case {
    std::string periodic, core;  // empty: file absent
    std::string expected;
  };
  const std::string core = R"({"folder": "Daily", "format": "DD-MM-YYYY"})";
  const Case cases[] = {
      {R"({"daily": {"enabled": true, "folder": "Journal", "format": "YYYY/MM/YYYY-MM-DD"}})", core,
       "Journal|YYYY/MM/YYYY-MM-DD"},
      {R"({"daily": {"folder": "J", "format": "YYYY"}})", "", "J|YYYY"},
      {R"({"daily": {"enabled": false, "folder": "J", "format": "YYYY"}})", core, "Daily|DD-MM-YYYY"},
      {R"({"daily": {"enabled": true, "folder": "J"}})", core, "Daily|DD-MM-YYYY"},
      {R"({"daily": "x"})", core, "Daily|DD-MM-YYYY"},
      {"", "{}", "|YYYY-MM-DD"},
      {"", R"({"format": ""})", "|"},
      {"", R"([1, 2])", "|YYYY-MM-DD"},
      {"", "", "<none>"},
      {R"({"daily": {"enabled": false, "folder": "J", "format": "YYYY"}})", "", "<none>"},
      {"", "\xff{}", "<none>"},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (!c.periodic.empty()) write_file(root / ".obsidian/plugins/periodic-notes/data.json", c.periodic);
    if (!c.core.empty()) write_file(root / ".obsidian/daily-notes.json", c.core);
    EXPECT_EQ(show(read_daily_note_settings(root.path())), c.expected) << c.periodic << " / " << c.core;
  }
}

// The folder must match from the root with its case, and the extension must be .md in lower case.
// Text after the date is allowed, as in "2024-05-01 Standup". Month names may be short or full in
// any case, but "sept" is neither. Numbers are not range-checked, so 2024-13-00 comes back as it
// is.
TEST(DailyNoteDate, Cases) {
  struct Case {
    std::string folder, format, note;
    std::string expected;
  };
  const Case cases[] = {
      {"Daily", "YYYY-MM-DD", "Daily/2024-05-01.md", "2024-05-01"},
      {"Daily", "YYYY-MM-DD", "Daily/2024-05-01 Standup.md", "2024-05-01"},
      {"Daily", "YYYY-MM-DD", "daily/2024-05-01.md", "<none>"},
      {"Daily", "YYYY-MM-DD", "Archive/Daily/2024-05-01.md", "<none>"},
      {"Daily", "YYYY-MM-DD", "Daily/2024-05-01.MD", "<none>"},
      {"/Daily/", "YYYY-MM-DD", "Daily/2024-05-01.md", "2024-05-01"},
      {"", "D MMMM YYYY", "3 May 2024.md", "<none>"},
      {"", "DD MMM YYYY", "03 Sep 2024.md", "2024-09-03"},
      {"", "DD MMM YYYY", "03 September 2024.md", "2024-09-03"},
      {"", "DD MMM YYYY", "03 sept 2024.md", "<none>"},
      {"", "DD MMMM YYYY", "03 JUNE 2024.md", "2024-06-03"},
      {"", "YYYYMMDD", "20240501.md", "2024-05-01"},
      {"", "YYYYMMDD", "+0240501.md", "0024-05-01"},
      {"", "YYYY-MM-DD", "2024-13-00.md", "2024-13-00"},
      {"", "YYYY-MM-DD", "2024-xx-01.md", "<none>"},
      {"", "dddd YYYY-MM-DD", "Wed. 2024-05-01.md", "2024-05-01"},
      {"", "ddd YYYY-MM-DD", "Wed 2024-05-01.md", "2024-05-01"},
      {"Journal", "YYYY/MM/YYYY-MM-DD", "Journal/2024/05/2024-05-01.md", "2024-05-01"},
      {"", "", "2024-05-01.md", "<none>"},
      {"", "[Week] ww", "Week 12.md", "<none>"},
      {"", "YYYY-MM-DD", "2024-05.md", "<none>"},
  };
  // One root serves every row because the notes are never created: the date comes from the path
  // alone.
  TempDir root;
  for (const auto& c : cases) {
    auto date = daily_note_date(root.path(), root.path() / c.note, DailyNoteSettings{c.folder, c.format});
    EXPECT_EQ(show_date(date), c.expected) << c.folder << " | " << c.format << " | " << c.note;
  }
  // A root must match whole path parts, so /a/rootx is not inside /a/root, though the text begins
  // the same; a trailing slash on the root changes nothing.
  EXPECT_EQ(show_date(daily_note_date("/a/root", "/a/rootx/2024-05-01.md", {"", "YYYY-MM-DD"})), "<none>");
  EXPECT_EQ(show_date(daily_note_date("/a/root/", "/a/root/2024-05-01.md", {"", "YYYY-MM-DD"})), "2024-05-01");
}

// The first key that has a value decides: "date: May 1" hides a good created date, while an empty
// date lets created through. A list gives its first item, and a time after the date is cut off.
TEST(FrontMatterDate, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"---\ndate: 2024-05-01T09:30\n---\n", "2024-05-01"},
      {"---\ndate: May 1\ncreated: 2024-04-30\n---\n", "<none>"},
      {"---\ndate:\ncreated: 2024-04-30\n---\n", "2024-04-30"},
      {"---\nstart: '2024-01-02'\n---\n", "2024-01-02"},
      {"---\ncreated: [2024-03-03, 2024-04-04]\n---\n", "2024-03-03"},
      {"---\ntitle: x\n---\n", "<none>"},
      {"---\ndate: 2024-05-0😀\n---\n", "<none>"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(show_date(front_matter_date(parse_note(text).front_matter)), want) << text;
}

}  // namespace
}  // namespace korvel
