/*
 * Turns PDF bytes into text by running a separate helper process, which gets the document as its
 * input and answers with length-prefixed pages. One route asks for at most kPdfPageLimit pages and
 * keeps them apart, so that they can become page-numbered chunks; the other asks for the whole
 * document and joins its pages into one string. Both read the helper's path and deadline anew for
 * each run, from settings that tests can replace.
 */
#include "sources/pdf_text.h"
#include "sources/pdf_text_test_hooks.h"

#include <charconv>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "sources/vault_note.h"

namespace korvel {
namespace {

constexpr const char* kHelperName = "korvel-pdf-text";

std::mutex helper_mu;
std::filesystem::path helper_override;                     // guarded by helper_mu; empty: beside the executable
std::chrono::milliseconds helper_deadline = kPdfDeadline;  // guarded by helper_mu

std::chrono::milliseconds current_deadline() {
  std::lock_guard<std::mutex> l(helper_mu);
  return helper_deadline;
}

// The helper writes each page as its byte length in decimal, "\n", then the
// page's UTF-8 text; nothing else.
Result<std::vector<std::string>> parse_pages(std::string_view out) {
  std::vector<std::string> pages;
  while (!out.empty()) {
    std::size_t nl = out.find('\n');
    std::size_t length = 0;
    if (nl == std::string_view::npos) return fail(std::string(kHelperName) + ": malformed output");
    auto [end, ec] = std::from_chars(out.data(), out.data() + nl, length);
    // The digits must fill the whole line, and the bytes left after it must cover the length.
    // "5\nhello0\n" gives "hello" and an empty page; page text may hold newlines, since only the
    // length ends it.
    if (ec != std::errc() || end != out.data() + nl || out.size() - nl - 1 < length) {
      return fail(std::string(kHelperName) + ": malformed output");
    }
    pages.emplace_back(out.substr(nl + 1, length));
    out.remove_prefix(nl + 1 + length);
  }
  return pages;
}

}  // namespace

std::filesystem::path pdf_helper_path() {
  {
    std::lock_guard<std::mutex> l(helper_mu);
    if (!helper_override.empty()) return helper_override;
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kHelperName;  // left to the PATH look-up
  return self.parent_path() / kHelperName;
}

// An empty `helper` brings back the look-up beside the executable.
void set_pdf_helper_for_tests(std::filesystem::path helper, std::chrono::milliseconds deadline) {
  std::lock_guard<std::mutex> l(helper_mu);
  helper_override = std::move(helper);
  helper_deadline = deadline;
}

Result<std::vector<std::string>> read_pdf_pages(std::string_view content, bool* passing) {
  if (content.empty()) return std::vector<std::string>{};  // no document at all
  auto helper = pdf_helper_path().string();
  ProcessOptions options;
  options.input = std::string(content);
  options.deadline = current_deadline();
  auto run = run_process({helper, "--max-pages", std::to_string(kPdfPageLimit)}, options);
  // True when the helper could not be run or ran out of time, false when it finished, even with an
  // error or malformed output. Empty content returns earlier and leaves `*passing` unwritten.
  if (passing != nullptr) *passing = !run || run->timed_out;
  if (!run) return std::unexpected(run.error());
  if (!run->ok()) return std::unexpected(process_error(kHelperName, *run));
  return parse_pages(run->out);
}

Result<std::string> read_pdf_text(std::string_view content) {
  ProcessOptions options;
  options.input = std::string(content);
  options.deadline = current_deadline();
  auto run = run_process({pdf_helper_path().string(), "--whole"}, options);
  if (!run) return std::unexpected(run.error());
  // Tested before ok() so that exit code 2 is reported with the first line of the helper's own
  // error output instead of process_error's text.
  if (run->exit_code == 2 && !run->timed_out) {
    std::string why = run->err.substr(0, run->err.find('\n'));
    return fail(why.empty() ? "the document cannot be read" : why);
  }
  if (!run->ok()) return std::unexpected(process_error(kHelperName, *run));
  auto pages = parse_pages(run->out);
  if (!pages) return std::unexpected(pages.error());
  std::string text;
  for (const auto& page : *pages) {
    text += page;
    // Pages "a", "" and "b\n" join to "a\nb\n": an empty page adds nothing.
    if (!text.empty() && text.back() != '\n') text += '\n';  // the next page starts on a line of its own
  }
  return text;
}

std::vector<std::string> pdf_pages(std::string_view content) {
  auto pages = read_pdf_pages(content);
  if (!pages) return {};  // an extractor that failed reads as a document without pages
  return std::move(*pages);
}

std::vector<Chunk> pdf_page_chunks(const std::vector<std::string>& pages) {
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string_view text = trim_white(pages[i]);
    if (text.empty()) continue;  // a blank page still counts
    // Numbers come from the position in `pages`, so with a blank second page of three the chunks
    // are "page 1" and "page 3".
    auto page = static_cast<std::uint32_t>(i + 1);
    chunks.push_back(Chunk{std::string(text), fmt::format("page {}", page), std::nullopt, page, page});
  }
  return chunks;
}

}  // namespace korvel
