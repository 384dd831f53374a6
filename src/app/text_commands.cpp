/*
 * Searches a text for dictionary terms, and adds sentences to the example bank with a kind and a
 * speaker. The two ways of adding an example meet in add_example, which hands the opened store's
 * bank, timeline and model to the library overload of the same name. One takes the sentence from
 * the caller, the other looks it up by event id first. Command arguments are turned into enum
 * values in the registered lambdas, before the bodies run.
 */
#include "app/text_commands.h"

#include <string>
#include <utility>

#include "base/command_table.h"
#include "local/dictionary.h"
#include "local/embedding.h"
#include "local/event.h"
#include "local/store.h"

namespace korvel {
namespace {

struct EventLine {
  std::string text;
  std::string actor;
};

// Answers copies of the two texts, because the lock and the statement both end with this function.
// The statement is declared after the lock and so is destroyed before the lock is released.
Result<EventLine> read_event(Store& s, std::string_view event_id) {
  auto db = s.timeline.lock();
  if (!db) return std::unexpected(db.error());
  auto stmt = (*db)->prepare("SELECT text, actor FROM events WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, event_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("Query returned no rows");
  // The stored type is checked before reading, since SQLite would otherwise convert a number to
  // text without complaint.
  for (int column = 0; column < 2; ++column) {
    if (stmt->column_type(column) != ColumnType::kText)
      return fail("events: column " + std::to_string(column) + " is not text");
  }
  return EventLine{stmt->text(0), stmt->text(1)};
}

Result<Json> null_or_error(const Status& st) {
  if (!st) return std::unexpected(st.error());
  return Json(nullptr);
}

}  // namespace

Result<Json> scan_text(const StoreAccess& store_access, std::string_view text) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  std::vector<Entity> found;
  {
    // The surrounding block limits this lock to the search; the JSON is built from found
    // afterwards.
    auto dictionary = (*s)->dictionary.lock();
    if (!dictionary) return std::unexpected(dictionary.error());
    found = find_terms(**dictionary, text);
  }
  // entities_json produces JSON text, so it is parsed again to give the command a Json value.
  auto json = parse_json(entities_json(found));
  if (!json) return std::unexpected(json.error());
  return *json;
}

Status add_example(const StoreAccess& store_access, std::string_view text, ExampleKind kind, Speaker speaker) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  // The leading bank argument selects the library's overload, so this is not a recursive call. No
  // lock is held here.
  return add_example((*s)->bank, (*s)->timeline, *(*s)->model, text, kind, speaker);
}

Result<Json> correct_example(const StoreAccess& store_access, std::string_view text, ExampleKind kind,
                             Speaker speaker) {
  return null_or_error(add_example(store_access, text, kind, speaker));
}

Result<Json> mark_wrong(const StoreAccess& store_access, std::string_view event_id) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  auto event = read_event(**s, event_id);  // the timeline lock is released here, before add_example
  if (!event) return std::unexpected(event.error());
  // The comparison is exact: "Me" or an empty actor counts as them.
  Speaker speaker = event->actor == "me" ? Speaker::kMe : Speaker::kThem;
  return null_or_error(add_example(store_access, event->text, ExampleKind::kNone, speaker));
}

Status register_text_commands(CommandTable& table, const StoreAccess& store_access) {
  std::vector<Command> commands = {
      {.name = "scan",
       .args = {{"text", ArgType::kText, {}}},
       .body = [store_access](const CommandArgs& a) { return scan_text(store_access, a.text("text")); },
       .answer = "Entity[]"},
      {.name = "correct",
       .args = {{"text", ArgType::kText, {}},
                {"kind", ArgType::kStructured, {"question", "claim", "promise", "none"}},
                {"speaker", ArgType::kStructured, {"me", "them"}}},
       .body = [store_access](const CommandArgs& a) -> Result<Json> {
         // Argument decoding has already refused names outside the listed variants, so these
         // parsers receive a plain JSON string from that list.
         auto kind = parse_example_kind(a.structured("kind"));
         if (!kind) return std::unexpected(kind.error());
         auto speaker = parse_speaker(a.structured("speaker"));
         if (!speaker) return std::unexpected(speaker.error());
         return correct_example(store_access, a.text("text"), *kind, *speaker);
       }},
      {.name = "wrong",
       .args = {{"eventId", ArgType::kText, {}}},
       .body = [store_access](const CommandArgs& a) { return mark_wrong(store_access, a.text("eventId")); }},
  };
  return table.add_all(std::move(commands));
}

}  // namespace korvel
