/*
 * Builds the input for history reader tests: JSON lines, SQLite databases and awkward files, laid
 * out under a temporary home. The line builders only return values, which a test joins with
 * `jsonl` and writes itself, while the Cursor helpers write their databases directly. Failures
 * checked here throw, so a broken fixture stops the test instead of looking like an empty history.
 * Optional fields are left out when their argument is empty or null, which lets tests cover
 * records that lack them.
 */
#include "history/agent_fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "base/sqlite.h"

namespace korvel::testing {

// `dir_` is declared first, so its path exists when the overrides are built. The `data` folder is
// only named here, not created.
AgentHome::AgentHome()
    : home_env_("HOME", dir_.path().c_str()),
      data_env_("KORVEL_DATA", (dir_.path() / "data").c_str()),
      config_env_("XDG_CONFIG_HOME", nullptr) {}

std::filesystem::path AgentHome::folder(const std::string& relative, bool repo) const {
  auto path = home() / "work" / relative;
  std::filesystem::create_directories(path);
  // An empty `.git` folder is only a marker, not a working repository. Calling again with `repo`
  // set adds it to an existing folder.
  if (repo) std::filesystem::create_directories(path / ".git");
  return path;
}

std::string jsonl(const std::vector<Json>& lines) {
  std::string out;
  for (const auto& line : lines) out += dump_json(line) + "\n";
  return out;
}

// The role repeats the type, and every line belongs to session `s1`. `content` is stored as given,
// so it can be a plain string or a list of blocks.
Json claude_line(const std::string& type, const std::string& uuid, const std::string& ts, const std::string& cwd,
                 Json content) {
  Json line = {{"type", type}, {"uuid", uuid}, {"sessionId", "s1"}, {"timestamp", ts}};
  if (!cwd.empty()) line["cwd"] = cwd;
  line["message"] = {{"role", type}, {"content", std::move(content)}};
  return line;
}

Json codex_message(const std::string& role, const std::string& id, const std::string& ts, const std::string& text,
                   const std::string& block_type) {
  Json payload = {{"type", "message"}, {"role", role}};
  if (!id.empty()) payload["id"] = id;
  // The content is a list of blocks, here with a single one.
  payload["content"] = Json::array({{{"type", block_type}, {"text", text}}});
  return {{"timestamp", ts}, {"type", "response_item"}, {"payload", payload}};
}

Json codex_meta(const std::string& id, const std::string& cwd, Json source) {
  Json payload = {{"id", id}, {"cwd", cwd}};
  if (!source.is_null()) payload["source"] = std::move(source);
  return {{"timestamp", "2025-01-01T00:00:00Z"}, {"type", "session_meta"}, {"payload", payload}};
}

// Opening such a pipe for reading normally blocks until a writer comes, so a reader that does not
// check the file type would hang. An existing `file` makes this throw.
void make_fifo(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  if (::mkfifo(file.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void write_long_line_then(const std::filesystem::path& file, std::uint64_t bytes, const std::string& after) {
  write_file(file, "");
  // Growing the empty file fills it with zeros. Append mode below then keeps them and puts the
  // newline right after: with `bytes` 5 and `after` "x", the newline is at offset 5 and the file
  // is 7 bytes long.
  std::filesystem::resize_file(file, bytes);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << "\n" << after;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// Sets the access time to the same moment. The nanoseconds are split into whole seconds and a
// remainder, so 1.5 s becomes 1 and 500000000; this expects times from 1970 on, where the
// remainder is not negative.
void set_mtime(const std::filesystem::path& file, std::chrono::system_clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

namespace {

Db make_db(const std::filesystem::path& file, std::string_view schema) {
  std::filesystem::create_directories(file.parent_path());
  auto db = Db::open(file.native());
  if (!db || !db->exec(schema)) throw std::runtime_error("cannot make " + file.string());
  return std::move(*db);
}

}  // namespace

void write_cursor_global(const std::filesystem::path& cursor_user,
                         const std::vector<std::pair<std::string, std::string>>& rows) {
  // The table may already exist, so repeated calls add to one database, and a row with a known key
  // replaces the older one.
  Db db = make_db(cursor_user / "globalStorage" / "state.vscdb",
                  "CREATE TABLE IF NOT EXISTS cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  for (const auto& [key, value] : rows) {
    if (!db.execute("INSERT INTO cursorDiskKV (key, value) VALUES (?1, ?2)", key, value)) {
      throw std::runtime_error("insert failed");
    }
  }
}

void write_cursor_workspace(const std::filesystem::path& cursor_user, const std::string& name,
                            const std::string& workspace_json, const Json& composers) {
  auto folder = cursor_user / "workspaceStorage" / name;
  write_file(folder / "workspace.json", workspace_json);
  Db db = make_db(folder / "state.vscdb", "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  // Null leaves the table without a row, while an empty array stores a row whose `allComposers`
  // list is empty.
  if (composers.is_null()) return;
  Json data = {{"allComposers", Json::array()}};
  for (const auto& id : composers) data["allComposers"].push_back({{"composerId", id}, {"name", "chat"}});
  if (!db.execute("INSERT INTO ItemTable (key, value) VALUES ('composer.composerData', ?1)", dump_json(data))) {
    throw std::runtime_error("insert failed");
  }
}

// Returns JSON text, ready to be the value of a row for `write_cursor_global`.
std::string bubble(int type, const std::string& created_at, const std::string& text) {
  Json value = {{"_v", 2}, {"type", type}, {"bubbleId", "x"}, {"text", text}};
  if (!created_at.empty()) value["createdAt"] = created_at;
  return dump_json(value);
}

// Keeps the order of the notes; an empty list gives an empty string.
std::string notes_summary(const std::vector<Event>& notes) {
  std::string out;
  for (const auto& note : notes) {
    if (!out.empty()) out += ", ";
    out += std::string(actor_name(note.actor)) + "|" + note.text;
  }
  return out;
}

}  // namespace korvel::testing
