// PDF documents read page by page. The extraction runs in the helper program
// korvel-pdf-text (poppler) in a child process with a deadline, so that a
// malformed document that crashes or hangs the parser costs one skipped file,
// never the application.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sources/chunk.h"

namespace korvel {

inline constexpr int kPdfPageLimit = 50;
inline constexpr std::chrono::seconds kPdfDeadline{30};

// The text of pages 1, 2, ... (at most 50) of the document in `content`,
// blank pages included, so page p is entry p - 1. An encrypted document is
// opened with the empty password. A document that cannot be opened or
// decrypted gives no pages; the first page that is missing or cannot be
// extracted ends the list. Fails only when the extractor itself could not
// run to its end (missing helper, crash, deadline passed). When the failure
// says nothing about the document (the helper could not be started or ran
// past its deadline), `*passing` is set when given: the document may read
// fine another time.
[[nodiscard]] Result<std::vector<std::string>> read_pdf_pages(std::string_view content, bool* passing = nullptr);

// The text of every page of the document, in page order, each page ending
// in a line break. Fails with the reason when the document cannot be opened,
// parsed or decrypted, or the extractor could not run to its end.
[[nodiscard]] Result<std::string> read_pdf_text(std::string_view content);

// As read_pdf_pages, with a failed extractor giving no pages. Never fails.
std::vector<std::string> pdf_pages(std::string_view content);

// One chunk per page whose trimmed text is not empty: label "page N", both
// lines N (1-based page number).
std::vector<Chunk> pdf_page_chunks(const std::vector<std::string>& pages);

// Where the helper program is: beside the running executable, unless a test
// has pointed elsewhere.
std::filesystem::path pdf_helper_path();

}  // namespace korvel
