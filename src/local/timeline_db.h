// The timeline database korvel.sqlite: its connection settings, schema and
// additive migrations.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "base/sqlite.h"

namespace korvel {

// Opens (creating when missing) the timeline database for reading and
// writing and brings it up to date: WAL journal, foreign keys on,
// synchronous=NORMAL, the schema batch, the additive migrations, and the
// closing of calls that never ended. Any failure ends the opening with that
// error; nothing stays open. Migrations applied before a failure stay.
[[nodiscard]] Result<Db> open_timeline_db(const std::filesystem::path& file);

// Opens an existing timeline database read-only: no pragma, schema or
// migration runs and nothing is written. A missing file, or one SQLite
// cannot read as a database, is an error.
[[nodiscard]] Result<Db> open_timeline_db_read_only(const std::filesystem::path& file);

// The schema batch: every table and index of the timeline, "IF NOT EXISTS".
[[nodiscard]] Status create_timeline_schema(Db& db);

// The three column migrations, each a check followed by at most one
// ALTER TABLE. Running them again on an up-to-date file changes nothing.
[[nodiscard]] Status migrate_timeline(Db& db);

// Gives every session with no ended_at one: its started_at plus the largest
// end_ms of its transcript segments (whole seconds), as ISO 8601 UTC with a
// trailing Z; started_at unchanged when that time cannot be read.
[[nodiscard]] Status close_open_calls(Db& db);

}  // namespace korvel
