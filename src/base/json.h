// JSON reading and writing.
//
// `Json` keeps keys in insertion order, so an object written key by key comes
// out in that order (several stored and sent formats fix their key order).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace korvel {

using Json = nlohmann::ordered_json;

struct JsonReadOptions {
  bool reject_duplicate_keys = false;  // a key seen twice in one object is an error
};

// Parses one JSON text. Invalid UTF-8 inside the text is replaced by U+FFFD
// before parsing rather than failing. Errors read "invalid JSON: <detail>" or
// "duplicate key <name>".
[[nodiscard]] Result<Json> parse_json(std::string_view text, JsonReadOptions options = {});

// Serialises compactly; invalid UTF-8 in strings is written as U+FFFD.
std::string dump_json(const Json& value);

// Serialises with two-space indentation (files meant for people to read).
std::string dump_json_pretty(const Json& value);

// Returns the text with every invalid UTF-8 sequence replaced by U+FFFD, as a
// lossy decoder does (one replacement per maximal invalid subpart).
std::string lossy_utf8(std::string_view text);

// True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace korvel
