// The tasks of vault notes as the user's tasks (rows of `promises` in
// korvel.sqlite). An open task with a due date becomes the row whose id is
// "vault:<note>#<line>" (the note's full path as its root lists it), and
// every later reading of the note brings the note's rows in line with it:
//
// - a task is matched to the row it had by its line and text, then by its
//   text alone (a line inserted above it), then by its line alone (its text
//   was edited); a matched row keeps its status, time and session, takes
//   the task's text, due date and line (its id then names the new line);
// - a matched task ticked in the note (done) closes its row: an open row
//   becomes "done"; a cancelled one becomes "dismissed"; a row the user
//   has already moved on keeps its status;
// - a matched task left open without a due date loses its row, as a new
//   one would get none;
// - a task no row of its note matches takes a row that its note or another
//   one let go of in the same reading with the same text and due date (a
//   note renamed or a task moved to another note): its status, time and
//   session follow, and a tick closes it as above; a done or cancelled
//   task takes such a row too;
// - a row that no task matches goes when its note is there and no longer
//   holds the task; of a note that is gone, the open rows go and the others
//   (a status set in Korvel or by a tick) stay, so that the note coming
//   back (a sync tool, a branch switch) finds them;
// - a new open dated task is a new open row (time 0, no session).
//
// Both the folder import (for every note of a root) and the watcher (for
// the notes of one batch of changes) read notes this way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "sources/vault_note.h"

namespace korvel {

class Store;

// The id of the promise made from the task on line `line` of `note`:
// "vault:<note>#<line>".
std::string vault_task_id(std::string_view note, std::uint32_t line);

// Writes one vault task as an open promise, or updates the text and due date
// of an existing one (its status, session and time stay).
// Requires: the timeline lock (the caller passes its connection).
[[nodiscard]] Status upsert_vault_task(Db& timeline, std::string_view id, std::string_view text,
                                       const std::optional<std::string>& due);

// The tasks of the Markdown note at `path` whose whole bytes are `bytes`:
// every task line, open or not, dated or not, read from the text with
// invalid UTF-8 replaced by U+FFFD (as the chunker reads it). None for a file
// that is not a note (is_vault_note); an empty list for a note that is left
// out (skip_vault_note).
std::optional<std::vector<VaultTask>> note_tasks(std::string_view path, std::string_view bytes,
                                                 const std::vector<std::string>& template_folders);

// One reading of vault notes to bring their rows in line with.
struct NoteReading {
  // Note path -> its tasks now; none for a note that could not be read,
  // whose rows stay as they are.
  std::map<std::string, std::optional<std::vector<VaultTask>>> notes;
  // Paths that are gone, or whose notes not in `notes` are gone: the rows of
  // every note equal to or below one of them (and not in `notes`) go...
  std::vector<std::string> gone;
  // ...unless the note is below one of these (a source folder nested in a
  // gone one, whose notes its own import reads).
  std::vector<std::string> kept;
};

// Adds to `reading` the notes that have rows at or below one of its gone
// paths (and below none of its kept ones) but that it does not hold, when
// they are still there as regular files: a note that a listing leaves out
// (grown past its size limit, ignored by git, in a hidden folder) is not
// gone. Their tasks are read as note_tasks reads them; one that cannot be
// read is added as such (its rows stay). Takes the timeline lock to find
// them and reads them with no lock held. Answers a poisoned lock or the
// SQLite error. Requires: no store lock held.
[[nodiscard]] Status add_notes_still_there(Store& store, NoteReading& reading,
                                           const std::vector<std::string>& template_folders);

// Brings the rows of the notes in `reading` in line with it (see above), as
// one savepoint: all or nothing. Rows whose id is not of the form
// "vault:<note>#<digits>" are never touched. Answers the SQLite error.
// Requires: the timeline lock (the caller passes its connection).
[[nodiscard]] Status sync_vault_tasks(Db& timeline, const NoteReading& reading);

// After the watcher worked a batch of changed paths on the index: each
// changed note's rows follow it. A note the watcher indexed is read again; a
// note without a files row has no tasks when it is not read as a note
// (skip_vault_note), and is left to the imports otherwise (git ignores it, a
// nested repository holds it, it could not be cut). A vanished path takes
// the rows of every note at or below it, except those of the source folders
// inside it (their own watch and imports answer for them). A path that is a
// root itself or lies under no root is left alone, and so is a note that
// exists but cannot be read. Failures are logged ("sources: vault tasks of a
// changed note: <error>") and answered; the batch's rows stay as they were.
// Requires: no store lock held (takes the index lock, then the timeline
// lock, one at a time).
[[nodiscard]] Status sync_changed_note_tasks(Store& store, const std::set<std::filesystem::path>& batch);

}  // namespace korvel
