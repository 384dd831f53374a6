// The timeline's vocabulary: the event record, its enumerations and the JSON
// form of the entities found in an event's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvel {

// Each value is stored and sent as exactly its lower-case name.
enum class EventKind {
  kQuestion,
  kClaim,
  kPromise,
  kAnswer,
  kAsk,
  kCommit,
  kEdit,
  kOpen,
  kWindow,
  kCallStart,
  kCallEnd,
  kNote,
  kDecision,
  kMeeting,
};
enum class Actor { kMe, kThem, kSystem };
enum class SourceKind {
  kDoc,
  kTicket,
  kCrm,
  kCalendar,
  kStatus,
  kLocal,
  kRepo,
  kGit,
  kAgent,
  kCall,
  kTimeline,
  kBrenlow,
};
enum class EntityKind {
  kAccount,
  kPerson,
  kTicket,
  kFeature,
  kProject,
  kFile,
  kBranch,
  kSymbol,
  kDate,
  kMoney,
  kApp,
};

std::string_view event_kind_name(EventKind kind);
std::string_view actor_name(Actor actor);
std::string_view source_kind_name(SourceKind kind);
std::string_view entity_kind_name(EntityKind kind);

// Parse a stored name back. Only the exact lower-case names are accepted;
// anything else fails with "unknown <what>: <text>".
[[nodiscard]] Result<EventKind> parse_event_kind(std::string_view text);
[[nodiscard]] Result<Actor> parse_actor(std::string_view text);
[[nodiscard]] Result<SourceKind> parse_source_kind(std::string_view text);
[[nodiscard]] Result<EntityKind> parse_entity_kind(std::string_view text);

// A known term found in a text. start and end are byte offsets into the
// UTF-8 text, end exclusive.
struct Entity {
  EntityKind kind = EntityKind::kAccount;
  std::string text;
  std::string ref;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  bool operator==(const Entity&) const = default;
};

struct EventSource {
  SourceKind kind = SourceKind::kLocal;
  std::string title;  // shown by producers; not stored
  std::string ref;
};

// One timeline entry.
struct Event {
  std::string id;  // "<source word>:<parts that identify the item>"
  std::string ts;  // ISO 8601 that SQLite's date functions read
  std::string text;
  std::vector<Entity> entities;
  EventSource source;
  std::optional<std::string> project;
  std::optional<std::string> session_id;
  Actor actor = Actor::kSystem;
  EventKind kind = EventKind::kNote;
};

// A known term as stored in the entities table.
struct Term {
  std::string text;
  std::string ref;
  EntityKind kind = EntityKind::kAccount;

  bool operator==(const Term&) const = default;
};

// What upsert_entities stores for one project.
struct HistoryBatch {
  std::string project;
  std::vector<Term> terms;
  std::vector<Event> events;
};

// The compact entities JSON: [{"kind":..,"text":..,"ref":..,"start":..,"end":..}]
// with keys in that order and no spaces; "[]" for none.
std::string entities_json(const std::vector<Entity>& entities);

// Reads entities JSON back; an unknown kind or a malformed value (a member of
// the wrong type, a negative or fractional offset) is an error, never an
// exception.
[[nodiscard]] Result<std::vector<Entity>> parse_entities_json(std::string_view text);

}  // namespace korvel
