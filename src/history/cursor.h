// Cursor chats: the AI chats ("composers") that the Cursor editor keeps in its
// SQLite state databases, turned into agent notes.
//
// The global database "globalStorage/state.vscdb" holds every chat message
// ("bubble") in `cursorDiskKV`; one database per workspace under
// "workspaceStorage" lists the chats opened there. Both are opened read-only
// (never created) with a 5-second busy timeout; Cursor's files are never
// written. Runs on the caller's thread, takes no lock, never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "local/event.h"

namespace korvel {

// What reading the Cursor folder gave.
struct CursorRead {
  // Grouped by workspace in listing order, by chat in `allComposers` order,
  // within a chat by `createdAt`.
  std::vector<Event> notes;
  size_t workspaces_read = 0;  // workspaces whose chat list was read
  size_t chats_read = 0;
  // What could not be read: (reason, the workspace folder or database).
  // A workspace without any chat list is not a problem and is not listed.
  std::vector<std::pair<std::string, std::string>> unread;
};

// Reads every chat of every workspace under the Cursor user folder. A missing
// or unreadable global database gives no notes. A database that stays locked
// past the busy timeout, or is not a database, or is damaged, ends the read
// there: the notes made so far are kept and the cause is listed in `unread`.
CursorRead read_cursor_chats(const std::filesystem::path& cursor_user);

// The folder path of a "file://" URL, given the text after "file://":
// "%" and two hexadecimal digits become that byte, every other byte is kept,
// and the bytes are read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_file_url_path(std::string_view after_scheme);

// One decoded `cursorDiskKV` value.
struct Bubble {
  std::uint8_t type = 0;
  std::string created_at;
  std::string text;
};

// Decodes a bubble: a JSON object (keys `type`, `createdAt`, `text`; others
// skipped; a known key twice is an error) or an array of at most three
// elements in that order. Fails on a `type` that is not an integer in
// 0..255, on `createdAt` or `text` that is not a string, on any other value.
[[nodiscard]] Result<Bubble> parse_bubble(std::string_view value);

}  // namespace korvel
