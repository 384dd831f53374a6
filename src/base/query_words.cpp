#include "base/query_words.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace korvel {
namespace {

bool is_word_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string lower(std::string_view word) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  const auto* bytes = reinterpret_cast<const uint8_t*>(query.data());
  const auto length = static_cast<int32_t>(query.size());
  int32_t start = -1;
  auto close = [&](int32_t end) {
    if (start >= 0 && end - start >= 2) words.push_back(lower(query.substr(start, end - start)));
    start = -1;
  };
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && is_word_char(c)) {
      if (start < 0) start = at;
    } else {
      close(at);
    }
  }
  close(length);
  return words;
}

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
