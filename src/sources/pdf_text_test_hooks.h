// Where tests and benchmarks point the PDF extraction. Only those and
// pdf_text.cpp include this.
#pragma once

#include <chrono>
#include <filesystem>

#include "sources/pdf_text.h"

namespace korvel {

// Points the extraction at another helper (an empty path restores the
// default) with another deadline. For tests, whose executables live outside
// the bin folder. Process-wide: every chunker call reaches the one helper and
// no object stands between them.
void set_pdf_helper_for_tests(std::filesystem::path helper, std::chrono::milliseconds deadline = kPdfDeadline);

}  // namespace korvel
