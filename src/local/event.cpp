/*
 * Maps the event enumerations to their stored names and back, and writes and reads an entity list
 * as JSON. One name table per enumeration serves both directions: an enumerator's value indexes it
 * to get the name, and a scan for the name gives the value back. The JSON functions use the same
 * mapping for each entity's kind, so what entities_json writes is checked against that table when
 * parse_entities_json reads it. Reading stops at the first bad entry and returns its error, not a
 * partial list.
 */
#include "local/event.h"

#include <array>

#include "base/json.h"

namespace korvel {
namespace {

// Entry i must name the enumerator whose value is i, so a new kind goes at the same position here
// and in the enum: "commit" is entry 5, as kCommit is 5.
constexpr std::array<std::string_view, 14> kEventKinds = {"question", "claim", "promise",  "answer", "ask",
                                                          "commit",   "edit",  "open",     "window", "call_start",
                                                          "call_end", "note",  "decision", "meeting"};
constexpr std::array<std::string_view, 3> kActors = {"me", "them", "system"};
constexpr std::array<std::string_view, 12> kSourceKinds = {
    "doc", "ticket", "crm", "calendar", "status", "local", "repo", "git", "agent", "call", "timeline", "brenlow"};
constexpr std::array<std::string_view, 11> kEntityKinds = {"account", "person", "ticket", "feature", "project", "file",
                                                           "branch",  "symbol", "date",   "money",   "app"};

// Casting the index to E relies on the enumerators counting up from 0 without gaps. For example,
// "them" matches entry 1 of kActors and becomes Actor::kThem.
template <class E, size_t N>
Result<E> parse_name(const std::array<std::string_view, N>& names, std::string_view text, const char* what) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return fail(std::string("unknown ") + what + ": " + std::string(text));
}

}  // namespace

// The index is not range-checked, so `kind` must be a declared enumerator. The view points at a
// string literal and stays valid for the whole run.
std::string_view event_kind_name(EventKind kind) { return kEventKinds[static_cast<size_t>(kind)]; }
std::string_view actor_name(Actor actor) { return kActors[static_cast<size_t>(actor)]; }
std::string_view source_kind_name(SourceKind kind) { return kSourceKinds[static_cast<size_t>(kind)]; }
std::string_view entity_kind_name(EntityKind kind) { return kEntityKinds[static_cast<size_t>(kind)]; }

Result<EventKind> parse_event_kind(std::string_view text) {
  return parse_name<EventKind>(kEventKinds, text, "event kind");
}
Result<Actor> parse_actor(std::string_view text) { return parse_name<Actor>(kActors, text, "actor"); }
Result<SourceKind> parse_source_kind(std::string_view text) {
  return parse_name<SourceKind>(kSourceKinds, text, "source kind");
}
Result<EntityKind> parse_entity_kind(std::string_view text) {
  return parse_name<EntityKind>(kEntityKinds, text, "entity kind");
}

std::string entities_json(const std::vector<Entity>& entities) {
  // Starting from an explicit array makes an empty input come out as a list, not null.
  Json array = Json::array();
  for (const auto& e : entities) {
    Json item = Json::object();
    item["kind"] = entity_kind_name(e.kind);
    item["text"] = e.text;
    item["ref"] = e.ref;
    item["start"] = e.start;
    item["end"] = e.end;
    array.push_back(std::move(item));
  }
  return dump_json(array);
}

namespace {

// A text member: missing is "", any value but a string is malformed.
bool read_text_member(const Json& item, const char* key, std::string& out) {
  auto it = item.find(key);
  // `out` is left untouched here, so the default comes from the caller's fresh Entity.
  if (it == item.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An offset member: missing is 0; anything but a whole number of at least 0
// is malformed (a negative number would wrap round).
bool read_offset_member(const Json& item, const char* key, std::uint64_t& out) {
  auto it = item.find(key);
  if (it == item.end()) return true;
  if (!it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

}  // namespace

Result<std::vector<Entity>> parse_entities_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return fail("entities: not a list");
  std::vector<Entity> out;
  for (const auto& item : *parsed) {
    // The order matters: the key must be known to exist before the const lookup, and to hold a
    // string before get<std::string>() reads it.
    if (!item.is_object() || !item.contains("kind") || !item["kind"].is_string())
      return fail("entities: malformed entry");
    auto kind = parse_entity_kind(item["kind"].get<std::string>());
    if (!kind) return std::unexpected(kind.error());
    Entity e;
    e.kind = *kind;
    if (!read_text_member(item, "text", e.text) || !read_text_member(item, "ref", e.ref) ||
        !read_offset_member(item, "start", e.start) || !read_offset_member(item, "end", e.end)) {
      return fail("entities: malformed entry");
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace korvel
