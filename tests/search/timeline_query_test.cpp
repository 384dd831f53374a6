/*
 * Drives the `timeline` and `timeline_query` commands through the fixture's command table, over
 * rows put straight into `events` with SQL. Each database test inserts its rows first and then
 * compares the JSON answer, as ids, single fields or the whole dumped text. Failures come back
 * through the same helpers as "error: ..." strings, so one call form serves both outcomes. The
 * last test needs no store and checks the generated SQL text alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "search/search_fixture.h"
#include "search/timeline_query.h"

namespace korvel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TimelineTest : public StoreTest {
 protected:
  // One events row; `extra` overrides columns by SQL text ("project" -> "NULL").
  void event(const std::string& id, const std::string& ts, const std::string& kind = "note",
             const std::string& text = "did a thing", std::map<std::string, std::string> extra = {}) {
    // Values are SQL expressions, so an override must bring its own quotes ("'git'") and may also
    // be NULL or a blob literal.
    std::map<std::string, std::string> columns = {{"id", quote(id)},
                                                  {"ts", quote(ts)},
                                                  {"kind", quote(kind)},
                                                  {"project", quote("korvel")},
                                                  {"actor", quote("me")},
                                                  {"text", quote(text)},
                                                  {"entities", quote("[]")},
                                                  {"source_kind", quote("local")},
                                                  {"source_ref", quote("ref-" + id)},
                                                  {"session_id", "NULL"}};
    for (auto& [k, v] : extra) columns[k] = v;
    std::string names, values;
    // Names and values are built in one pass, so both lists keep the same column order.
    for (auto& [k, v] : columns) {
      names += (names.empty() ? "" : ",") + k;
      values += (values.empty() ? "" : ",") + v;
    }
    exec("INSERT INTO events (" + names + ") VALUES (" + values + ")");
  }
  // Doubles each single quote, as SQL literals need: it's becomes 'it''s'.
  static std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  // Calls a command through the test's command table: the answer, or
  // "error: <text>" as a JSON string.
  Json call_command(const std::string& name, Json args) {
    // get() blocks until the command has finished, so a test may insert rows and query in plain
    // sequence.
    auto answer = commands().call(name, std::move(args)).get();
    return answer ? *answer : Json("error: " + answer.error().message);
  }
  Json timeline(Json args) { return call_command("timeline", std::move(args)); }
  Json query(Json args) { return call_command("timeline_query", std::move(args)); }
};

TEST_F(TimelineTest, OrderingAndLimits) {
  EXPECT_EQ(timeline(Json::object()), Json::array());
  // Inserted out of time order, so an answer in insertion order would fail.
  event("ten", "2025-03-01T10:00:00Z");
  event("twelve", "2025-03-01T12:00:00Z");
  event("eleven", "2025-03-01T11:00:00Z");
  event("undated", "not a time");
  event("east", "2025-03-01T12:30:00+02:00");  // 10:30 UTC

  struct Case {
    Json limit;
    std::vector<std::string> ids;
  };
  // The limit keeps the newest rows but lists them oldest first: 2 gives eleven, twelve. The row
  // without a readable time counts as oldest, so 4 drops it. East sorts by its instant, between
  // ten and eleven, although its text would come after twelve's.
  std::vector<Case> cases = {
      {2, {"eleven", "twelve"}},
      {0, {}},
      {nullptr, {"undated", "ten", "east", "eleven", "twelve"}},
      {4, {"ten", "east", "eleven", "twelve"}},
      {100, {"undated", "ten", "east", "eleven", "twelve"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_of(timeline({{"limit", c.limit}}), "id"), c.ids) << c.limit;
  }
  // This is 2^64 - 1, too large for a signed 64-bit integer; it must be refused and not wrap to
  // -1.
  EXPECT_THAT(timeline({{"limit", 18446744073709551615ull}}).get<std::string>(), HasSubstr("out of range"));
  EXPECT_THAT(timeline({{"limit", -1}}).get<std::string>(), HasSubstr("invalid args `limit`"));
}

TEST_F(TimelineTest, ItemsCarryTheStoredValues) {
  // A NULL project becomes JSON null, the spaces after the entities array do no harm, and the
  // source title repeats the ref.
  event("plain", "2025-03-01T10:00:00Z", "commit", "fixed it",
        {{"project", "NULL"},
         {"source_kind", "'git'"},
         {"source_ref", "'abc123'"},
         {"entities", R"('[{"kind":"file","text":"a.rs","ref":"a.rs","start":0,"end":4}]  ')"}});
  // Entities that don't parse give an empty array and the row stays; `sessionId` appears in an
  // item only when the column is set.
  event("session", "2025-03-01T11:00:00Z", "question", "why?", {{"session_id", "'s1'"}, {"entities", "'not json'"}});
  // Any valid JSON in entities is passed on, even an object, and so is a kind outside the usual
  // ones.
  event("object", "2025-03-01T12:00:00Z", "note", "x", {{"entities", R"('{"a":1}')"}, {"kind", "'invented'"}});
  event("wrong type", "2025-03-01T13:00:00Z", "note", "x", {{"text", "x'6869'"}});  // a blob: left out

  Json items = timeline(Json::object());
  ASSERT_EQ(items.size(), 3u) << items;
  EXPECT_EQ(dump_json(items[0]),
            R"({"actor":"me","entities":[{"kind":"file","text":"a.rs","ref":"a.rs","start":0,"end":4}],"id":"plain",)"
            R"("kind":"commit","project":null,"source":{"kind":"git","ref":"abc123","title":"abc123"},)"
            R"("text":"fixed it","ts":"2025-03-01T10:00:00Z"})");
  EXPECT_EQ(
      dump_json(items[1]),
      R"({"actor":"me","entities":[],"id":"session","kind":"question","project":"korvel","sessionId":"s1",)"
      R"("source":{"kind":"local","ref":"ref-session","title":"ref-session"},"text":"why?","ts":"2025-03-01T11:00:00Z"})");
  EXPECT_EQ(items[2].at("entities"), Json::parse(R"({"a":1})"));
  EXPECT_EQ(items[2].at("kind"), "invented");
}

TEST_F(TimelineTest, QueryFilters) {
  // Minutes 0..79 of one hour, newest last; a few special ones after.
  for (int i = 0; i < 80; ++i)
    event(fmt::format("n{:02}", i), fmt::format("2025-03-01T{:02}:{:02}:00Z", 9 + i / 60, i % 60));
  event("edit", "2025-03-01T11:00:00Z", "edit", "/src/a.rs");
  event("window", "2025-03-01T11:01:00Z", "window", "Terminal");
  // This row and the image row never show up below, not even when their own words are searched.
  event("angle", "2025-03-01T11:02:00Z", "note", "<system>noise");
  event("image", "2025-03-01T11:03:00Z", "note", "[image 1] screenshot");
  event("other", "2025-03-01T11:04:00Z", "question", "Where is 100% done?", {{"project", "'Other'"}});
  event("nullproj", "2025-03-01T11:05:00Z", "claim", "no project here", {{"project", "NULL"}});
  std::string long_text;
  for (int i = 0; i < 1300; ++i) long_text += "é";
  event("long", "2025-03-01T08:00:00Z", "note", long_text);

  auto ids = [&](Json args) { return values_of(query(std::move(args)), "id"); };
  // Packs an answer into one string: 25 rows led by nullproj give "nullproj+24".
  auto first = [&](Json args) {
    auto all = ids(std::move(args));
    return all.empty() ? std::string("<none>") : all.front() + "+" + std::to_string(all.size() - 1);
  };
  struct Case {
    Json args;
    std::string expected;  // first id, "+" the count of the others
  };
  // Newest comes first. The default limit is 25, and 500 is cut to 60 although 83 rows qualify:
  // the 80 numbered ones, other, nullproj and long. `since` includes its instant and `until`
  // excludes it: 11:04 keeps other and nullproj, while 08:00:00 drops long. An unreadable `since`
  // matches nothing. Text ignores case and `_` matches any character, since no row contains one;
  // project compares case exactly.
  std::vector<Case> cases = {
      {Json::object(), "nullproj+24"},
      {{{"limit", 500}}, "nullproj+59"},
      {{{"limit", 0}}, "<none>"},
      {{{"limit", 5}}, "nullproj+4"},
      {{{"kinds", {"edit"}}}, "edit+0"},
      {{{"kinds", Json::array()}}, "nullproj+24"},
      {{{"kinds", {"window", "question"}}}, "other+1"},
      {{{"kinds", {"nothing"}}}, "<none>"},
      {{{"since", "2025-03-01T11:04:00Z"}}, "nullproj+1"},
      {{{"since", "2025-03-01T13:04:00+02:00"}}, "nullproj+1"},
      {{{"until", "2025-03-01T08:00:00Z"}}, "<none>"},
      {{{"until", "2025-03-01T08:00:01Z"}}, "long+0"},
      {{{"since", ""}}, "<none>"},
      {{{"since", "yesterday"}}, "<none>"},
      {{{"text", ""}}, "nullproj+24"},
      {{{"text", "_"}}, "nullproj+24"},
      {{{"text", "WHERE IS"}}, "other+0"},
      {{{"text", "100%"}}, "other+0"},
      {{{"project", "Other"}}, "other+0"},
      {{{"project", "other"}}, "<none>"},
      {{{"project", "korvel"}, {"limit", 60}}, "n79+59"},
      {{{"text", "noise"}}, "<none>"},
      {{{"text", "screenshot"}}, "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(first(c.args), c.expected) << dump_json(c.args);

  Json long_item = query({{"until", "2025-03-01T08:00:01Z"}});
  EXPECT_EQ(long_item[0].at("text"), long_text.substr(0, 2400));  // 1200 characters of 2 bytes
  // The item shape differs from `timeline`: the time is under `at`, and there is no `entities`
  // key.
  Json item = query({{"kinds", {"claim"}}});
  EXPECT_EQ(dump_json(item[0]),
            R"({"actor":"me","at":"2025-03-01T11:05:00Z","id":"nullproj","kind":"claim","project":null,)"
            R"("source":{"kind":"local","ref":"ref-nullproj","title":"ref-nullproj"},"text":"no project here"})");
  EXPECT_THAT(query({{"kinds", {1}}}).get<std::string>(), HasSubstr("invalid args `kinds`"));
  EXPECT_THAT(query({{"project", 3}}).get<std::string>(), HasSubstr("invalid args `project`"));
}

// Kinds are numbered from ?6, after lower numbers such as ?1 for the project, so they must be
// bound in that order. A count of zero switches to the default exclusion of edit and window, which
// is why an empty `kinds` array acts like none.
TEST(TimelineQuerySql, KindsBecomeNumberedPlaceholders) {
  EXPECT_THAT(timeline_query_sql(3), HasSubstr("WHERE kind IN (?6,?7,?8) AND (?1 IS NULL OR project = ?1)\n"));
  EXPECT_THAT(timeline_query_sql(0), HasSubstr("WHERE kind NOT IN ('edit', 'window') AND"));
}

}  // namespace
}  // namespace korvel::testing
