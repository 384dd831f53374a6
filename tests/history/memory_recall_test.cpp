// The memory-program recall against the fake program: the exchange, the
// answers it reads, its failures and its time budget.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "history/memory_client.h"
#include "history/recall.h"
#include "history/recall_test_hooks.h"
#include "support/fake_memory_program.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeMemoryProgram;
using testing::ScopedEnv;
using testing::TempDir;

// "id|ts|text|title|project" per event, comma-joined.
std::string summary(const std::vector<Event>& events) {
  // A missing project prints as "-", which keeps it apart from an empty one. Fields are not
  // escaped, so expected texts should avoid "|" and ",".
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ",";
    out += e.id + "|" + e.ts + "|" + e.text + "|" + e.source.title + "|" + e.project.value_or("-");
  }
  return out;
}

std::string failure_of(const RecallOutcome& outcome) { return outcome.failure.value_or("none"); }

// Linux only: /proc/self/task holds one entry for each thread of this process.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class Recall : public ::testing::Test {
 protected:
  // The budget and the client are set for the whole process, so both are put back here, even after
  // a failed assertion, before the next test runs.
  void TearDown() override {
    set_recall_budget_for_tests(std::nullopt);
    set_recall_client(nullptr);
  }
  // Declared before home_env_, which takes its path. Destruction runs the other way round, so HOME
  // is restored before the folder goes away.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
};

TEST_F(Recall, TheExchangeSendsTheThreeMessagesAndKeepsDecisions) {
  FakeMemoryProgram program;
  const auto outcome = recall_decisions("korvel-app");
  EXPECT_EQ(failure_of(outcome), "none");
  // A note is dropped, the decision listed twice comes once (from the
  // results), a decision without a body gives its snippet.
  EXPECT_EQ(summary(outcome.events),
            "brenlow:01HZX3Q4ABCDEFGHJKMNPQRSTV|2024-06-08T23:42:38Z|Use SQLite|Storage|korvel-app,"
            "brenlow:short|1970-01-01T00:00:00Z|use WAL|Snippet only|korvel-app");
  for (const auto& e : outcome.events) {
    EXPECT_EQ(e.kind, EventKind::kDecision);
    EXPECT_EQ(e.actor, Actor::kSystem);
    EXPECT_EQ(e.source.kind, SourceKind::kBrenlow);
    EXPECT_FALSE(e.session_id);
  }
  // The log pins the exact bytes sent, with object keys in alphabetical order. The notification
  // carries no id, so nothing answers it and the tool call follows as id 2. The name asked for
  // travels as "text", while "project" is fixed to "oblen". The folder is made canonical because a
  // process sees its working directory with symbolic links resolved.
  EXPECT_EQ(
      program.log(),
      "argv [\"--root\", \"" + home_.path().string() +
          "\"]\n"
          "cwd " +
          fs::canonical(home_.path()).string() +
          "\n"
          "read {\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"capabilities\":{},"
          "\"clientInfo\":{\"name\":\"korvel\",\"version\":\"" KORVEL_VERSION
          "\"},\"protocolVersion\":\"2024-11-05\"}}\n"
          "read {\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
          "read "
          "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{\"kind\":\"decision\","
          "\"limit\":50,\"project\":\"oblen\",\"text\":\"korvel-app\"},\"name\":\"mem_recall\"}}\n");
  EXPECT_TRUE(program.alive().empty());
}

TEST_F(Recall, FailuresAndOddAnswers) {
  // An error wins over a result in the same message and is quoted as compact JSON. A reply whose
  // id is the text "2" does not answer request 2, so it is passed over until the stream ends. A
  // tool error in plain text counts as an empty answer, not a failure. In the array form position
  // stands for the key: "A1", "decision", "T", "B" and "" are read as id, kind, title, body and
  // snippet. A null list fails, although a missing one is accepted.
  struct Case {
    const char* name;
    const char* mode;
    const char* result;  // FAKE_BRENLOW_RESULT
    const char* reply;   // FAKE_BRENLOW_REPLY
    std::string failure;
    std::string events;
  } cases[] = {
      {"quits at once", "quit", nullptr, nullptr, "initialize: the server stopped talking", ""},
      {"error and result", "normal", nullptr,
       R"({"jsonrpc":"2.0","id":2,"result":{},"error":{"message":"no","code":7}})",
       R"(tools/call: {"code":7,"message":"no"})", ""},
      {"id as text", "normal", nullptr, R"({"jsonrpc":"2.0","id":"2","result":{}})",
       "tools/call: the server stopped talking", ""},
      {"neither", "normal", nullptr, R"({"jsonrpc":"2.0","id":2})", "tools/call: no result", ""},
      {"plain-text tool error", "normal", R"({"content":[{"type":"text","text":"mem_recall failed"}],"isError":true})",
       nullptr, "none", ""},
      {"a real zero", "normal", R"({"structuredContent":{"results":[]}})", nullptr, "none", ""},
      {"array form", "normal", R"({"structuredContent":[[["A1","decision","T","B",""]]]})", nullptr, "none",
       "brenlow:A1|1970-01-01T00:00:00Z|B|T|p"},
      {"null list", "normal", R"({"structuredContent":{"results":null}})", nullptr,
       "invalid type: null, expected a sequence", ""},
  };
  for (const auto& c : cases) {
    FakeMemoryProgram program(c.mode);
    ScopedEnv result("FAKE_BRENLOW_RESULT", c.result);
    ScopedEnv reply("FAKE_BRENLOW_REPLY", c.reply);
    const auto outcome = recall_decisions("p");
    EXPECT_EQ(failure_of(outcome), c.failure) << c.name;
    EXPECT_EQ(summary(outcome.events), c.events) << c.name;
    EXPECT_TRUE(program.alive().empty()) << c.name;
  }
}

TEST_F(Recall, AMissingProgramIsNamed) {
  // The search path is reduced to a folder without the program, so starting it fails and the
  // system's own error text follows the name.
  ScopedEnv path("PATH", home_.path().c_str());
  const auto outcome = recall_decisions("p");
  EXPECT_EQ(failure_of(outcome), "brenlow-mcp: No such file or directory");
  EXPECT_TRUE(outcome.events.empty());
}

// At the deadline the program is killed and reaped and the worker ends:
// neither outlives the recall, however often it runs.
TEST_F(Recall, NothingOutlivesATimeOut) {
  for (const char* mode : {"slow", "silent"}) {
    FakeMemoryProgram program(mode);
    set_recall_budget_for_tests(1500ms);
    // Counted before the first recall, as the level the count has to come back to.
    const size_t threads = thread_count();
    // Runs twice because something left behind by each recall would add up. The two starts checked
    // below show that the second recall launched a program of its own.
    for (int round = 0; round < 2; ++round) {
      const auto outcome = recall_decisions("p");
      EXPECT_EQ(failure_of(outcome), "brenlow-mcp did not answer within 1.5s") << mode;
      EXPECT_TRUE(outcome.events.empty());
    }
    EXPECT_EQ(program.started().size(), 2u) << mode;
    EXPECT_TRUE(program.alive().empty()) << mode;
    // The worker thread ends right after the program is reaped.
    for (int i = 0; i < 200 && thread_count() > threads; ++i) std::this_thread::sleep_for(10ms);
    // Reached after at most 200 waits of 10 ms, about two seconds. Fewer threads than at the start
    // are fine, since an unrelated one may have ended meanwhile.
    EXPECT_LE(thread_count(), threads) << mode;
  }
}

TEST_F(Recall, AClientOfItsOwnIsNotWaitedForPastTheBudget) {
  FakeMemoryProgram program;
  set_recall_budget_for_tests(50ms);
  // Stands in for the program and answers 250 ms after the budget of 50 ms has run out, so its one
  // event is discarded. It captures nothing, because it may still be sleeping when the test body
  // has ended.
  set_recall_client([](const fs::path&, const std::string&) -> Result<std::vector<Event>> {
    std::this_thread::sleep_for(300ms);
    return std::vector<Event>(1);
  });
  EXPECT_EQ(failure_of(recall_decisions("p")), "brenlow-mcp did not answer within 50ms");
}

// The first ten characters of a ULID are its time in milliseconds, in Crockford base 32. Letter
// case does not matter and the rest of the id is not needed, so the first two rows agree. Anything
// unreadable gives the epoch. "0000000001" is readable, but its single millisecond is lost in
// whole seconds, so it looks the same.
TEST(MemoryTime, ReadsTheTimePartOfAnId) {
  struct Case {
    const char* id;
    const char* time;
  } cases[] = {
      {"01HZX3Q4ABCDEFGHJKMNPQRSTV", "2024-06-08T23:42:38Z"},
      {"01hzx3q4ab", "2024-06-08T23:42:38Z"},
      {"01HZX3Q4A", "1970-01-01T00:00:00Z"},   // shorter than ten bytes
      {"01HZX3Q4AU", "1970-01-01T00:00:00Z"},  // U is no Crockford digit
      {"01HZX3Q4A\xc3\xa9", "1970-01-01T00:00:00Z"},
      {"0000000001", "1970-01-01T00:00:00Z"},
      {"", "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_time(c.id), c.time) << c.id;
}

TEST(DecodeRecall, ShapesThatAreNotARecallFail) {
  struct Case {
    const char* json;
    std::string error;  // "" for success
  } cases[] = {
      {R"({"results":[{"id":"a"}],"other":1})", ""},
      {R"([])", ""},
      {R"([[],[],[]])", "invalid length 3, expected struct Recall with 2 elements"},
      {R"(null)", "invalid type: null, expected struct Recall"},
      {R"("text")", "invalid type: string \"text\", expected struct Recall"},
      {R"({"results":[{"id":5}]})", "invalid type: number 5, expected a string"},
      {R"({"results":[["a","b","c","d","e","f"]]})", "invalid length 6, expected struct Memory with 5 elements"},
      {R"({"connected":[7]})", "invalid type: number 7, expected struct Memory"},
  };
  for (const auto& c : cases) {
    // parse throws on malformed JSON, so each row must be valid JSON and only its shape is under
    // test.
    auto decoded = decode_recall(nlohmann::json::parse(c.json));
    // Success is turned into "", so one comparison covers both outcomes and an unexpected error
    // shows its message.
    EXPECT_EQ(decoded ? "" : decoded.error().message, c.error) << c.json;
  }
}

}  // namespace
}  // namespace korvel
