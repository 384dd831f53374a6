/*
 * Walks the text once with a moving start offset, yielding slices.
 */
#include "sources/lines.h"

namespace korvel {

std::vector<std::string_view> split_line_views(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    // Testing `end > start` first keeps text[end - 1] inside the current line, even at offset 0.
    size_t stop = (end > start && text[end - 1] == '\r') ? end - 1 : end;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace korvel
