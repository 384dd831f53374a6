// A JSON text read in place, for readers that want a few members of large
// lines (transcripts) and nothing else.
//
// The scan accepts exactly the texts `parse_json` (base/json.h) accepts:
// the same grammar, white space and leading byte-order mark, string escapes
// and surrogate pairs, a number that overflows a double refused, nesting up
// to kMaxJsonDepth; text that is not valid UTF-8 is refused (callers repair
// it first with lossy_utf8, as parse_json does). Nothing is built: strings are
// handed out as spans of the text and decoded only when asked, and a value
// nobody wants is checked and passed over.
//
// Pure, on the caller's thread. A scan that fails once stays failed: every
// later call answers false.
#pragma once

#include <string>
#include <string_view>

#include "base/json_depth.h"

namespace korvel {

// A string token as it stands in the text, between its quotes. Checked by
// the scan: decoding cannot fail.
struct JsonString {
  std::string_view raw;  // the bytes between the quotes
  bool escaped = false;  // holds a backslash escape

  // The string's text, escapes decoded.
  std::string decode() const;
  // Whether the decoded text equals `text` (no allocation when not escaped).
  bool equals(std::string_view text) const;
};

enum class JsonKind { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull, kNone };

class JsonScan {
 public:
  // Starts at the beginning of `text` (kept by reference: it must outlive
  // the scan), past a byte-order mark.
  explicit JsonScan(std::string_view text);

  // The kind of the next value, after white space, by its first byte; kNone
  // at the end of the text, on a byte that starts no value, or once failed.
  JsonKind peek();

  // Reads a value of one kind; false (and the scan failed) when the next
  // value is of another kind or is not valid.
  bool string(JsonString& out);
  bool boolean(bool& out);
  bool null();
  // A number token as written, e.g. "-1.5e3".
  bool number(std::string_view& token);

  // Reads an object: `member(const JsonString& key)` is called for each
  // member with the scan before its value, and must read that value (any
  // read, `skip` included) and answer whether to go on. False when the
  // object is not valid, nested too deeply, or `member` answered false.
  template <class Member>
  bool object(Member&& member);
  // Reads an array: `element()` reads each element and answers whether to go on.
  template <class Element>
  bool array(Element&& element);

  // Checks and passes over the next value, whatever it is.
  bool skip();

  // True when nothing but white space is left (and the scan has not failed).
  bool finish();

  bool failed() const { return failed_; }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  void skip_space();
  bool expect(char c);
  bool open(char c);  // the container's opening byte, counted against the depth limit
  bool literal(std::string_view word);
  bool scan_string(JsonString& out);
  bool scan_number(std::string_view& token);

  std::string_view text_;
  size_t at_ = 0;
  int depth_ = 0;
  bool failed_ = false;
};

// Whether a number token read by the scan is a whole number that fits in an
// unsigned 64-bit integer ("0", "42"; not "-0", "1.0", "1e3"), as
// parse_json types it unsigned.
bool json_number_is_unsigned(std::string_view token);

template <class Member>
bool JsonScan::object(Member&& member) {
  if (!open('{')) return false;
  skip_space();
  if (at_ < text_.size() && text_[at_] == '}') {
    ++at_;
    --depth_;
    return true;
  }
  for (;;) {
    JsonString key;
    skip_space();
    if (!scan_string(key) || !expect(':')) return fail();
    if (!member(static_cast<const JsonString&>(key)) || failed_) return fail();
    skip_space();
    if (at_ >= text_.size()) return fail();
    const char c = text_[at_++];
    if (c == '}') break;
    if (c != ',') return fail();
  }
  --depth_;
  return true;
}

template <class Element>
bool JsonScan::array(Element&& element) {
  if (!open('[')) return false;
  skip_space();
  if (at_ < text_.size() && text_[at_] == ']') {
    ++at_;
    --depth_;
    return true;
  }
  for (;;) {
    if (!element() || failed_) return fail();
    skip_space();
    if (at_ >= text_.size()) return fail();
    const char c = text_[at_++];
    if (c == ']') break;
    if (c != ',') return fail();
  }
  --depth_;
  return true;
}

}  // namespace korvel
