// The file chunker: kinds by extension, sections of plain text, Markdown
// notes with their terms line, embedding and the guard against failures.
#include "sources/chunker.h"

#include <gtest/gtest.h>

#include "base/threads.h"
#include "sources/chunk_test_support.h"
#include "sources/pdf_text.h"
#include "sources/pdf_text_test_hooks.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using testing::describe;

// `count` lines of `width` bytes each, every one ending in "\n".
std::string filler(int count, int width) {
  std::string out;
  // The line break comes on top of `width`, so a line adds width + 1 bytes: filler(7, 99) is
  // exactly 700 bytes and filler(20, 39) is 800. The letter changes from line to line, so a lost
  // or swapped line shows in the comparison.
  for (int i = 0; i < count; ++i) out += std::string(static_cast<size_t>(width), 'a' + i % 26) + "\n";
  return out;
}

// A section's text is trimmed, so the expected text lacks the last "\n". `count` must be at least
// 1: pop_back on an empty string is undefined.
std::string trimmed_filler(int count, int width) {
  auto text = filler(count, width);
  text.pop_back();
  return text;
}

// Matching is by exact case, so README.MD is plain text. A name that merely starts with a dot has
// no extension (/r/.md is text), and a dot in a folder name does not count (/r.md/file).
TEST(FileKind, ExtensionDecidesExactlyAndWithCase) {
  struct Case {
    const char* path;
    FileKind kind;
  } cases[] = {
      {"/r/a.ts", FileKind::kCode},      {"/r/a.tsx", FileKind::kCode},
      {"/r/a.js", FileKind::kCode},      {"/r/a.py", FileKind::kCode},
      {"/r/a.rs", FileKind::kCode},      {"/r/a.go", FileKind::kCode},
      {"/r/n.md", FileKind::kMarkdown},  {"/r/notes.markdown", FileKind::kMarkdown},
      {"/r/t.csv", FileKind::kCsv},      {"/r/d.pdf", FileKind::kPdf},
      {"/r/README.MD", FileKind::kText}, {"/r/notes.Markdown", FileKind::kText},
      {"/r/d.PDF", FileKind::kText},     {"/r/app.jsx", FileKind::kText},
      {"/r/main.mjs", FileKind::kText},  {"/r/lib.mts", FileKind::kText},
      {"/r/.md", FileKind::kText},       {"/r/.profile", FileKind::kText},
      {"/r/Makefile", FileKind::kText},  {"/r/a.b.md", FileKind::kMarkdown},
      {"/r/..", FileKind::kText},        {"/r.md/file", FileKind::kText},
      {"n.md", FileKind::kMarkdown},
  };
  for (const auto& c : cases) EXPECT_EQ(file_kind(c.path), c.kind) << c.path;
}

// "No extension" and "empty extension" are different answers: "name." ends in a dot and gives "",
// while .profile, ".." and a name without a dot give nullopt.
TEST(FileExtension, FollowsTheLastComponent) {
  EXPECT_EQ(file_extension("/a/b.tar.gz"), "gz");
  EXPECT_EQ(file_extension("/a/.profile"), std::nullopt);
  EXPECT_EQ(file_extension("/a/.profile.md"), "md");
  EXPECT_EQ(file_extension("/a/name."), "");
  EXPECT_EQ(file_extension("/a/.."), std::nullopt);
  EXPECT_EQ(file_extension("/a.d/noext"), std::nullopt);
}

TEST(ChunkText, Sections) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"white space only", "  \n\t\n \r\n", {}},
      {"no heading: one chunk of all lines", "one\ntwo\nthree\n", {"-|-|0-3|one\ntwo\nthree"}},
      {"a heading below 700 bytes does not cut", "# A\nx\n# B\ny", {"A|-|0-4|# A\nx\n# B\ny"}},
      {"heading after 800 bytes cuts at its line",
       filler(20, 39) + "# Head\nbody",
       {"-|-|0-20|" + trimmed_filler(20, 39), "Head|-|21-22|# Head\nbody"}},
      {"exactly 700 bytes collected cuts",
       filler(7, 99) + "# H\nz",
       {"-|-|0-7|" + trimmed_filler(7, 99), "H|-|8-9|# H\nz"}},
      {"699 bytes collected does not cut",
       filler(6, 99) + std::string(98, 'q') + "\n# H\nz",
       {"H|-|0-9|" + filler(6, 99) + std::string(98, 'q') + "\n# H\nz"}},
      {"first heading names the section, later ones do not",
       "## One ##\ntext\n# Two",
       {"One ##|-|0-3|## One ##\ntext\n# Two"}},
      {"a bare ### names it with the empty text", "###\ntext", {"|-|0-2|###\ntext"}},
      {"crlf line breaks", "a\r\nb\r\n", {"-|-|0-2|a\nb"}},
      {"a lone heading after a cut is its own section",
       filler(7, 99) + "#   \n",
       {"-|-|0-7|" + trimmed_filler(7, 99), "|-|8-8|#"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(chunk_text(c.text)), c.want) << c.name;
}

// Reads the optional itself, so the difference between an empty label and none does not rest on
// how describe() prints it.
TEST(ChunkText, HeadingLabelsAreEmptyTextNotAbsent) {
  auto chunks = chunk_text("###\ntext");
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_TRUE(chunks[0].label.has_value());
  EXPECT_EQ(*chunks[0].label, "");
}

// An anchor is a "^" with text before it on its line and an id that runs to the line's end;
// letters and digits outside ASCII count, "_" does not. A caret that fails does not end the search
// ("one ^a b ^ok" gives ok), and the first line with a valid one wins. The literals are split
// because a \x escape swallows the hex digits after it, here "c" and "3".
TEST(PushSection, Anchors) {
  struct Case {
    std::string text;
    std::optional<std::string> anchor;
  } cases[] = {
      {"Done here ^task-1", "task-1"},
      {"see ^a b", std::nullopt},
      {"end ^", std::nullopt},
      {"^start-of-line", std::nullopt},
      {"one ^a b ^ok", "ok"},
      {"first ^a b\nsecond ^good\nthird ^later", "good"},
      {"unicode ^bl\xC3\xB6"
       "ck-2",
       "bl\xC3\xB6"
       "ck-2"},
      {"digits ^\xD9\xA3"
       "3",
       "\xD9\xA3"
       "3"},
      {"under ^a_b", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<Chunk> chunks;
    // The whole text goes in as a single element, line breaks included, so the case with three
    // lines also shows that anchors are looked for line by line inside it.
    push_section(chunks, {c.text}, std::nullopt, 0, 1);
    ASSERT_EQ(chunks.size(), 1u) << c.text;
    EXPECT_EQ(chunks[0].anchor, c.anchor) << c.text;
  }
}

// A label and a line range do not make a section by themselves: once the text is blank after
// trimming, nothing is appended.
TEST(PushSection, EmptyAfterTrimAddsNothing) {
  std::vector<Chunk> chunks;
  push_section(chunks, {"  ", "\t"}, "label", 3, 5);
  EXPECT_TRUE(chunks.empty());
}

// With this format, /v/2024-05-01.md counts as a daily note and its date serves as both label and
// term, even when the note is empty.
VaultInfo daily_vault(const std::string& root) {
  VaultInfo vault;
  vault.root = root;
  vault.daily_notes = DailyNoteSettings{"", "YYYY-MM-DD"};
  return vault;
}

// Terms are joined by " \xC2\xB7 " into one line ahead of the body, and they alone are enough for
// a chunk. Front matter is cut from the text but still counted: three lines of it move a two-line
// body from 0-2 to 3-5. A date becomes the label where no heading gives one.
TEST(ChunkMarkdown, Notes) {
  VaultInfo plain;
  plain.root = "/v";
  VaultInfo named = plain;
  // The key is the lower-case, hyphenated form of the link's last part: [[People/Jane Doe]] finds
  // "jane-doe" and yields "Jane D." ahead of the display "Jane Doe".
  named.names["jane-doe"] = "Jane D.";
  struct Case {
    std::string name;
    std::string path;
    std::string content;
    VaultInfo vault;
    std::vector<std::string> want;
  } cases[] = {
      {"empty note, no terms", "/v/a.md", "", plain, {}},
      {"empty daily note gives its date", "/v/2024-05-01.md", "", daily_vault("/v"), {"2024-05-01|-|0-0|2024-05-01"}},
      {"front matter only",
       "/v/m.md",
       "---\ntype: meeting\nstatus: done\n---\n",
       plain,
       {"-|-|0-4|meeting \xC2\xB7 done"}},
      {"terms prefix the body, lines shifted by the front matter",
       "/v/p.md",
       "---\nproject: Apollo\n---\n# Plan\nShip it",
       plain,
       {"Plan|-|3-5|Apollo\n# Plan\nShip it"}},
      {"link names: mapped name first, then the display",
       "/v/j.md",
       "Met [[People/Jane Doe]] today",
       named,
       {"-|-|0-1|Jane D. \xC2\xB7 Jane Doe\nMet [[People/Jane Doe]] today"}},
      {"repeated link names are kept once",
       "/v/j.md",
       "[[Bob]] and [[Bob|Bob]] and [[x/Bob]]",
       plain,
       {"-|-|0-1|Bob\n[[Bob]] and [[Bob|Bob]] and [[x/Bob]]"}},
      {"tags", "/v/t.md", "Idea #alpha and #beta", plain, {"-|-|0-1|#alpha \xC2\xB7 #beta\nIdea #alpha and #beta"}},
      {"front-matter date labels chunks without a heading",
       "/v/d.md",
       "---\ndate: 2024-03-02\n---\nplain text",
       plain,
       {"2024-03-02|-|3-4|2024-03-02\nplain text"}},
      {"no terms: the body alone", "/v/b.md", "# Title\nbody ^blk", plain, {"Title|blk|0-2|# Title\nbody ^blk"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(chunk_markdown(c.path, c.content, c.vault)), c.want) << c.name;
}

// Members are built in the order declared, and that order matters: data_ reads the path of dir_,
// and model_ comes from embedder_.
class ChunkFileTest : public ::testing::Test {
 protected:
  // The helper is set for the whole process, not for this object. Clearing it here also covers a
  // test that a failed ASSERT ended early, which would otherwise leave its broken helper to the
  // next PDF test.
  void TearDown() override { set_pdf_helper_for_tests({}); }

  // Finds the log here because data_ points KORVEL_DATA at dir_; each test has its own folder and
  // so its own log.
  std::string launch_log_text() { return testing::read_file(dir_.path() / "launch.log"); }

  testing::TempDir dir_;
  testing::ScopedEnv data_{"KORVEL_DATA", dir_.path().c_str()};
  testing::RecordingEmbedder embedder_;
  std::shared_ptr<EmbeddingModel> model_ = embedder_.model();
  VaultInfo vault_{.root = "/r"};
};

// The flag returned by quiet_panics() must be on while the model runs and off again afterwards;
// the embedder records its state during the call in quiet_during.
TEST_F(ChunkFileTest, EmbedsEveryNonCodeChunkInOneCall) {
  auto got = chunk_file(*model_, "/r/notes.txt", "# A\nx", vault_);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->chunks.size(), 1u);
  ASSERT_EQ(got->vectors.size(), 1u);
  EXPECT_EQ(got->vectors[0], hash_embedding("# A\nx"));
  ASSERT_EQ(embedder_.calls->inputs.size(), 1u);
  EXPECT_EQ(embedder_.calls->inputs[0], std::vector<std::string>{"# A\nx"});
  EXPECT_EQ(embedder_.calls->quiet_during, std::vector<bool>{true});
  EXPECT_FALSE(quiet_panics());
}

// The embedder is set to fail, so a call to it would turn the result into an error. The chunk
// still gets an entry in vectors, an empty one, which keeps both lists the same length and matched
// by index.
TEST_F(ChunkFileTest, CodeIsNeverEmbedded) {
  embedder_.calls->mode = testing::RecordingEmbedder::Mode::kFail;
  auto got = chunk_file(*model_, "/r/a.py", "def f():\n    return 1\n", vault_);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->chunks.size(), 1u);
  ASSERT_EQ(got->vectors.size(), 1u);
  EXPECT_TRUE(got->vectors[0].empty());
  EXPECT_TRUE(embedder_.calls->inputs.empty());
}

// Empty contents are a success for a PDF too, although no bytes cannot be a valid document, and
// the model is not called with an empty list.
TEST_F(ChunkFileTest, EmptyFilesGiveNothingWhateverTheKind) {
  for (const char* path : {"/r/a.txt", "/r/a.md", "/r/a.csv", "/r/a.pdf", "/r/a.ts"}) {
    auto got = chunk_file(*model_, path, "", vault_);
    ASSERT_TRUE(got) << path;
    EXPECT_TRUE(got->chunks.empty() && got->vectors.empty()) << path;
  }
  EXPECT_TRUE(embedder_.calls->inputs.empty());
}

// \xE9 opens a three-byte sequence in UTF-8 but a space follows, so that one byte becomes U+FFFD
// (EF BF BD) and the text around it stays.
TEST_F(ChunkFileTest, InvalidUtf8IsReplaced) {
  auto got = chunk_file(*model_, "/r/a.txt", "caf\xE9 ok", vault_);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->chunks.size(), 1u);
  EXPECT_EQ(got->chunks[0].text, "caf\xEF\xBF\xBD ok");
}

// A failure the model reports is passed on as an error, unlike an exception thrown from it, which
// ends as a success without chunks.
TEST_F(ChunkFileTest, EmbeddingFailureFailsTheFile) {
  embedder_.calls->mode = testing::RecordingEmbedder::Mode::kFail;
  auto got = chunk_file(*model_, "/r/a.md", "text", vault_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "embedding model: test failure");
  EXPECT_FALSE(quiet_panics());
}

TEST_F(ChunkFileTest, UnexpectedFailureIsLoggedAndSkipped) {
  embedder_.calls->mode = testing::RecordingEmbedder::Mode::kThrow;
  // Gives the last check a known start, whatever an earlier test left in this process-wide flag.
  set_quiet_panics(false);
  auto got = chunk_file(*model_, "/r/a.md", "text", vault_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->chunks.empty() && got->vectors.empty());
  EXPECT_NE(launch_log_text().find("index: /r/a.md, could not be read; skipped until it changes"), std::string::npos);
  EXPECT_FALSE(quiet_panics());
}

// The earlier value has to come back, not plain false: a caller that had already set the flag
// would otherwise lose it after one failing file.
TEST_F(ChunkFileTest, RestoresAQuietFlagThatWasAlreadySet) {
  set_quiet_panics(true);
  embedder_.calls->mode = testing::RecordingEmbedder::Mode::kThrow;
  ASSERT_TRUE(chunk_file(*model_, "/r/a.md", "text", vault_));
  EXPECT_TRUE(quiet_panics());
  // Other tests here expect the flag to be off and it outlives this one, so it is cleared by hand.
  set_quiet_panics(false);
}

TEST_F(ChunkFileTest, CrashedPdfExtractorCostsOneFile) {
  auto helper = dir_.path() / "crashing-helper";
  // $$ is the shell's own process id, so the helper itself dies of the signal, as a crashing
  // extractor would.
  testing::write_file(helper, "#!/bin/sh\nkill -SEGV $$\n");
  // The script must be executable. A helper that cannot be started is a different outcome, an
  // error instead of a skipped file.
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  set_pdf_helper_for_tests(helper);
  auto got = chunk_file(*model_, "/r/doc.pdf", testing::make_pdf({"hello"}), vault_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->chunks.empty());
  EXPECT_NE(launch_log_text().find("index: /r/doc.pdf, could not be read; skipped until it changes"),
            std::string::npos);
}

// A helper that could not start or ran out of time says nothing about the
// document: the file fails like an embedding failure (nothing stored, tried
// again by the next import) instead of being skipped until it changes.
TEST_F(ChunkFileTest, PdfExtractorThatDidNotRunFailsTheFileForNow) {
  auto hanging = dir_.path() / "hanging-helper";
  // exec puts sleep in the shell's place, so the process that was started is the one that hangs,
  // and ending it leaves no sleep behind.
  testing::write_file(hanging, "#!/bin/sh\nexec sleep 30\n");
  std::filesystem::permissions(hanging, std::filesystem::perms::owner_all);
  struct Case {
    std::string name;
    // missing-helper is never created, so starting it has to fail.
    std::filesystem::path helper;
  } cases[] = {{"timed out", hanging}, {"not started", dir_.path() / "missing-helper"}};
  for (const auto& c : cases) {
    // 200 ms is far below the 30 seconds of sleep, so the hanging case ends by timeout without
    // holding up the test.
    set_pdf_helper_for_tests(c.helper, std::chrono::milliseconds(200));
    auto got = chunk_file(*model_, "/r/doc.pdf", testing::make_pdf({"hello"}), vault_);
    EXPECT_FALSE(got) << c.name;
  }
  EXPECT_EQ(launch_log_text().find("skipped until it changes"), std::string::npos);
  EXPECT_FALSE(quiet_panics());
}

}  // namespace
}  // namespace korvel
