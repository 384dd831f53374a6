/*
 * Builds the command descriptions through which the search functions are called by name, and adds
 * them to a command table. Each builder pairs argument names and types with a body that reads the
 * arguments by those same names, calls one search function and hands back its answer or its error.
 * A body runs after its builder has returned, so it captures its own copy of the StoreAccess
 * object instead of the reference.
 */
#include "search/search_commands.h"

#include "local/store.h"
#include "search/ask_sources.h"
#include "search/grep.h"
#include "search/read_source.h"
#include "search/timeline_query.h"

namespace korvel {
namespace {

Command ask_sources_command(const StoreAccess& store_access) {
  return Command{
      .name = "ask_sources",
      .runs = Runs::kTask,
      .args = {{"query", ArgType::kText}, {"k", ArgType::kOptionalCount}, {"project", ArgType::kOptionalText}},
      .body = [store_access](const CommandArgs& args) -> Result<Json> {
        // Filled by position: query, k, project. An omitted k or project is handed on as absent,
        // not replaced by a default here.
        return ask_sources(store_access,
                           SourceQuery{args.text("query"), args.optional_count("k"), args.optional_text("project")});
      },
      .answer = "SourceHit[]"};
}

Command grep_sources_command(const StoreAccess& store_access) {
  return Command{.name = "grep_sources",
                 .runs = Runs::kTask,
                 .args = {{"pattern", ArgType::kText}, {"project", ArgType::kOptionalText}},
                 .body = [store_access](const CommandArgs& args) -> Result<Json> {
                   auto found = grep_sources(store_access, args.text("pattern"), args.optional_text("project"));
                   // grep_sources answers a type of its own, so a failure has to be passed on
                   // before grep_answer_json shapes the found value.
                   if (!found) return std::unexpected(found.error());
                   return grep_answer_json(*found);
                 },
                 .answer = "GrepAnswer"};
}

Command read_source_command(const StoreAccess& store_access) {
  return Command{
      .name = "read_source",
      .runs = Runs::kTask,
      .args = {{"path", ArgType::kText}, {"start", ArgType::kOptionalCount}, {"end", ArgType::kOptionalCount}},
      .body = [store_access](const CommandArgs& args) -> Result<Json> {
        return read_source(store_access,
                           SourceWindow{args.text("path"), args.optional_count("start"), args.optional_count("end")});
      },
      .answer = "SourceLines"};
}

Command timeline_command(const StoreAccess& store_access) {
  return Command{.name = "timeline",
                 .runs = Runs::kTask,
                 .args = {{"limit", ArgType::kOptionalCount}},
                 .body = [store_access](const CommandArgs& args) -> Result<Json> {
                   // An omitted limit is passed on as absent.
                   return timeline(store_access, args.optional_count("limit"));
                 },
                 .answer = "TimelineEvent[]"};
}

Command timeline_query_command(const StoreAccess& store_access) {
  return Command{.name = "timeline_query",
                 .runs = Runs::kTask,
                 .args = {{"project", ArgType::kOptionalText},
                          {"since", ArgType::kOptionalText},
                          {"until", ArgType::kOptionalText},
                          {"kinds", ArgType::kOptionalTextList},
                          {"text", ArgType::kOptionalText},
                          {"limit", ArgType::kOptionalCount}},
                 .body = [store_access](const CommandArgs& args) -> Result<Json> {
                   // Also filled by position: project, since, until and text are all optional
                   // texts, so swapping two of them would still compile and filter on the wrong
                   // field.
                   return timeline_query(store_access,
                                         TimelineFilter{args.optional_text("project"), args.optional_text("since"),
                                                        args.optional_text("until"), args.optional_text_list("kinds"),
                                                        args.optional_text("text"), args.optional_count("limit")});
                 },
                 .answer = "TimelineHit[]"};
}

}  // namespace

Status register_search_commands(CommandTable& table, const StoreAccess& store_access) {
  // The order matters on failure: if the name read_source were already taken, ask_sources and
  // grep_sources would stay registered while the caller gets the error.
  return table.add_all({ask_sources_command(store_access), grep_sources_command(store_access),
                        read_source_command(store_access), timeline_command(store_access),
                        timeline_query_command(store_access)});
}

}  // namespace korvel
