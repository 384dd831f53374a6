// The words of a search query and the full-text MATCH text made of them,
// shared by every search over an FTS5 table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// Splits `query` at every character that is neither alphabetic nor numeric
// (Unicode), drops the pieces shorter than 2 bytes, and lower-cases each with
// the full Unicode mapping; order and repeats are kept. Invalid UTF-8 counts
// as U+FFFD (a separator).
std::vector<std::string> query_words(std::string_view query);

// Each word in double quotes (a double quote inside a word doubled), joined
// by `joiner` (" AND ", " OR "): an FTS5 MATCH text.
std::string fts_match_expression(const std::vector<std::string>& words, std::string_view joiner);

}  // namespace korvel
