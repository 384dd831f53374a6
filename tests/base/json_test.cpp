#include "base/json.h"
#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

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
  // the library's reader would stop at the NUL and take {} for the whole text
  for (auto parsed : {parse_json(std::string("{}\0x", 4)), parse_json_members(std::string("{}\0x", 4), {"a"})}) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, "invalid JSON: a NUL byte at byte 2");
  }
}

TEST(Json, InvalidUtf8IsReplacedNotFatal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ok", "ok"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated sequence: one replacement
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

// Every reader of outside JSON refuses nesting past one limit, before the
// library's recursive copy, comparison or writing could meet it.
TEST(Json, NestingPastTheLimitIsRefusedByEveryReader) {
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    bool refused;
  } cases[] = {
      {arrays(kMaxJsonDepth), false},
      {arrays(kMaxJsonDepth + 1), true},
      {R"({"a":)" + arrays(kMaxJsonDepth - 1) + "}", false},
      {R"({"a":)" + arrays(kMaxJsonDepth) + "}", true},
      {R"({"a":")" + std::string(1000, '[') + R"("})", false},     // brackets inside a string do not count
      {R"({"a":"\"", "b":)" + arrays(kMaxJsonDepth) + "}", true},  // an escaped quote ends no string
      {arrays(200000), true},
  };
  const std::string refusal = "invalid JSON: nested deeper than 256 levels";
  for (const auto& c : cases) {
    const std::string what = c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)";
    EXPECT_EQ(json_deeper_than(c.text), c.refused) << what;
    auto whole = parse_json(c.text);
    EXPECT_EQ(whole ? "read" : whole.error().message, c.refused ? refusal : "read") << what;
    auto members = parse_json_members(c.text, {"a", "b"});
    EXPECT_EQ(members ? "read" : members.error().message, c.refused ? refusal : "read") << what;
  }
}

// The one writer of the service's request bodies and the MCP answers: keys
// in byte order at every depth, whatever order they were written in.
TEST(Json, SortedFormWritesKeysInByteOrderAtEveryDepth) {
  Json nested = Json::object();
  nested["b"] = 1;
  nested["a"] = Json{{"d", Json::array({Json{{"z", 1}, {"y", 2}}})}, {"c", nullptr}};
  Json keys = Json::object();
  for (const char* key : {"\xC3\xA9", "z", "a", "Z"}) keys[key] = true;
  struct Case {
    Json value;
    std::string written;
  } cases[] = {
      {nested, R"({"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1})"},
      {keys, "{\"Z\":true,\"a\":true,\"z\":true,\"\xC3\xA9\":true}"},
      {Json("a/b\"\\\n\x01\xC3\xA9"), "\"a/b\\\"\\\\\\n\\u0001\xC3\xA9\""},
      {Json::array({1.5, 2.0, -3, 18446744073709551615ull, std::nan("")}), "[1.5,2.0,-3,18446744073709551615,null]"},
      {Json(std::string("a\xFF"
                        "b")),
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted_json(c.value), c.written);
    EXPECT_EQ(dump_sorted_json(to_sorted_json(c.value)), c.written);
  }
}

// Objects large enough to be indexed behave exactly as the plain ordered
// object of the JSON library: one seeded run of random changes and lookups
// against it, written out after every step.
TEST(Json, LargeObjectsBehaveAsThePlainOrderedObject) {
  using Plain = nlohmann::ordered_json;
  std::mt19937 random(37);
  Json ours = Json::object();
  Plain plain = Plain::object();
  auto key = [&] { return "k" + std::to_string(random() % 300); };
  for (int step = 0; step < 6000; ++step) {
    const std::string k = key();
    const int value = static_cast<int>(random() % 1000);
    switch (random() % 8) {
      case 0:
      case 1:
      case 2:
        ours[k] = value;
        plain[k] = value;
        break;
      case 3:
        EXPECT_EQ(ours.emplace(k, value).second, plain.emplace(k, value).second) << k;
        break;
      case 4:
        EXPECT_EQ(ours.erase(k), plain.erase(k)) << k;
        break;
      case 5:
        if (auto it = ours.find(k); it != ours.end()) ours.erase(it);
        if (auto it = plain.find(k); it != plain.end()) plain.erase(it);
        break;
      case 6: {
        const Json& reader = ours;
        EXPECT_EQ(reader.contains(k), plain.contains(k)) << k;
        EXPECT_EQ(reader.count(k), plain.count(k)) << k;
        if (plain.contains(k)) {
          EXPECT_EQ(reader.at(k).get<int>(), plain.at(k).get<int>()) << k;
        }
        break;
      }
      default:
        if (random() % 50 == 0) {
          ours.clear();
          plain.clear();
        }
        break;
    }
    ASSERT_EQ(ours.dump(), plain.dump()) << "after step " << step;
  }
  // A copy and a re-read keep the order and still find every member.
  Json copy = *parse_json(dump_json(ours));
  for (const auto& [k, v] : plain.items()) EXPECT_EQ(copy.at(k), v.get<int>()) << k;
  EXPECT_EQ(dump_json(copy), plain.dump());
}

TEST(Json, DuplicateKeysInALargeObjectKeepTheirFirstPlaceAndTheLastValue) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"again","k39":"last"})";
  auto ours = parse_json(text);
  ASSERT_TRUE(ours);
  EXPECT_EQ(dump_json(*ours), nlohmann::ordered_json::parse(text).dump());
  EXPECT_EQ((*ours)["k3"], "again");
  EXPECT_EQ(ours->begin().key(), "k0");
  EXPECT_EQ(ours->size(), 40u);
}

}  // namespace
}  // namespace korvel
