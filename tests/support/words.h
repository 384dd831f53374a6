// Words of a transcript, for comparing what was heard with what was said.
// Header-only: the benchmarks use it too.
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace korvel::testing {

// The lower-case words of `text` (runs of ASCII letters and "'"),
// punctuation dropped.
inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
      word += char(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

}  // namespace korvel::testing
