#include "app/command_list.h"

namespace korvel {
namespace {

// kCall marks a command answered within the call itself, kTask one answered as a task;
// delete_everything, for one, then runs on the blocking pool.
constexpr Runs kCall = Runs::kOnCall;
constexpr Runs kTask = Runs::kTask;

// These builders fill ArgSpec by position: key, type, allowed variants. text("path") gives
// {"path", ArgType::kText, {}}; the variants stay empty for every type but the structured one.
ArgSpec text(const char* key) { return {key, ArgType::kText, {}}; }
ArgSpec flag(const char* key) { return {key, ArgType::kFlag, {}}; }
ArgSpec number(const char* key) { return {key, ArgType::kNumber, {}}; }
ArgSpec opt_text(const char* key) { return {key, ArgType::kOptionalText, {}}; }
ArgSpec opt_flag(const char* key) { return {key, ArgType::kOptionalFlag, {}}; }
ArgSpec opt_count(const char* key) { return {key, ArgType::kOptionalCount, {}}; }
ArgSpec opt_list(const char* key) { return {key, ArgType::kOptionalTextList, {}}; }
// The variants are optional: "speaker" in correct passes {"me", "them"}, while "lines" in
// call_summary_put passes none and leaves the list empty.
ArgSpec structured(const char* key, std::vector<std::string> variants = {}) {
  return {key, ArgType::kStructured, std::move(variants)};
}

// The fourth member, the body, is left empty here and is set by add_placeholders on its own copy.
// No row names a thread either, so that member keeps its default.
Command c(const char* name, Runs runs, std::vector<ArgSpec> args = {}) {
  return Command{name, runs, std::move(args), {}};
}

}  // namespace

// The vector is built on the first call, which the language makes safe between threads, and every
// later call returns the same object. Arguments are read in the order a row gives them, so moving
// one within its row changes behaviour. A row must carry the same keys and types as the real
// registration, or the placeholder would read its arguments differently.
const std::vector<Command>& command_list() {
  static const std::vector<Command> all = {
      // answered by the shell
      c("ping", kCall),
      c("voice_stop", kCall),
      c("capture_watch_available", kCall),
      c("capture_source", kCall),
      c("capture_start", kCall,
        {flag("share"), opt_flag("keep"), opt_flag("recordVideo"), opt_flag("microphoneOnly"), opt_text("project")}),
      c("capture_keep", kCall, {flag("keep")}),
      c("voice_setting", kCall),
      c("call_language", kCall),
      c("session_send", kCall, {text("msg")}),
      c("session_connected", kCall),
      c("index_jobs", kCall),
      c("identity_summary", kCall),
      // quick-ask panel and settings
      c("field_toggle", kCall),
      c("field_height", kCall, {number("height")}),
      c("field_hotkey", kCall, {text("accelerator")}),
      c("open_settings", kCall, {text("pane")}),
      c("notes_access", kCall),
      // local store and text model
      c("scan", kCall, {text("text")}),
      c("wrong", kCall, {text("eventId")}),
      c("correct", kCall,
        {text("text"), structured("kind", {"question", "claim", "promise", "none"}),
         structured("speaker", {"me", "them"})}),
      c("set_keep", kCall, {flag("keep"), opt_text("sessionId")}),
      c("forget_today", kCall),
      c("list_sources", kCall),
      c("open_call_recording", kCall, {text("id")}),
      c("panel_snapshot", kTask),
      c("delete_everything", kTask),
      // sources
      c("connect_source", kCall, {text("source")}),
      c("refresh_source", kTask, {text("path")}),
      c("search_sessions", kTask, {text("query"), opt_text("project"), opt_count("k")}),
      // search, timeline and tasks
      c("stats", kTask),
      c("connect", kTask, {text("source")}),
      c("promises", kTask),
      c("timeline", kTask, {opt_count("limit")}),
      c("timeline_query", kTask,
        {opt_text("project"), opt_text("since"), opt_text("until"), opt_list("kinds"), opt_text("text"),
         opt_count("limit")}),
      c("ask_sources", kTask, {text("query"), opt_count("k"), opt_text("project")}),
      c("grep_sources", kTask, {text("pattern"), opt_text("project")}),
      c("read_source", kTask, {text("path"), opt_count("start"), opt_count("end")}),
      c("promise_add", kTask, {text("id"), text("text"), opt_text("dueAt"), opt_text("sessionId"), opt_count("atMs")}),
      c("promise_done", kTask, {text("id"), flag("done")}),
      c("promise_dismiss", kTask, {text("id")}),
      c("sources_list", kTask),
      c("source_projects", kTask),
      c("add_project", kTask, {text("path")}),
      c("remove_source", kTask, {text("path")}),
      c("rename_source", kTask, {text("path"), text("name")}),
      c("index_cancel", kTask, {text("path")}),
      // service and problem reports
      c("api_url", kCall),
      c("auth_status", kCall),
      c("crash_reports_setting", kCall),
      c("set_crash_reports", kCall, {flag("on")}),
      c("report_error", kCall, {text("message"), opt_text("stack")}),
      c("reports_start", kCall),
      c("api_token", kTask),
      c("account", kTask),
      c("auth_google", kTask),
      c("auth_browser_cancel", kCall),
      c("auth_email_start", kTask, {text("email")}),
      c("auth_email_verify", kTask, {text("email"), text("code")}),
      c("auth_sign_out", kTask),
      c("transcribe_piece", kTask, {text("path")}),
      // capture and voice
      c("set_voice", kCall, {flag("on")}),
      c("voice_name", kCall),
      c("set_voice_name", kCall, {text("name")}),
      c("capture_stop", kCall),
      c("capture_share", kCall, {flag("on")}),
      c("capture_counts", kCall),
      c("voice_start", kTask),
      c("capture_ask", kTask, {text("which")}),
      c("capture_choose", kTask),
      c("capture_permissions", kTask),
      // calls
      c("set_call_language", kCall, {text("language")}),
      c("calls_list", kTask),
      c("call_detail", kTask, {text("id")}),
      c("call_audio", kTask, {text("id")}),
      c("call_title_put", kTask, {text("id"), text("title")}),
      c("call_summary_get", kTask, {text("id")}),
      c("call_summary_put", kTask, {text("id"), structured("lines")}),
      c("call_transcript_replace", kTask, {text("id"), structured("segments")}),
      c("delete_call", kTask, {text("id")}),
      c("consent_shown", kTask, {text("id"), text("disclosure")}),
      c("consent_told", kTask, {text("id")}),
      c("consent_objected", kTask, {text("id")}),
  };
  return all;
}

// Works from what the table holds at this moment, so a second run finds the names added by the
// first and skips them.
Status add_placeholders(CommandTable& table) {
  Status outcome;
  for (const Command& listed : command_list()) {
    if (table.contains(listed.name)) continue;  // the real body is registered
    // The list is const and shared by all callers, so the body goes on a copy and the listed row
    // stays without one.
    Command placeholder = listed;
    // The arguments are ignored here because they have been read by the time a body runs; a call
    // with a bad argument gets the argument error instead of this text.
    placeholder.body = [](const CommandArgs&) -> Result<Json> { return fail(kNotAvailableYet); };
    // outcome starts as success and is replaced only while it still is one, so the first failure
    // is kept and the loop goes on to the remaining names.
    if (auto st = table.add(std::move(placeholder)); !st && outcome) outcome = st;
  }
  return outcome;
}

}  // namespace korvel
