// How deeply outside JSON may nest.
//
// Every reader of JSON that comes from outside (transcripts, service
// messages, settings files, MCP requests) refuses a text nested deeper than
// kMaxJsonDepth: the library's copy, comparison and writing of a value recurse
// once per level. `parse_json` and `parse_json_members` (base/json.h) refuse
// such a text with "invalid JSON: nested deeper than 256 levels".
#pragma once

#include <string_view>

namespace korvel {

// The deepest nesting of arrays and objects a reader accepts.
inline constexpr int kMaxJsonDepth = 256;

// True when `text`, read as JSON, opens more than `limit` arrays and objects
// inside one another. Brackets inside strings do not count; the text is not
// otherwise checked. One pass, no allocation.
bool json_deeper_than(std::string_view text, int limit = kMaxJsonDepth);

}  // namespace korvel
