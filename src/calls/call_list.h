// The kept calls as the pages and the MCP tools read them: the list of the
// most recent ones and one call in full.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "calls/call_rows.h"

namespace korvel {

class CommandTable;

// One transcript line of a call.
struct DetailSegment {
  std::string id;
  std::string speaker;  // "me" or "them", as stored
  std::optional<std::string> name;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// A question or claim noticed during the call.
struct Moment {
  std::string kind;
  std::string text;
};

// A task born in the call (dismissed ones are never read).
struct CallTask {
  std::string id;
  std::string text;
  std::string status;
  std::int64_t at_ms = 0;
};

struct CallDetail {
  std::string id;
  std::string title;  // "Call" when the session has none
  std::string started_at;
  std::optional<std::string> ended_at;
  std::vector<DetailSegment> segments;  // by start_ms, then id
  std::vector<Moment> moments;          // at most 30, by ts
  std::vector<CallTask> tasks;          // by at_ms
  bool has_recording = false;           // the recording exists and is over 1024 bytes
  std::optional<std::string> project;
  bool cleaned = false;
  std::optional<std::string> told_at;
};

inline constexpr int kCallListLimit = 50;
inline constexpr int kMomentLimit = 30;

// The (at most 50) kept calls, newest first. Fails with SQLite's message when
// the statement fails or a row holds NULL where text is required.
// Requires: the timeline lock.
[[nodiscard]] Result<std::vector<CallListItem>> read_calls_list(Db& timeline);

// One kept call. An unknown id or a call that is not kept fails with "Query
// returned no rows"; any other failure of the session, segment, moment or
// task statements fails with SQLite's message. A missing consent row, or any
// failure reading it, leaves told_at empty.
// Requires: the timeline lock.
[[nodiscard]] Result<CallDetail> read_call_detail(Db& timeline, const std::string& id);

// The command bodies: open the store and read under the timeline lock.
[[nodiscard]] Result<std::vector<CallListItem>> calls_list_task(const StoreAccess& store_access);
[[nodiscard]] Result<CallDetail> call_detail(const StoreAccess& store_access, const std::string& id);

// {"id","title","startedAt","endedAt","segments","moments","tasks",
//  "hasRecording","project","cleaned","toldAt"} in that order; absent values
// are null.
Json call_detail_json(const CallDetail& detail);

// Registers calls_list and call_detail (both on the blocking pool).
[[nodiscard]] Status register_call_list_commands(CommandTable& table, const StoreAccess& store_access);

}  // namespace korvel
