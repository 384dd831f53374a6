// The in-place scan against the full parser: JsonScan must accept exactly
// the texts parse_json accepts (after the same UTF-8 repair) and read the
// same value from them. A table of texts near the grammar's edges, then
// texts made and broken by a seeded generator.
#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace korvel {
namespace {

// Reads the next value through the scan into the JSON parse_json would build
// (objects keep a repeated key's last value in its first place); false when
// the scan refuses it.
bool scanned_value(JsonScan& scan, Json& out) {
  // The kind only picks the reader, which can still refuse; a nested refusal is handed back
  // through the callback's false. On false, out may hold a half-built value, so callers drop it.
  switch (scan.peek()) {
    case JsonKind::kObject:
      out = Json::object();
      return scan.object([&](const JsonString& key) {
        Json value;
        if (!scanned_value(scan, value)) return false;
        out[key.decode()] = std::move(value);
        return true;
      });
    case JsonKind::kArray:
      out = Json::array();
      return scan.array([&] {
        Json value;
        if (!scanned_value(scan, value)) return false;
        out.push_back(std::move(value));
        return true;
      });
    case JsonKind::kString: {
      JsonString text;
      if (!scan.string(text)) return false;
      out = text.decode();
      return true;
    }
    case JsonKind::kNumber: {
      std::string_view token;
      if (!scan.number(token)) return false;
      // The parser's own reading of the token alone gives its type and value;
      // a token it refuses shows as a string, which no parsed value matches.
      auto number = parse_json(token);
      out = number ? *number : Json("refused number " + std::string(token));
      // Replaces the value when the two sides disagree on whether the token is unsigned, so that a
      // difference of type alone still fails the comparison of the written texts.
      if (number && number->is_number_unsigned() != json_number_is_unsigned(token)) out = "unsigned differs";
      return true;
    }
    case JsonKind::kTrue:
    case JsonKind::kFalse: {
      bool value = false;
      if (!scan.boolean(value)) return false;
      out = value;
      return true;
    }
    case JsonKind::kNull:
      out = nullptr;
      return scan.null();
    case JsonKind::kNone:
      break;
  }
  return false;
}

// "refused" or the compact JSON read, by the scan (over the repaired text)
// and by parse_json.
std::string through_scan(std::string_view text) {
  // The scan reads this string in place, so it has to outlive the scan. The parser is given the
  // raw text instead, as it does the same repair itself.
  const std::string repaired = lossy_utf8(text);
  JsonScan scan(repaired);
  Json value;
  // One good value is not enough: finish() must agree as well, so "1 2" does not pass on its first
  // number.
  if (!scanned_value(scan, value) || !scan.finish()) return "refused";
  return dump_json(value);
}

std::string through_parser(std::string_view text) {
  auto value = parse_json(text);
  // The bare word cannot be mistaken for a value read, since a JSON string "refused" would be
  // written with its quotes.
  return value ? dump_json(*value) : "refused";
}

std::string nested(int depth, char open, char close, std::string_view inside) {
  std::string out;
  // An object level opens a member too, so inside has to be a value there: depth 2 around "1"
  // gives {"k":{"k":1}}. Arrays may take an empty inside: depth 2 gives [[]].
  for (int i = 0; i < depth; ++i) out += open == '{' ? "{\"k\":" : std::string(1, open);
  out += inside;
  return out + std::string(static_cast<size_t>(depth), close);
}

TEST(JsonScan, AcceptsWhatTheParserAcceptsAtTheEdges) {
  // No answers are listed, as the parser's own answer is the expected one. Texts with a NUL are
  // built with an explicit length, because a plain literal would end at the NUL. The long runs of
  // nines lie on both sides of the largest double: 300 digits fit, 309 do not.
  const std::vector<std::string> texts = {
      // nothing, white space, the byte-order mark
      "",
      " ",
      "\t\n\r {} \n",
      "\f{}",
      "\v{}",
      "\xC2\xA0{}",
      std::string("{}\0x", 4),
      std::string("{\0}", 3),
      "\xEF\xBB\xBF",
      "\xEF\xBB\xBF{}",
      " \xEF\xBB\xBF{}",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      // literals
      "true",
      "false",
      "null",
      "tru",
      "truex",
      "nul",
      "null ",
      " false",
      "True",
      "NaN",
      "Infinity",
      "-Infinity",
      // numbers
      "0",
      "-0",
      "01",
      "-01",
      "00",
      "1.",
      ".1",
      "1.5",
      "-1.5e3",
      "1e",
      "1e+",
      "1E5",
      "1e-5",
      "1E+05",
      "-",
      "+1",
      "1e309",
      "-1e309",
      "1e-400",
      "2.2250738585072014e-308",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "0x10",
      "1_000",
      std::string(300, '9'),
      std::string(309, '9'),
      std::string(400, '9'),
      "0." + std::string(400, '1'),
      // strings and their escapes
      "\"\"",
      "\"abc",
      "abc\"",
      "\"\\u0000\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud83d\\ude00\"",
      "\"\\uD83D\\uDE00\"",
      "\"\\ud83d\\u0041\"",
      "\"\\ud83d\\ud83d\"",
      "\"\\ud83d\"x",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\\x41\"",
      "\"\\'\"",
      "\"\\/\\\\\\\"\\b\\f\\n\\r\\t\"",
      "\"\\a\"",
      "\"\t\"",
      "\"\n\"",
      "\"\x1f\"",
      "\"\x7f\"",
      "\"\xff\"",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xC0\xAF\"",
      "\xff",
      "\"a\\\"",
      "'a'",
      // structures
      "{",
      "}",
      "[",
      "]",
      "[1,]",
      "[,1]",
      "[1,,2]",
      "[1 2]",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{,}",
      "{1:2}",
      "{\"a\":1 \"b\":2}",
      "{\"a\" : 1 , \"b\" : [ ] }",
      "{'a':1}",
      "[][]",
      "{}{}",
      "1 2",
      "[1] x",
      "/* c */{}",
      "{}//",
      "{\"a\":1,\"a\":2}",
      "{\"a\":1,\"b\":2,\"a\":{\"c\":[3]}}",
      "{\"\\u0061\":1,\"a\":2}",
      // nesting at and past the limit, and brackets inside strings
      nested(kMaxJsonDepth, '[', ']', ""),
      nested(kMaxJsonDepth + 1, '[', ']', ""),
      nested(kMaxJsonDepth, '{', '}', "1"),
      nested(kMaxJsonDepth + 1, '{', '}', "1"),
      nested(kMaxJsonDepth - 1, '[', ']', "\"" + std::string(300, '[') + "\""),
      nested(kMaxJsonDepth, '[', ']', "\"\\\"[\""),
      "[" + std::string(300, '[') + "]",
  };
  // The message is cut to 60 bytes because the nested texts run to hundreds.
  for (const auto& text : texts) EXPECT_EQ(through_scan(text), through_parser(text)) << text.substr(0, 60);
}

// Texts made of JSON values with random white space, escapes and numbers,
// then broken at random places with the bytes the grammar turns on.
class TextMaker {
 public:
  // The generator is the only state, so one seed gives the same texts again on the same toolchain
  // and a failing index can be reproduced.
  explicit TextMaker(std::uint32_t seed) : rng_(seed) {}

  std::string text() {
    std::string out = pick(20) == 0 ? "\xEF\xBB\xBF" : "";
    out += space() + value(0) + space();
    // A third of the texts stay unbroken, the rest take one to three breaks, each applied to the
    // result of the one before. The loop stops at an empty text because broken() needs a byte to
    // pick. A broken text can still be valid, for instance when one digit replaces another.
    const int breaks = pick(3) == 0 ? 0 : 1 + pick(3);
    for (int i = 0; i < breaks && !out.empty(); ++i) broken(out);
    return out;
  }

 private:
  // Gives 0 to n - 1; n must be at least 1, or the distribution's range would be upside down.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <class T>
  const T& one_of(const std::vector<T>& items) {
    return items[static_cast<size_t>(pick(static_cast<int>(items.size())))];
  }

  std::string space() {
    // Repeated entries act as weights: three of the eight are empty, so much of the text stays
    // compact.
    static const std::vector<std::string> spaces = {"", "", "", " ", "\n", "\t", "\r\n", "  "};
    return one_of(spaces);
  }

  std::string value(int depth) {
    // Kinds 0 and 1 are the containers. Past depth 6 the draw is 2 to 6, which leaves strings,
    // numbers and literals, so the recursion ends with at most seven containers inside each other.
    const int kind = depth > 6 ? 2 + pick(5) : pick(7);
    switch (kind) {
      case 0: {
        std::string out = "{" + space();
        // n is drawn once, in the initialiser; a pick in the condition would draw again on each
        // pass. Keys come from a small stock of pieces, so repeated keys turn up and exercise the
        // rule that the last value wins.
        for (int i = 0, n = pick(4); i < n; ++i) {
          if (i > 0) out += "," + space();
          out += string() + space() + ":" + space() + value(depth + 1) + space();
        }
        return out + "}";
      }
      case 1: {
        std::string out = "[" + space();
        for (int i = 0, n = pick(4); i < n; ++i) {
          if (i > 0) out += space() + "," + space();
          out += value(depth + 1);
        }
        return out + space() + "]";
      }
      case 2:
      case 3:
        return string();
      case 4:
        return number();
      default: {
        static const std::vector<std::string> literals = {"true", "false", "null"};
        return one_of(literals);
      }
    }
  }

  std::string string() {
    static const std::vector<std::string> pieces = {"a",
                                                    "key",
                                                    " ",
                                                    "\\\"",
                                                    "\\\\",
                                                    "\\/",
                                                    "\\n",
                                                    "\\t",
                                                    "\\b",
                                                    "\\u0041",
                                                    "\\u00e9",
                                                    "\\u0000",
                                                    "\\ud83d\\ude00",
                                                    "\\ud800",
                                                    "\\udfff",
                                                    "\xC3\xA9",
                                                    "\xE2\x82\xAC",
                                                    "\xF0\x9F\x98\x80",
                                                    "[",
                                                    "{",
                                                    "]",
                                                    "\\u20ac",
                                                    "\\uD834\\uDD1E"};
    std::string out = "\"";
    for (int i = 0, n = pick(5); i < n; ++i) out += one_of(pieces);
    return out + "\"";
  }

  std::string number() {
    static const std::vector<std::string> signs = {"", "", "-"};
    // These sit around the limits of the number types: 9007199254740993 is 2^53 + 1, which a
    // double cannot hold, and 18446744073709551615 is the largest unsigned 64-bit value, followed
    // by its successor. Joined with the exponents they also overflow and underflow: 42e308 is too
    // large for a double, and 1e-330 is too small.
    static const std::vector<std::string> whole = {
        "0", "1", "7", "42", "9007199254740993", "18446744073709551615", "18446744073709551616", "9223372036854775808"};
    static const std::vector<std::string> fractions = {"", "", ".5", ".0", ".25", ".000001"};
    static const std::vector<std::string> exponents = {"", "", "", "e3", "E-2", "e+10", "e308", "e309", "e-330"};
    return one_of(signs) + one_of(whole) + one_of(fractions) + one_of(exponents);
  }

  // One break: a byte taken out, a byte put in, a byte changed, or the end cut.
  void broken(std::string& text) {
    // Bytes are used one at a time, so a piece of a longer UTF-8 sequence usually lands without
    // its partners and the repair has work to do.
    static const std::string bytes =
        std::string("{}[]:,\"\\ u0123456789aeE.+-tfnlr\t\n\r\f\x01\x7f") + "\xC3\xA9\xFF\xED\xA0\x80\xEF\xBB\xBF";
    const size_t at = static_cast<size_t>(pick(static_cast<int>(text.size())));
    const char byte = bytes[static_cast<size_t>(pick(static_cast<int>(bytes.size())))];
    switch (pick(4)) {
      case 0:
        text.erase(at, 1);
        break;
      case 1:
        // at is below the size, so the byte goes in front of an existing one and is never
        // appended.
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
        break;
      case 2:
        text[at] = byte;
        break;
      default:
        // Keeps the first at bytes; with at 0 the text becomes empty, which ends the loop in
        // text().
        text.resize(at);
        break;
    }
  }

  std::mt19937 rng_;
};

TEST(JsonScan, AcceptsWhatTheParserAcceptsOnGeneratedTexts) {
  TextMaker maker(20250515);
  // Counted for the bounds at the end: if nearly all of the 20000 texts were refused, or nearly
  // all accepted, equal answers would prove little. The accepted share has to lie between a
  // quarter and three quarters.
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = maker.text();
    const std::string parsed = through_parser(text);
    // Stops at the first difference, with the index and the text needed to repeat it.
    ASSERT_EQ(through_scan(text), parsed) << "text " << i << ": " << text;
    if (parsed != "refused") ++accepted;
  }
  // Both sides of the grammar were tried.
  EXPECT_GT(accepted, 5000);
  EXPECT_LT(accepted, 15000);
}

}  // namespace
}  // namespace korvel
