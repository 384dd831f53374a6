/*
 * Finds the latest stretch of work on one project in the timeline database and gathers what
 * surrounds it. The entry point locks the database, settles the project (the one asked for, or
 * that of the newest event) and passes the handle down to the queries. The project's events are
 * cut into stretches wherever the pause between two is too long; the start and end of the last
 * stretch then bound the queries for files, commit, note and decisions. Rows become Event values
 * through one strict reader, and the collected answer is turned into JSON at the end.
 */
#include "mcp/where_was_i.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "local/store.h"
#include "local/timeline.h"

namespace korvel {
namespace {

// strftime gives Unix seconds as text, which sorts like a number while the digit count is equal
// (ten digits from 2001 to 2286). A ts it cannot read gives NULL, which SQLite puts last in
// descending order, so such a row wins only when no other is readable.
constexpr std::string_view kNewestProject =
    "SELECT project FROM events WHERE project IS NOT NULL ORDER BY strftime('%s', ts) DESC LIMIT 1";
// The cast makes the seconds a number that read_stretches can subtract. Time order matters there,
// since it compares a row only with the one before it.
constexpr std::string_view kProjectEvents =
    "SELECT project, ts, CAST(strftime('%s', ts) AS INTEGER) AS at FROM events\n"
    "         WHERE project IS NOT NULL AND (?1 IS NULL OR project = ?1)\n"
    "         ORDER BY project, at";
// Counts edit events by their text, which is reported as the file path. Both ends of the stretch
// are included, and equal counts are ordered by path so the answer is stable.
constexpr std::string_view kEditedFiles =
    "SELECT text, count(*) AS n FROM events\n"
    "         WHERE kind = 'edit' AND project = ?1\n"
    "           AND strftime('%s', ts) BETWEEN strftime('%s', ?2) AND strftime('%s', ?3)\n"
    "         GROUP BY text ORDER BY n DESC, text";
// Follows a condition in read_last, hence the leading line break. There is no lower bound: the
// event found may be older than the stretch.
constexpr std::string_view kLastTail =
    "\n           AND strftime('%s', ts) <= strftime('%s', ?2)\n"
    "         ORDER BY strftime('%s', ts) DESC LIMIT 1";
// Continues the WHERE clause of select_events. It has no upper bound, so decisions made after the
// stretch ended are included, oldest first.
constexpr std::string_view kDecisionsTail =
    " AND kind = 'decision'\n"
    "           AND strftime('%s', ts) >= strftime('%s', ?2)\n"
    "         ORDER BY strftime('%s', ts)";

// The project is always ?1, and the tails added to this text use ?2 for a time; read_events binds
// in that order.
std::string select_events() { return fmt::format("SELECT {} FROM events WHERE project = ?1", kEventColumns); }

Error null_column(int column, std::string_view name) {
  return Error{fmt::format("Invalid column type Null at index: {}, name: {}", column, name)};
}

// Entities that do not parse (or break the record's rules) give none.
std::vector<Entity> lenient_entities(const std::string& text) {
  try {
    auto parsed = parse_entities_json(text);
    return parsed ? std::move(*parsed) : std::vector<Entity>{};
  } catch (const std::exception&) {
    return {};  // a malformed element empties the list, as a failed parse does
  }
}

// "`a`, `b`, `c`": every name of a vocabulary, from its first value to `last`.
template <class E, class Name>
std::string vocabulary(E last, Name name) {
  // Counts from 0 up to and including `last`, so the enum's values must be consecutive and `last`
  // its highest. When a value is added at the end of an enum, the call in read_event_row must name
  // it, or the message leaves it out.
  std::string out;
  for (int i = 0; i <= static_cast<int>(last); ++i) {
    out += fmt::format("{}`{}`", i == 0 ? "" : ", ", name(static_cast<E>(i)));
  }
  return out;
}

// The stored text, then what the reader says of it.
Error unknown_vocabulary(const std::string& text, const std::string& names) {
  return Error{fmt::format("ledger holds a {} the contract does not know: unknown variant `{}`, expected one of {}",
                           text, text, names)};
}

// Cuts the rows (one project, time order) into stretches; rows without a
// readable time are skipped so one odd timestamp cannot hide the rest.
Result<std::vector<Stretch>> read_stretches(Db& db, const std::string& project) {
  auto stmt = db.prepare(kProjectEvents);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, project);
  std::vector<Stretch> stretches;
  std::optional<std::int64_t> previous_at;
  for (;;) {
    // A step has three outcomes: an error, false after the last row, or true with a row to read.
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // previous_at is left alone, so a skipped row neither counts as an event nor splits a stretch.
    if (stmt->is_null(2) || stmt->is_null(1)) continue;  // SQLite cannot read this ts as a time
    const std::string row_project = stmt->text(0);
    const std::string ts = stmt->text(1);
    const std::int64_t at = stmt->int64(2);
    // The pause is measured from the previous event, not from the stretch's start, so a stretch
    // can grow far longer than the limit. With a limit of G seconds, events at 0, G and 2G make
    // one stretch of three; the next at 3G + 1 comes G + 1 later and opens a new one.
    if (previous_at && !stretches.empty() && stretches.back().project == row_project &&
        at - *previous_at <= kStretchGapSeconds) {
      // Keeps the stored text of the time, because the later queries bind it and let SQLite
      // convert it again.
      stretches.back().end = ts;
      ++stretches.back().events;
    } else {
      stretches.push_back({row_project, ts, ts, 1, at});
    }
    previous_at = at;
  }
  return stretches;
}

Result<std::vector<EditedFile>> read_edited_files(Db& db, const Stretch& s) {
  auto stmt = db.prepare(kEditedFiles);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(s.project, s.start, s.end);
  std::vector<EditedFile> files;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return files;
    // Edits without text form a group of their own, and meeting it fails the whole answer instead
    // of listing a file with no path.
    if (stmt->is_null(0)) return std::unexpected(null_column(0, "text"));
    files.push_back({stmt->text(0), static_cast<std::uint64_t>(stmt->int64(1))});
  }
}

// Stops at the first row that cannot be read and returns its error, dropping the events collected
// so far. With first_only set, at most one row is read.
Result<std::vector<Event>> read_events(Db& db, const std::string& sql, const std::string& project,
                                       const std::string& ts, bool first_only) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(project, ts);
  std::vector<Event> events;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return events;
    auto event = read_event_row(*stmt);
    if (!event) return std::unexpected(event.error());
    events.push_back(std::move(*event));
    if (first_only) return events;
  }
}

// The condition is pasted into the SQL as it stands, so it must be fixed text from this code;
// values go through ?1 and ?2.
Result<std::optional<Event>> read_last(Db& db, const Stretch& s, std::string_view condition) {
  const std::string sql = fmt::format("{} AND {}{}", select_events(), condition, kLastTail);
  auto events = read_events(db, sql, s.project, s.end, true);
  if (!events) return std::unexpected(events.error());
  // Finding nothing is a success with an empty optional, kept apart from a failed query.
  if (events->empty()) return std::optional<Event>{};
  return std::optional<Event>{std::move(events->front())};
}

SortedJson optional_event(const std::optional<Event>& event) {
  return event ? event_row_json(*event) : SortedJson(nullptr);
}

// Absent parts are written as null or [], so a client finds the same members in every answer.
SortedJson answer_json(const WhereWasI& w) {
  SortedJson o = SortedJson::object();
  o["project"] = w.project;
  o["session"] = w.session
                     ? SortedJson{{"start", w.session->start}, {"end", w.session->end}, {"events", w.session->events}}
                     : SortedJson(nullptr);
  o["files"] = SortedJson::array();
  for (const auto& f : w.files) o["files"].push_back({{"path", f.path}, {"edits", f.edits}});
  o["lastCommit"] = optional_event(w.last_commit);
  o["lastNote"] = optional_event(w.last_note);
  o["decisions"] = SortedJson::array();
  for (const auto& d : w.decisions) o["decisions"].push_back(event_row_json(d));
  return o;
}

}  // namespace

Result<Event> read_event_row(const Statement& row) {
  // kEventColumns: id, ts, kind, project, actor, text, entities, source_kind, source_ref, session_id
  static constexpr std::pair<int, std::string_view> kRequired[] = {
      {7, "source_kind"}, {8, "source_ref"}, {6, "entities"}, {0, "id"},
      {1, "ts"},          {2, "kind"},       {4, "actor"},    {5, "text"}};
  // The list's order decides which null is reported when a row has several: with ts and entities
  // both null, the error names entities at index 6. Columns 3 and 9, project and session_id, are
  // not listed because they may be null.
  for (const auto& [column, name] : kRequired) {
    if (row.is_null(column)) return std::unexpected(null_column(column, name));
  }
  Event e;
  e.id = row.text(0);
  e.ts = row.text(1);
  auto kind = parse_event_kind(row.text(2));
  // An unknown kind, actor or source kind fails the row, whereas unreadable entities only leave
  // the event without any.
  if (!kind) return std::unexpected(unknown_vocabulary(row.text(2), vocabulary(EventKind::kMeeting, event_kind_name)));
  e.kind = *kind;
  e.project = row.optional_text(3);
  auto actor = parse_actor(row.text(4));
  if (!actor) return std::unexpected(unknown_vocabulary(row.text(4), vocabulary(Actor::kSystem, actor_name)));
  e.actor = *actor;
  e.text = row.text(5);
  e.entities = lenient_entities(row.text(6));
  auto source = parse_source_kind(row.text(7));
  if (!source) {
    return std::unexpected(unknown_vocabulary(row.text(7), vocabulary(SourceKind::kBrenlow, source_kind_name)));
  }
  e.source.kind = *source;
  e.source.ref = row.text(8);
  e.source.title = e.source.ref;  // the store keeps no title
  e.session_id = row.optional_text(9);
  return e;
}

SortedJson event_row_json(const Event& e) {
  SortedJson entities = SortedJson::array();
  for (const auto& en : e.entities) {
    entities.push_back({{"kind", std::string(entity_kind_name(en.kind))},
                        {"text", en.text},
                        {"ref", en.ref},
                        {"start", en.start},
                        {"end", en.end}});
  }
  SortedJson o = SortedJson::object();
  o["id"] = e.id;
  o["ts"] = e.ts;
  o["kind"] = std::string(event_kind_name(e.kind));
  // A missing project is written as null, but a missing session id further down leaves out its
  // member altogether.
  o["project"] = e.project ? SortedJson(*e.project) : SortedJson(nullptr);
  o["actor"] = std::string(actor_name(e.actor));
  o["text"] = e.text;
  o["entities"] = std::move(entities);
  o["source"] = {
      {"kind", std::string(source_kind_name(e.source.kind))}, {"title", e.source.title}, {"ref", e.source.ref}};
  if (e.session_id) o["sessionId"] = *e.session_id;
  return o;
}

Result<WhereWasI> where_was_i_stretch(Db& db, const std::string& project) {
  WhereWasI w;
  w.project = project;
  auto stretches = read_stretches(db, project);
  if (!stretches) return std::unexpected(stretches.error());
  // A project with no events, or none with a readable time, is still a success: the answer carries
  // its name and nothing else.
  if (stretches->empty()) return w;
  // The latest by time, not by the text of its start: stored times need not
  // share one written form.
  std::stable_sort(stretches->begin(), stretches->end(),
                   [](const Stretch& a, const Stretch& b) { return a.start_at < b.start_at; });
  // Must be set before the queries below, which take their time bounds from it.
  w.session = stretches->back();
  auto files = read_edited_files(db, *w.session);
  if (!files) return std::unexpected(files.error());
  w.files = std::move(*files);
  auto commit = read_last(db, *w.session, "kind = 'commit'");
  if (!commit) return std::unexpected(commit.error());
  w.last_commit = std::move(*commit);
  // Only notes by the actor 'them' count; a later one by another actor is passed over.
  auto note = read_last(db, *w.session, "kind = 'note' AND actor = 'them'");
  if (!note) return std::unexpected(note.error());
  w.last_note = std::move(*note);
  auto decisions = read_events(db, select_events() + std::string(kDecisionsTail), project, w.session->start, false);
  if (!decisions) return std::unexpected(decisions.error());
  w.decisions = std::move(*decisions);
  return w;
}

Result<SortedJson> where_was_i(const StoreAccess& store_access, const Json& arguments) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  // The handle stays in scope until the function returns, so the project lookup and the queries
  // after it go through the same locked database.
  auto db = (*s)->timeline.lock();
  if (!db) return std::unexpected(db.error());
  std::string project;
  // A project that is missing or not a string falls through to the newest one. A name the timeline
  // does not know is kept, and gives an answer with a null session.
  if (arguments.is_object() && arguments.contains("project") && arguments["project"].is_string()) {
    project = arguments["project"].get<std::string>();
  } else {
    auto stmt = (*db)->prepare(kNewestProject);
    if (!stmt) return fail("Nothing is on the timeline yet.");
    auto row = stmt->step();
    // The order of the tests matters: the row may be looked at only after the step succeeded and
    // reported one.
    if (!row || !*row || stmt->is_null(0)) return fail("Nothing is on the timeline yet.");
    project = stmt->text(0);
  }
  auto answer = where_was_i_stretch(**db, project);
  if (!answer) return std::unexpected(answer.error());
  return answer_json(*answer);
}

}  // namespace korvel
