#include "search/tasks.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "base/command_table.h"
#include "base/text.h"
#include "local/store.h"
#include "local/store_command.h"
#include "history/project_name.h"
#include "sources/roots.h"

namespace korvel {
namespace {

constexpr const char* kListTasks =
    "SELECT p.id, p.session_id, p.text, p.at_ms, p.status, p.due_at, s.project\n"
    "                  FROM promises p LEFT JOIN sessions s ON s.id = p.session_id\n"
    "                  ORDER BY p.at_ms DESC";

constexpr std::string_view kVaultIdHead = "vault:";

bool is_text(const Statement& stmt, int column) {
  return stmt.column_type(column) == ColumnType::kText && is_valid_utf8(stmt.text(column));
}

bool is_text_or_null(const Statement& stmt, int column) { return stmt.is_null(column) || is_text(stmt, column); }

// The current row as a task, or none when a column is not of its type.
std::optional<TaskItem> read_task(const Statement& row) {
  for (int column : {0, 2, 4}) {
    if (!is_text(row, column)) return std::nullopt;
  }
  for (int column : {1, 5, 6}) {
    if (!is_text_or_null(row, column)) return std::nullopt;
  }
  if (row.column_type(3) != ColumnType::kInteger) return std::nullopt;
  TaskItem task;
  task.id = row.text(0);
  task.session_id = row.optional_text(1).value_or("");
  task.text = row.text(2);
  task.at_ms = row.int64(3);
  task.status = row.text(4);
  task.due_at = row.optional_text(5);
  task.project = row.optional_text(6);
  return task;
}

// True only when the session exists and its keep flag is the integer 0; a
// failing check counts as kept, so a task is never lost to it.
bool session_not_kept(Db& db, const std::string& session_id) {
  auto stmt = db.prepare("SELECT keep FROM sessions WHERE id = ?1");
  if (!stmt) return false;
  stmt->bind(1, session_id);
  auto row = stmt->step();
  if (!row || !*row) return false;
  return stmt->column_type(0) == ColumnType::kInteger && stmt->int64(0) == 0;
}

// The text as stored, or the refusal; judged before the store is touched.
Result<std::string_view> checked_text(const std::string& text) {
  const std::string_view trimmed = trim_white(text);
  if (trimmed.empty() || text.size() > kMaxTaskTextBytes) return fail(kTaskTextRefused);
  return trimmed;
}

// A new task keeps the time it was added, so the newest stays first in the
// list; adding an id again changes only its text and due date.
constexpr const char* kUpsertTask =
    "INSERT INTO promises (id, session_id, text, at_ms, status, due_at) VALUES (?1, NULL, ?2, ?4, 'open', ?3)\n"
    "         ON CONFLICT(id) DO UPDATE SET text = excluded.text, due_at = excluded.due_at";

Status store_task(Db& db, const NewTask& task, std::string_view text) {
  // The task and its session link stand or fall together: a stored task is
  // never answered with an error.
  Transaction transaction(db);
  if (auto st = transaction.begin(); !st) return st;
  if (auto st = db.execute(kUpsertTask, task.id, text, task.due_at, task.at_ms); !st) return st;
  if (task.session_id) {
    if (auto st = db.execute("UPDATE promises SET session_id = ?2 WHERE id = ?1", task.id, *task.session_id); !st) {
      return st;
    }
  }
  return transaction.commit();
}

Status set_status(Store& store, const std::string& id, const char* status) {
  auto db = store.timeline.lock();
  if (!db) return std::unexpected(db.error());
  return (*db)->execute("UPDATE promises SET status = ?2 WHERE id = ?1", id, status);
}

// The source folders, longest first, so that the first one holding a note
// is the innermost.
Result<std::vector<std::string>> roots_longest_first(Store& store) {
  auto index = store.index.lock();
  if (!index) return std::unexpected(index.error());
  auto roots = list_root_paths((*index)->db);
  std::stable_sort(roots.begin(), roots.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return roots;
}

// The project of a vault task without a call: that of the innermost source
// folder holding its note (the id is "vault:<note>#<line>"); none for other
// tasks.
std::optional<std::string> vault_task_project(const std::string& id, const std::vector<std::string>& roots,
                                              std::map<std::string, std::string>& names) {
  if (!id.starts_with(kVaultIdHead)) return std::nullopt;
  const std::string_view note = std::string_view(id).substr(0, id.rfind('#')).substr(kVaultIdHead.size());
  for (const auto& root : roots) {
    if (!note.starts_with(root) || note.size() <= root.size() || note[root.size()] != '/') continue;
    auto [name, added] = names.try_emplace(root);
    if (added) name->second = project_name(root);
    return name->second;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<TaskItem>> list_tasks(Store& store) {
  // The index lock is let go before the timeline's is taken.
  auto roots = roots_longest_first(store);
  if (!roots) return std::unexpected(roots.error());
  std::vector<TaskItem> tasks;
  {
    auto db = store.timeline.lock();
    if (!db) return std::unexpected(db.error());
    auto stmt = (*db)->prepare(kListTasks);
    if (!stmt) return std::unexpected(stmt.error());
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;  // a failing step ends the list with what was read
      if (auto task = read_task(*stmt)) tasks.push_back(std::move(*task));
    }
  }
  // Display names are looked up with no store lock held.
  std::map<std::string, std::string> names;  // root -> its project
  for (auto& task : tasks) {
    if (!task.project) task.project = vault_task_project(task.id, *roots, names);
  }
  return tasks;
}

Json task_items_json(const std::vector<TaskItem>& items) {
  Json out = Json::array();
  for (const auto& task : items) {
    Json o = Json::object();
    o["atMs"] = task.at_ms;
    if (task.due_at) o["dueAt"] = *task.due_at;
    o["id"] = task.id;
    if (task.project) o["project"] = *task.project;
    o["sessionId"] = task.session_id;
    o["status"] = task.status;
    o["text"] = task.text;
    out.push_back(std::move(o));
  }
  return out;
}

Result<bool> add_task(Store& store, const NewTask& task) {
  auto text = checked_text(task.text);
  if (!text) return std::unexpected(text.error());
  auto db = store.timeline.lock();
  if (!db) return std::unexpected(db.error());
  if (task.session_id && session_not_kept(**db, *task.session_id)) return false;
  if (auto st = store_task(**db, task, *text); !st) return std::unexpected(st.error());
  return true;
}

Status set_task_done(Store& store, const std::string& id, bool done) {
  return set_status(store, id, done ? "done" : "open");
}

Status dismiss_task(Store& store, const std::string& id) { return set_status(store, id, "dismissed"); }

Status register_task_commands(CommandTable& table, const StoreAccess& store_access) {
  return table.add_all({
      {.name = "promises",
       .runs = Runs::kTask,
       .body =
           [store_access](const CommandArgs&) {
             return on_store(store_access, [](Store& s) { return shaped(list_tasks(s), task_items_json); });
           },
       .answer = "Task[]"},
      {.name = "promise_add",
       .runs = Runs::kTask,
       .args = {{"id", ArgType::kText},
                {"text", ArgType::kText},
                {"dueAt", ArgType::kOptionalText},
                {"sessionId", ArgType::kOptionalText},
                {"atMs", ArgType::kOptionalCount}},
       .body =
           [store_access](const CommandArgs& args) {
             NewTask task{args.text("id"), args.text("text"), args.optional_text("dueAt"),
                          args.optional_text("sessionId"),
                          static_cast<std::int64_t>(args.optional_count("atMs").value_or(0))};
             // The text is judged before the store is opened.
             if (auto text = checked_text(task.text); !text) return Result<Json>(std::unexpected(text.error()));
             return on_store(store_access, [&task](Store& s) {
               return shaped(add_task(s, task), [](bool stored) { return Json(stored); });
             });
           },
       .answer = "boolean"},
      {.name = "promise_done",
       .runs = Runs::kTask,
       .args = {{"id", ArgType::kText}, {"done", ArgType::kFlag}},
       .body =
           [store_access](const CommandArgs& args) {
             return on_store(store_access, [&args](Store& s) {
               return answered_true(set_task_done(s, args.text("id"), args.flag("done")));
             });
           },
       .answer = "boolean"},
      {.name = "promise_dismiss",
       .runs = Runs::kTask,
       .args = {{"id", ArgType::kText}},
       .body =
           [store_access](const CommandArgs& args) {
             return on_store(store_access,
                             [&args](Store& s) { return answered_true(dismiss_task(s, args.text("id"))); });
           },
       .answer = "boolean"},
  });
}

}  // namespace korvel
