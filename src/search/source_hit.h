// The pieces of a search answer that every reading command shares: the id
// and source object of a hit in a local file, and cutting a text to a number
// of characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace korvel {

// "local:{path}:{line}", the id of a hit in a local file.
std::string local_hit_id(std::string_view path, std::uint64_t line);

// The part of `path` after its last "/": the whole path when it has none,
// empty when it ends in "/".
std::string_view path_title(std::string_view path);

// {"kind": "local", "ref": path, "title": path_title(path)}, keys in this order.
Json local_source(std::string_view path);

// White space trimmed at both ends, then first_chars.
std::string_view trimmed_prefix(std::string_view text, std::size_t count);

}  // namespace korvel
