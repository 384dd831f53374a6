// The fake memory program (tests/history/fake_brenlow.py) installed as
// "brenlow-mcp" in a folder put first on PATH, with the variables that pick
// its behaviour, and a look at the processes it started.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvel::testing {

class FakeMemoryProgram {
 public:
  // `mode`: normal, slow, silent or quit (see the script).
  explicit FakeMemoryProgram(const char* mode = "normal")
      : mode_("FAKE_BRENLOW_MODE", mode),
        pids_env_("FAKE_BRENLOW_PIDS", (dir_.path() / "pids").c_str()),
        log_env_("FAKE_BRENLOW_LOG", (dir_.path() / "log").c_str()),
        path_("PATH", ((dir_.path() / "bin").string() + ":" + std::getenv("PATH")).c_str()) {
    std::filesystem::create_directories(dir_.path() / "pids");
    const auto program = dir_.path() / "bin" / "brenlow-mcp";
    // The pid is noted before Python starts, so a copy killed early is seen too.
    write_file(program, std::string("#!/bin/sh\n: > \"$FAKE_BRENLOW_PIDS/$$\"\nexec /usr/bin/python3 ") +
                            KORVEL_TEST_SOURCE_DIR + "/history/fake_brenlow.py \"$@\"\n");
    ::chmod(program.c_str(), 0755);
  }

  // The pids of every copy started so far.
  std::vector<int> started() const {
    std::vector<int> pids;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "pids")) {
      pids.push_back(std::stoi(entry.path().filename().string()));
    }
    return pids;
  }

  // The copies whose process still exists (a zombie included).
  std::vector<int> alive() const {
    std::vector<int> out;
    for (int pid : started()) {
      if (std::filesystem::exists("/proc/" + std::to_string(pid))) out.push_back(pid);
    }
    return out;
  }

  // What the program wrote to its log: its arguments, working folder and the lines it read.
  std::string log() const { return read_file(dir_.path() / "log"); }

 private:
  TempDir dir_;
  ScopedEnv mode_;
  ScopedEnv pids_env_;
  ScopedEnv log_env_;
  ScopedEnv path_;
};

}  // namespace korvel::testing
