// The page bridge without a window: messages to the command table and to the
// shell's operations, and exactly one reply for each.
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "base/threads.h"

namespace korvel {
namespace {

// The callback owns the promise and the counter through shared pointers, so a reply that comes
// after the wait below has given up still has something valid to write to. Replies after the first
// are dropped here; the last test in the file records them instead.
Json handle(const PageBridge& bridge, const Json& message) {
  auto promise = std::make_shared<std::promise<Json>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  bridge.handle("panel", message, [promise, count](Json reply) {
    // fetch_add returns the old count, so just the first reply sees 0. A second set_value on the
    // same promise would throw std::future_error.
    if (count->fetch_add(1) == 0) promise->set_value(std::move(reply));
  });
  auto future = promise->get_future();
  // A timeout becomes the JSON string "no reply", which equals none of the expected objects, so
  // the case fails with its message instead of hanging the run.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no reply";
  return future.get();
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    EXPECT_TRUE(table_.add(
        Command{"echo", Runs::kOnCall, {{"text", ArgType::kText, {}}}, [](const CommandArgs& a) -> Result<Json> {
                  return Json(a.text("text"));
                }}));
    EXPECT_TRUE(table_.add(Command{"later", Runs::kTask, {}, [](const CommandArgs&) -> Result<Json> {
                                     return fail("That call was not found.");
                                   }}));
    // stands in for one of the commands that may wait: answered from the pool
    EXPECT_TRUE(table_.add(
        Command{"open_settings",
                Runs::kOnCall,
                {},
                [this](const CommandArgs&) -> Result<Json> { return Json(std::this_thread::get_id() != test_thread_); },
                Thread::kOffMain}));
    // Hands back what it was given, so the expected reply shows which window and args reached the
    // operation: {} when the message has no args.
    ops_["app.window"] = [](const std::string& window, const Json& args, std::function<void(Result<Json>)> done) {
      done(Json{{"window", window}, {"args", args}});
    };
  }

  CommandTable table_;
  std::map<std::string, ShellOperation, std::less<>> ops_;
  // Set before the constructor body runs, on the thread that later calls handle. open_settings
  // compares against it and answers true only when it ran on another thread.
  std::thread::id test_thread_ = std::this_thread::get_id();
};

TEST_F(BridgeTest, EveryMessageGetsOneReply) {
  PageBridge bridge(table_, ops_);
  struct Case {
    const char* message;
    // Compared as exact text, so key order and spacing count. A message without a command name is
    // looked up as the empty name, hence the two spaces in "Command  not found".
    const char* reply;
  } cases[] = {
      {R"({"kind":"command","command":"echo","args":{"text":"hi"}})", R"({"ok":"hi"})"},
      {R"({"kind":"command","command":"echo","args":{}})",
       R"({"err":"invalid args `text` for command `echo`: command echo missing required key text"})"},
      {R"({"kind":"command","command":"echo","args":null})",
       R"({"err":"invalid args `text` for command `echo`: command echo missing required key text"})"},
      {R"({"kind":"command","command":"later","args":{}})", R"({"err":"That call was not found."})"},
      {R"({"kind":"command","command":"Echo","args":{}})", R"({"err":"Command Echo not found"})"},
      {R"({"kind":"command","args":{}})", R"({"err":"Command  not found"})"},
      {R"({"kind":"command","command":"open_settings"})", R"({"ok":true})"},
      {R"({"kind":"shell","op":"app.window","args":{"a":1}})", R"({"ok":{"window":"panel","args":{"a":1}}})"},
      {R"({"kind":"shell","op":"app.window"})", R"({"ok":{"window":"panel","args":{}}})"},
      {R"({"kind":"shell","op":"app.quit"})", R"({"err":"Unknown shell operation app.quit"})"},
      {R"({"kind":"other"})", R"({"err":"A page message needs a kind of command or shell"})"},
      {R"("command")", R"({"err":"A page message needs a kind of command or shell"})"},
      {R"(null)", R"({"err":"A page message needs a kind of command or shell"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(handle(bridge, Json::parse(c.message))), c.reply) << c.message;
}

TEST_F(BridgeTest, AnOperationThatThrowsAnswersOnceWhereverItThrew) {
  using Done = std::function<void(Result<Json>)>;
  ops_["throws.here"] = [](const std::string&, const Json&, Done) { throw std::runtime_error("bad state"); };
  // The operation itself returns normally and the exception comes later, inside the pool's job, so
  // a catch around the call alone could not produce the expected error reply.
  ops_["throws.on.the.pool"] = [](const std::string&, const Json&, Done done) {
    BlockingPool::shared().post([done] { throw std::out_of_range("stoul"); });  // the job holds the reply
  };
  // The answer already given stands: the exception after it must not add an error reply.
  ops_["answers.then.throws"] = [](const std::string&, const Json&, Done done) {
    done(Json("first"));
    throw std::runtime_error("after the answer");
  };
  ops_["answers.twice"] = [](const std::string&, const Json&, Done done) {
    done(Json("first"));
    done(Json("second"));
  };
  PageBridge bridge(table_, ops_);
  struct Case {
    const char* op;
    const char* reply;
  } cases[] = {
      {"throws.here", R"({"err":"internal error: throws.here stopped without answering"})"},
      {"throws.on.the.pool", R"({"err":"internal error: throws.on.the.pool stopped without answering"})"},
      {"answers.then.throws", R"({"ok":"first"})"},
      {"answers.twice", R"({"ok":"first"})"},
  };
  for (const auto& c : cases) {
    auto replies = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    std::promise<void> first;
    auto arrived = first.get_future();
    bool set = false;
    // The operation's exception must not escape handle. The callback may run on a pool thread, so
    // the mutex guards both the list and the flag.
    EXPECT_NO_THROW(bridge.handle("panel", Json{{"kind", "shell"}, {"op", c.op}}, [&, replies, mu](Json reply) {
      std::lock_guard<std::mutex> l(*mu);
      replies->push_back(dump_json(reply));
      // Each reply is recorded above, but only the first finds the flag false and fulfils the
      // promise.
      if (!std::exchange(set, true)) first.set_value();
    })) << c.op;
    ASSERT_EQ(arrived.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.op << ": no reply";
    std::lock_guard<std::mutex> l(*mu);
    // Comparing the whole list, not just its first entry, makes a second recorded reply fail the
    // case.
    EXPECT_EQ(*replies, std::vector<std::string>{c.reply}) << c.op;
  }
}

}  // namespace
}  // namespace korvel
