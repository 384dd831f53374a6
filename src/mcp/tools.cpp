/*
 * Keeps one table in which a tool's name, description and arguments sit beside the function that
 * runs it, and generates from that table the schemas that clients read. A body takes decoded
 * arguments, hands them to a search, timeline, task or call function, and returns the result as
 * sorted JSON or the error it was given. The declared arguments tie both halves together: a key
 * that a body reads must be declared in its row, with a matching type. The table is built once,
 * and lookup by name and the full listing both walk it in declared order.
 */
#include "mcp/tools.h"

#include <cstddef>
#include <cstdint>

#include "calls/call_list.h"
#include "calls/call_rows.h"
#include "history/session_search.h"
#include "history/talk_index.h"
#include "local/store.h"
#include "mcp/where_was_i.h"
#include "search/ask_sources.h"
#include "search/grep.h"
#include "search/read_source.h"
#include "search/tasks.h"
#include "search/timeline_query.h"

namespace korvel {
namespace {

// The body's JSON answer in the sorted form, or its sentence unchanged.
Result<SortedJson> sorted(const Result<Json>& answer) {
  // The result is only borrowed here, so its error is copied into a new result of the other value
  // type, wording intact.
  if (!answer) return std::unexpected(answer.error());
  return to_sorted_json(*answer);
}

// Sent to ask_sources as the number of hits wanted. The search tool's description says "up to 8
// passages" in plain text, so the two have to change together.
constexpr std::uint64_t kSearchHits = 8;
// The grep tool tells its clients "up to 40 matching lines"; the page
// command may gather a few more (four per file past the fortieth).
constexpr std::size_t kGrepToolLines = 40;

// A grep cut short by its deadline keeps the array as its value and says
// that it is partial in the note.
Result<ToolAnswer> grep_body(const StoreAccess& store_access, const CommandArgs& args) {
  auto found = grep_sources(store_access, args.text("text"), args.optional_text("project"));
  if (!found) return std::unexpected(found.error());
  // The size is tested first because resize would also lengthen a shorter list with empty hits: 43
  // hits are cut to the first 40, while 12 stay 12.
  if (found->hits.size() > kGrepToolLines) found->hits.resize(kGrepToolLines);
  return ToolAnswer(to_sorted_json(grep_hits_json(found->hits)), grep_partial_note(*found));
}

Result<SortedJson> sessions_body(const StoreAccess&, const CommandArgs& args) {
  // Comes before the talk_index() call in the next statement, so the read-only choice is already
  // made when the index is fetched. The store argument has no name because this body reads only
  // that index.
  use_read_only_talk_index();  // never creates talk.sqlite; a missing one answers []
  return sorted(
      talk_hits_json(search_sessions(*talk_index(), args.text("query"), args.optional_text("project"), std::nullopt)));
}

// The filter is filled by position, and project, since and until are read the same way, so
// swapping two of them would still compile and filter on the wrong field. The limit goes on as
// given: the default of 25 and the cap of 60 in the description are not applied here.
Result<SortedJson> timeline_body(const StoreAccess& store_access, const CommandArgs& args) {
  return sorted(timeline_query(
      store_access,
      TimelineFilter{args.optional_text("project"), args.optional_text("since"), args.optional_text("until"),
                     args.optional_text_list("kinds"), args.optional_text("text"), args.optional_count("limit")}));
}

// Reads the whole task list and filters its JSON form afterwards, so the order list_tasks gave is
// kept. A status that no task has gives an empty array, not an error.
Result<SortedJson> tasks_body(const StoreAccess& store_access, const CommandArgs& args) {
  auto s = store_access.get();
  if (!s) return std::unexpected(s.error());
  auto items = list_tasks(**s);
  if (!items) return std::unexpected(items.error());
  return to_sorted_json(
      filter_tasks(task_items_json(*items), args.optional_text("status"), args.optional_text("project")));
}

Result<SortedJson> calls_body(const StoreAccess& store_access, const CommandArgs&) {
  auto items = calls_list_task(store_access);
  if (!items) return std::unexpected(items.error());
  return to_sorted_json(call_list_item_json(*items));
}

Result<SortedJson> call_body(const StoreAccess& store_access, const CommandArgs& args) {
  // The id goes on as the client gave it, and whatever error call_detail returns for it reaches
  // the client unchanged.
  auto detail = call_detail(store_access, args.text("id"));
  if (!detail) return std::unexpected(detail.error());
  return to_sorted_json(call_detail_json(*detail));
}

Result<SortedJson> where_was_i_body(const StoreAccess& store_access, const CommandArgs& args) {
  const auto project = args.optional_text("project");
  // where_was_i reads a JSON object, so the decoded project is wrapped again. The empty object
  // makes it pick the project with the newest event.
  return where_was_i(store_access, project ? Json{{"project", *project}} : Json::object());
}

std::vector<McpTool> declare_tools() {
  // Copied into the rows that filter by project, so clients read the same wording in them.
  const ToolArg project{"project", ArgType::kOptionalText,
                        "Only this project: the folder's name, as the timeline shows it."};
  // Most bodies return a Result of SortedJson, which still fits ToolBody because ToolAnswer
  // converts from a SortedJson and leaves the note empty. The grep body builds the ToolAnswer
  // itself, as it may have a note. Row order is the order clients see.
  return {
      {"search",
       "Search by meaning across the files in the folders the person added to Korvel (code, notes, documents, "
       "PDFs). Returns up to 8 passages, best first, each with an id (local:<path>:<line>), the file path, the "
       "passage text and a score from 0 to 1.",
       {{"query", ArgType::kText, "What to look for, in plain words."}, project},
       [](const StoreAccess& store_access, const CommandArgs& args) {
         return sorted(
             ask_sources(store_access, SourceQuery{args.text("query"), kSearchHits, args.optional_text("project")}));
       }},
      {"grep",
       "Find exact text (not case sensitive) in the added folders, the way you would grep. Returns up to 40 "
       "matching lines, each with the file path, line number and the line.",
       {{"text", ArgType::kText, "The exact text to find."}, project},
       grep_body},
      {"sessions",
       "Search the person's Claude Code and Codex session transcripts from the last 60 days by their words. "
       "Returns up to 8 turns, best first, each with when it was said, the project, who said it (user or "
       "assistant), the text around the match and the transcript file.",
       {{"query", ArgType::kText, "Words to look for."}, project},
       sessions_body},
      {"read_file",
       "Read numbered lines of one file inside a folder the person added (200 lines from start by default, at "
       "most 300). Files outside those folders and hidden files are refused.",
       {{"path", ArgType::kText, "Absolute path of the file."},
        {"start", ArgType::kOptionalCount, "First line, from 1."},
        {"end", ArgType::kOptionalCount, "Last line."}},
       [](const StoreAccess& store_access, const CommandArgs& args) {
         return sorted(read_source(
             store_access, SourceWindow{args.text("path"), args.optional_count("start"), args.optional_count("end")}));
       }},
      {"timeline",
       "The person's work timeline, newest first: commits, coding agent sessions (what was asked and the last "
       "answer), decisions, calls and what was said in them. Each row has an id, time, kind, project, who (me, "
       "them or system), the text and its source. Per-file edit rows come back only when kinds asks for edit.",
       {project,
        {"since", ArgType::kOptionalText, "Only rows at or after this time, ISO 8601."},
        {"until", ArgType::kOptionalText, "Only rows before this time, ISO 8601."},
        {"kinds", ArgType::kOptionalTextList,
         "Only these kinds: commit, note, decision, edit, question, claim, promise, answer, ask, call_start, "
         "call_end, meeting, open, window."},
        {"text", ArgType::kOptionalText, "Only rows whose text contains this."},
        {"limit", ArgType::kOptionalCount, "How many rows, 25 by default, at most 60."}},
       timeline_body},
      {"tasks",
       "The person's tasks, newest first: promises they made on calls, tasks they added by hand, and open tasks "
       "with a due date from their notes. Each has an id, the text, its status (open, done or dismissed), a due "
       "date if one was set, and the call and project it came from.",
       {{"status", ArgType::kOptionalText, "Only this status: open, done or dismissed."}, project},
       tasks_body},
      {"calls",
       "The calls the person kept, newest first, up to 50. Each has an id, a title, when it started and how many "
       "tasks from it are still open.",
       {},
       calls_body},
      {"call",
       "One call by its id: the transcript with who said each line and when, the questions and claims noticed in "
       "it, its tasks, its project and whether a recording exists.",
       {{"id", ArgType::kText, "The call's id, from calls."}},
       call_body},
      {"where_was_i",
       "Where the person left off on a project: their last stretch of work on it (start, end, how many timeline "
       "rows), the files edited most in it, the last commit, the last thing the coding agent said, and decisions "
       "recorded since. Without a project, the one worked on most recently.",
       {project},
       where_was_i_body},
  };
}

// An argument's schema: its description and its JSON type.
// Every argument type is named, with no default, so that a type added to
// the command table cannot reach a client described as another.
SortedJson arg_schema(const ToolArg& arg) {
  switch (arg.type) {
    case ArgType::kText:
    case ArgType::kOptionalText:
      // Required and optional text look the same here. The difference shows only in the "required"
      // list that mcp_tool_json builds.
      return {{"description", arg.description}, {"type", "string"}};
    case ArgType::kOptionalCount:
      return {{"description", arg.description}, {"type", "integer"}};
    case ArgType::kOptionalTextList:
      return {{"description", arg.description}, {"items", {{"type", "string"}}}, {"type", "array"}};
    case ArgType::kFlag:
    case ArgType::kOptionalFlag:
      return {{"description", arg.description}, {"type", "boolean"}};
    case ArgType::kNumber:
      return {{"description", arg.description}, {"type", "number"}};
    case ArgType::kStructured:
      return {{"description", arg.description}};  // any JSON value the body reads
  }
  return {};  // not reached: every type has its case above
}

}  // namespace

const std::vector<McpTool>& mcp_tool_table() {
  // A local static is initialised on the first call, once even if threads race for it. The vector
  // is const and lives until the program exits, so pointers into it stay good.
  static const std::vector<McpTool> tools = declare_tools();
  return tools;
}

// Gives a pointer into the shared table, so the caller must check it for null and must not delete
// it.
const McpTool* find_mcp_tool(const std::string& name) {
  for (const auto& tool : mcp_tool_table()) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

Json filter_tasks(const Json& tasks, const std::optional<std::string>& status,
                  const std::optional<std::string>& project) {
  // A missing filter passes before the item is looked at, so items without the key survive it.
  // With a filter, the value must be a string: an item with "status" "open" and a null "project"
  // passes status "open" alone, but not once a project is named too.
  auto matches = [](const Json& item, const char* key, const std::optional<std::string>& want) {
    if (!want) return true;
    auto it = item.find(key);
    return it != item.end() && it->is_string() && it->get<std::string>() == *want;
  };
  // Made an array from the start, so that no match answers [] rather than null.
  Json kept = Json::array();
  for (const auto& item : tasks) {
    // The object test drops other values even when neither filter is given, a case in which
    // matches would let them through.
    if (item.is_object() && matches(item, "status", status) && matches(item, "project", project)) {
      kept.push_back(item);
    }
  }
  return kept;
}

SortedJson mcp_tool_json(const McpTool& tool) {
  // Both containers are given their kind up front: the calls tool has no arguments, and must still
  // send {} for its properties and [] for its required list, not null.
  SortedJson properties = SortedJson::object();
  SortedJson required = SortedJson::array();
  for (const auto& arg : tool.args) {
    properties[arg.key] = arg_schema(arg);
    // For grep this leaves "required" as ["text"], while "project" appears among the properties
    // only.
    if (!is_optional(arg.type)) required.push_back(arg.key);
  }
  SortedJson out = SortedJson::object();
  // The same hints go out for any tool in the table, so a tool that writes or reaches outside this
  // computer could not be added without making them depend on the tool.
  out["annotations"] = {{"openWorldHint", false}, {"readOnlyHint", true}};
  out["description"] = tool.description;
  out["inputSchema"] = {{"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
  out["name"] = tool.name;
  return out;
}

SortedJson mcp_tools() {
  SortedJson tools = SortedJson::array();
  for (const auto& tool : mcp_tool_table()) tools.push_back(mcp_tool_json(tool));
  return tools;
}

}  // namespace korvel
