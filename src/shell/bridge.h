// The page bridge: one message from a page ({kind:"command",command,args} or
// {kind:"shell",op,args}) carried to the command table or to one of the
// shell's own operations, and exactly one reply ({ok: value} or {err: text})
// carried back. Knows nothing of GTK: the window side hands it messages and
// sends its replies.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/command_table.h"
#include "base/json.h"
#include "base/result.h"

namespace korvel {

// Receives the one reply of a message, possibly on another thread.
using PageReply = std::function<void(Json reply)>;

// One shell operation: the calling window's label and the arguments; answers
// through `done` exactly once, possibly later and on another thread.
using ShellOperation =
    std::function<void(const std::string& window, const Json& args, std::function<void(Result<Json>)> done)>;

// {"ok": value} for a value, {"err": text} for an error.
Json page_reply(const Result<Json>& answer);

class PageBridge {
 public:
  // `commands` must outlive the bridge.
  PageBridge(const CommandTable& commands, std::map<std::string, ShellOperation, std::less<>> operations);

  // Handles one message of the page in `window`. Replies exactly once:
  // - a command: the table's answer; "Command <name> not found" for a name
  //   the table does not hold; commands declared Thread::kOffMain and task
  //   commands answer from another thread, every other command before this
  //   returns;
  // - a shell operation: its answer; "Unknown shell operation <op>" for one
  //   the shell does not offer; "internal error: <op> stopped without
  //   answering" for one that threw, here or on another thread, before it
  //   answered (logged and reported as a panic where it threw);
  // - anything else: "A page message needs a kind of command or shell".
  void handle(const std::string& window, const Json& message, PageReply reply) const;

 private:
  const CommandTable& commands_;
  std::map<std::string, ShellOperation, std::less<>> operations_;
};

}  // namespace korvel
