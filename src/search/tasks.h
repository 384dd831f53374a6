// Tasks: the things the user owes, all kept in the `promises` table of
// korvel.sqlite (promises found in calls, tasks read from vault notes, tasks
// the pages add). The pages reach them through the commands promises,
// promise_add, promise_done and promise_dismiss; the MCP tool `tasks` runs
// list_tasks and shapes its answer with task_items_json.
//
// Every function here takes the store's timeline lock (korvel.sqlite) for its
// whole store work; list_tasks takes the index lock before it, and lets it go
// first. Requires: no store lock held by the caller. A poisoned timeline lock answers kPoisonedLock
// ("poisoned lock: another task failed inside") and touches nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace korvel {

class CommandTable;
class Store;
class StoreAccess;

// One row of `promises`, with the project of the call it came from, or for a
// task read from a vault note, the project of the source folder holding it.
struct TaskItem {
  std::string id;
  std::string session_id;  // empty when the row has none
  std::string text;
  std::int64_t at_ms = 0;              // 0 for tasks not born in a call
  std::string status;                  // as stored: open, done, dismissed, drafted, approved, sent, ...
  std::optional<std::string> due_at;   // as the caller sent it
  std::optional<std::string> project;  // the session row's project, else the note's folder's display name

  bool operator==(const TaskItem&) const = default;
};

// Every task of every status, highest at_ms first (equal times in the order
// SQLite yields them). A task without a call's project whose id is
// "vault:<note>#<line>" gets the display name (project_name) of the innermost
// source folder holding the note; none when no source folder does. Only reads, so it serves a store opened read-only
// (the MCP and tool modes) as well. A row whose columns cannot be read as their types (text id, session_id, text,
// status, due_at; integer at_ms) is left out; a failing step ends the list with the rows read before it. Fails only
// with kPoisonedLock or the error of preparing the statement.
[[nodiscard]] Result<std::vector<TaskItem>> list_tasks(Store& store);

// The answer of `promises` and of the MCP tool `tasks`: an array of objects
// with the keys, in this order, "atMs", "dueAt" (only when set), "id",
// "project" (only when set), "sessionId" ("" when none), "status", "text".
Json task_items_json(const std::vector<TaskItem>& items);

// What promise_add stores.
struct NewTask {
  std::string id;
  std::string text;
  std::optional<std::string> due_at;      // none: no due date (an existing one is cleared)
  std::optional<std::string> session_id;  // none: not linked to a call
  std::int64_t at_ms = 0;                 // when it was added (ms since 1970); 0 for a call's suggestion
};

inline constexpr const char* kTaskTextRefused = "A task needs text under 2,000 characters";
inline constexpr std::size_t kMaxTaskTextBytes = 2000;

// Adds the task with its time `at_ms`, or replaces the text and due date of
// the task with that id (its status, time and session stay). The text is refused with
// kTaskTextRefused, before the store is touched, when it is white space only
// (Unicode White_Space) or longer than kMaxTaskTextBytes bytes untrimmed; it
// is stored trimmed. With a session id whose sessions row has keep 0, answers
// false and writes nothing; an unknown session (or a failing keep check)
// counts as kept. Otherwise stores the task and links it to the session id
// in one transaction and answers true; on any failure nothing is stored and
// the SQLite error is answered.
[[nodiscard]] Result<bool> add_task(Store& store, const NewTask& task);

// Sets the task's status to "done" (done true) or "open" (done false),
// whatever it was. An id that names no task changes nothing and is not an
// error. Fails with kPoisonedLock or the SQLite error.
[[nodiscard]] Status set_task_done(Store& store, const std::string& id, bool done);

// Sets the task's status to "dismissed"; the row stays. An id that names no
// task changes nothing and is not an error.
[[nodiscard]] Status dismiss_task(Store& store, const std::string& id);

// Registers promises, promise_add (id, text, dueAt?, sessionId?, atMs?),
// promise_done (id, done) and promise_dismiss (id); all run on the blocking
// pool over `store_access`'s store. promise_add answers its boolean, the
// others true.
[[nodiscard]] Status register_task_commands(CommandTable& table, const StoreAccess& store_access);

}  // namespace korvel
