#include "sources/csv_chunker.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "sources/vault_note.h"

namespace korvel {
namespace {

constexpr std::size_t kChunkBytes = 1400;
constexpr std::uint32_t kChunkLines = 8;
constexpr std::string_view kPairSeparator = " \xC2\xB7 ";  // " · "
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct CsvRecord {
  std::vector<std::string> fields;
  std::uint32_t line = 0;  // 1-based line the record begins on
};

// A CSV reader that counts lines the way the records end them: "\n", "\r\n"
// and a lone "\r" each end one line, inside quoted fields too.
class CsvReader {
 public:
  explicit CsvReader(std::string_view input) : in_(input) {
    if (in_.starts_with(kUtf8Bom)) in_.remove_prefix(kUtf8Bom.size());
  }

  // The next record; none at the end of the input. Blank lines are no records.
  std::optional<CsvRecord> next() {
    while (at_ < in_.size() && (in_[at_] == '\n' || in_[at_] == '\r')) take_line_break();
    if (at_ >= in_.size()) return std::nullopt;
    CsvRecord record;
    record.line = line_;
    for (;;) {
      record.fields.push_back(read_field());
      if (at_ >= in_.size()) break;
      if (in_[at_] == ',') {
        ++at_;
        continue;
      }
      take_line_break();
      break;
    }
    return record;
  }

 private:
  // Consumes "\r\n", "\r" or "\n" at the current position.
  void take_line_break() {
    if (in_[at_] == '\r' && at_ + 1 < in_.size() && in_[at_ + 1] == '\n') ++at_;
    ++at_;
    ++line_;
  }

  // Reads one field up to (not including) its ',' or line break.
  std::string read_field() {
    std::string value;
    if (at_ < in_.size() && in_[at_] == '"') {
      ++at_;
      read_quoted(value);
    }
    while (at_ < in_.size() && in_[at_] != ',' && in_[at_] != '\n' && in_[at_] != '\r') value += in_[at_++];
    return value;
  }

  // Reads a quoted field's content up to its closing quote (or the end).
  void read_quoted(std::string& value) {
    while (at_ < in_.size()) {
      char c = in_[at_];
      if (c == '"') {
        if (at_ + 1 < in_.size() && in_[at_ + 1] == '"') {
          value += '"';
          at_ += 2;
          continue;
        }
        ++at_;
        return;
      }
      if (c == '\n' || (c == '\r' && !(at_ + 1 < in_.size() && in_[at_ + 1] == '\n'))) ++line_;
      value += c;
      ++at_;
    }
  }

  std::string_view in_;
  std::size_t at_ = 0;
  std::uint32_t line_ = 1;
};

bool all_valid_utf8(const std::vector<std::string>& fields) {
  return std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return is_valid_utf8(f); });
}

std::string row_text(const std::vector<std::string>& headers, const std::vector<std::string>& fields) {
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view value = trim_white(fields[i]);
    if (value.empty()) continue;
    if (!text.empty()) text.append(kPairSeparator);
    text.append(i < headers.size() ? headers[i] : std::string("Column"));
    text.append(": ");
    text.append(value);
  }
  return text;
}

std::uint32_t newlines_in(const std::vector<std::string>& fields) {
  std::uint32_t count = 0;
  for (const auto& field : fields) count += static_cast<std::uint32_t>(std::count(field.begin(), field.end(), '\n'));
  return count;
}

void close_chunk(std::vector<Chunk>& chunks, Chunk& open) {
  if (!open.text.empty()) chunks.push_back(std::move(open));
  open = Chunk{};
}

}  // namespace

std::vector<Chunk> chunk_csv(std::string_view content) {
  CsvReader reader(content);
  auto header = reader.next();
  if (!header || !all_valid_utf8(header->fields)) return {};
  std::vector<Chunk> chunks;
  Chunk open;
  std::size_t open_bytes = 0;  // row texts of the open chunk, without the "\n" between them
  while (auto record = reader.next()) {
    if (!all_valid_utf8(record->fields)) continue;  // an unreadable record is skipped
    std::string text = row_text(header->fields, record->fields);
    if (text.empty()) continue;
    std::uint32_t line = record->line;
    if (!open.text.empty() && open_bytes + text.size() <= kChunkBytes && line - open.line_start < kChunkLines) {
      open_bytes += text.size();
      open.text += '\n';
      open.text += text;
    } else {
      close_chunk(chunks, open);
      open_bytes = text.size();
      open.text = std::move(text);
      open.line_start = line;
    }
    open.line_end = line + newlines_in(record->fields);
  }
  close_chunk(chunks, open);
  return chunks;
}

}  // namespace korvel
