/*
 * Runs one request-and-reply exchange with a child program over its pipes and turns the decisions
 * it reports into timeline events. brenlow_recall starts the child and hands it to a Connection,
 * which sends an opening request, a notification and the tool call in that order, under one
 * deadline. The JSON that comes back passes through recall_value, decode_recall and recall_events,
 * each taking the output of the one before. Failures travel up as error values, and the
 * Connection's destructor ends the child on every way out. The decoding half uses no process or
 * pipe, so it can be called with plain values.
 */
#include "history/memory_client.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "base/json.h"
#include "base/json_depth.h"
#include "base/process.h"
#include "base/text.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// What goes over the wire: nlohmann::json keeps object keys sorted, so every
// message comes out with its members in alphabetical order.
using Wire = nlohmann::json;

// Limits one read, not one line: longer lines grow in buffer_ over several reads.
constexpr size_t kReadBuffer = 8192;

std::string home_text() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return {};
  return home;
}

std::unexpected<Error> system_error(int errnum) { return fail(std::strerror(errnum)); }

// One running program: its pipes, a line reader over its output and the
// request counter. Every wait ends at `deadline`.
class Connection {
 public:
  // The deadline is a point in time, not a duration, so all requests on this connection share it
  // and a slow first reply leaves less for the next.
  Connection(Child child, Clock::time_point deadline) : child_(std::move(child)), deadline_(deadline) {}
  // SIGKILL, then reap; the Child closes the pipes as it goes.
  ~Connection() { child_.kill(); }

  // Sends one request and answers the "result" of the reply to it.
  Result<Wire> request(const std::string& method, Wire params) {
    // Ids start at 1 and are not reused within a connection, so a late reply to an earlier request
    // can't be taken for this one.
    const std::uint64_t id = ++counter_;
    Wire message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    if (auto st = write_line(message); !st) return std::unexpected(st.error());
    for (;;) {
      auto line = read_line();
      if (!line) return std::unexpected(line.error());
      // An empty optional means the output ended. An empty line is an empty string instead, which
      // is not JSON and is passed over below.
      if (!*line) return fail(method + ": the server stopped talking");
      // A reply nested past the limit is passed over like any line that is not JSON.
      Wire reply = json_deeper_than(**line) ? Wire(Wire::value_t::discarded) : Wire::parse(**line, nullptr, false);
      if (!answers(reply, id)) continue;  // log lines, notifications, replies to other requests
      // Looked at before "result", so a reply with both members is a failure; the key's presence
      // alone decides, whatever its value.
      if (reply.contains("error")) return fail(fmt::format("{}: {}", method, reply["error"].dump()));
      if (reply.contains("result")) return reply["result"];
      return fail(method + ": no result");
    }
  }

  // Carries no id, so there is no reply to match and none is awaited.
  Status notify(const std::string& method) { return write_line(Wire{{"jsonrpc", "2.0"}, {"method", method}}); }

 private:
  // The parser stores non-negative integers as unsigned, so the first number branch takes the
  // usual reply. The sign test in the second keeps a negative id from wrapping into a huge
  // unsigned one. Ids such as "1" or 1.0 don't match.
  static bool answers(const Wire& reply, std::uint64_t id) {
    if (!reply.is_object()) return false;  // a discarded (invalid) parse is not an object either
    auto it = reply.find("id");
    if (it == reply.end()) return false;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
    if (it->is_number_integer()) return it->get<std::int64_t>() >= 0 && it->get<std::uint64_t>() == id;
    return false;
  }

  Status write_line(const Wire& message) {
    // The compact dump escapes line breaks inside strings, so the added "\n" is the only one and
    // marks the end of the message. The replace handler turns invalid UTF-8 into U+FFFD where the
    // default would throw.
    const std::string line = message.dump(-1, ' ', false, Wire::error_handler_t::replace) + "\n";
    size_t done = 0;
    // A pipe may take only part of the line, so each pass goes on from `done`.
    while (done < line.size()) {
      const ssize_t n = ::write(child_.stdin_fd(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_error(errno);
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // The next line without its "\n"; none at the end of the output.
  Result<std::optional<std::string>> read_line() {
    // Buffered lines go out before any new wait, because one read can bring several. For "a\nb"
    // followed by the end of output, the calls give "a", then the unterminated "b", then none.
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) return take(nl, nl + 1);
      if (out_done_) {
        if (buffer_.empty()) return std::optional<std::string>();
        return take(buffer_.size(), buffer_.size());
      }
      if (auto st = wait_for_output(); !st) return std::unexpected(st.error());
    }
  }

  // `end` is the length of the line and `skip` the bytes to drop, which includes the "\n" if there
  // was one. UTF-8 is checked here on the whole line, since a single read may stop in the middle
  // of a character.
  Result<std::optional<std::string>> take(size_t end, size_t skip) {
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, skip);
    if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(line));
  }

  // Waits for output until the deadline; what comes on standard error is dropped.
  Status wait_for_output() {
    // poll ignores a negative descriptor. Without the -1, a closed standard error would report
    // ready at once every time and the wait would become a busy loop.
    pollfd fds[2] = {{child_.stdout_fd(), POLLIN, 0}, {err_done_ ? -1 : child_.stderr_fd(), POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    // The remaining time is cut to whole milliseconds, so less than one counts as out of time.
    if (left <= 0) return fail(std::string(kRecallOutOfTime));
    // The cap keeps the value within int. When poll times out, nothing is marked ready, this
    // returns success, and read_line calls again, which checks the deadline anew.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno == EINTR) return {};
    if (ready < 0) return system_error(errno);
    char chunk[kReadBuffer];
    // Standard error is read even though its text is unused: a full pipe would block the child.
    // Testing for any event, not just POLLIN, also catches a hang-up, which read then reports as
    // 0.
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(child_.stderr_fd(), chunk, sizeof chunk);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) err_done_ = true;
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
      // Not a failure: read_line finds no new line and waits again.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return {};
      if (n < 0) return system_error(errno);
      if (n == 0) out_done_ = true;
      buffer_.append(chunk, static_cast<size_t>(n > 0 ? n : 0));
    }
    return {};
  }

  Child child_;
  Clock::time_point deadline_;
  std::string buffer_;  // output read but not yet handed out as lines
  bool out_done_ = false;
  bool err_done_ = false;
  std::uint64_t counter_ = 0;
};

Wire initialize_params() {
  return {{"protocolVersion", "2024-11-05"},
          {"capabilities", Wire::object()},
          {"clientInfo", {{"name", "korvel"}, {"version", KORVEL_VERSION}}}};
}

// Only the "project" argument is renamed; "text" keeps the name as given, and so do the resulting
// events.
Wire recall_params(const std::string& project) {
  const std::string sent = project == "korvel-app" ? "oblen" : project;
  return {{"name", "mem_recall"},
          {"arguments", {{"text", project}, {"kind", "decision"}, {"project", sent}, {"limit", 50}}}};
}

// The recall inside a tool result: its structured content, else the JSON in
// its first text block, else the result itself.
Wire recall_value(const Wire& result) {
  // Each fallback returns the result unchanged and leaves the judgement to decode_recall. A
  // non-object may fail there, while an object with neither list, such as {"content": []}, decodes
  // to an empty recall.
  if (!result.is_object()) return result;
  if (auto it = result.find("structuredContent"); it != result.end()) return *it;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array() || content->empty()) return result;
  const Wire& first = content->front();
  if (!first.is_object()) return result;
  auto text = first.find("text");
  if (text == first.end() || !text->is_string()) return result;
  const std::string& json = text->get_ref<const std::string&>();
  // The depth is tested on the raw text because parsing is what the limit has to come before.
  if (json_deeper_than(json)) return result;
  Wire inner = Wire::parse(json, nullptr, false);
  return inner.is_discarded() ? result : inner;
}

// Scalars are shown with their value, containers only by kind: 5 where text was expected reads
// "invalid type: number 5, expected a string".
std::string type_name(const Wire& value) {
  switch (value.type()) {
    case Wire::value_t::null:
      return "null";
    case Wire::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Wire::value_t::string:
      return fmt::format("string {}", value.dump());
    case Wire::value_t::array:
      return "sequence";
    case Wire::value_t::object:
      return "map";
    default:
      return fmt::format("number {}", value.dump());
  }
}

std::unexpected<Error> invalid_type(const Wire& value, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", type_name(value), expected));
}

// `fields` and `kKeys` must keep the same order, which is also the order of the array form: ["x",
// "decision"] sets id and kind and leaves the rest empty. A field that is present but null is an
// error, unlike a missing one.
Result<Memory> decode_memory(const Wire& value) {
  Memory m;
  std::string* fields[] = {&m.id, &m.kind, &m.topic, &m.body, &m.snippet};
  static constexpr const char* kKeys[] = {"id", "kind", "topic", "body", "snippet"};
  if (value.is_object()) {
    for (size_t i = 0; i < 5; ++i) {
      auto it = value.find(kKeys[i]);
      if (it == value.end()) continue;
      if (!it->is_string()) return invalid_type(*it, "a string");
      *fields[i] = it->get<std::string>();
    }
    return m;
  }
  if (!value.is_array()) return invalid_type(value, "struct Memory");
  // Also keeps the index into `fields` within its five entries.
  if (value.size() > 5)
    return fail(fmt::format("invalid length {}, expected struct Memory with 5 elements", value.size()));
  for (size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) return invalid_type(value[i], "a string");
    *fields[i] = value[i].get<std::string>();
  }
  return m;
}

// One bad item fails the whole list, and with it the recall; no partial list is returned.
Result<std::vector<Memory>> decode_memories(const Wire& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<Memory> out;
  for (const auto& item : value) {
    auto memory = decode_memory(item);
    if (!memory) return std::unexpected(memory.error());
    out.push_back(std::move(*memory));
  }
  return out;
}

// The value 0 to 31 of a digit in either case, or -1. I, L, O and U are refused, not read as
// look-alike digits.
int crockford_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c < 'A' || c > 'Z' || c == 'I' || c == 'L' || c == 'O' || c == 'U') return -1;
  int value = 10 + (c - 'A');
  // I, L, O and U are left out of the alphabet: later letters move down.
  for (char skipped : {'I', 'L', 'O', 'U'}) {
    // One step down for each skipped letter before c: J is 19 - 1 = 18, M is 22 - 2 = 20 and Z is
    // 35 - 4 = 31.
    if (c > skipped) --value;
  }
  return value;
}

std::uint64_t memory_millis(std::string_view id) {
  if (id.size() < 10) return 0;
  std::uint64_t ms = 0;
  for (size_t i = 0; i < 10; ++i) {
    const int digit = crockford_digit(id[i]);
    if (digit < 0) return 0;
    // Ten digits of five bits make 50 bits, so this can't overflow. Characters after the tenth are
    // not looked at.
    ms = ms * 32 + static_cast<std::uint64_t>(digit);
  }
  return ms;
}

}  // namespace

Result<std::vector<Event>> brenlow_recall(const fs::path& program, const std::string& project,
                                          Clock::time_point deadline) {
  // Writing to a program that has gone must answer an error, not end us.
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  const std::string home = home_text();
  ProcessOptions options;
  options.cwd = home;
  auto child = spawn_child({program.string(), "--root", home}, options);
  if (!child) return std::unexpected(child.error());
  Connection connection(std::move(*child), deadline);
  // The protocol wants this handshake answered, and then confirmed by the notification, before a
  // tool is called. Its result is not used, only its success.
  if (auto init = connection.request("initialize", initialize_params()); !init) return std::unexpected(init.error());
  if (auto st = connection.notify("notifications/initialized"); !st) return std::unexpected(st.error());
  auto result = connection.request("tools/call", recall_params(project));
  if (!result) return std::unexpected(result.error());
  auto recall = decode_recall(recall_value(*result));
  if (!recall) return std::unexpected(recall.error());
  return recall_events(*recall, project);
}

Result<Recall> decode_recall(const nlohmann::json& value) {
  Recall recall;
  // Pointers into `value`, so nothing is copied before decoding. One left null marks a missing
  // list, which stays empty; a list given as JSON null is decoded and fails.
  const Wire* lists[2] = {nullptr, nullptr};
  if (value.is_object()) {
    if (auto it = value.find("results"); it != value.end()) lists[0] = &*it;
    if (auto it = value.find("connected"); it != value.end()) lists[1] = &*it;
  } else if (value.is_array()) {
    if (value.size() > 2)
      return fail(fmt::format("invalid length {}, expected struct Recall with 2 elements", value.size()));
    for (size_t i = 0; i < value.size(); ++i) lists[i] = &value[i];
  } else {
    return invalid_type(value, "struct Recall");
  }
  std::vector<Memory>* targets[2] = {&recall.results, &recall.connected};
  for (size_t i = 0; i < 2; ++i) {
    if (lists[i] == nullptr) continue;
    auto memories = decode_memories(*lists[i]);
    if (!memories) return std::unexpected(memories.error());
    *targets[i] = std::move(*memories);
  }
  return recall;
}

std::vector<Event> recall_events(const Recall& recall, const std::string& project) {
  std::vector<Event> events;
  std::set<std::string> ids;
  for (const auto* list : {&recall.results, &recall.connected}) {
    for (const auto& memory : *list) {
      if (memory.kind != "decision" || (memory.body.empty() && memory.snippet.empty())) continue;
      // Comes after the filter, so a skipped memory doesn't claim its id: a "note" with id "a" in
      // `results` still lets a "decision" with id "a" in `connected` through.
      if (!ids.insert(memory.id).second) continue;  // the first of an id wins
      events.push_back(memory_event(memory, project));
    }
  }
  return events;
}

Event memory_event(const Memory& memory, const std::string& project) {
  Event event;
  event.id = fmt::format("{}:{}", kMemoryConnector, memory.id);
  event.ts = memory_time(memory.id);
  event.kind = EventKind::kDecision;
  event.project = project;
  event.actor = Actor::kSystem;
  event.text = memory.body.empty() ? memory.snippet : memory.body;
  event.source = EventSource{SourceKind::kBrenlow, memory.topic, memory.id};
  return event;
}

// Example: 1,700,000,000,000 ms is day 19,675 plus 80,000 seconds. That gives z = 739,143, era 5,
// doe 8,658, yoe 23, doy 258 and mp 8, hence "2023-11-14T22:13:20Z".
std::string memory_time(std::string_view id) {
  const std::uint64_t ms = memory_millis(id);
  const std::int64_t days = static_cast<std::int64_t>(ms / 86'400'000);
  const std::uint64_t seconds = (ms / 1000) % 86'400;
  // Days to a proleptic Gregorian date (H. Hinnant's civil_from_days).
  const std::int64_t z = days + 719'468;
  // Plain division is enough because z is never negative here; dates before 1970 would need
  // rounding down.
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  // Years are counted from 1 March, which puts the leap day last, so month lengths don't depend on
  // the year.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, seconds / 3600, seconds / 60 % 60,
                     seconds % 60);
}

}  // namespace korvel
