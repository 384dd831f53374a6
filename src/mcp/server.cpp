#include "mcp/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "base/json.h"
#include "base/json_depth.h"
#include "base/text.h"
#include "mcp/dispatcher.h"
#include "mcp/tools.h"

namespace korvel {
namespace {

constexpr const char* kProtocolVersion = "2025-06-18";
constexpr const char* kInstructions =
    "Korvel's read-only view of this person's own work on this computer: the folders they added, their git "
    "history, their Claude Code and Codex sessions, their calls and their tasks.";

// ---- the request id, echoed as it came ----

bool has_float(const SortedJson& value) {
  if (value.is_number_float()) return true;
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (has_float(item)) return true;
    }
  }
  return false;
}

// A JSON value written as the answers write it, except that an integer too
// large for 64 bits keeps its digits (the reader holds it as a double).
struct ExactValue {
  std::string text;                                          // a scalar, written
  std::optional<std::vector<ExactValue>> items;              // an array
  std::optional<std::map<std::string, ExactValue>> members;  // an object; a repeated key keeps its last value

  std::string written() const {
    if (items) {
      std::string out = "[";
      for (const auto& item : *items) out += (out.size() > 1 ? "," : "") + item.written();
      return out + "]";
    }
    if (members) {
      std::string out = "{";
      for (const auto& [key, value] : *members) {
        out += (out.size() > 1 ? "," : "") + dump_sorted_json(key) + ":" + value.written();
      }
      return out + "}";
    }
    return text;
  }
};

// Reads the top-level member "id" of a request line into an ExactValue.
class IdReader : public nlohmann::json_sax<SortedJson> {
 public:
  std::optional<ExactValue> id;

  bool null() override { return scalar("null"); }
  bool boolean(bool value) override { return scalar(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override { return scalar(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(std::to_string(value)); }
  bool number_float(number_float_t value, const string_t& raw) override {
    const bool integer = raw.find_first_of(".eE") == std::string::npos;
    return scalar(integer ? raw : dump_sorted_json(value));
  }
  bool string(string_t& value) override { return scalar(dump_sorted_json(value)); }
  bool binary(binary_t&) override { return false; }  // JSON text holds none
  bool start_object(std::size_t) override {
    return open(ExactValue{{}, std::nullopt, std::map<std::string, ExactValue>{}});
  }
  bool key(string_t& key) override {
    if (depth_ == 1) capturing_ = key == "id";
    if (capturing_ && depth_ > 1) keys_.back() = key;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(ExactValue{{}, std::vector<ExactValue>{}, std::nullopt}); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open(ExactValue value) {
    ++depth_;
    if (depth_ > 1 && capturing_) {
      stack_.push_back(std::move(value));
      keys_.emplace_back();
    }
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ >= 1 && capturing_) {
      ExactValue done = std::move(stack_.back());
      stack_.pop_back();
      keys_.pop_back();
      return place(std::move(done));
    }
    return true;
  }
  bool scalar(std::string text) {
    return capturing_ ? place(ExactValue{std::move(text), std::nullopt, std::nullopt}) : true;
  }
  // Puts a finished value into the one open around it, or makes it the id.
  bool place(ExactValue value) {
    if (stack_.empty()) {
      id = std::move(value);
      capturing_ = false;
    } else if (stack_.back().items) {
      stack_.back().items->push_back(std::move(value));
    } else {
      (*stack_.back().members)[keys_.back()] = std::move(value);
    }
    return true;
  }

  int depth_ = 0;
  bool capturing_ = false;
  std::vector<ExactValue> stack_;
  std::vector<std::string> keys_;  // per open value: the key of the member being read
};

// The id as the answer writes it: the parsed value, unless it holds a
// number the reader could not keep exactly, whose digits are then echoed.
std::string id_text(const SortedJson& id, std::string_view line) {
  if (!has_float(id)) return dump_sorted_json(id);
  IdReader reader;
  if (!SortedJson::sax_parse(line, &reader) || !reader.id) return dump_sorted_json(id);  // parsed once already
  return reader.id->written();
}

// An answer, members in byte order: error, id, jsonrpc, result.
std::string answer(const std::string& id, const char* member, const SortedJson& value) {
  if (std::string_view(member) == "error") {
    return R"({"error":)" + dump_sorted_json(value) + R"(,"id":)" + id + R"(,"jsonrpc":"2.0"})";
  }
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + dump_sorted_json(value) + "}";
}

SortedJson initialize_result() {
  return {{"capabilities", {{"tools", SortedJson::object()}}},
          {"instructions", kInstructions},
          {"protocolVersion", kProtocolVersion},
          {"serverInfo", {{"name", "korvel"}, {"version", KORVEL_VERSION}}}};
}

SortedJson call_result(const StoreAccess& store_access, const SortedJson& params) {
  std::string name;
  Json arguments = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = params.find("arguments"); it != params.end()) arguments = Json::parse(it->dump());
  }
  auto value = mcp_call_tool(store_access, name, arguments);
  if (!value) {
    return {{"content", {{{"text", value.error().message}, {"type", "text"}}}}, {"isError", true}};
  }
  SortedJson content = {{{"text", dump_sorted_json(value->value)}, {"type", "text"}}};
  if (!value->note.empty()) content.push_back({{"text", value->note}, {"type", "text"}});
  return {{"content", std::move(content)}};
}

// Checks UTF-8 handed over in pieces: a character cut between two pieces is
// checked whole once its rest has come.
class Utf8Stream {
 public:
  void add(std::string_view bytes) {
    if (!valid_) return;
    std::string joined;
    if (!pending_.empty()) {
      joined = std::move(pending_) + std::string(bytes);
      pending_.clear();
      bytes = joined;
    }
    const size_t cut = unfinished_tail(bytes);
    valid_ = is_valid_utf8(bytes.substr(0, cut));
    pending_ = bytes.substr(cut);
  }
  // Whether every byte added was valid UTF-8, the last character whole.
  bool valid() const { return valid_ && pending_.empty(); }

 private:
  // Where a character that the bytes end in the middle of starts; the size
  // when they end on a whole character (or on a byte no character starts with,
  // which the check then refuses).
  static size_t unfinished_tail(std::string_view s) {
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      const auto b = static_cast<unsigned char>(s[s.size() - back]);
      if ((b & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
      const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      return length > back ? s.size() - back : s.size();
    }
    return s.size();
  }

  bool valid_ = true;
  std::string pending_;  // the start of a character cut at the end of the last piece
};

// One line of input, its line end removed.
struct InputLine {
  std::string text;        // empty when too long
  bool too_long = false;   // longer than kMaxMcpMessageBytes: read through, not kept
  bool valid_utf8 = true;  // checked for a line too long too, as it went by
};

// Reads lines from a file descriptor, retrying interrupted reads. Holds at
// most kMaxMcpMessageBytes of a line (plus one read) whatever its length.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, or none at the end of input or on a read failure.
  std::optional<InputLine> next() {
    bool dropping = false;  // past the cap: the line's bytes are checked and let go
    Utf8Stream dropped;
    for (;;) {
      if (auto at = buffer_.find('\n', scanned_); at != std::string::npos) {
        InputLine line = dropping ? dropped_line(dropped, std::string_view(buffer_).substr(0, at + 1))
                                  : kept_line(buffer_.substr(0, at + 1));
        buffer_.erase(0, at + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (buffer_.empty() && !dropping) return std::nullopt;
        InputLine line = dropping ? dropped_line(dropped, buffer_) : kept_line(std::move(buffer_));
        buffer_.clear();
        scanned_ = 0;
        return line;
      }
      // With no line end in sight, more than the cap (and a CR) is too long.
      if (buffer_.size() > kMaxMcpMessageBytes + 1) {
        dropping = true;
        dropped.add(buffer_);
        buffer_.clear();
        scanned_ = 0;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;  // end of input, a closed descriptor or a read failure
        if (n < 0) return std::nullopt;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  // The line end removed: one LF, then one CR right before it.
  static std::string_view without_line_end(std::string_view text) {
    if (text.ends_with('\n')) {
      text.remove_suffix(1);
      if (text.ends_with('\r')) text.remove_suffix(1);
    }
    return text;
  }
  static InputLine kept_line(std::string bytes) {
    const size_t length = without_line_end(bytes).size();
    if (length > kMaxMcpMessageBytes)
      return InputLine{{}, true, is_valid_utf8(std::string_view(bytes).substr(0, length))};
    bytes.resize(length);
    const bool valid = is_valid_utf8(bytes);
    return InputLine{std::move(bytes), false, valid};
  }
  static InputLine dropped_line(Utf8Stream& dropped, std::string_view rest) {
    dropped.add(without_line_end(rest));
    return InputLine{{}, true, dropped.valid()};
  }

  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool ended_ = false;
};

std::string parse_error_answer() { return answer("null", "error", {{"code", -32700}, {"message", "Parse error"}}); }

}  // namespace

std::optional<std::string> mcp_answer_line(const StoreAccess& store_access, std::string_view line) {
  if (is_blank(line)) return std::nullopt;
  // JSON text has no byte-order mark and no NUL byte, though the reader
  // would pass over a mark, and over anything after a NUL
  if (line.starts_with("\xEF\xBB\xBF") || line.find('\0') != std::string_view::npos) return parse_error_answer();
  SortedJson request;
  try {
    // deeper JSON is answered as a parse error rather than risking the reader's recursion
    if (json_deeper_than(line)) throw std::runtime_error("too deep");
    request = SortedJson::parse(line);
  } catch (const std::exception&) {
    return parse_error_answer();
  }
  if (!request.is_object() || !request.contains("id")) return std::nullopt;  // a notification
  const std::string id = id_text(request["id"], line);
  std::string method;
  if (auto it = request.find("method"); it != request.end() && it->is_string()) method = it->get<std::string>();
  if (method == "ping") return answer(id, "result", SortedJson::object());
  if (method == "initialize") return answer(id, "result", initialize_result());
  if (method == "tools/list") return answer(id, "result", {{"tools", mcp_tools()}});
  if (method == "tools/call") {
    const SortedJson params = request.contains("params") ? request["params"] : SortedJson(nullptr);
    return answer(id, "result", call_result(store_access, params));
  }
  return answer(id, "error", {{"code", -32601}, {"message", "Method not found: " + method}});
}

void mcp_serve(const StoreAccess& store_access) {
  LineReader reader(STDIN_FILENO);
  while (auto line = reader.next()) {
    if (!line->valid_utf8) return;
    auto reply = line->too_long ? parse_error_answer() : mcp_answer_line(store_access, line->text);
    if (!reply) continue;
    reply->push_back('\n');
    if (std::fwrite(reply->data(), 1, reply->size(), stdout) != reply->size() || std::fflush(stdout) != 0) return;
  }
}

}  // namespace korvel
