// What the benchmarks that measure in child processes share: the child is this
// same program (or another build) started through /usr/bin/env with the
// environment it is given, its standard output is what it measured, and the
// parent adds the CPU the child took. The child measures its own resident
// memory and CPU, writes its files, and places the model where the
// process's slot looks for it.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace korvel::bench {

// Ends the program with `what` on standard error.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// This program's own path, to start it again as a child.
inline std::filesystem::path self_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

// VmRSS or VmHWM of this process in MB (10^6 bytes, as the limits are given).
inline double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) * 1024 / 1e6;
  }
  return 0;
}

inline double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User and system CPU of `who` (RUSAGE_SELF or RUSAGE_CHILDREN), in seconds.
inline double cpu_seconds(int who = RUSAGE_SELF) {
  struct rusage use {};
  ::getrusage(who, &use);
  return seconds_of(use.ru_utime) + seconds_of(use.ru_stime);
}

inline void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The model (its ONNX graph and tokenizer) where the process's model slot
// looks for it, below `home`.
inline void place_model(const std::filesystem::path& model, const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  const fs::path cached = home / ".cache/korvel/models/BAAI--bge-small-en-v1.5";
  fs::create_directories(cached / "onnx");
  fs::copy_file(model / "onnx/model.onnx", cached / "onnx/model.onnx", fs::copy_options::skip_existing);
  fs::copy_file(model / "tokenizer.json", cached / "tokenizer.json", fs::copy_options::skip_existing);
}

struct ChildRun {
  std::string out;   // its standard output
  double cpu_s = 0;  // user and system CPU it took
};

// Runs `argv` (the program first) with `env` added to this process's
// environment and answers what it printed; dies when it cannot start, fails
// or outlives `deadline`.
inline ChildRun run_child(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
  const double before = cpu_seconds(RUSAGE_CHILDREN);
  std::vector<std::string> command = {"/usr/bin/env"};
  for (const auto& [name, value] : env) command.push_back(name + "=" + value);
  command.insert(command.end(), argv.begin(), argv.end());
  auto run = run_process(command, {.deadline = deadline});
  if (!run || !run->ok()) die("child failed: " + (run ? run->err : run.error().message));
  return {run->out, cpu_seconds(RUSAGE_CHILDREN) - before};
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg
// gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace korvel::bench
