#include "history/cursor.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "base/file.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "history/agent_text.h"
#include "history/project_name.h"
#include "platform/agent_paths.h"

namespace korvel {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::string_view kFileScheme = "file://";

// All bubbles of one chat. The key range is exact: no case folding, and "%"
// or "_" in a chat id match only themselves (";" is the byte after ":").
constexpr std::string_view kChatBubblesSql =
    "SELECT key, value FROM cursorDiskKV WHERE key >= 'bubbleId:' || ?1 || ':' AND key < 'bubbleId:' || ?1 || ';'";
constexpr std::string_view kComposerDataSql = "SELECT value FROM ItemTable WHERE key = 'composer.composerData'";

struct KeptBubble {
  std::string key;
  std::string text;
  std::string created_at;
  std::uint8_t type = 0;
};

// Opens one of Cursor's databases read-only; SQLite does not create it.
Result<Db> open_cursor_db(const std::filesystem::path& file) {
  // SQLite's own open would wait for ever on a named pipe: only a regular
  // file (or nothing, which fails below) is handed to it.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail("not a regular file");
  auto db = Db::open(file.native(), OpenMode::kReadOnly);
  return db;  // Db::open already waits out another connection's lock
}

// A database that is locked past the busy timeout, not a database, or damaged
// fails every further statement the same way (each after waiting out the
// timeout), so the read stops there instead of going on chat by chat.
bool database_unusable(Db& db) {
  int rc = sqlite3_errcode(db.raw()) & 0xff;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT || rc == SQLITE_IOERR;
}

// A column as UTF-8 text; none for NULL, BLOB, numbers or invalid UTF-8.
std::optional<std::string> text_column(const Statement& stmt, int column) {
  if (stmt.column_type(column) != ColumnType::kText) return std::nullopt;
  std::string text = stmt.text(column);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> read_text_file(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The workspace's folder from workspace.json; the reason when there is none.
Result<std::filesystem::path> workspace_folder(const std::filesystem::path& workspace) {
  auto text = read_text_file(workspace / "workspace.json");
  if (!text) return fail("workspace.json could not be read");
  auto json = parse_json(*text);
  if (!json) return fail("workspace.json is not JSON");
  if (!json->is_object()) return fail("workspace.json has no local folder");
  auto folder = json->find("folder");
  if (folder == json->end() || !folder->is_string()) return fail("workspace.json has no local folder");
  const auto& url = folder->get_ref<const std::string&>();
  if (url.size() < kFileScheme.size() || !url.starts_with(kFileScheme)) {
    return fail("workspace folder is not a local folder");
  }
  return std::filesystem::path(decode_file_url_path(std::string_view(url).substr(kFileScheme.size())));
}

// The chat ids of a workspace's `allComposers` list, in list order.
std::vector<std::string> composer_ids(std::string_view composer_data) {
  std::vector<std::string> ids;
  auto json = parse_json(composer_data);
  if (!json || !json->is_object()) return ids;
  auto all = json->find("allComposers");
  if (all == json->end() || !all->is_array()) return ids;
  for (const Json& element : *all) {
    if (!element.is_object()) continue;
    auto id = element.find("composerId");
    if (id != element.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

// Reads the workspace's chat list. None (with `problem` set when it is worth
// reporting) when the list cannot be had.
std::optional<std::vector<std::string>> workspace_chats(const std::filesystem::path& workspace, std::string& problem) {
  auto db = open_cursor_db(workspace / "state.vscdb");
  if (!db) {
    problem = "state database would not open (" + db.error().message + ")";
    return std::nullopt;
  }
  auto stmt = db->prepare(kComposerDataSql);
  if (!stmt) {
    // A workspace database without the item table holds no chats.
    if (database_unusable(*db)) problem = "state database could not be read (" + stmt.error().message + ")";
    return std::nullopt;
  }
  auto row = stmt->step();
  if (!row) {
    problem = "state database could not be read (" + row.error().message + ")";
    return std::nullopt;
  }
  if (!*row) return std::nullopt;  // no chat was ever opened in this workspace
  auto value = text_column(*stmt, 0);
  if (!value) return std::nullopt;
  return composer_ids(*value);
}

Event cursor_note(KeptBubble&& bubble, const std::string& project, const std::string& chat, Actor actor) {
  Event note;
  note.id = "cursor:" + bubble.key;
  note.ts = std::move(bubble.created_at);
  note.kind = EventKind::kNote;
  note.project = project;
  note.actor = actor;
  note.text = std::move(bubble.text);
  note.source = EventSource{SourceKind::kAgent, "Cursor", std::move(bubble.key)};
  note.session_id = chat;
  return note;
}

// The kept bubble of one row, or none when the row is skipped.
std::optional<KeptBubble> keep_row(const Statement& stmt) {
  auto key = text_column(stmt, 0);
  auto value = text_column(stmt, 1);
  if (!key || !value) return std::nullopt;
  auto bubble = parse_bubble(*value);
  if (!bubble || bubble->created_at.empty()) return std::nullopt;
  auto text = clean_agent_text(bubble->text);
  if (!text) return std::nullopt;
  return KeptBubble{std::move(*key), std::move(*text), std::move(bubble->created_at), bubble->type};
}

// Appends the notes of one chat: every prompt (type 1) and the last reply
// (type 2) in `createdAt` order. False when the global database became
// unusable; `problem` then says why.
bool read_chat(Db& global, const std::string& chat, const std::string& project, std::vector<Event>& notes,
               std::string& problem) {
  auto stmt = global.prepare(kChatBubblesSql);
  if (!stmt) {
    problem = stmt.error().message;
    return !database_unusable(global);
  }
  stmt->bind(1, chat);
  std::vector<KeptBubble> bubbles;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      problem = row.error().message;
      if (database_unusable(global)) return false;
      break;  // the rows kept so far stay
    }
    if (!*row) break;
    if (auto kept = keep_row(*stmt)) bubbles.push_back(std::move(*kept));
  }
  std::stable_sort(bubbles.begin(), bubbles.end(),
                   [](const KeptBubble& a, const KeptBubble& b) { return a.created_at < b.created_at; });
  std::optional<size_t> last_reply;
  for (size_t i = 0; i < bubbles.size(); ++i) {
    if (bubbles[i].type == 2) last_reply = i;
  }
  for (size_t i = 0; i < bubbles.size(); ++i) {
    if (bubbles[i].type == 1)
      notes.push_back(cursor_note(std::move(bubbles[i]), project, chat, Actor::kMe));
    else if (last_reply == i)
      notes.push_back(cursor_note(std::move(bubbles[i]), project, chat, Actor::kThem));
  }
  return true;
}

Result<std::uint8_t> bubble_type(const Json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 255) {
    return static_cast<std::uint8_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 255) {
    return static_cast<std::uint8_t>(value.get<std::int64_t>());
  }
  return fail("bubble type is not an integer in 0..255");
}

Result<std::string> bubble_text(const Json& value) {
  if (!value.is_string()) return fail("bubble field is not text");
  return value.get<std::string>();
}

// Reads the chats of one workspace; false when the global database became
// unusable (the reason is then in `read.unread`).
bool read_workspace(Db& global, const std::filesystem::path& workspace, CursorRead& read) {
  auto folder = workspace_folder(workspace);
  if (!folder) {
    read.unread.emplace_back(folder.error().message, path_text(workspace));
    return true;
  }
  std::string project = project_of_folder(*folder);
  std::string problem;
  auto chats = workspace_chats(workspace, problem);
  if (!chats) {
    if (!problem.empty()) read.unread.emplace_back(problem, path_text(workspace));
    return true;
  }
  ++read.workspaces_read;
  for (const auto& chat : *chats) {
    problem.clear();
    bool usable = read_chat(global, chat, project, read.notes, problem);
    if (!usable) {
      read.unread.emplace_back("global state database could not be read (" + problem + ")", path_text(workspace));
      return false;
    }
    if (problem.empty())
      ++read.chats_read;
    else
      read.unread.emplace_back("chats could not be read (" + problem + ")", path_text(workspace));
  }
  return true;
}

}  // namespace

Result<Bubble> parse_bubble(std::string_view value) {
  static const std::vector<std::string> members = {"type", "createdAt", "text"};
  auto json = parse_json_members(value, members);
  if (!json) return std::unexpected(json.error());
  Bubble bubble;
  auto field = [&](const Json& v, int index) -> Status {
    if (index == 0) {
      auto type = bubble_type(v);
      if (!type) return std::unexpected(type.error());
      bubble.type = *type;
      return {};
    }
    auto text = bubble_text(v);
    if (!text) return std::unexpected(text.error());
    (index == 1 ? bubble.created_at : bubble.text) = std::move(*text);
    return {};
  };
  if (json->is_object()) {
    static const char* const kKeys[] = {"type", "createdAt", "text"};
    for (int i = 0; i < 3; ++i) {
      auto it = json->find(kKeys[i]);
      if (it == json->end()) continue;
      if (auto st = field(*it, i); !st) return std::unexpected(st.error());
    }
    return bubble;
  }
  if (json->is_array()) {
    if (json->size() > 3) return fail("bubble array has more than three elements");
    for (size_t i = 0; i < json->size(); ++i) {
      if (auto st = field((*json)[i], static_cast<int>(i)); !st) return std::unexpected(st.error());
    }
    return bubble;
  }
  return fail("bubble is neither an object nor an array");
}

std::string decode_file_url_path(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      bytes.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  return lossy_utf8(bytes);
}

CursorRead read_cursor_chats(const std::filesystem::path& cursor_user) {
  CursorRead read;
  auto global_path = cursor_global_state_db(cursor_user);
  auto global = open_cursor_db(global_path);
  if (!global) {
    std::error_code ec;
    // No Cursor installation is no problem; a database that exists and will
    // not open is.
    if (std::filesystem::exists(global_path, ec)) {
      read.unread.emplace_back("global state database would not open (" + global.error().message + ")",
                               path_text(global_path));
    }
    return read;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(cursor_user / "workspaceStorage", ec);
  if (ec) return read;  // no workspaces: no chats
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the listing broke off: keep what was read
    if (!read_workspace(*global, it->path(), read)) break;
  }
  return read;
}

}  // namespace korvel
