/*
 * Turns typed search text into an FTS5 MATCH text in two steps: query_words cuts out lower-cased
 * words, and fts_match_expression quotes and joins them.
 */
#include "base/query_words.h"

#include "base/text.h"

namespace korvel {

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  size_t start = std::string_view::npos;
  // Ends the open word, if there is one; npos in start means none is open. The length counts
  // bytes, so "a" is dropped while "é", two bytes in UTF-8, is kept.
  auto close = [&](size_t end) {
    if (start != std::string_view::npos && end - start >= 2)
      words.push_back(lower_full(query.substr(start, end - start)));
    start = std::string_view::npos;
  };
  for (size_t at = 0; at < query.size();) {
    size_t length = 1;
    const char32_t c = decode_utf8(query, at, length);
    if (is_alphanumeric(c)) {
      if (start == std::string_view::npos) start = at;
    } else {
      close(at);
    }
    at += length;
  }
  // A word reaching the end of the query has no separator after it to close it.
  close(query.size());
  return words;
}

// The quotes make FTS5 read a word such as AND or NOT as text, not as an operator. An empty list
// gives an empty string.
std::string fts_match_expression(const std::vector<std::string>& words, std::string_view joiner) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += joiner;
    out += '"';
    for (char c : words[i]) {
      if (c == '"') out += '"';  // FTS5 reads "" inside a string as one quote
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace korvel
