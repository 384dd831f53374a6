// The command table: the one way the pages (through the desktop shell) and
// any other transport reach the application's commands.
//
// Each command has a name, a list of typed arguments read by key before its
// body runs, and a body answering a JSON value or a user-facing error
// sentence. Commands marked kOnCall are answered on the calling thread;
// kTask commands run on the blocking pool and answer from there. The table
// knows nothing of windows: a transport hands it a name and a payload and
// gets exactly one answer back through the reply callback.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace korvel {

// How an argument is read from the arguments object.
enum class ArgType {
  kText,              // a string; required, null is an invalid type
  kFlag,              // true or false; required
  kNumber,            // any JSON number, read as double; required
  kOptionalText,      // a string; absent or null: none
  kOptionalFlag,      // true or false; absent or null: none
  kOptionalCount,     // a non-negative integer (uint64); absent or null: none
  kOptionalTextList,  // an array of strings; absent or null: none
  kStructured,        // any JSON value but null, read by the body; required.
                      // With `variants`: a name, given as "name" or {"name": null}.
};

// Whether an argument of this type may be absent or null, which reads as
// none; every other type is required. The one rule of every reader: the
// table's decoder, the pages' contract and the MCP tools' schema and decoder.
bool is_optional(ArgType type);

struct ArgSpec {
  std::string key;  // camelCase, as the page sends it
  ArgType type = ArgType::kText;
  std::vector<std::string> variants;  // kStructured only: the accepted names
  // kStructured without variants only: refuses a value of the wrong shape;
  // its error text is the reason in the argument error.
  std::function<Status(const Json&)> check;
};

// The decoded arguments of one call. A body asks only for keys its command
// declares, with the accessor of the declared type (anything else is a
// programming error and throws std::out_of_range, which the table answers as
// an internal error).
class CommandArgs {
 public:
  const std::string& text(std::string_view key) const;
  bool flag(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  std::optional<std::uint64_t> optional_count(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_text_list(std::string_view key) const;
  // kStructured: the value as sent; with variants, the chosen name as a string.
  const Json& structured(std::string_view key) const;

 private:
  friend class CommandTable;
  const Json& at(std::string_view key) const;
  std::map<std::string, Json, std::less<>> values_;  // absent optionals are null
};

enum class Runs { kOnCall, kTask };

using CommandBody = std::function<Result<Json>(const CommandArgs&)>;

// Where a transport with a main thread of its own (the desktop shell) runs a
// kOnCall command: there, or on the blocking pool for a body that may wait a
// long time (a call's capture starting, an outside program, a desktop tool),
// so that the window never freezes. The table itself runs both on the call.
enum class Thread { kMain, kOffMain };

// A command, declared with designated initialisers naming only what differs
// from the defaults:
//   {.name = "refresh_source",
//    .runs = Runs::kTask,
//    .args = {{"path", ArgType::kText}},
//    .body = [imports](const CommandArgs& a) { return refresh(imports, a.text("path")); },
//    .answer = "SourceStats"}
struct Command {
  std::string name;
  Runs runs = Runs::kOnCall;
  std::vector<ArgSpec> args;  // read in this order; the first failure answers
  CommandBody body;
  Thread thread = Thread::kMain;  // kOnCall only
  // The pages' shape of a successful answer, when the command gives one: a
  // shape of web/src/bridge/shapes.ts ("SourceStats"), "X[]" for a list of X
  // whose malformed elements are dropped, or "boolean", "text", "number",
  // "null". A command with a shape is recorded by
  // tools/contract/recorded_answers.cpp, whose steps run it.
  std::string answer;
};

// A call's payload: the arguments object (null counts as {}), or raw bytes,
// which no keyed argument accepts.
struct BytesPayload {
  std::string bytes;
};
using CommandPayload = std::variant<Json, BytesPayload>;

// Receives the one answer of a call, possibly on another thread.
using CommandReply = std::function<void(Result<Json>)>;

// Wraps `reply` so that its caller gets exactly one answer, whatever runs the
// body and wherever it fails: the first answer goes through and later ones
// are dropped; when the last copy of the wrapper goes away unanswered (a body
// that threw on a pool thread, which dropped its job), the caller gets
// reply_dropped(name) from the thread that dropped it. Thread-safe.
CommandReply reply_once(std::string name, CommandReply reply);

// "internal error: <name> stopped without answering".
std::string reply_dropped(std::string_view name);

// "Command <name> not found": what a transport answers for an unknown name.
std::string command_not_found(std::string_view name);

class CommandTable {
 public:
  // Adds a command. Fails when the name is empty or already taken.
  // Thread-safe; register before the transports start.
  [[nodiscard]] Status add(Command command);
  // Adds every command; goes on past a refused one and answers the first
  // refusal, so one clash never hides the rest of a subsystem's commands.
  [[nodiscard]] Status add_all(std::vector<Command> commands);

  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;
  // The command registered under `name` (its body included), or null.
  std::shared_ptr<const Command> find(std::string_view name) const;

  // Runs a call. Returns false, without calling `reply`, when the name is not
  // a command (byte-exact match). Otherwise returns true and `reply` gets the
  // answer exactly once: before returning for kOnCall commands, from a pool
  // thread for kTask commands. An argument that is missing or of the wrong
  // type answers "invalid args `<key>` for command `<name>`: <reason>" and the
  // body does not run. A body that throws answers "internal error: <what>";
  // a reply lost any other way answers reply_dropped(name).
  bool dispatch(std::string_view name, CommandPayload payload, CommandReply reply) const;

  // dispatch, with the answer as a future; an unknown name answers
  // command_not_found at once.
  std::future<Result<Json>> call(std::string_view name, CommandPayload payload = Json::object()) const;

  // Reads `payload` by the command's argument specs (its body is not used),
  // failing as dispatch answers a bad argument. For transports that take
  // arguments in their own words (the MCP tools).
  [[nodiscard]] static Result<CommandArgs> decode(const Command& command, const CommandPayload& payload);

 private:
  mutable std::shared_mutex mu_;  // guards commands_
  std::map<std::string, std::shared_ptr<const Command>, std::less<>> commands_;
};

}  // namespace korvel
