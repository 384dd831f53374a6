// JSON reading and writing.
//
// `Json` keeps keys in insertion order, so an object written key by key comes
// out in that order (several stored and sent formats fix their key order);
// finding or adding a member of a large object does not search the others
// (json_object.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_object.h"
#include "base/result.h"
#include "base/text.h"  // lossy_utf8 and is_valid_utf8 lived here; kept for their users

namespace korvel {

using Json = nlohmann::basic_json<IndexedOrderedMap>;

struct JsonReadOptions {
  bool reject_duplicate_keys = false;  // a key seen twice in one object is an error
};

// Parses one JSON text. Invalid UTF-8 inside the text is replaced by U+FFFD
// before parsing rather than failing. Errors read "invalid JSON: <detail>" or
// "duplicate key <name>"; a NUL byte anywhere is invalid ("invalid JSON: a
// NUL byte at byte <n>"), as JSON text holds none.
[[nodiscard]] Result<Json> parse_json(std::string_view text, JsonReadOptions options = {});

// Parses one JSON text of a known shape, keeping of its objects only the
// members named in `keep` and dropping every other member unseen (so large
// values nobody reads never reach memory). A path names a member by its keys
// from the top, joined by "/", with "*" for any element of an array:
// "message/content/*/text". A kept member's own sub-members are all kept
// unless `keep` names some of them. A member named in `keep` (or lying on
// the way to one) that appears twice in its object fails with
// "duplicate key <path>"; duplicates of dropped members are ignored. Invalid
// JSON, invalid UTF-8, a NUL byte or trailing text fail with "invalid JSON:
// <detail>".
[[nodiscard]] Result<Json> parse_json_members(std::string_view text, const std::vector<std::string>& keep);

// Serialises compactly; invalid UTF-8 in strings is written as U+FFFD.
std::string dump_json(const Json& value);

// Serialises with two-space indentation (files meant for people to read).
std::string dump_json_pretty(const Json& value);

// JSON whose objects keep their keys in ascending byte order, whatever order
// they were written in: the service's request bodies and the MCP answers.
using SortedJson = nlohmann::json;

// `value` with the keys of every object in byte order.
SortedJson to_sorted_json(const Json& value);

// Serialises compactly; invalid UTF-8 in strings is written as U+FFFD.
std::string dump_sorted_json(const SortedJson& value);

// Compact JSON with the keys of every object in byte order:
// dump_sorted_json(to_sorted_json(value)).
std::string sorted_json(const Json& value);

}  // namespace korvel
