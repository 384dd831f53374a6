// The client side of the outside memory program "brenlow-mcp": one Model
// Context Protocol exchange (protocol "2024-11-05") over the child's
// standard streams, asking its tool "mem_recall" for the decisions of one
// project and turning them into timeline events.
//
// Runs on the caller's thread (the recall's worker); touches no shared state
// and takes no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "local/event.h"

namespace korvel {

// The memory program's id: its connector's name, the prefix of its events'
// ids and of the recall's lines on standard error.
inline constexpr std::string_view kMemoryConnector = "brenlow";

// The error text `brenlow_recall` answers when its deadline passed.
inline constexpr std::string_view kRecallOutOfTime = "the recall ran out of time";

// One item the program returns; a missing field is empty text.
struct Memory {
  std::string id;
  std::string kind;
  std::string topic;
  std::string body;
  std::string snippet;
};

// The answer of "mem_recall"; either list may be missing (empty).
struct Recall {
  std::vector<Memory> results;
  std::vector<Memory> connected;
};

// Starts `program` with "--root" and $HOME (working folder $HOME, standard
// error discarded), sends "initialize", "notifications/initialized" and a
// "tools/call" of "mem_recall" for `project` (sent as project "oblen" when it
// is "korvel-app"), and turns the decisions it answers into events. Lines on
// the program's output that are not the awaited reply are skipped. Fails with
// the system's text for starting, reading or writing, "<method>: the server
// stopped talking", "<method>: no result", "<method>: <error as JSON>", the
// JSON reader's message for an answer that is not a recall, or
// kRecallOutOfTime when `deadline` passes first. The child is killed and
// reaped before this returns, whatever the outcome.
[[nodiscard]] Result<std::vector<Event>> brenlow_recall(const std::filesystem::path& program,
                                                        const std::string& project,
                                                        std::chrono::steady_clock::time_point deadline);

// Reads a recall from the value the tool answered: an object with
// "results" and "connected", or an array of at most two lists; each memory
// an object of string members or an array of at most five strings (id,
// kind, topic, body, snippet). Anything else fails with the reason.
[[nodiscard]] Result<Recall> decode_recall(const nlohmann::json& value);

// The events of a recall: memories of kind exactly "decision" with a body or
// a snippet, `results` first, then `connected`, the first of each id only.
std::vector<Event> recall_events(const Recall& recall, const std::string& project);

// The event of one kept memory: id "brenlow:<id>", time from the id, kind
// decision, actor system, text the body (else the snippet), source kind
// brenlow titled by the topic with the id as reference.
Event memory_event(const Memory& memory, const std::string& project);

// The creation time in a memory id (the time part of a ULID: ten Crockford
// base-32 digits of milliseconds since 1970) as "YYYY-MM-DDTHH:MM:SSZ";
// "1970-01-01T00:00:00Z" when the id is shorter or holds another byte.
std::string memory_time(std::string_view id);

}  // namespace korvel
