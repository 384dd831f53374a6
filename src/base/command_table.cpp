/*
 * Keeps a table of named commands and runs them on request. A call is looked up under a shared
 * lock, its arguments are checked and converted by their specs, and the body then runs on the
 * caller's thread or on the blocking pool. Bad arguments and throwing bodies both become error
 * answers. The reply of a found command is wrapped so that it is called at most once, and is still
 * called with an error when the work is dropped unfinished. The future-based call is a thin layer
 * over the same dispatch.
 */
#include "base/command_table.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "base/fault.h"
#include "base/launch_log.h"
#include "base/threads.h"

namespace korvel {
namespace {

// "null", "boolean true", "number 5", "string \"x\"", "array", "object".
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean {}", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + dump_json(value);
    case Json::value_t::string:
      return "string " + dump_json(value);
    case Json::value_t::array:
      return "array";
    default:
      return "object";
  }
}

// Answers the bare std::unexpected, which converts to a Result, so the ternaries below can pair it
// with a Result<Json>.
std::unexpected<Error> invalid_type(const Json& value, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

std::string one_of(const std::vector<std::string>& names) {
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "`" : ", `") + names[i] + "`";
  return out;
}

// A named variant: "name" or {"name": null}.
Result<Json> read_variant(const Json& value, const std::vector<std::string>& names) {
  // Both accepted forms are reduced to the bare name, so {"me": null} reaches the command body as
  // the string "me".
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return invalid_type(value, one_of(names));
  }
  for (const auto& n : names) {
    if (n == name) return Json(name);
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", name, one_of(names)));
}

Result<Json> read_count(const Json& value) {
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // one above the signed 64-bit maximum would then read as negative. A non-negative signed value
  // is stored again as unsigned below. 5.0 is a float and is refused as the wrong type.
  if (value.is_number_unsigned()) return value;
  if (value.is_number_integer()) {
    if (value.get<std::int64_t>() < 0) {
      return fail(fmt::format("invalid value: {}, expected a non-negative integer", describe(value)));
    }
    return Json(value.get<std::uint64_t>());
  }
  return invalid_type(value, "a non-negative integer");
}

Result<Json> read_text_list(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "an array of strings");
  for (const auto& item : value) {
    // The error describes the offending element, not the list: ["a", 3] gives "invalid type:
    // number 3, expected a string".
    if (!item.is_string()) return invalid_type(item, "a string");
  }
  return value;
}

// Reads one present, non-null value by its type.
Result<Json> read_present(const Json& value, const ArgSpec& spec) {
  switch (spec.type) {
    case ArgType::kText:
    case ArgType::kOptionalText:
      return value.is_string() ? Result<Json>(value) : invalid_type(value, "a string");
    case ArgType::kFlag:
    case ArgType::kOptionalFlag:
      return value.is_boolean() ? Result<Json>(value) : invalid_type(value, "a boolean");
    case ArgType::kNumber:
      // Integers are stored as double too, so a whole number beyond 2^53 may be rounded.
      return value.is_number() ? Result<Json>(Json(value.get<double>())) : invalid_type(value, "a number");
    case ArgType::kOptionalCount:
      return read_count(value);
    case ArgType::kOptionalTextList:
      return read_text_list(value);
    case ArgType::kStructured:
      // A variant list takes precedence, and check is then not consulted. With neither, the value
      // is passed on as it came.
      if (!spec.variants.empty()) return read_variant(value, spec.variants);
      if (spec.check) {
        if (auto st = spec.check(value); !st) return std::unexpected(st.error());
      }
      return value;
  }
  return fail("unknown argument type");
}

// The value of one argument, or the reason it cannot be read.
Result<Json> read_argument(const Json& object, const ArgSpec& spec, std::string_view command) {
  // A payload that is not an object counts as having no keys: optional arguments become null and
  // required ones are reported missing.
  const bool present = object.is_object() && object.contains(spec.key);
  if (!present) {
    if (is_optional(spec.type)) return Json(nullptr);
    return fail(fmt::format("command {} missing required key {}", command, spec.key));
  }
  const Json& value = object.at(spec.key);
  // For an optional argument an explicit null means the same as a missing key. A structured
  // argument is not optional, so null is refused there before its variants or check are looked at.
  if (value.is_null()) {
    if (is_optional(spec.type)) return Json(nullptr);
    return invalid_type(value, spec.type == ArgType::kFlag     ? "a boolean"
                               : spec.type == ArgType::kNumber ? "a number"
                               : spec.type == ArgType::kText   ? "a string"
                                                               : "a value");
  }
  return read_present(value, spec);
}

// Wraps the reason with the argument and command names. Leaving out the text of scan gives
// "invalid args `text` for command `scan`: command scan missing required key text".
std::string args_error(const ArgSpec& spec, std::string_view command, const std::string& reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", spec.key, command, reason);
}

// Stops exceptions from leaving the body, so the caller still gets an answer. The text of a
// std::exception goes into the log, the fault report and the answer; anything else thrown has no
// text to pass on.
Result<Json> run_body(const Command& command, const CommandArgs& args) {
  try {
    return command.body(args);
  } catch (const std::exception& e) {
    launch_log("panic: command " + command.name + ": " + e.what());
    report_fault({"command " + command.name, e.what()});
    return fail(std::string("internal error: ") + e.what());
  } catch (...) {
    launch_log("panic: command " + command.name + ": unknown exception");
    report_fault({"command " + command.name, std::nullopt});
    return fail("internal error");
  }
}

}  // namespace

bool is_optional(ArgType type) {
  return type == ArgType::kOptionalText || type == ArgType::kOptionalFlag || type == ArgType::kOptionalCount ||
         type == ArgType::kOptionalTextList;
}

// ---- CommandArgs ----

const Json& CommandArgs::at(std::string_view key) const {
  // decode stores an entry for each declared argument, null included, so a lookup misses only when
  // a body asks for a key its command did not declare. In a command body the exception ends up in
  // run_body as an internal error.
  auto it = values_.find(key);
  if (it == values_.end()) throw std::out_of_range("argument " + std::string(key) + " is not declared");
  return it->second;
}

// The reference points into these arguments and lasts no longer than they do. Reading an absent
// optional argument this way throws, because null is not a string; optional_text is the accessor
// for those.
const std::string& CommandArgs::text(std::string_view key) const { return at(key).get_ref<const std::string&>(); }
bool CommandArgs::flag(std::string_view key) const { return at(key).get<bool>(); }
double CommandArgs::number(std::string_view key) const { return at(key).get<double>(); }

std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
  const Json& v = at(key);
  return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}
std::optional<bool> CommandArgs::optional_flag(std::string_view key) const {
  const Json& v = at(key);
  return v.is_null() ? std::nullopt : std::optional<bool>(v.get<bool>());
}
std::optional<std::uint64_t> CommandArgs::optional_count(std::string_view key) const {
  const Json& v = at(key);
  return v.is_null() ? std::nullopt : std::optional<std::uint64_t>(v.get<std::uint64_t>());
}
std::optional<std::vector<std::string>> CommandArgs::optional_text_list(std::string_view key) const {
  const Json& v = at(key);
  return v.is_null() ? std::nullopt : std::optional<std::vector<std::string>>(v.get<std::vector<std::string>>());
}
const Json& CommandArgs::structured(std::string_view key) const { return at(key); }

// ---- CommandTable ----

namespace {

// The one answer of a call, shared by every copy of its reply_once wrapper.
class OneAnswer {
 public:
  OneAnswer(std::string name, CommandReply reply) : name_(std::move(name)), reply_(std::move(reply)) {}
  OneAnswer(const OneAnswer&) = delete;
  OneAnswer& operator=(const OneAnswer&) = delete;

  // Runs when the last copy of the wrapper goes away, for example when a queued task is destroyed
  // without having run. It then answers in the command's place, on whichever thread dropped that
  // copy, so a waiting caller is not left hanging.
  ~OneAnswer() {
    if (answered_.exchange(true)) return;
    launch_log(reply_dropped(name_));
    try {
      reply_(fail(reply_dropped(name_)));
    } catch (...) {
      // a reply that throws from a destructor has nowhere left to go
    }
  }

  void answer(Result<Json> result) {
    if (answered_.exchange(true)) return;  // the first answer stands
    reply_(std::move(result));
  }

 private:
  const std::string name_;
  const CommandReply reply_;
  // exchange(true) tests and claims the answer in one atomic step: of two racing threads only the
  // one that gets false back calls reply_.
  std::atomic<bool> answered_{false};
};

}  // namespace

CommandReply reply_once(std::string name, CommandReply reply) {
  // Copies of the returned function share this one object. With separate objects, each copy could
  // answer once and each unused copy would report a dropped reply.
  auto one = std::make_shared<OneAnswer>(std::move(name), std::move(reply));
  return [one](Result<Json> result) { one->answer(std::move(result)); };
}

std::string reply_dropped(std::string_view name) {
  return fmt::format("internal error: {} stopped without answering", name);
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

Status CommandTable::add(Command command) {
  if (command.name.empty()) return fail("a command needs a name");
  if (!command.body) return fail("command " + command.name + " has no body");
  // The name check and the insertion happen under one exclusive lock, so two threads adding the
  // same name cannot both succeed.
  std::unique_lock<std::shared_mutex> l(mu_);
  if (commands_.contains(command.name)) return fail("command " + command.name + " is already registered");
  // The key is copied first because the next statement moves the command, and the order in which
  // its arguments are evaluated is not fixed.
  std::string name = command.name;
  commands_.emplace(std::move(name), std::make_shared<const Command>(std::move(command)));
  return {};
}

Status CommandTable::add_all(std::vector<Command> commands) {
  Status outcome;
  for (auto& command : commands) {
    // A failure does not stop the loop. If the second of three names is taken, the first and third
    // are still registered and the second's error is the answer.
    if (auto st = add(std::move(command)); !st && outcome) outcome = st;
  }
  return outcome;
}

bool CommandTable::contains(std::string_view name) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return commands_.find(name) != commands_.end();
}

std::vector<std::string> CommandTable::names() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

std::shared_ptr<const Command> CommandTable::find(std::string_view name) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : it->second;
}

// Reads every argument in order; the first failure is the answer.
Result<CommandArgs> CommandTable::decode(const Command& command, const CommandPayload& payload) {
  CommandArgs args;
  for (const auto& spec : command.args) {
    // The test sits inside the loop, so a command without arguments accepts a bytes payload, while
    // others fail at their first argument.
    if (std::holds_alternative<BytesPayload>(payload)) {
      return fail(args_error(spec, command.name,
                             fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                         command.name, spec.key)));
    }
    auto value = read_argument(std::get<Json>(payload), spec, command.name);
    if (!value) return fail(args_error(spec, command.name, value.error().message));
    args.values_.insert_or_assign(spec.key, std::move(*value));
  }
  return args;
}

// Answers whether the name was found, not whether the command succeeded. On false the reply has
// not been called and never will be, so the caller must report the unknown command itself.
bool CommandTable::dispatch(std::string_view name, CommandPayload payload, CommandReply reply) const {
  std::shared_ptr<const Command> command;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = commands_.find(name);
    if (it == commands_.end()) return false;
    // Taking a shared pointer lets the lock end before the body runs. A body running on this
    // thread could otherwise deadlock by registering another command.
    command = it->second;
  }
  // The closure owns the command, the payload and the wrapped reply, so it can outlive this call
  // on the pool. If it is destroyed unrun, the wrapper still answers.
  auto answer = [command, payload = std::move(payload), reply = reply_once(command->name, std::move(reply))] {
    auto args = decode(*command, payload);
    reply(args ? run_body(*command, *args) : Result<Json>(std::unexpected(args.error())));
  };
  if (command->runs == Runs::kOnCall) {
    // On this path the reply has already been called by the time dispatch returns.
    answer();
  } else {
    BlockingPool::shared().post(std::move(answer));
  }
  return true;
}

std::future<Result<Json>> CommandTable::call(std::string_view name, CommandPayload payload) const {
  // The promise is shared with the reply, so it stays alive until the answer arrives even though
  // this function has returned.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  bool handled =
      dispatch(name, std::move(payload), [promise](Result<Json> answer) { promise->set_value(std::move(answer)); });
  // Setting the value here cannot clash with the reply, because a dispatch that answers false
  // never calls it; a second set_value would throw.
  if (!handled) promise->set_value(fail(command_not_found(name)));
  return future;
}

}  // namespace korvel
