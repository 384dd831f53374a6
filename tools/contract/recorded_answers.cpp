#include "contract/recorded_answers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/desktop_part/commands.h"
#include "base/command_table.h"
#include "base/json.h"
#include "base/process.h"
#include "calls/call_rows.h"
#include "capture/desktop_part/source_picker.h"
#include "capture/desktop_part/source_picker_test_hooks.h"
#include "history/talk_index.h"
#include "history/talk_index_test_hooks.h"
#include "local/embedding.h"
#include "local/store.h"
#include "local/text_embedder.h"
#include "search/grep.h"
#include "sources/import_queue.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// How the recording's folder is written in the answers.
constexpr std::string_view kHome = "/home/ana";
// The kept call of the store.
constexpr std::string_view kCall = "0b6f1f3e-8f6a-4c1e-9d0a-2f1c3b4a5d6e";

// The commands with a declared shape that no step runs, each with its reason.
// Only answers the application relays or makes no fields of belong here.
const std::map<std::string, std::string, std::less<>> kLeftOut = {
    {"account", "the service's own answer, relayed as it comes: a signed-in account on the service"},
    {"api_token", "a text: the service's access token of a signed-in account"},
    {"capture_start", "a text: the id of a call started with a sound server, a display and the service's live link"},
    {"transcribe_piece", "the service's own transcript of a piece, relayed as it comes"},
};

// An answer a step takes from the command's own writer rather than its run.
using Writer = std::function<Result<Json>(const StoreAccess&)>;

// One command run. Its answer is recorded under `key` (the command's name
// unless given) when the command declares a shape; a step of a command
// without one only prepares the store.
struct Step {
  std::string name;
  Json args = Json::object();
  std::string key;
  Writer writer;  // when set, the answer instead of the command's run
};

// grep_sources' answer when a search was cut short, which only a folder that
// git searches for longer than 30 seconds gives: its writer over the hits of
// a real search, the folder named as cut.
Result<Json> partial_grep(const StoreAccess& store, const fs::path& folder) {
  auto found = grep_sources(store, "parser", std::nullopt);
  if (!found) return std::unexpected(found.error());
  found->cut = {folder.string()};
  return grep_answer_json(*found);
}

// Sets an environment variable (unsets it for nullopt) until the object goes.
class EnvFor {
 public:
  EnvFor(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvFor() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvFor(const EnvFor&) = delete;
  EnvFor& operator=(const EnvFor&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh folder, removed with its contents when the object goes.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "korvel-answers-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;  // a leftover in the temporary folder harms nothing
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes a file, its folders first; `dated`, with a fixed modification time
// (the import reads it) so that every recording sees the same file.
Status write_fixture(const fs::path& path, std::string_view text, bool dated = true) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return fail("cannot write " + path.string());
  if (!dated) return {};
  const timespec times[2] = {{1704103200, 0}, {1704103200, 0}};  // 2024-01-01T10:00:00Z
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail("cannot date " + path.string());
  return {};
}

// The hash embedding of each text: the recording needs no model download.
class HashEmbedder : public TextEmbedder {
 public:
  Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) override {
    std::vector<Vector> out;
    for (const auto& text : texts) out.push_back(hash_embedding(text));
    return out;
  }
};

// The user's folder, an agent's transcript about it, and the call's recording.
Status write_files(const fs::path& home, const fs::path& folder) {
  std::error_code ec;
  if (auto st = write_fixture(folder / "notes.md", "# Plan\nThe parser reads the config.\nAsk Ana about the deck.\n");
      !st) {
    return st;
  }
  if (auto st = write_fixture(folder / "main.py", "def parse(config):\n    return config\n"); !st) return st;
  const Json line = {
      {"type", "user"},         {"uuid", "u1"},
      {"sessionId", "s1"},      {"timestamp", "2025-05-03T10:00:00Z"},
      {"cwd", folder.string()}, {"message", {{"role", "user"}, {"content", "the parser reads the config"}}}};
  // Undated: the talk index reads only the transcripts of the last weeks.
  if (auto st = write_fixture(home / ".claude/projects/proj/a.jsonl", dump_json(line) + "\n", false); !st) return st;
  fs::create_directories(folder.parent_path() / "later", ec);  // a folder whose import waits its turn
  // One second of sound, which call_audio cuts into one piece.
  const fs::path recording = *recording_path(kCall);
  fs::create_directories(recording.parent_path(), ec);
  auto made = run_process({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=1", "-c:a", "aac", recording.string()});
  if (!made || !made->ok()) return fail("ffmpeg could not write the call's recording");
  return {};
}

// The kept call (two lines, a moment, a task, the others told) and an event.
Status fill_store(Store& store) {
  auto db = store.timeline.lock();
  if (!db) return std::unexpected(db.error());
  return (*db)->exec(fmt::format(
      "INSERT INTO sessions (id, started_at, ended_at, title, keep, project) VALUES"
      " ('{0}', '2024-01-01T10:00:00Z', '2024-01-01T10:30:00Z', 'Sync', 1, 'proj');"
      "INSERT INTO transcript_segments (session_id, id, speaker, name, text, start_ms, end_ms) VALUES"
      " ('{0}', 's1', 'them', 'Ana', 'Can you send it?', 1000, 2000),"
      " ('{0}', 's2', 'me', NULL, 'I will send the plan', 3000, 4000);"
      "INSERT INTO events (id, ts, kind, project, actor, text, entities, source_kind, source_ref, session_id) VALUES"
      " ('e1', '2024-01-01T10:02:00Z', 'question', 'proj', 'them', 'When is the deck due?', '[]', 'call', '{0}',"
      " '{0}');"
      "INSERT INTO promises (id, session_id, text, at_ms, status) VALUES ('p1', '{0}', 'send the plan', 3500, "
      "'open');"
      "INSERT INTO consent (session_id, told_at) VALUES ('{0}', '2024-01-01T10:01:00Z');",
      kCall));
}

// Every step, in order: the folder is added first, the call deleted and the
// folder removed last.
std::vector<Step> steps(const fs::path& folder) {
  const std::string path = folder.string();
  const std::string notes = (folder / "notes.md").string();
  const std::string call(kCall);
  return {
      {"add_project", {{"path", path}}},
      {"scan", {{"text", "Ask about the plan of the proj folder"}}},
      {"refresh_source", {{"path", path}}},
      {"rename_source", {{"path", path}, {"name", "atlas"}}},
      {"sources_list"},
      {"source_projects"},
      {"stats"},
      {"index_jobs"},
      {"identity_summary"},
      {"ask_sources", {{"query", "the parser reads the config"}}},
      {"grep_sources", {{"pattern", "parser"}}},
      {"grep_sources", {}, "grep_sources_partial", [folder](const StoreAccess& s) { return partial_grep(s, folder); }},
      {"read_source", {{"path", notes}}},
      {"search_sessions", {{"query", "parser"}}},
      {"timeline"},
      {"timeline_query"},
      {"promises"},
      {"promise_add", {{"id", "p2"}, {"text", "write the notes"}}},
      {"promise_done", {{"id", "p2"}, {"done", true}}},
      {"promise_dismiss", {{"id", "p2"}}},
      {"calls_list"},
      {"call_detail", {{"id", call}}},
      {"panel_snapshot"},
      {"call_summary_put", {{"id", call}, {"lines", Json::array({{{"atMs", 0}, {"text", "We met."}}})}}},
      {"call_summary_get", {{"id", call}}},
      {"call_audio", {{"id", call}}},
      {"call_transcript_replace",
       {{"id", call},
        {"segments", Json::array({{{"speaker", "them"},
                                   {"name", "Ana"},
                                   {"text", "Can you send it?"},
                                   {"startMs", 1000},
                                   {"endMs", 2000}}})}}},
      {"call_language"},
      {"set_call_language", {{"language", "other"}}},
      {"crash_reports_setting"},
      {"set_crash_reports", {{"on", false}}},
      {"voice_setting"},
      {"set_voice", {{"on", true}}},
      {"voice_name"},
      {"set_voice_name", {{"name", "male"}}},
      {"notes_access"},
      {"field_height", {{"height", 120}}},
      {"session_connected"},
      {"capture_watch_available"},
      {"capture_counts"},
      {"capture_permissions"},
      {"capture_ask", {{"which", "microphone"}}},
      {"capture_choose"},
      {"capture_source"},
      {"auth_status"},
      {"api_url"},
      {"delete_call", {{"id", call}}},
      {"remove_source", {{"path", path}}},
  };
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replaced(std::string text, const std::string& from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The picker answers at once with a window of the given title.
Status pick_a_window(PickerReply reply) {
  on_picker_result(reply, PickerPick{PickedWindow{7, "Untitled", std::nullopt}, 800, 600});
  return {};
}

// Runs the steps; answers each recorded answer's line.
Result<std::map<std::string, std::string>> run_steps(const CommandTable& table, const StoreAccess& store,
                                                     const fs::path& root) {
  std::map<std::string, std::string> lines;
  for (const Step& step : steps(root / "atlas-work/proj")) {
    auto command = table.find(step.name);
    if (!command) return fail(fmt::format("no command {}", step.name));
    auto answer = step.writer ? step.writer(store) : table.call(step.name, step.args).get();
    if (!answer) return fail(fmt::format("{} {}: {}", step.name, dump_json(step.args), answer.error().message));
    if (command->answer.empty()) continue;
    lines[step.key.empty() ? step.name : step.key] = replaced(dump_json(*answer), root.string(), kHome);
  }
  return lines;
}

// Every command with a shape is recorded or left out for a reason, not both.
Status check_coverage(const CommandTable& table, const std::map<std::string, std::string>& lines) {
  for (const auto& name : table.names()) {
    if (table.find(name)->answer.empty()) continue;
    const bool recorded = lines.contains(name);  // grep_sources_partial is grep_sources' second form
    if (recorded == kLeftOut.contains(name)) {
      return fail(
          fmt::format("{} declares an answer shape and is {}: give it a step in tools/contract/recorded_answers.cpp",
                      name, recorded ? "also listed as left out" : "neither run by a step nor left out with a reason"));
    }
  }
  return {};
}

// Every recorded answer's line, over a table of the application's commands.
Result<std::map<std::string, std::string>> record(const std::shared_ptr<Store>& store, const fs::path& root) {
  const ImportQueue imports{StoreAccess(store)};
  if (auto st = imports.queue_import((root / "atlas-work/later").string()); !st) return std::unexpected(st.error());
  CommandTable table;
  if (auto st = register_all_commands(table, imports); !st) return std::unexpected(st.error());
  auto lines = run_steps(table, imports.store_access(), root);
  if (!lines) return lines;
  if (auto st = check_coverage(table, *lines); !st) return std::unexpected(st.error());
  return lines;
}

std::string file_text(const std::map<std::string, std::string>& lines) {
  std::string out =
      "// Answers of the application's commands, recorded by running each command that declares an answer\n"
      "// shape through its command table over a small store (a folder of two files, a coding-agent\n"
      "// transcript, a kept call with its recording, a task), the recording's folder written as /home/ana.\n"
      "// `grep_sources_partial` is grep_sources' answer when a search was cut short.\n"
      "// Written by the build target page_contract (tools/contract/recorded_answers.cpp): do not edit.\n"
      "export const recordedAnswers: Record<string, unknown> = {\n";
  for (const auto& [key, json] : lines) out += "  " + key + ": " + json + ",\n";
  out +=
      "};\n\n"
      "/** The commands with a declared shape that the recording leaves out, and why. */\n"
      "export const leftOut: Record<string, string> = {\n";
  for (const auto& [name, why] : kLeftOut) out += "  " + name + ": " + dump_json(Json(why)) + ",\n";
  return out + "};\n";
}

}  // namespace

Result<std::string> recorded_answers() {
  ScratchFolder scratch;
  if (scratch.path().empty()) return fail("cannot make a temporary folder");
  const fs::path root = scratch.path();
  const fs::path data = root / ".local/share/korvel";
  EnvFor env[] = {
      {"KORVEL_DATA", data.string()},
      {"HOME", root.string()},
      {"XDG_DATA_HOME", (root / ".local/share").string()},
      {"XDG_CONFIG_HOME", (root / ".config").string()},
      {"KORVEL_API_URL", "https://api.example.com"},
      {"PULSE_SERVER", "unix:" + (root / "no-sound-server").string()},
      {"DISPLAY", std::nullopt},
  };
  if (auto st = write_files(root, root / "atlas-work/proj"); !st) return std::unexpected(st.error());
  auto model = std::make_shared<EmbeddingModel>(
      []() -> Result<std::unique_ptr<TextEmbedder>> { return std::make_unique<HashEmbedder>(); });
  auto store = open_store(data, model);
  if (!store) return std::unexpected(store.error());
  if (auto st = fill_store(**store); !st) return std::unexpected(st.error());
  reset_talk_index_for_tests();
  (void)refresh_talk_index(*talk_index());
  install_source_picker(&pick_a_window);

  auto lines = record(*store, root);
  install_source_picker(nullptr);
  reset_talk_index_for_tests();
  if (!lines) return std::unexpected(lines.error());
  return file_text(*lines);
}

}  // namespace korvel
