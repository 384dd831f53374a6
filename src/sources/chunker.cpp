#include "sources/chunker.h"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <stdexcept>

#include "base/json.h"
#include "base/launch_log.h"
#include "base/text.h"
#include "base/threads.h"
#include "sources/code_chunker.h"
#include "sources/csv_chunker.h"
#include "sources/pdf_text.h"
#include "sources/vault_note.h"
#include "sources/vault_settings.h"

namespace korvel {
namespace {

constexpr std::size_t kSectionBytes = 700;
constexpr std::string_view kTermSeparator = " \xC2\xB7 ";  // " · "

// Sets the thread's quiet-panics flag and gives back its earlier value on
// every way out.
class QuietPanics {
 public:
  QuietPanics() : before_(quiet_panics()) { set_quiet_panics(true); }
  ~QuietPanics() { set_quiet_panics(before_); }
  QuietPanics(const QuietPanics&) = delete;
  QuietPanics& operator=(const QuietPanics&) = delete;

 private:
  bool before_;
};

bool is_anchor_text(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    char32_t c = decode_utf8(text, at, length);
    if (c != U'-' && !is_alphanumeric(c)) return false;
    at += length;
  }
  return true;
}

// The block id of the first line whose last " ^" is followed by an id.
std::optional<std::string> find_anchor(std::string_view text) {
  for (std::string_view line : split_line_views(text)) {
    std::size_t mark = line.rfind(" ^");
    if (mark == std::string_view::npos) continue;
    std::string_view rest = line.substr(mark + 2);
    if (is_anchor_text(rest)) return std::string(rest);
  }
  return std::nullopt;
}

std::string heading_label(std::string_view line) {
  std::size_t hashes = line.find_first_not_of('#');
  if (hashes == std::string_view::npos) return {};
  return std::string(trim_white(line.substr(hashes)));
}

std::optional<std::string> note_date(std::string_view path, const VaultNote& note, const VaultInfo& vault) {
  if (vault.daily_notes) {
    auto date = daily_note_date(vault.root, std::filesystem::path(std::string(path)), *vault.daily_notes);
    if (date) return date;
  }
  return front_matter_date(note.front_matter);
}

void add_link_name(std::vector<std::string>& names, std::string name) {
  if (name.empty()) return;
  for (const auto& seen : names) {
    if (seen == name) return;
  }
  names.push_back(std::move(name));
}

std::string link_name(const WikiLink& link, const VaultInfo& vault) {
  std::string_view target = link.target;
  std::size_t slash = target.rfind('/');
  std::string_view last = slash == std::string_view::npos ? target : target.substr(slash + 1);
  auto known = vault.names.find(slug(last));
  return known != vault.names.end() ? known->second : std::string(last);
}

// The note's terms, in order: date, link names, #tags, type/status/project.
std::vector<std::string> note_terms(const VaultNote& note, const std::optional<std::string>& date,
                                    const VaultInfo& vault) {
  std::vector<std::string> terms;
  if (date) terms.push_back(*date);
  std::vector<std::string> names;
  for (const auto& link : note.links) {
    add_link_name(names, link_name(link, vault));
    add_link_name(names, link.display);
  }
  terms.insert(terms.end(), names.begin(), names.end());
  for (const auto& tag : note.tags) terms.push_back("#" + tag);
  for (const char* key : {"type", "status", "project"}) {
    auto values = note.front_matter.find(key);
    if (values == note.front_matter.end()) continue;
    for (const auto& value : values->second) {
      if (value.find("[[") == std::string::npos) terms.push_back(value);
    }
  }
  return terms;
}

std::string join_terms(const std::vector<std::string>& terms) { return join(terms, kTermSeparator); }

// A PDF extractor that could not start or ran out of time: nothing is known
// about the document, so the file fails like an embedding failure and is
// tried again, instead of being skipped until it changes.
struct PassingFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Cuts by kind. Failures of the PDF extractor surface as exceptions here so
// that they take the same path as any other unexpected failure.
std::vector<Chunk> cut_by_kind(std::string_view path, std::string_view content, const VaultInfo& vault) {
  switch (file_kind(path)) {
    case FileKind::kCode:
      return chunk_code(path, lossy_utf8(content));
    case FileKind::kMarkdown:
      return chunk_markdown(path, content, vault);
    case FileKind::kCsv:
      return chunk_csv(content);
    case FileKind::kPdf: {
      bool passing = false;
      auto pages = read_pdf_pages(content, &passing);
      if (!pages && passing) throw PassingFailure(pages.error().message);
      if (!pages) throw std::runtime_error(pages.error().message);
      return pdf_page_chunks(*pages);
    }
    case FileKind::kText:
      break;
  }
  return chunk_text(lossy_utf8(content));
}

// Runs `body` (cutting or embedding one file) with the thread's quiet-panics
// flag set. Anything unexpected it throws is logged and answered as success
// with no chunks, so that the file is stored with its hash and not cut again
// until it changes; a PDF extractor that could not run is answered as an error.
template <class Body>
Result<FileChunks> guarded(std::string_view path, Body&& body) {
  QuietPanics quiet;
  std::string why;
  try {
    return body();
  } catch (const PassingFailure& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  // The failure itself goes to the log as the failure handler would write it;
  // no problem report is filed while the flag is set.
  launch_log("panic: " + why);
  launch_log(fmt::format("index: {}, could not be read; skipped until it changes", lossy_utf8(path)));
  return FileChunks{};
}

// Embeds every chunk that is not code in one call; may throw.
Result<FileChunks> embed_cut(EmbeddingModel& model, std::string_view path, FileChunks out) {
  if (out.chunks.empty()) return out;
  if (file_kind(path) == FileKind::kCode) {
    out.vectors.resize(out.chunks.size());
    return out;
  }
  std::vector<std::string> texts;
  texts.reserve(out.chunks.size());
  for (const auto& chunk : out.chunks) texts.push_back(chunk.text);
  auto vectors = embed_texts_by_length(model, texts);
  if (!vectors) return std::unexpected(vectors.error());
  if (vectors->size() != texts.size()) {
    return fail(fmt::format("embedding model: expected {} vectors, got {}", texts.size(), vectors->size()));
  }
  out.vectors = std::move(*vectors);
  return out;
}

}  // namespace

Result<FileChunks> cut_file(std::string_view path, std::string_view content, const VaultInfo& vault) {
  return guarded(path, [&]() -> Result<FileChunks> { return FileChunks{cut_by_kind(path, content, vault), {}}; });
}

Result<FileChunks> embed_chunks(EmbeddingModel& model, std::string_view path, FileChunks cut) {
  return guarded(path, [&]() { return embed_cut(model, path, std::move(cut)); });
}

Result<FileChunks> chunk_file(EmbeddingModel& model, std::string_view path, std::string_view content,
                              const VaultInfo& vault) {
  auto cut = cut_file(path, content, vault);
  if (!cut) return cut;
  return embed_chunks(model, path, std::move(*cut));
}

std::vector<Chunk> chunk_text(std::string_view text) {
  std::vector<Chunk> chunks;
  auto lines = split_line_views(text);
  std::vector<std::string_view> collected;
  std::size_t collected_bytes = 0;
  std::optional<std::string> label;
  std::uint32_t start = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with('#')) {
      if (!collected.empty() && collected_bytes >= kSectionBytes) {
        push_section(chunks, collected, std::move(label), start, static_cast<std::uint32_t>(i));
        collected.clear();
        collected_bytes = 0;
        label.reset();
        start = static_cast<std::uint32_t>(i + 1);
      }
      if (!label) label = heading_label(line);
    }
    collected.push_back(line);
    collected_bytes += line.size() + 1;
  }
  push_section(chunks, collected, std::move(label), start, static_cast<std::uint32_t>(lines.size()));
  return chunks;
}

void push_section(std::vector<Chunk>& chunks, const std::vector<std::string_view>& lines,
                  std::optional<std::string> label, std::uint32_t line_start, std::uint32_t line_end) {
  std::string joined = join(lines, "\n");
  std::string text(trim_white(joined));
  if (text.empty()) return;  // an empty section adds nothing; its label goes with it
  auto anchor = find_anchor(text);
  chunks.push_back(Chunk{std::move(text), std::move(label), std::move(anchor), line_start, line_end});
}

std::vector<Chunk> chunk_markdown(std::string_view path, std::string_view content, const VaultInfo& vault) {
  VaultNote note = parse_note(lossy_utf8(content));
  auto date = note_date(path, note, vault);
  std::string terms = join_terms(note_terms(note, date, vault));
  auto chunks = chunk_text(note.body);
  for (auto& chunk : chunks) {
    chunk.line_start += note.front_matter_lines;
    chunk.line_end += note.front_matter_lines;
    if (!terms.empty()) chunk.text = terms + "\n" + chunk.text;
    if (!chunk.label && date) chunk.label = date;
  }
  if (chunks.empty() && !terms.empty()) {
    chunks.push_back(Chunk{terms, date, std::nullopt, 0, note.front_matter_lines});
  }
  return chunks;
}

}  // namespace korvel
