/*
 * Turns JSON-lines text into a list of labelled examples, stopping at the first line it can't
 * accept. The public reader cuts the text into lines, parses each non-blank one and passes the
 * value down. The object and array forms are first reduced to the same three values, so one
 * function checks the fields whichever form was used. Errors travel back up as values: the lower
 * functions say what was wrong with a field or shape, and only the line loop knows the line number
 * and adds it. No state is kept between calls.
 */
#include "local/seed_examples.h"

#include <string>

#include "base/json.h"
#include "base/text.h"

namespace korvel {
namespace {

// Maps the speaker field to its enum by exact comparison, so "Me" or a number falls through to the
// error, which quotes the offending value as JSON.
Result<Speaker> speaker_from(const Json& value) {
  if (value == "me") return Speaker::kMe;
  if (value == "them") return Speaker::kThem;
  return fail("speaker: expected \"me\" or \"them\", got " + dump_json(value));
}

// Tries each listed kind against the name that example_kind_name gives it, so the accepted
// spellings follow that function instead of being repeated here. A kind absent from the list is
// rejected even if the enum has it, so a new enumerator must be added to the list, and to the
// hand-written error message too.
Result<ExampleKind> kind_from(const Json& value) {
  for (auto kind : {ExampleKind::kQuestion, ExampleKind::kClaim, ExampleKind::kPromise, ExampleKind::kNone})
    if (value == example_kind_name(kind)) return kind;
  return fail("kind: expected \"question\", \"claim\", \"promise\" or \"none\", got " + dump_json(value));
}

// Shared last step for both line forms. Fields are checked in the order text, speaker, kind, so a
// line with several bad fields reports only the first of them. An empty string passes as text,
// since only the type is tested.
Result<Example> example_from_fields(const Json& text, const Json& speaker, const Json& kind) {
  if (!text.is_string()) return fail("text: expected a string, got " + dump_json(text));
  auto s = speaker_from(speaker);
  // The error is passed on unchanged because it already names the field; parse_examples adds the
  // line number.
  if (!s) return std::unexpected(s.error());
  auto k = kind_from(kind);
  if (!k) return std::unexpected(k.error());
  return Example{text.get<std::string>(), *s, *k};
}

// Accepts either line form and checks its shape before reading any element, leaving the values
// themselves to example_from_fields.
Result<Example> example_from_json(const Json& value) {
  if (value.is_array()) {
    // The count must be exactly three, so the indexes 0 to 2 below exist. Unlike extra keys in an
    // object, extra array elements are an error: a four-element array fails with "got 4 elements".
    if (value.size() != 3)
      return fail("expected [text, speaker, kind], got " + std::to_string(value.size()) + " elements");
    return example_from_fields(value[0], value[1], value[2]);
  }
  if (!value.is_object()) return fail("expected an object or an array");
  // Presence is tested before the lookups below so that a missing key is reported by name. With
  // both "speaker" and "kind" absent, the message names "speaker", the earlier one in this list.
  for (const char* key : {"text", "speaker", "kind"})
    if (!value.contains(key)) return fail(std::string("missing key \"") + key + "\"");
  return example_from_fields(value.at("text"), value.at("speaker"), value.at("kind"));
}

}  // namespace

// Consumes the view from the front, one line per pass. The result is all or nothing: an error on a
// later line discards the examples already collected. Empty or wholly blank text succeeds with an
// empty list, and the examples keep the order of their lines.
Result<std::vector<Example>> parse_examples(std::string_view text) {
  std::vector<Example> examples;
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // When no line feed is left, end is npos and substr takes everything that remains, so a last
    // line without a terminator is still read.
    std::string_view line = text.substr(0, end);
    // The npos case is handled apart because npos + 1 wraps to 0, which would return the same text
    // again and loop forever. If the line feed is the last character, end + 1 equals the size and
    // substr gives an empty view, which ends the loop without an extra blank line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    // The empty test must come first, because back() on an empty view is undefined. Only one
    // carriage return is removed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) continue;
    // The parser accepts trailing white space only, and rejects a repeated key.
    auto json = parse_json(line, JsonReadOptions{.reject_duplicate_keys = true});
    // Malformed JSON is reported with the same "seed line N" prefix as a well-formed value of the
    // wrong shape, so callers see one error format.
    if (!json) return fail("seed line " + std::to_string(number), json.error());
    auto example = example_from_json(*json);
    if (!example) return fail("seed line " + std::to_string(number), example.error());
    examples.push_back(std::move(*example));
  }
  return examples;
}

}  // namespace korvel
