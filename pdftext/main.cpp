// korvel-pdf-text: reads a PDF document on standard input and writes the
// plain text of its pages on standard output, each page as its byte length in
// decimal, "\n", then its UTF-8 text.
//
// korvel runs this in a child process with a deadline: a malformed document
// that crashes or hangs the parser then costs one skipped file, never the
// application. A document that cannot be opened, or is encrypted with a
// password other than the empty one, gives no pages (exit status 0); the
// first page that is missing or cannot be extracted ends the list.
//
// Usage: korvel-pdf-text [--max-pages N]   (default 50)
//        korvel-pdf-text --whole           every page; a document that cannot
//                                          be opened or decrypted exits with
//                                          status 2 and says why on stderr
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

namespace {

constexpr int kDefaultMaxPages = 50;

std::string read_all_stdin() {
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

void quiet_poppler(const std::string&, void*) {}  // poppler's complaints about a document are not ours to print

std::unique_ptr<poppler::document> open_document(const std::string& data, const char** why) {
  *why = "the document is empty or too large";
  if (data.empty() || data.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size()), "", ""));
  *why = "the document cannot be parsed";
  if (!doc) return nullptr;
  *why = "the document is encrypted";
  if (doc->is_locked() && doc->unlock("", "")) return nullptr;  // unlock answers "still locked"
  return doc;
}

std::vector<std::string> page_texts(const poppler::document& doc, int max_pages) {
  std::vector<std::string> pages;
  for (int i = 0; i < max_pages && i < doc.pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc.create_page(i));
    if (!page) break;
    auto bytes = page->text().to_utf8();
    pages.emplace_back(bytes.begin(), bytes.end());
  }
  return pages;
}

bool whole_document(int argc, char** argv) { return argc == 2 && std::string(argv[1]) == "--whole"; }

int parse_max_pages(int argc, char** argv) {
  if (whole_document(argc, argv)) return INT32_MAX;
  if (argc == 3 && std::string(argv[1]) == "--max-pages") {
    int n = std::atoi(argv[2]);
    if (n > 0) return n;
  }
  return kDefaultMaxPages;
}

}  // namespace

int main(int argc, char** argv) {
  int max_pages = parse_max_pages(argc, argv);
  poppler::set_debug_error_function(quiet_poppler, nullptr);
  std::string data = read_all_stdin();
  const char* why = "";
  auto doc = open_document(data, &why);
  if (!doc) {
    if (!whole_document(argc, argv)) return 0;
    std::fprintf(stderr, "%s\n", why);
    return 2;
  }
  std::string out;
  for (const auto& text : page_texts(*doc, max_pages)) {
    out += std::to_string(text.size());
    out += '\n';
    out += text;
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) return 1;
  return 0;
}
