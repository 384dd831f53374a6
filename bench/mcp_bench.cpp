// The MCP server and the tool command line as another AI tool meets them:
//   - spawn to the initialize answer (nothing heavy may run before it),
//   - 1,000 pings, one round trip each,
//   - the shared objects mapped once initialize is answered,
//   - a cold `korvel tool search` end to end (store opened read-only, the
//     bge-small-shaped model loaded, one query embedded), in wall time and
//     in CPU time (user + system of the child),
//   - warm `search` calls over one MCP session, p50 and p95.
// The data folder holds an import of a generated tree (hash vectors, so the
// vector ranking runs); the model is the fixture of tests/local/fixtures.
// The peer of the initialize answer is the smallest server a client could
// meet: a python3 process that reads the initialize line and answers it,
// timed the same way in the same rounds.
//   bench_mcp_bench [files]        (default 2,000 files)
// MCP_BENCH_KORVEL=<path> runs that executable instead of this build's;
// MCP_BENCH_SHOW_MAPPED=1 lists the shared objects mapped after initialize;
// MCP_BENCH_KEEP=1 keeps the data folder and model (to profile a cold search).
#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "fixture_model.h"
#include "local/embedding.h"
#include "local/embedding_test_hooks.h"
#include "local/onnx_runner.h"
#include "local/store.h"
#include "sources/source_commands.h"
#include "word_tree.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_bench: %s\n", what.c_str());
  std::exit(1);
}

// Reads one line from the child's standard output.
std::string read_line(int fd, std::string& buffer) {
  for (;;) {
    if (auto at = buffer.find('\n'); at != std::string::npos) {
      std::string line = buffer.substr(0, at);
      buffer.erase(0, at + 1);
      return line;
    }
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) die("the server ended early");
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

void write_all(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("write failed");
}

// The shared objects a running process has mapped, by path.
std::set<std::string> mapped_objects(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> out;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) out.insert(line.substr(slash));
  }
  return out;
}

// CPU seconds (user + system) of the children waited for so far.
double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A python3 server that answers one initialize request, as a client meets it.
constexpr const char* kPythonPeer =
    "import json, sys\n"
    "request = json.loads(sys.stdin.readline())\n"
    "answer = {'jsonrpc': '2.0', 'id': request['id'], 'result': {'protocolVersion': '2025-06-18', "
    "'capabilities': {'tools': {}}, 'serverInfo': {'name': 'peer', 'version': '1'}}}\n"
    "sys.stdout.write(json.dumps(answer) + '\\n')\n"
    "sys.stdout.flush()\n"
    "sys.stdin.read()\n";

constexpr const char* kInitialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                                    "\n";

// Milliseconds from spawning `argv` to its answer to the initialize line;
// the child is then told to end (its input closes) and waited for.
double initialize_ms(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                     std::set<std::string>* mapped) {
  const auto start = Clock::now();
  auto child = korvel::spawn_child(argv, {.env = env});
  if (!child) die(child.error().message);
  std::string buffer;
  write_all(child->stdin_fd(), kInitialize);
  const std::string answer = read_line(child->stdout_fd(), buffer);
  const double ms = ms_since(start);
  if (answer.find("\"result\"") == std::string::npos) die("no initialize answer from " + argv[0] + ": " + answer);
  if (mapped != nullptr) *mapped = mapped_objects(child->pid());
  child->close_stdin();
  child->wait(std::chrono::seconds(30));
  return ms;
}

// "<chunks> chunks, index.sqlite <MB> MB" of the store in `data`.
std::string describe_store(const fs::path& data) {
  auto db = korvel::Db::open((data / "index.sqlite").string(), korvel::OpenMode::kReadOnly);
  long long chunks = -1;
  if (db) {
    if (auto stmt = db->prepare("SELECT count(*) FROM chunks"); stmt && stmt->step().value_or(false))
      chunks = stmt->int64(0);
  }
  std::error_code ec;
  const auto bytes = fs::file_size(data / "index.sqlite", ec);
  return fmt::format("{} chunks, index.sqlite {:.1f} MB", chunks, ec ? 0.0 : static_cast<double>(bytes) / 1e6);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const fs::path work = fs::temp_directory_path() / fmt::format("korvel-mcp-bench-{}", ::getpid());
  const fs::path home = work / "home", data = work / "data", tree = work / "tree";
  fs::create_directories(data);
  make_fixture_model("bge", home / ".cache/korvel/models/BAAI--bge-small-en-v1.5");
  make_word_tree(tree, files);
  ::setenv("KORVEL_DATA", data.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  korvel::set_embedder_for_tests([](const std::vector<std::string>& texts) {
    std::vector<korvel::Vector> out;
    for (const auto& t : texts) out.push_back(korvel::hash_embedding(t));
    return korvel::Result<std::vector<korvel::Vector>>(std::move(out));
  });
  {
    const korvel::ImportQueue imports{korvel::StoreAccess(korvel::StoreMode::kReadWrite, korvel::model_slot())};
    auto imported = korvel::import_folder_now(imports, tree.string(), [] {});
    if (!imported) die("import: " + imported.error().message);
  }
  // MCP_BENCH_KORVEL measures another build's executable (a before figure).
  const char* other_bin = std::getenv("MCP_BENCH_KORVEL");
  const std::string korvel_bin =
      other_bin != nullptr ? std::string(other_bin)
                           : (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin/korvel").string();
  const std::vector<std::pair<std::string, std::string>> env = {{"KORVEL_DATA", data.string()},
                                                                {"HOME", home.string()}};

  // Spawn to initialize, in turn with the python3 peer, five rounds.
  std::vector<double> init_ms, python_ms;
  std::set<std::string> mapped;
  for (int round = 0; round < 5; ++round) {
    python_ms.push_back(initialize_ms({"/usr/bin/python3", "-c", kPythonPeer}, {}, nullptr));
    init_ms.push_back(initialize_ms({korvel_bin, "mcp"}, env, round == 0 ? &mapped : nullptr));
  }

  // 1,000 pings, then warm searches, in one session.
  std::vector<double> ping_ms, search_ms;
  {
    auto child = korvel::spawn_child({korvel_bin, "mcp"}, {.env = env});
    if (!child) die(child.error().message);
    std::string buffer;
    write_all(child->stdin_fd(), kInitialize);
    read_line(child->stdout_fd(), buffer);
    for (int i = 1; i <= 1000; ++i) {
      const auto t = Clock::now();
      write_all(child->stdin_fd(), fmt::format(R"({{"id":{},"method":"ping"}})"
                                               "\n",
                                               i));
      read_line(child->stdout_fd(), buffer);
      ping_ms.push_back(ms_since(t));
    }
    const char* queries[] = {"parser budget", "socket ledger", "kernel invoice", "widget gamma", "number of file"};
    for (int i = 0; i < 41; ++i) {
      const auto t = Clock::now();
      write_all(child->stdin_fd(),
                fmt::format(
                    R"({{"id":"s{}","method":"tools/call","params":{{"name":"search","arguments":{{"query":"{}"}}}}}})"
                    "\n",
                    i, queries[i % 5]));
      const std::string answer = read_line(child->stdout_fd(), buffer);
      if (answer.find("isError") != std::string::npos) die("search failed: " + answer);
      if (i > 0) search_ms.push_back(ms_since(t));  // the first call loads the model
    }
    child->close_stdin();
    child->wait(std::chrono::seconds(30));
  }

  // The first run makes the kept graph; the next ones show a usual start.
  std::vector<double> cold_ms, cold_cpu_s;
  for (int i = 0; i < 6; ++i) {
    const double cpu = children_cpu_seconds();
    const auto t = Clock::now();
    auto out = korvel::run_process({korvel_bin, "tool", "search", R"({"query":"parser budget"})"}, {.env = env});
    if (!out || !out->ok()) die("tool search failed: " + (out ? out->err : out.error().message));
    if (i == 0) continue;
    cold_ms.push_back(ms_since(t));
    cold_cpu_s.push_back(children_cpu_seconds() - cpu);
    // Kept digests are taken only from files that have settled (2 s).
    if (i == 1) ::sleep(3);
  }

  // The same cold start without the model: opening the store read-only and
  // loading the chunk vectors, so the model's share shows.
  std::vector<double> cold_calls_ms;
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    auto out = korvel::run_process({korvel_bin, "tool", "calls"}, {.env = env});
    if (!out || !out->ok()) die("tool calls failed: " + (out ? out->err : out.error().message));
    cold_calls_ms.push_back(ms_since(t));
  }

  std::printf("data: %d files imported (%s)\n", files, data.c_str());
  std::printf("spawn to initialize answer: p50 %.1f ms, max %.1f ms (goal <= 100 ms)\n", percentile(init_ms, 0.5),
              percentile(init_ms, 1.0));
  std::printf("python3 answering initialize: p50 %.1f ms; initialize / python ratio %.2f (goal <= 0.5)\n",
              percentile(python_ms, 0.5), percentile(init_ms, 0.5) / percentile(python_ms, 0.5));
  std::printf("shared objects mapped after initialize: %zu\n", mapped.size());
  if (std::getenv("MCP_BENCH_SHOW_MAPPED") != nullptr)
    for (const auto& object : mapped) std::printf("  %s\n", object.c_str());
  double total = 0;
  for (double v : ping_ms) total += v;
  std::printf("1,000 pings: %.1f ms in all, p50 %.3f ms, p95 %.3f ms\n", total, percentile(ping_ms, 0.5),
              percentile(ping_ms, 0.95));
  std::printf("cold `korvel tool search`: p50 %.0f ms, max %.0f ms (goal <= 1500 ms)\n", percentile(cold_ms, 0.5),
              percentile(cold_ms, 1.0));
  std::printf("cold `korvel tool search` CPU: p50 %.2f s, min %.2f s, max %.2f s (goal <= 1.0 s), store %s\n",
              percentile(cold_cpu_s, 0.5), percentile(cold_cpu_s, 0.0), percentile(cold_cpu_s, 1.0),
              describe_store(data).c_str());
  std::printf("cold `korvel tool calls` (no model): p50 %.0f ms, max %.0f ms\n", percentile(cold_calls_ms, 0.5),
              percentile(cold_calls_ms, 1.0));
  std::printf("warm search over MCP (40 calls): p50 %.1f ms, p95 %.1f ms\n", percentile(search_ms, 0.5),
              percentile(search_ms, 0.95));
  if (std::getenv("MCP_BENCH_KEEP") != nullptr) {
    std::printf("kept for profiling: HOME=%s KORVEL_DATA=%s\n", home.c_str(), data.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(work, ec);  // a leftover temporary folder is harmless
  return 0;
}
