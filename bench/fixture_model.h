// The test models of the benchmarks, written by the tests' make_models.py
// (see tests/local/fixtures). The script is found through the source folder
// given at configure time: __FILE__ is relative in a ccache build, so a path
// built from it would depend on the working folder.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/process.h"

// Writes a model of `kind` ("tiny", "zero" or "bge") into `folder` and
// returns it; ends the program with a message when the script fails.
inline std::filesystem::path make_fixture_model(const std::string& kind, const std::filesystem::path& folder) {
  const auto script = std::filesystem::path(KORVEL_SOURCE_DIR) / "tests/local/fixtures/make_models.py";
  auto run = korvel::run_process({"/usr/bin/python3", script.string(), kind, folder.string()});
  if (!run || !run->ok()) {
    std::fprintf(stderr, "make_models.py failed: %s\n", run ? run->err.c_str() : run.error().message.c_str());
    std::exit(1);
  }
  return folder;
}
