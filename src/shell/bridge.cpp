/*
 * Routes a page message by its kind to the command table or to a named shell operation, and turns
 * the Result that comes back into an ok or err reply. Each closure holds its own copy of the
 * reply, so an answer can arrive after handle has returned.
 */
#include "shell/bridge.h"

#include "base/threads.h"

namespace korvel {
namespace {

// The arguments object of a message: absent or null counts as {}.
Json args_of(const Json& message) {
  auto it = message.find("args");
  return it == message.end() || it->is_null() ? Json::object() : *it;
}

// A missing key and a non-string value both give an empty string, so {kind: 5} ends at the last
// error reply.
std::string text_field(const Json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json page_reply(const Result<Json>& answer) {
  if (answer) return Json{{"ok", *answer}};
  return Json{{"err", answer.error().message}};
}

PageBridge::PageBridge(const CommandTable& commands, std::map<std::string, ShellOperation, std::less<>> operations)
    : commands_(commands), operations_(std::move(operations)) {}

void PageBridge::handle(const std::string& window, const Json& message, PageReply reply) const {
  const std::string kind = message.is_object() ? text_field(message, "kind") : std::string();
  if (kind == "command") {
    std::string name = text_field(message, "command");
    auto answer = [reply](Result<Json> r) { reply(page_reply(r)); };
    // Holds copies of name and args because the pool may run this after message is gone; the
    // bridge itself is only pointed to and must outlive posted work.
    auto run = [this, name, args = args_of(message), answer] {
      if (!commands_.dispatch(name, args, answer)) answer(fail(command_not_found(name)));
    };
    // An unknown name finds no command, so it runs on this thread and dispatch's false becomes the
    // not-found answer.
    auto command = commands_.find(name);
    if (command && command->thread == Thread::kOffMain) {
      BlockingPool::shared().post(run);
    } else {
      run();
    }
    return;
  }
  if (kind == "shell") {
    const std::string op = text_field(message, "op");
    auto it = operations_.find(op);
    if (it == operations_.end()) {
      reply(page_reply(fail("Unknown shell operation " + op)));
      return;
    }
    auto done = reply_once(op, [reply](Result<Json> r) { reply(page_reply(r)); });
    // An operation that throws here, or on the thread it handed its work to,
    // still answers: reply_once answers when its last copy goes unanswered.
    if (!run_guarded("shell operation " + op, [&] { it->second(window, args_of(message), done); })) {
      done(fail(reply_dropped(op)));
    }
    return;
  }
  reply(page_reply(fail("A page message needs a kind of command or shell")));
}

}  // namespace korvel
