// Agent-notes benchmark: generates a home folder with Claude Code
// transcripts, Codex rollouts and a Cursor state database, then measures
//   - the full read (`read_agent_notes`): wall time and peak resident memory,
//   - the 48-hour read with nothing changed (`read_recent_agent_notes`),
//   - `clean_agent_text` throughput.
//
// Usage: bench_agents_bench [scale]   (scale 1 = 2,000 Claude Code files of
// about 500 KB, 1,000 Codex rollouts, 100,000 Cursor bubbles; 0.1 for a
// quick run). Not part of CTest.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sqlite.h"
#include "history/agent_notes.h"
#include "history/agent_text.h"
#include "local/onnx_runner.h"

namespace fs = std::filesystem;
using korvel::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProjects = 20;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string project_folder(const fs::path& home, int i) {
  return (home / "work" / ("proj" + std::to_string(i))).string();
}

std::string iso(int day, int second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2025-%02d-%02dT%02d:%02d:%02d.000Z", 1 + day % 12, 1 + day % 28, second / 3600 % 24,
                second / 60 % 60, second % 60);
  return buf;
}

// One Claude Code session of roughly `target` bytes; `huge` adds one line of
// several megabytes (a large tool result).
void write_claude_file(const fs::path& file, const std::string& cwd, int n, size_t target, bool huge) {
  std::ofstream out(file, std::ios::binary);
  std::string session = "sess-" + std::to_string(n);
  std::string filler(1500, 'x');
  size_t written = 0;
  for (int i = 0; written < target; ++i) {
    Json line = {
        {"parentUuid", "p"},     {"isSidechain", false}, {"userType", "external"}, {"cwd", cwd},
        {"sessionId", session},  {"version", "1.0.0"},   {"gitBranch", "main"},    {"uuid", "u" + std::to_string(i)},
        {"timestamp", iso(n, i)}};
    switch (i % 4) {
      case 0:
        line["type"] = "user";
        line["message"] = {{"role", "user"},
                           {"content", "Please fix the failing test in parser.cc line " + std::to_string(i) +
                                           "; the token is password: hunter2abc and see https://u:p@host/x"}};
        break;
      case 1:
        line["type"] = "assistant";
        line["message"] = {{"role", "assistant"},
                           {"content", Json::array({{{"type", "text"}, {"text", "I'll look at the parser. " + filler}},
                                                    {{"type", "tool_use"},
                                                     {"id", "t"},
                                                     {"name", "Read"},
                                                     {"input", {{"file_path", "/src/parser.cc"}}}}})}};
        break;
      case 2:
        line["type"] = "user";
        line["message"] = {
            {"role", "user"},
            {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", filler + filler}}})}};
        line["toolUseResult"] = {{"stdout", filler}, {"stderr", ""}};
        break;
      default:
        line["type"] = "assistant";
        line["message"] = {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", filler}}})}};
    }
    std::string text = korvel::dump_json(line);
    out << text << '\n';
    written += text.size() + 1;
    if (huge && i == 10) {
      Json big = {
          {"type", "user"},
          {"cwd", cwd},
          {"sessionId", session},
          {"uuid", "big"},
          {"timestamp", iso(n, i)},
          {"message", {{"content", Json::array({{{"type", "tool_result"}, {"content", std::string(4 << 20, 'z')}}})}}},
          {"toolUseResult", {{"stdout", std::string(2 << 20, 'q')}}}};
      std::string bigtext = korvel::dump_json(big);
      out << bigtext << '\n';
      written += bigtext.size() + 1;
    }
  }
}

void write_codex_file(const fs::path& file, const std::string& cwd, int n) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << korvel::dump_json({{"timestamp", iso(n, 0)},
                            {"type", "session_meta"},
                            {"payload",
                             {{"id", "codex-" + std::to_string(n)},
                              {"cwd", cwd},
                              {"source", "cli"},
                              {"instructions", std::string(4000, 'i')}}}})
      << '\n';
  for (int i = 1; i < 60; ++i) {
    bool user = i % 3 == 1;
    Json payload = {{"type", "message"},
                    {"role", user ? "user" : "assistant"},
                    {"content", Json::array({{{"type", user ? "input_text" : "output_text"},
                                              {"text", "message " + std::to_string(i) + std::string(1200, 'c')}}})}};
    out << korvel::dump_json({{"timestamp", iso(n, i)}, {"type", "response_item"}, {"payload", payload}}) << '\n';
    if (i % 10 == 0) {
      out << korvel::dump_json({{"timestamp", iso(n, i)}, {"type", "turn_context"}, {"payload", {{"cwd", cwd}}}})
          << '\n';
    }
  }
}

void write_cursor(const fs::path& cursor, const fs::path& home, int bubbles) {
  fs::create_directories(cursor / "globalStorage");
  auto global = korvel::Db::open((cursor / "globalStorage" / "state.vscdb").native());
  (void)global->exec("CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
  (void)global->begin();
  const int per_chat = 50;
  int chats = bubbles / per_chat;
  auto insert = global->prepare("INSERT INTO cursorDiskKV (key, value) VALUES (?1, ?2)");
  std::string extra(600, 'e');
  for (int c = 0; c < chats; ++c) {
    for (int b = 0; b < per_chat; ++b) {
      Json value = {{"_v", 3},
                    {"type", b % 2 == 0 ? 1 : 2},
                    {"bubbleId", std::to_string(b)},
                    {"createdAt", iso(c, b)},
                    {"text", "bubble text " + std::to_string(b)},
                    {"richText", extra}};
      insert->reset();
      insert->bind(1, "bubbleId:chat" + std::to_string(c) + ":" + std::to_string(b)).bind(2, korvel::dump_json(value));
      (void)insert->run();
    }
  }
  (void)global->commit();
  const int workspaces = 40;
  for (int w = 0; w < workspaces; ++w) {
    auto folder = cursor / "workspaceStorage" / ("ws" + std::to_string(w));
    fs::create_directories(folder);
    std::ofstream(folder / "workspace.json")
        << R"({"folder":"file://)" << project_folder(home, w % kProjects) << R"("})";
    auto db = korvel::Db::open((folder / "state.vscdb").native());
    (void)db->exec("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    Json data = {{"allComposers", Json::array()}};
    for (int c = w; c < chats; c += workspaces)
      data["allComposers"].push_back({{"composerId", "chat" + std::to_string(c)}});
    (void)db->execute("INSERT INTO ItemTable (key, value) VALUES ('composer.composerData', ?1)",
                      korvel::dump_json(data));
  }
}

void age_everything(const fs::path& root) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 72 * 3600;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  for (auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
  }
}

// Runs `body` in a child process and reports its wall time and peak RSS, so
// the generator's memory does not count.
template <class F>
void measure(const char* label, F body) {
  std::fflush(stdout);  // the child must not repeat buffered output
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    size_t notes = body();
    std::printf("%s: %zu notes\n", label, notes);
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  std::printf("%s: %.3f s wall, peak RSS %.1f MB\n", label, seconds_since(start), usage.ru_maxrss / 1024.0);
}

void bench_clean() {
  std::vector<std::string> texts = {
      "Please refactor the token parser in src/lexer.cc so that it handles CRLF line endings; run the tests after.",
      "export GITHUB_TOKEN=ghp_abcdefghijklmnop1234567890 and then curl https://bob:s3cret@example.com/api",
      std::string(2000, 'a') + " plain text with words and numbers 12345 " + std::string(500, 'b'),
      "def f(x):\n    return x * 2  # key: value1234abcd\n\n    api_key = \"sk-live-abcdefghijklmnop12\"\n",
  };
  size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  const int rounds = 20000;
  size_t sink = 0;
  auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& t : texts) sink += korvel::clean_agent_text(t).value_or("").size();
  }
  double secs = seconds_since(start);
  std::printf("clean_agent_text: %.1f MB/s (%zu MB in %.3f s, checksum %zu)\n", bytes * rounds / secs / 1e6,
              bytes * rounds / 1000000, secs, sink % 97);
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (scale <= 0) scale = 1.0;
  int claude_files = static_cast<int>(2000 * scale);
  int codex_files = static_cast<int>(1000 * scale);
  int bubbles = static_cast<int>(100000 * scale);

  char pattern[] = "/tmp/korvel-agents-bench-XXXXXX";
  fs::path home = ::mkdtemp(pattern);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KORVEL_DATA", (home / "data").c_str(), 1);
  for (int i = 0; i < kProjects; ++i) fs::create_directories(fs::path(project_folder(home, i)) / ".git");

  auto start = Clock::now();
  size_t claude_bytes = 0;
  for (int f = 0; f < claude_files; ++f) {
    auto dir = home / ".claude" / "projects" / ("-work-proj" + std::to_string(f % kProjects));
    fs::create_directories(dir);
    auto file = dir / ("session-" + std::to_string(f) + ".jsonl");
    write_claude_file(file, project_folder(home, f % kProjects), f, 460 * 1024, f % 100 == 7);
    claude_bytes += fs::file_size(file);
  }
  for (int f = 0; f < codex_files; ++f) {
    auto file = home / ".codex" / "sessions" / "2025" / std::to_string(1 + f % 12) / std::to_string(1 + f % 28) /
                ("rollout-" + std::to_string(f) + ".jsonl");
    write_codex_file(file, project_folder(home, f % kProjects), f);
  }
  write_cursor(home / ".config" / "Cursor" / "User", home, bubbles);
  age_everything(home);
  std::printf("generated %d Claude Code files (%.0f MB, avg %.0f KB), %d Codex rollouts, %d Cursor bubbles in %.1f s\n",
              claude_files, claude_bytes / 1e6, claude_files ? claude_bytes / 1e3 / claude_files : 0.0, codex_files,
              bubbles, seconds_since(start));
  std::fflush(stdout);

  measure("full read", [] { return korvel::read_agent_notes().size(); });
  measure("48-hour read, nothing new", [] { return korvel::read_recent_agent_notes().size(); });
  bench_clean();

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
