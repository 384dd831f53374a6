#include "sources/vault_tasks.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "base/file.h"
#include "base/launch_log.h"
#include "base/savepoint.h"
#include "base/text.h"
#include "local/store.h"
#include "sources/roots.h"
#include "sources/vault.h"
#include "sources/vault_settings.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIdHead = "vault:";

// One row of `promises` made from a vault task, with its id's parts.
struct TaskRow {
  std::string id;
  std::optional<std::string> session_id;
  std::string text;
  std::int64_t at_ms = 0;
  std::string status;
  std::optional<std::string> due;
  std::string note;        // from the id
  std::uint32_t line = 0;  // from the id

  bool operator==(const TaskRow&) const = default;
};

// The note and line an id names, or none for an id not of the form
// "vault:<note>#<digits>".
std::optional<std::pair<std::string, std::uint32_t>> parse_task_id(std::string_view id) {
  if (!id.starts_with(kIdHead)) return std::nullopt;
  const std::size_t hash = id.rfind('#');
  if (hash == std::string_view::npos || hash <= kIdHead.size()) return std::nullopt;
  const std::string_view digits = id.substr(hash + 1);
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::uint32_t line = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    line = line * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return std::pair{std::string(id.substr(kIdHead.size(), hash - kIdHead.size())), line};
}

bool at_or_below(std::string_view note, std::string_view folder) {
  return note == folder || (note.starts_with(folder) && note.size() > folder.size() && note[folder.size()] == '/');
}

bool below_any(std::string_view note, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return at_or_below(note, f); });
}

// Adds every task row whose id begins with `prefix` to `rows` (by id).
Status read_rows(Db& timeline, const std::string& prefix, std::map<std::string, TaskRow>& rows) {
  auto stmt = timeline.cached(
      "SELECT id, session_id, text, at_ms, status, due_at FROM promises WHERE substr(id, 1, length(?1)) = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, prefix);
  for (;;) {
    auto step = (*stmt)->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return {};
    const Statement& row = **stmt;
    auto parts = parse_task_id(row.text(0));
    if (!parts) continue;  // not a vault task's id: never touched
    rows.insert_or_assign(row.text(0), TaskRow{row.text(0), row.optional_text(1), row.text(2), row.int64(3),
                                               row.text(4), row.optional_text(5), parts->first, parts->second});
  }
}

// The rows a reading concerns, grouped by note, each note's in line order.
Result<std::map<std::string, std::vector<TaskRow>>> rows_by_note(Db& timeline, const NoteReading& reading) {
  std::map<std::string, TaskRow> rows;
  for (const auto& folder : reading.gone) {
    if (auto st = read_rows(timeline, std::string(kIdHead) + folder, rows); !st) return std::unexpected(st.error());
  }
  for (const auto& [note, tasks] : reading.notes) {
    if (below_any(note, reading.gone)) continue;  // read with its folder
    if (auto st = read_rows(timeline, fmt::format("{}{}#", kIdHead, note), rows); !st) {
      return std::unexpected(st.error());
    }
  }
  std::map<std::string, std::vector<TaskRow>> out;
  for (auto& [id, row] : rows) out[row.note].push_back(std::move(row));
  for (auto& [note, list] : out) {
    std::sort(list.begin(), list.end(), [](const TaskRow& a, const TaskRow& b) { return a.line < b.line; });
  }
  return out;
}

bool is_open_dated(const VaultTask& task) { return !task.done && !task.cancelled && task.due.has_value(); }

// What one reading writes: the rows that are to be, and the rows read before.
struct Plan {
  std::vector<TaskRow> before;
  std::vector<TaskRow> after;
  std::vector<std::pair<std::string, std::string>> moved;           // old id -> new id
  std::deque<TaskRow> released;                                     // rows no task matched, in reading order
  std::set<std::string> gone_notes;                                 // notes of released rows that are gone
  std::vector<std::pair<std::string, const VaultTask*>> unmatched;  // note, task without a row that may get one
};

// Pairs the note's rows (in line order) with its tasks (in line order):
// line and text, then text alone in order, then line alone. Answers, per
// row, the index of its task or none.
std::vector<std::optional<std::size_t>> match_rows(const std::vector<TaskRow>& rows,
                                                   const std::vector<VaultTask>& tasks) {
  std::vector<std::optional<std::size_t>> of_row(rows.size());
  std::vector<bool> taken(tasks.size(), false);
  auto pass = [&](auto same) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (of_row[r]) continue;
      for (std::size_t t = 0; t < tasks.size(); ++t) {
        if (taken[t] || !same(rows[r], tasks[t])) continue;
        of_row[r] = t;
        taken[t] = true;
        break;
      }
    }
  };
  pass([](const TaskRow& r, const VaultTask& t) { return r.line == t.line && r.text == t.text; });
  pass([](const TaskRow& r, const VaultTask& t) { return r.text == t.text; });
  pass([](const TaskRow& r, const VaultTask& t) { return r.line == t.line; });
  return of_row;
}

// The status a row takes from its task in the note.
std::string status_from(const TaskRow& row, const VaultTask& task) {
  if (row.status != "open") return row.status;  // the user or a call moved it on: theirs
  if (task.done) return "done";
  if (task.cancelled) return "dismissed";
  return row.status;
}

void plan_note(Plan& plan, const std::string& note, std::vector<TaskRow> rows, const std::vector<VaultTask>& tasks) {
  const auto of_row = match_rows(rows, tasks);
  std::vector<bool> has_row(tasks.size(), false);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!of_row[r]) {
      plan.released.push_back(std::move(rows[r]));
      continue;
    }
    const VaultTask& task = tasks[*of_row[r]];
    has_row[*of_row[r]] = true;
    if (!task.done && !task.cancelled && !task.due) continue;  // open without a date: no row, as for a new one
    TaskRow next = rows[r];
    next.id = vault_task_id(note, task.line);
    next.line = task.line;
    next.text = task.text;
    next.due = task.due;
    next.status = status_from(rows[r], task);
    if (next.id != rows[r].id) plan.moved.emplace_back(rows[r].id, next.id);
    plan.after.push_back(std::move(next));
  }
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    const VaultTask& task = tasks[t];
    // A ticked task gets no row of its own, but takes one its task left behind.
    if (!has_row[t] && (is_open_dated(task) || task.done || task.cancelled)) plan.unmatched.emplace_back(note, &task);
  }
}

// Rows for the tasks no row of their note matched: a row released by this
// reading with the same text and due date follows its task (renamed or moved
// to another note) with its status, time and session, and the task's tick
// closes it as for a matched row; else an open dated task gets a new open
// row and any other none.
void plan_new_rows(Plan& plan) {
  for (const auto& [note, task] : plan.unmatched) {
    TaskRow next{vault_task_id(note, task->line), std::nullopt, task->text, 0, "open", task->due, note, task->line};
    auto lent = std::find_if(plan.released.begin(), plan.released.end(),
                             [&](const TaskRow& r) { return r.text == task->text && r.due == task->due; });
    if (lent != plan.released.end()) {
      next.session_id = lent->session_id;
      next.at_ms = lent->at_ms;
      next.status = status_from(*lent, *task);
      plan.moved.emplace_back(lent->id, next.id);
      plan.released.erase(lent);
    } else if (!is_open_dated(*task)) {
      continue;  // a ticked task with no row to take: none, as when first read
    }
    plan.after.push_back(std::move(next));
  }
}

// A status set in Korvel (or by a tick) belongs to the task, not to one
// reading of its note: the closed rows of a note that is gone (moved away,
// briefly deleted by a sync tool or a branch switch) stay, and a note that
// comes back with the task finds its row. Open rows go, as the note owes
// nothing while it is away, and come back open with it.
void keep_closed_rows_of_gone_notes(Plan& plan) {
  for (auto& row : plan.released) {
    if (row.status != "open" && plan.gone_notes.contains(row.note)) plan.after.push_back(std::move(row));
  }
  plan.released.clear();
}

Result<Plan> plan_reading(Db& timeline, const NoteReading& reading) {
  auto rows = rows_by_note(timeline, reading);
  if (!rows) return std::unexpected(rows.error());
  Plan plan;
  for (auto& [note, list] : *rows) {
    auto read = reading.notes.find(note);
    const bool listed = read != reading.notes.end();
    if (listed && !read->second) continue;  // could not be read: its rows stay
    if (!listed && (!below_any(note, reading.gone) || below_any(note, reading.kept))) continue;
    plan.before.insert(plan.before.end(), list.begin(), list.end());
    if (listed) {
      plan_note(plan, note, std::move(list), *read->second);
    } else {
      plan.gone_notes.insert(note);
      for (auto& row : list) plan.released.push_back(std::move(row));
    }
  }
  for (const auto& [note, tasks] : reading.notes) {
    if (tasks && !rows->contains(note)) plan_note(plan, note, {}, *tasks);
  }
  plan_new_rows(plan);
  keep_closed_rows_of_gone_notes(plan);
  return plan;
}

constexpr const char* kWriteRow =
    "INSERT INTO promises (id, session_id, text, at_ms, status, due_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "         ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, text = excluded.text,\n"
    "         at_ms = excluded.at_ms, status = excluded.status, due_at = excluded.due_at";

// Writes the plan: the rows read that are not to be go, then each row that
// is new or changed is written, and drafts follow their task's new id.
Status write_plan(Db& timeline, const Plan& plan) {
  std::map<std::string, const TaskRow*> after;
  for (const auto& row : plan.after) after.emplace(row.id, &row);
  std::map<std::string, const TaskRow*> before;
  for (const auto& row : plan.before) before.emplace(row.id, &row);
  Savepoint group(timeline, "vault_tasks");
  if (auto st = group.begin(); !st) return st;
  for (const auto& [id, row] : before) {
    if (after.contains(id)) continue;
    if (auto st = timeline.execute("DELETE FROM promises WHERE id = ?1", id); !st) return st;
  }
  for (const auto& [id, row] : after) {
    if (auto was = before.find(id); was != before.end() && *was->second == *row) continue;
    if (row->status == "open" && row->at_ms == 0 && !row->session_id && !before.contains(id)) {
      if (auto st = upsert_vault_task(timeline, id, row->text, row->due); !st) return st;
      continue;
    }
    auto st = timeline.execute(kWriteRow, id, row->session_id, row->text, row->at_ms, row->status, row->due);
    if (!st) return st;
  }
  for (const auto& [from, to] : plan.moved) {
    if (auto st = timeline.execute("UPDATE drafts SET promise_id = ?2 WHERE promise_id = ?1", from, to); !st) {
      return st;
    }
  }
  return group.release();
}

// The longest root that holds `path` below itself; none when no root does
// (or `path` is a root itself).
std::optional<std::string> root_above(const std::vector<std::string>& roots, const std::string& path) {
  std::optional<std::string> best;
  for (const auto& root : roots) {
    if (path == root || !at_or_below(path, root)) continue;
    if (!best || root.size() > best->size()) best = root;
  }
  return best;
}

// What the index says of one changed path under a root (not a root itself):
// that root, and whether the path has a files row.
struct IndexedPath {
  std::string path;
  std::string root;
  bool indexed = false;
  std::vector<std::string> roots_below;  // source folders inside it: a vanished one keeps its rows
};

Result<std::vector<IndexedPath>> paths_under_roots(Store& store, const std::set<fs::path>& batch) {
  auto index = store.index.lock();
  if (!index) return std::unexpected(index.error());
  Db& db = (*index)->db;
  const auto roots = list_root_paths(db);
  std::vector<IndexedPath> out;
  for (const auto& raw : batch) {
    std::error_code ec;
    auto canonical = fs::canonical(raw, ec);
    std::string path = path_text(ec ? raw : canonical);
    auto root = root_above(roots, path);
    if (!root) continue;  // a root itself, or under none: not a change of its notes
    auto stmt = db.cached("SELECT 1 FROM files WHERE path = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind(1, path);
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    std::vector<std::string> below;
    for (const auto& other : roots) {
      if (other != path && at_or_below(other, path)) below.push_back(other);
    }
    out.push_back(IndexedPath{std::move(path), std::move(*root), *row, std::move(below)});
  }
  return out;
}

// The tasks of a changed note that exists: all of them when the watcher
// indexed it; none when it is not read as a note; and when it has no files
// row for another reason (git ignores it, a nested repository holds it, it
// could not be cut), not known: its rows are left to the imports.
std::optional<std::vector<VaultTask>> changed_note_tasks(const IndexedPath& changed, const std::string& bytes) {
  const auto templates = read_template_folders(changed.root);
  auto tasks = note_tasks(changed.path, bytes, templates);
  if (!tasks || changed.indexed) return tasks;
  if (skip_vault_note(changed.path, bytes, templates)) return std::vector<VaultTask>{};
  return std::nullopt;
}

// The reading of the changed paths, with no lock held.
NoteReading read_changed_notes(const std::vector<IndexedPath>& paths) {
  NoteReading reading;
  for (const auto& changed : paths) {
    std::error_code ec;
    const auto status = fs::status(changed.path, ec);
    if (status.type() == fs::file_type::not_found) {
      reading.gone.push_back(changed.path);
      reading.kept.insert(reading.kept.end(), changed.roots_below.begin(), changed.roots_below.end());
      continue;
    }
    // A folder's notes come as changes of their own; a path that cannot be
    // looked at may still be there: its rows stay.
    if (ec || !fs::is_regular_file(status)) continue;  // a folder's notes come as changes of their own
    auto bytes = read_regular_file_no_follow(changed.path);
    if (!bytes || !*bytes) continue;  // there but unreadable, or no longer a regular file: its rows stay
    if (auto tasks = changed_note_tasks(changed, **bytes)) reading.notes.emplace(changed.path, std::move(tasks));
  }
  return reading;
}

}  // namespace

std::string vault_task_id(std::string_view note, std::uint32_t line) { return fmt::format("vault:{}#{}", note, line); }

Status upsert_vault_task(Db& timeline, std::string_view id, std::string_view text,
                         const std::optional<std::string>& due) {
  auto stmt = timeline.cached(
      "INSERT INTO promises (id, session_id, text, at_ms, status, due_at) VALUES (?1, NULL, ?2, 0, 'open', ?3)\n"
      "         ON CONFLICT(id) DO UPDATE SET text = excluded.text, due_at = excluded.due_at");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, id).bind(2, text).bind(3, due);
  auto st = (*stmt)->run();
  (*stmt)->reset();
  return st;
}

std::optional<std::vector<VaultTask>> note_tasks(std::string_view path, std::string_view bytes,
                                                 const std::vector<std::string>& template_folders) {
  if (!is_vault_note(path)) return std::nullopt;
  if (skip_vault_note(path, bytes, template_folders)) return std::vector<VaultTask>{};
  // Bad bytes are replaced, as the chunker does: one stray byte must not
  // take the note's tasks away.
  if (!is_valid_utf8(bytes)) return parse_note(lossy_utf8(bytes)).tasks;
  return parse_note(bytes).tasks;
}

Status add_notes_still_there(Store& store, NoteReading& reading, const std::vector<std::string>& template_folders) {
  std::set<std::string> notes;
  {
    auto timeline = store.timeline.lock();
    if (!timeline) return std::unexpected(timeline.error());
    std::map<std::string, TaskRow> rows;
    for (const auto& folder : reading.gone) {
      if (auto st = read_rows(**timeline, std::string(kIdHead) + folder, rows); !st) return st;
    }
    for (const auto& [id, row] : rows) {
      if (below_any(row.note, reading.gone) && !below_any(row.note, reading.kept) &&
          !reading.notes.contains(row.note)) {
        notes.insert(row.note);
      }
    }
  }
  // Read with no lock held: a slow disk must not stop the other writers.
  for (const auto& note : notes) {
    std::error_code ec;
    if (fs::symlink_status(note, ec).type() == fs::file_type::not_found) continue;  // gone
    auto bytes = read_regular_file_no_follow(note);
    if (bytes && !*bytes) continue;  // a link or a pipe in its place: no longer a note
    reading.notes.emplace(note, bytes ? note_tasks(note, **bytes, template_folders) : std::nullopt);
  }
  return {};
}

Status sync_vault_tasks(Db& timeline, const NoteReading& reading) {
  auto plan = plan_reading(timeline, reading);
  if (!plan) return std::unexpected(plan.error());
  return write_plan(timeline, *plan);
}

Status sync_changed_note_tasks(Store& store, const std::set<fs::path>& batch) {
  auto log = [](const Error& error) -> Status {
    launch_log(fmt::format("sources: vault tasks of a changed note: {}", error.message));
    return std::unexpected(error);
  };
  auto paths = paths_under_roots(store, batch);
  if (!paths) return log(paths.error());
  if (paths->empty()) return {};
  // The notes are read with no lock held: searches and imports go on.
  const NoteReading reading = read_changed_notes(*paths);
  if (reading.notes.empty() && reading.gone.empty()) return {};
  auto timeline = store.timeline.lock();
  if (!timeline) return log(timeline.error());
  if (auto st = sync_vault_tasks(**timeline, reading); !st) return log(st.error());
  return {};
}

}  // namespace korvel
