/*
 * Checks how a whole vault turns into terms and display names, and which files count as notes. The
 * fixture writes notes under a temporary root, collects their paths and passes both to read_vault;
 * the terms are then compared as text, each line giving a kind, a spelling and the id it leads to.
 * The last two tests call skip_vault_note and is_note_of_kind directly, with made-up paths, since
 * those rules need only a path and its text.
 */
#include "sources/vault.h"

#include <gtest/gtest.h>

#include "sources/show_terms.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::show;
using testing::TempDir;
using testing::write_file;

// Overloads the show brought in above for terms; the map is sorted by slug, so the text has a
// stable order.
std::string show(const std::map<std::string, std::string>& names) {
  std::string out;
  for (const auto& [k, v] : names) out += k + " = " + v + "\n";
  return out;
}

// Writes the notes under a fresh root and reads it as a vault.
class VaultTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The root has a neutral name because the root folder's own name can classify notes, as the test
  // with a root named People shows.
  fs::path root() const { return dir.path() / "vault"; }
  // Writes the note and also lists it for read(). Settings files are written with write_file
  // instead, so they are on disk but not among the listed files.
  void note(const std::string& path, const std::string& text) {
    write_file(root() / path, text);
    files.push_back(root() / path);
  }
  VaultInfo read() { return read_vault(root().string(), files); }
  std::vector<fs::path> files;
};

TEST_F(VaultTest, PersonFolderNote) {
  note("People/Jane Doe.md", "");
  VaultInfo info = read();
  EXPECT_EQ(show(info.terms), "person Jane Doe -> person:jane-doe\n");
  EXPECT_EQ(show(info.names), "jane-doe = Jane Doe\n");
  EXPECT_TRUE(info.template_folders.empty());
  EXPECT_FALSE(info.daily_notes);
}

// The name in front matter sets the id, and the file name and aliases become further spellings of
// it. Each spelling's slug maps to the full name, so jd and jdoe both show Jane Q. Doe.
TEST_F(VaultTest, PersonWithNameAndAliases) {
  note("Contacts/jdoe.md", "---\nname: Jane Q. Doe\naliases: [JD, Janie]\n---\n");
  VaultInfo info = read();
  EXPECT_EQ(show(info.terms),
            "person JD -> person:jane-q-doe\nperson Jane Q. Doe -> person:jane-q-doe\n"
            "person Janie -> person:jane-q-doe\nperson jdoe -> person:jane-q-doe\n");
  EXPECT_EQ(info.names.at("jd"), "Jane Q. Doe");
  EXPECT_EQ(info.names.at("jane-q-doe"), "Jane Q. Doe");
  EXPECT_EQ(info.names.at("janie"), "Jane Q. Doe");
  EXPECT_EQ(info.names.at("jdoe"), "Jane Q. Doe");
  EXPECT_EQ(info.names.size(), 4u);
}

// A link with an alias gives two spellings of one person, Ann and Ann Lee, with the id taken from
// the target. The unquoted [[Carl]] is a list holding [Carl], not a link, so it makes no person.
TEST_F(VaultTest, AttendeesMakePeopleAndPersonNotes) {
  note("Meetings/Sync.md", "---\nattendees: [\"[[Bob]]\", \"[[People/Ann Lee|Ann]]\"]\n---\n");
  note("Misc/Bob.md", "just a note");
  note("Misc/Raw.md", "---\nattendees: [[Carl]]\n---\n");
  VaultInfo info = read();
  EXPECT_EQ(show(info.terms),
            "person Ann -> person:ann-lee\nperson Ann Lee -> person:ann-lee\nperson Bob -> person:bob\n");
  EXPECT_EQ(info.names.at("ann"), "Ann Lee");
  EXPECT_EQ(info.names.at("ann-lee"), "Ann Lee");
}

// A project can come from a note's kind, a front matter link or an inline field. For px.md the
// name sets the id project-x, but the file name stays the only spelling and its own display name,
// unlike a person's note.
TEST_F(VaultTest, ProjectsFromKindFrontMatterAndFields) {
  note("px.md", "---\ntype: project\nname: Project X\n---\n");
  note("a.md", "---\nproject: \"[[Work/Apollo]]\"\n---\nproject:: Zeus\n");
  note("b.md", "---\nkind: \"[[Projects]]\"\n---\n");
  VaultInfo info = read();
  EXPECT_EQ(show(info.terms),
            "project Apollo -> project:apollo\nproject Zeus -> project:zeus\n"
            "project b -> project:b\nproject px -> project:project-x\n");
  EXPECT_EQ(info.names.at("px"), "px");
}

TEST_F(VaultTest, DatesFromDailyPathAndFrontMatter) {
  write_file(root() / ".obsidian/daily-notes.json", R"({"folder": "Daily", "format": "YYYY-MM-DD"})");
  note("Daily/2024-05-01.md", "");
  note("Other/x.md", "---\ncreated: 2024-04-30\n---\n");
  VaultInfo info = read();
  EXPECT_EQ(show(info.terms), "date 2024-04-30 -> date:2024-04-30\ndate 2024-05-01 -> date:2024-05-01\n");
  ASSERT_TRUE(info.daily_notes);
  EXPECT_EQ(info.daily_notes->folder, "Daily");
}

// Only Late.md survives: its template mark starts at offset 4096, just past the sample that is
// searched. Meeting.md is dropped for its folder despite its person type, NOTE.MD for its
// upper-case extension, and .md has no name to use.
TEST_F(VaultTest, SkippedNotesAndNonNotes) {
  write_file(root() / ".obsidian/templates.json", R"({"folder": "Templates"})");
  note("Templates/Meeting.md", "---\ntype: person\n---\n");
  note("People/Board.md", "kanban-plugin: basic");
  note("People/Late.md", std::string(4096, 'x') + "<%");
  note("People/Drawing.excalidraw.md", "");
  note("People/NOTE.MD", "");
  note("People/.md", "");
  note("People/Tasks.BASE", "");
  VaultInfo info = read();
  EXPECT_EQ(info.template_folders, std::vector<std::string>{"Templates"});
  EXPECT_EQ(show(info.terms), "person Late -> person:late\n");
}

TEST_F(VaultTest, RootFolderNamedPeopleQualifies) {
  const fs::path people = dir.path() / "People";
  write_file(people / "Kim.md", "");
  VaultInfo info = read_vault(people.string(), {people / "Kim.md"});
  EXPECT_EQ(show(info.terms), "person Kim -> person:kim\n");
}

TEST_F(VaultTest, UnreadableNoteIsClassifiedByItsFolder) {
  // The path is listed but no file is written, so the People folder is all there is to go on.
  files.push_back(root() / "People" / "Gone.md");
  EXPECT_EQ(show(read().terms), "person Gone -> person:gone\n");
}

TEST_F(VaultTest, CutMultibyteCharacterAtTheLimitIsReplaced) {
  // The emoji straddles byte 4096; the sample ends in U+FFFD rather than
  // failing, and the note is still read.
  note("People/Cut.md", "---\nname: Cut Name\n---\n" + std::string(4096 - 24 - 2, 'a') + "😀😀");
  // The front matter takes 23 bytes and the letters 4070, so the first emoji starts at offset 4093
  // and the sample holds three of its four bytes. The id cut-name shows that the front matter was
  // still used.
  EXPECT_EQ(show(read().terms), "person Cut -> person:cut-name\nperson Cut Name -> person:cut-name\n");
}

// File name endings such as .excalidraw.md and .base match in any case, but marks in the text
// count only for names ending in lower-case .md. A mark must lie wholly within the first 4096
// bytes: after 4094 letters it ends exactly at the limit and counts, after 4095 only its first
// byte is inside.
TEST(SkipVaultNote, Cases) {
  // The empty entry, which a folder setting of only slashes produces, must not match every path. A
  // named folder matches a whole path part at any depth, so MyTemplates is not Templates.
  const std::vector<std::string> templates{"Templates", ""};
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"/v/Drawing.excalidraw.md", "", true},
      {"/v/Tasks.BASE", "", true},
      {"/v/Sketch.ExcaliDraw.MD", "", true},
      {"/v/\xC3\x9C"
       "ber.EXCALIDRAW.MD",
       "", true},  // a name outside ASCII is lower-cased in full
      {"/v/\xC3\x9C"
       "ber.md",
       "", false},
      {"/v/Sketch.excalidraw.md.txt", "", false},
      {"/v/.obsidian/x.md", "", true},
      {"/v/.obsidian", "", true},
      {"/v/a.md", "excalidraw-plugin: parsed", true},
      {"/v/a.md", "<% tp.date %>", true},
      {"/v/Templates/Meeting.md", "", true},
      {"/home/Templates/v/a.md", "", true},
      {"/v/MyTemplates/a.md", "", false},
      {"/v/a.md", "plain", false},
      // The text marks are a note's: code and text holding them are not skipped.
      {"/v/Lib/threading.py", "return \"<%s %s>\" % (name, state)", false},
      {"/v/app.js", "const t = '<%= name %>';", false},
      {"/v/format.txt", "printf(\"<%d\")", false},
      {"/v/board.markdown", "kanban-plugin: basic", false},
      {"/v/NOTE.MD", "<% tp.date %>", false},
      {"/v/a.md", std::string(4095, 'x') + "<%", false},  // only the first 4096 bytes count
      {"/v/a.md", std::string(4094, 'x') + "<%", true},
      {"/v/a.md", "caf\xE9 <% tp.date %>", true},  // invalid UTF-8 before the mark
      // The path rules hold for every file.
      {"/v/Templates/snippet.py", "", true},
      {"/v/.obsidian/plugins/main.js", "", true},
  };
  for (const auto& [path, text, want] : cases) EXPECT_EQ(skip_vault_note(path, text, templates), want) << path;
}

// The kind may come from type, category, categories, a tag or a folder in the path. Words are
// compared without case and with an optional final s, so Persons and Peoples match, but Personal
// does not because the whole word must fit.
TEST(IsNoteOfKind, Cases) {
  const std::vector<std::string> person{"person", "people", "contact", "colleague"};
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"/v/a.md", "---\ntype: Persons\n---\n", true},
      {"/v/a.md", "---\ncategories: [\"[[Colleagues]]\"]\n---\n", true},
      {"/v/a.md", "---\ncategory: People\n---\n", true},
      {"/v/a.md", "#contacts", true},
      {"/v/Contacts/a.md", "", true},
      {"/v/persons/a.md", "", true},
      {"/v/Peoples/a.md", "", true},
      {"/v/a.md", "---\ntype: project\n---\n", false},
      {"/v/Personal/a.md", "", false},
  };
  for (const auto& [path, text, want] : cases)
    EXPECT_EQ(is_note_of_kind(path, parse_note(text), person), want) << path << text;
}

}  // namespace
}  // namespace korvel
