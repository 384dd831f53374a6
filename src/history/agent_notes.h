// Agent notes: the user's coding-agent sessions (Claude Code, Codex, Cursor)
// as timeline events of kind note and source kind agent, one per kept user
// message and one for the last assistant message of each session or chat.
//
// This layer finds the three transcript stores under the home folder
// (platform/agent_paths.h), runs the readers over them and merges their notes
// into one list ordered by time. It keeps no state and writes nothing to the
// store: the callers (the folder import, the one-time re-read, the refresh
// pass) store the notes of their projects.
//
// Every call runs on the caller's thread and takes no lock; two calls may run
// at once. Nothing fails: a missing store, an unreadable folder or file only
// means fewer notes. What could not be read is counted, with its reason, in
// one launch-log line per agent ("agents: ...").
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "local/event.h"

namespace korvel {

// The recency window of `read_recent_agent_notes`: 48 hours.
inline constexpr std::chrono::seconds kAgentNotesWindow{172800};

// Every note of every Claude Code, Codex and Cursor session on the machine,
// sorted by `ts` byte by byte with a stable sort (equal times keep reading
// order: Claude Code, then Codex, then Cursor). Possibly empty. Each note
// carries the project of its session's working folder. Logs one summary line
// per agent that had anything to read.
std::vector<Event> read_agent_notes();

// The same over the transcript files modified within the last 48 hours
// (a file modified exactly 48 hours ago is read); Cursor is read whole when
// its global state database changed within the window, else not at all.
// A file that changed contributes all its notes, however old. Logs a line
// only for an agent where a changed file could not be read, and only when
// that differs from what the agent's last recent read found.
std::vector<Event> read_recent_agent_notes();

// `read_recent_agent_notes` with the current time given (for tests and
// benchmarks).
std::vector<Event> read_recent_agent_notes_at(std::chrono::system_clock::time_point now);

// The events whose project is present and equal to `project` byte for byte,
// in their order.
std::vector<Event> notes_of_project(const std::vector<Event>& events, std::string_view project);

}  // namespace korvel
