#include "base/json.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace korvel {
namespace {

TEST(Json, KeepsInsertionOrder) {
  Json j = Json::object();
  j["path"] = "/x";
  j["stage"] = "files";
  j["done"] = 1;
  EXPECT_EQ(dump_json(j), R"({"path":"/x","stage":"files","done":1})");
  EXPECT_EQ(dump_json(*parse_json(R"({"z":1,"a":2})")), R"({"z":1,"a":2})");
}

TEST(Json, DuplicateKeysRejectedOnlyWhenAsked) {
  const char* text = R"({"a":1,"b":{"a":2,"c":3},"a":4})";
  auto strict = parse_json(text, {.reject_duplicate_keys = true});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "duplicate key a");
  EXPECT_TRUE(parse_json(text));
  // The same key in sibling objects is not a duplicate.
  EXPECT_TRUE(parse_json(R"([{"a":1},{"a":2}])", {.reject_duplicate_keys = true}));
}

TEST(Json, InvalidInputIsAnErrorNotAThrow) {
  auto bad = parse_json("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("invalid JSON: ", 0), 0u);
}

TEST(Json, InvalidUtf8IsReplacedNotFatal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok", "ok"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},            // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;

  Json j = std::string("bad \xff byte");
  EXPECT_EQ(dump_json(j), "\"bad \xEF\xBF\xBD byte\"");
  auto parsed = parse_json("{\"t\":\"x\xff\"}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["t"], "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace korvel
