#include "mcp/tools.h"

namespace korvel {
namespace {

SortedJson integer_property(const std::string& description) {
  return {{"description", description}, {"type", "integer"}};
}

SortedJson string_list_property(const std::string& description) {
  return {{"description", description}, {"items", {{"type", "string"}}}, {"type", "array"}};
}

}  // namespace

SortedJson string_property(const std::string& description) {
  return {{"description", description}, {"type", "string"}};
}

SortedJson mcp_tool_def(const std::string& name, const std::string& description, SortedJson properties,
                        const std::vector<std::string>& required) {
  SortedJson tool = SortedJson::object();
  tool["annotations"] = {{"openWorldHint", false}, {"readOnlyHint", true}};
  tool["description"] = description;
  tool["inputSchema"] = {{"properties", std::move(properties)}, {"required", required}, {"type", "object"}};
  tool["name"] = name;
  return tool;
}

SortedJson mcp_tools() {
  const SortedJson project = string_property("Only this project: the folder's name, as the timeline shows it.");
  SortedJson tools = SortedJson::array();
  tools.push_back(mcp_tool_def(
      "search",
      "Search by meaning across the files in the folders the person added to Korvel (code, notes, documents, "
      "PDFs). Returns up to 8 passages, best first, each with an id (local:<path>:<line>), the file path, the "
      "passage text and a score from 0 to 1.",
      {{"query", string_property("What to look for, in plain words.")}, {"project", project}}, {"query"}));
  tools.push_back(mcp_tool_def(
      "grep",
      "Find exact text (not case sensitive) in the added folders, the way you would grep. Returns up to 40 "
      "matching lines, each with the file path, line number and the line.",
      {{"text", string_property("The exact text to find.")}, {"project", project}}, {"text"}));
  tools.push_back(mcp_tool_def(
      "sessions",
      "Search the person's Claude Code and Codex session transcripts from the last 60 days by their words. "
      "Returns up to 8 turns, best first, each with when it was said, the project, who said it (user or "
      "assistant), the text around the match and the transcript file.",
      {{"query", string_property("Words to look for.")}, {"project", project}}, {"query"}));
  tools.push_back(mcp_tool_def(
      "read_file",
      "Read numbered lines of one file inside a folder the person added (200 lines from start by default, at "
      "most 300). Files outside those folders and hidden files are refused.",
      {{"path", string_property("Absolute path of the file.")},
       {"start", integer_property("First line, from 1.")},
       {"end", integer_property("Last line.")}},
      {"path"}));
  tools.push_back(mcp_tool_def(
      "timeline",
      "The person's work timeline, newest first: commits, coding agent sessions (what was asked and the last "
      "answer), decisions, calls and what was said in them. Each row has an id, time, kind, project, who (me, "
      "them or system), the text and its source. Per-file edit rows come back only when kinds asks for edit.",
      {{"project", project},
       {"since", string_property("Only rows at or after this time, ISO 8601.")},
       {"until", string_property("Only rows before this time, ISO 8601.")},
       {"kinds", string_list_property("Only these kinds: commit, note, decision, edit, question, claim, promise, "
                                      "answer, ask, call_start, call_end, meeting, open, window.")},
       {"text", string_property("Only rows whose text contains this.")},
       {"limit", integer_property("How many rows, 25 by default, at most 60.")}},
      {}));
  tools.push_back(mcp_tool_def(
      "tasks",
      "The person's tasks, newest first: promises they made on calls, tasks they added by hand, and open tasks "
      "with a due date from their notes. Each has an id, the text, its status (open, done or dismissed), a due "
      "date if one was set, and the call and project it came from.",
      {{"status", string_property("Only this status: open, done or dismissed.")}, {"project", project}}, {}));
  tools.push_back(mcp_tool_def("calls",
                               "The calls the person kept, newest first, up to 50. Each has an id, a title, when it "
                               "started and how many tasks from it are still open.",
                               SortedJson::object(), {}));
  tools.push_back(mcp_tool_def(
      "call",
      "One call by its id: the transcript with who said each line and when, the questions and claims noticed in "
      "it, its tasks, its project and whether a recording exists.",
      {{"id", string_property("The call's id, from calls.")}}, {"id"}));
  tools.push_back(mcp_tool_def(
      "where_was_i",
      "Where the person left off on a project: their last stretch of work on it (start, end, how many timeline "
      "rows), the files edited most in it, the last commit, the last thing the coding agent said, and decisions "
      "recorded since. Without a project, the one worked on most recently.",
      {{"project", project}}, {}));
  return tools;
}

}  // namespace korvel
