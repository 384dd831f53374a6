#include "mcp/dispatcher.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "calls/call_list.h"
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

// The four argument readers.
const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Result<std::string> required_string_arg(const Json& args, const char* key) {
  const Json* v = member(args, key);
  if (v == nullptr || !v->is_string()) return fail(fmt::format("{} is required", key));
  return v->get<std::string>();
}

std::optional<std::string> optional_string_arg(const Json& args, const char* key) {
  const Json* v = member(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Only a number written as a non-negative integer: -5, 10.0 and 1e2 are absent.
std::optional<std::uint64_t> optional_count_arg(const Json& args, const char* key) {
  const Json* v = member(args, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto n = v->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::optional<std::vector<std::string>> string_list_arg(const Json& args, const char* key) {
  const Json* v = member(args, key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Bodies can throw on a broken invariant; the caller gets one sentence.
Result<SortedJson> guarded(const std::function<Result<SortedJson>()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(fmt::format("internal error: {}", e.what()));
  }
}

Result<SortedJson> calls_tool() {
  auto items = calls_list_task();
  if (!items) return std::unexpected(items.error());
  SortedJson out = SortedJson::array();
  for (const auto& item : *items) {
    out.push_back({{"id", item.id},
                   {"open", item.open},
                   {"title", item.title},
                   {"told", item.told ? SortedJson(*item.told) : SortedJson(nullptr)},
                   {"when", item.when}});
  }
  return out;
}

Result<SortedJson> call_tool(const Json& args) {
  auto id = required_string_arg(args, "id");
  if (!id) return std::unexpected(id.error());
  auto detail = call_detail(*id);
  if (!detail) return std::unexpected(detail.error());
  return to_sorted_json(call_detail_json(*detail));
}

// The body's JSON answer in the sorted form, or its sentence unchanged.
Result<SortedJson> sorted(const Result<Json>& answer) {
  if (!answer) return std::unexpected(answer.error());
  return to_sorted_json(*answer);
}

constexpr std::uint64_t kSearchHits = 8;
// The grep tool tells its clients "up to 40 matching lines"; the page
// command may gather a few more (four per file past the fortieth).
constexpr std::size_t kGrepToolLines = 40;

Result<SortedJson> search_tool(const Json& args) {
  auto query = required_string_arg(args, "query");
  if (!query) return std::unexpected(query.error());
  return sorted(ask_sources(SourceQuery{*query, kSearchHits, optional_string_arg(args, "project")}));
}

Result<SortedJson> grep_tool(const Json& args) {
  auto text = required_string_arg(args, "text");
  if (!text) return std::unexpected(text.error());
  auto lines = grep_sources(*text, optional_string_arg(args, "project"));
  if (lines && lines->is_array() && lines->size() > kGrepToolLines) {
    lines->erase(lines->begin() + static_cast<std::ptrdiff_t>(kGrepToolLines), lines->end());
  }
  return sorted(lines);
}

Result<SortedJson> sessions_tool(const Json& args) {
  auto query = required_string_arg(args, "query");
  if (!query) return std::unexpected(query.error());
  use_read_only_talk_index();  // never creates talk.sqlite; a missing one answers []
  return sorted(
      talk_hits_json(search_sessions(*talk_index(), *query, optional_string_arg(args, "project"), std::nullopt)));
}

Result<SortedJson> read_file_tool(const Json& args) {
  auto path = required_string_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  return sorted(read_source(SourceWindow{*path, optional_count_arg(args, "start"), optional_count_arg(args, "end")}));
}

Result<SortedJson> timeline_tool(const Json& args) {
  return sorted(timeline_query(TimelineFilter{optional_string_arg(args, "project"), optional_string_arg(args, "since"),
                                              optional_string_arg(args, "until"), string_list_arg(args, "kinds"),
                                              optional_string_arg(args, "text"), optional_count_arg(args, "limit")}));
}

Result<SortedJson> tasks_tool(const Json& args) {
  auto s = store();
  if (!s) return std::unexpected(s.error());
  auto items = list_tasks(**s);
  if (!items) return std::unexpected(items.error());
  return to_sorted_json(filter_tasks(args, task_items_json(*items)));
}

Result<SortedJson> run_tool(const std::string& name, const Json& args) {
  if (name == "search") return search_tool(args);
  if (name == "grep") return grep_tool(args);
  if (name == "sessions") return sessions_tool(args);
  if (name == "read_file") return read_file_tool(args);
  if (name == "timeline") return timeline_tool(args);
  if (name == "tasks") return tasks_tool(args);
  if (name == "calls") return calls_tool();
  if (name == "call") return call_tool(args);
  if (name == "where_was_i") return where_was_i(args);
  return fail(fmt::format("There is no tool named {}.", name));
}

}  // namespace

Result<SortedJson> mcp_call_tool(const std::string& name, const Json& arguments) {
  use_read_only_store();
  if (auto st = install_read_only_store(); !st) return std::unexpected(st.error());
  return guarded([&] { return run_tool(name, arguments); });
}

Json filter_tasks(const Json& arguments, const Json& tasks) {
  const auto status = optional_string_arg(arguments, "status");
  const auto project = optional_string_arg(arguments, "project");
  auto matches = [](const Json& item, const char* key, const std::optional<std::string>& want) {
    if (!want) return true;
    auto it = item.find(key);
    return it != item.end() && it->is_string() && it->get<std::string>() == *want;
  };
  Json kept = Json::array();
  for (const auto& item : tasks) {
    if (item.is_object() && matches(item, "status", status) && matches(item, "project", project)) {
      kept.push_back(item);
    }
  }
  return kept;
}

SortedJson to_sorted_json(const Json& value) {
  if (value.is_object()) {
    SortedJson out = SortedJson::object();
    for (const auto& [key, member] : value.items()) out[key] = to_sorted_json(member);
    return out;
  }
  if (value.is_array()) {
    SortedJson out = SortedJson::array();
    for (const auto& element : value) out.push_back(to_sorted_json(element));
    return out;
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  return nullptr;
}

std::string dump_sorted_json(const SortedJson& value) {
  return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

}  // namespace korvel
