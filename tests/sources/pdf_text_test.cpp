// PDF pages through the helper program: pages, limits, encrypted and
// malformed documents, and a helper that crashes or hangs.
#include "sources/pdf_text.h"
#include "sources/pdf_text_test_hooks.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "sources/chunk_test_support.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using testing::describe;

// Passes PDF bytes to a separate helper program and checks the pages and chunks that come back.
// SetUp selects the built helper; some tests replace it with a shell script or a missing path to
// make it fail. read_pdf_pages keeps a failed helper apart from a document without pages, while
// pdf_pages gives an empty list for both. The pages then go through pdf_page_chunks, and describe
// turns each chunk into one line to compare.
class PdfTest : public ::testing::Test {
 protected:
  void SetUp() override { set_pdf_helper_for_tests(std::filesystem::path(KORVEL_BIN_DIR) / "korvel-pdf-text"); }
  // The setting outlives the fixture, so it is cleared to keep a script path or short timeout out
  // of the next test.
  void TearDown() override { set_pdf_helper_for_tests({}); }

  // A script standing in for the helper.
  std::filesystem::path script(const std::string& body) {
    // The name is fixed, so a later script in the same test overwrites the earlier one.
    auto path = dir_.path() / "helper.sh";
    testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  // A two-page document written by Ghostscript with the given passwords;
  // empty when Ghostscript is not installed.
  std::string ghostscript_pdf(const std::string& owner, const std::string& user) {
    auto ps = dir_.path() / "in.ps", pdf = dir_.path() / "out.pdf";
    testing::write_file(ps,
                        "%!PS\n/Helvetica findfont 12 scalefont setfont\n72 720 moveto (Secret one) show "
                        "showpage\n72 720 moveto (Secret two) show showpage\n");
    std::vector<std::string> argv{"gs",
                                  "-q",
                                  "-dNOPAUSE",
                                  "-dBATCH",
                                  "-dSAFER",
                                  "-sDEVICE=pdfwrite",
                                  "-dEncryptionR=3",
                                  "-dKeyLength=128",
                                  "-sOwnerPassword=" + owner};
    // Without a user password the document is encrypted but opens without asking for one.
    if (!user.empty()) argv.push_back("-sUserPassword=" + user);
    argv.push_back("-sOutputFile=" + pdf.string());
    argv.push_back(ps.string());
    auto run = run_process(argv);
    if (!run || !run->ok()) return {};
    // Gives back the bytes, not the path, because the next call writes to the same out.pdf.
    return testing::read_file(pdf);
  }

  testing::TempDir dir_;
};

TEST_F(PdfTest, PagesInOrderWithBlankPagesCounted) {
  auto pages = read_pdf_pages(testing::make_pdf({"First page", "", "Third page"}));
  ASSERT_TRUE(pages) << pages.error().message;
  // The blank page keeps its place in the list. It yields no chunk, yet the last page is still
  // numbered 3.
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ(describe(pdf_page_chunks(*pages)),
            (std::vector<std::string>{"page 1|-|1-1|First page", "page 3|-|3-3|Third page"}));
}

TEST_F(PdfTest, AtMostFiftyPages) {
  std::vector<std::string> texts;
  // Ten pages over the limit, each with its own number, so the last chunk shows that the first
  // fifty were kept.
  for (int i = 1; i <= 60; ++i) texts.push_back("Page number " + std::to_string(i));
  auto pages = pdf_pages(testing::make_pdf(texts));
  ASSERT_EQ(pages.size(), 50u);
  auto chunks = pdf_page_chunks(pages);
  ASSERT_EQ(chunks.size(), 50u);
  EXPECT_EQ(describe(chunks.back()), "page 50|-|50-50|Page number 50");
}

TEST_F(PdfTest, SameBytesSamePages) {
  auto pdf = testing::make_pdf({"alpha beta", "gamma"});
  EXPECT_EQ(pdf_pages(pdf), pdf_pages(pdf));
}

TEST_F(PdfTest, UnreadableDocumentsGiveNoPages) {
  auto good = testing::make_pdf({"Some text here", "More"});
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a PDF", "hello, this is plain text"},
      {"header only", "%PDF-1.4\n"},
      {"truncated", good.substr(0, good.size() / 3)},
      {"garbage body", "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 9 0 R >>\nxref\nbroken\n%%EOF"},
  };
  for (const auto& c : cases) {
    auto pages = read_pdf_pages(c.bytes);
    // Bad bytes are not a failure of the helper: the call succeeds and there is simply no text.
    ASSERT_TRUE(pages) << c.name << ": " << pages.error().message;
    EXPECT_TRUE(pdf_page_chunks(*pages).empty()) << c.name;
  }
}

TEST_F(PdfTest, EncryptedDocuments) {
  auto owner_only = ghostscript_pdf("owner-secret", "");
  auto with_user = ghostscript_pdf("owner-secret", "user-secret");
  // A missing Ghostscript fails the test instead of skipping it.
  if (owner_only.empty() || with_user.empty()) FAIL() << "Ghostscript (gs) is needed to write encrypted PDFs";
  auto readable = pdf_pages(owner_only);
  ASSERT_EQ(readable.size(), 2u);
  EXPECT_EQ(describe(pdf_page_chunks(readable).front()), "page 1|-|1-1|Secret one");
  auto locked = read_pdf_pages(with_user);
  ASSERT_TRUE(locked) << locked.error().message;
  // A document that needs a password counts as one without pages, not as an error.
  EXPECT_TRUE(locked->empty());
}

TEST_F(PdfTest, ExtractorThatCrashesOrHangsFails) {
  auto pdf = testing::make_pdf({"text"});
  // $$ is the shell's own process id, so the helper process itself dies from the signal.
  set_pdf_helper_for_tests(script("kill -SEGV $$"));
  auto crashed = read_pdf_pages(pdf);
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message, "korvel-pdf-text: killed by signal 11");
  EXPECT_TRUE(pdf_pages(pdf).empty());

  // exec puts sleep in place of the shell, so ending the helper on timeout leaves no sleeping
  // child behind.
  set_pdf_helper_for_tests(script("exec sleep 30"), std::chrono::milliseconds(200));
  auto hung = read_pdf_pages(pdf);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, "korvel-pdf-text: timed out");

  set_pdf_helper_for_tests(dir_.path() / "missing-helper");
  EXPECT_FALSE(read_pdf_pages(pdf));
}

TEST_F(PdfTest, MalformedHelperOutputFails) {
  // cat reads all the input first and printf exits with success, so the failure can only come from
  // what was printed.
  set_pdf_helper_for_tests(script("cat >/dev/null; printf '99\\nshort'"));
  EXPECT_FALSE(read_pdf_pages(testing::make_pdf({"x"})));
}

}  // namespace
}  // namespace korvel
