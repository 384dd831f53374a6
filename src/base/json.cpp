#include "base/json.h"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "base/json_depth.h"
#include "base/text.h"

namespace korvel {
namespace {

std::string too_deep_error() { return "invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

// JSON text holds no NUL byte (one in a string is written \u0000), but the
// library's reader takes one after a value for the end of the text and
// passes over whatever follows it.
std::optional<std::string> nul_byte_error(std::string_view text) {
  const size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return "invalid JSON: a NUL byte at byte " + std::to_string(at);
}

}  // namespace

bool json_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Result<Json> parse_json(std::string_view text, JsonReadOptions options) {
  if (json_deeper_than(text)) return fail(too_deep_error());
  if (auto nul = nul_byte_error(text)) return fail(*nul);
  std::string clean = lossy_utf8(text);
  std::vector<std::set<std::string>> keys;  // one set per open object
  std::string duplicate;
  Json::parser_callback_t callback = nullptr;
  if (options.reject_duplicate_keys) {
    callback = [&](int, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start:
          keys.emplace_back();
          break;
        case Json::parse_event_t::object_end:
          if (!keys.empty()) keys.pop_back();
          break;
        case Json::parse_event_t::key:
          if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty())
            duplicate = parsed.get<std::string>();
          break;
        default:
          break;
      }
      return true;
    };
  }
  try {
    Json value = Json::parse(clean, callback, /*allow_exceptions=*/true);
    if (!duplicate.empty()) return fail("duplicate key " + duplicate);
    return value;
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the detail.
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return fail("invalid JSON: " + what);
  }
}

namespace {

// Thrown by the member filter at a container nested past kMaxJsonDepth, to
// stop the parse there; caught in `parse_json_members`.
struct TooDeep {};

// One open object or array while `parse_json_members` runs. Only a frame on
// the way to a kept member carries its path: below the kept paths every
// frame is barren and pathless, so a deep value costs the same per level
// however deep it goes.
struct MemberFrame {
  std::string path;  // "" for the top value, else "a/b/*"; empty when barren
  bool is_object = false;
  bool dropped = false;     // inside a member that is not kept
  bool whole = false;       // inside a kept member whose sub-members all stay
  bool barren = false;      // below every kept path: objects keep no member
  std::string pending_key;  // the member whose value comes next
  bool pending_keep = true;
  bool pending_whole = false;
  std::vector<std::string> seen;  // kept member names met so far
};

class MemberFilter {
 public:
  explicit MemberFilter(const std::vector<std::string>& keep) : keep_(keep) {}

  // `depth` counts the containers around the event's value.
  bool on_event(int depth, Json::parse_event_t event, const Json& parsed) {
    // The library reports the start of a dropped object or array but not its
    // end: frames left open by dropped values are closed here, by the number
    // of containers around the event (a closing one counts itself).
    const bool closing = event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end;
    const size_t around = static_cast<size_t>(depth) + (closing ? 1 : 0);
    if (event != Json::parse_event_t::value && frames_.size() > around) frames_.resize(around);
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (depth >= kMaxJsonDepth) throw TooDeep{};
        open(event == Json::parse_event_t::object_start);
        return true;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        return true;
      case Json::parse_event_t::key:
        return on_key(parsed.get_ref<const std::string&>());
      default:
        return true;
    }
  }

  const std::string& duplicate() const { return duplicate_; }

 private:
  void open(bool is_object) {
    MemberFrame frame;
    frame.is_object = is_object;
    if (!frames_.empty()) {
      const MemberFrame& parent = frames_.back();
      if (parent.is_object) {
        frame.dropped = parent.dropped || !parent.pending_keep;
        frame.whole = parent.whole || parent.pending_whole;
        if (!frame.dropped && !frame.whole) frame.path = join(parent.path, parent.pending_key);
      } else if (parent.barren) {
        frame.dropped = parent.dropped;
        frame.barren = true;
      } else {
        frame.dropped = parent.dropped;
        frame.whole = parent.whole || named_whole(join(parent.path, "*"));
        if (!frame.dropped && !frame.whole) frame.path = join(parent.path, "*");
      }
      if (!frame.dropped && !frame.whole && !frame.barren && !leads_to_kept(frame.path)) {
        frame.barren = true;
        frame.path.clear();
      }
    }
    frames_.push_back(std::move(frame));
  }

  bool on_key(const std::string& key) {
    if (frames_.empty()) return true;
    MemberFrame& frame = frames_.back();
    frame.pending_key = key;
    frame.pending_keep = true;
    frame.pending_whole = false;
    if (frame.dropped || frame.whole) return !frame.dropped;
    if (frame.barren) {
      frame.pending_keep = false;
      return false;
    }
    std::string path = join(frame.path, key);
    bool exact = false, ancestor = false;
    for (const auto& k : keep_) {
      if (k == path)
        exact = true;
      else if (k.size() > path.size() && k.starts_with(path) && k[path.size()] == '/')
        ancestor = true;
    }
    frame.pending_keep = exact || ancestor;
    frame.pending_whole = exact && !ancestor;
    if (frame.pending_keep) {
      for (const auto& s : frame.seen) {
        if (s == key && duplicate_.empty()) duplicate_ = path;
      }
      frame.seen.push_back(key);
    }
    return frame.pending_keep;
  }

  // True when `path` is kept or lies on the way to a kept member.
  bool leads_to_kept(const std::string& path) const {
    for (const auto& k : keep_) {
      if (k == path || (k.size() > path.size() && k.starts_with(path) && k[path.size()] == '/')) return true;
    }
    return false;
  }

  // True when `path` is kept with everything below it.
  bool named_whole(const std::string& path) const {
    bool exact = false;
    for (const auto& k : keep_) {
      if (k == path)
        exact = true;
      else if (k.size() > path.size() && k.starts_with(path) && k[path.size()] == '/')
        return false;
    }
    return exact;
  }

  static std::string join(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "/" + name;
  }

  const std::vector<std::string>& keep_;
  std::vector<MemberFrame> frames_;
  std::string duplicate_;
};

}  // namespace

Result<Json> parse_json_members(std::string_view text, const std::vector<std::string>& keep) {
  if (auto nul = nul_byte_error(text)) return fail(*nul);
  MemberFilter filter(keep);
  Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    return filter.on_event(depth, event, parsed);
  };
  try {
    Json value = Json::parse(text, callback, /*allow_exceptions=*/true);
    if (!filter.duplicate().empty()) return fail("duplicate key " + filter.duplicate());
    return value;
  } catch (const TooDeep&) {
    return fail(too_deep_error());
  } catch (const Json::exception& e) {
    std::string what = e.what();
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return fail("invalid JSON: " + what);
  }
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_json_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

SortedJson to_sorted_json(const Json& value) {
  if (value.is_object()) {
    SortedJson out = SortedJson::object();
    for (const auto& [key, member] : value.items()) out[key] = to_sorted_json(member);
    return out;
  }
  if (value.is_array()) {
    SortedJson out = SortedJson::array();
    for (const auto& element : value) out.push_back(to_sorted_json(element));
    return out;
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  return nullptr;
}

std::string dump_sorted_json(const SortedJson& value) {
  return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

std::string sorted_json(const Json& value) { return dump_sorted_json(to_sorted_json(value)); }

}  // namespace korvel
