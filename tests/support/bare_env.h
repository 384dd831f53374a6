// Korvel started as an MCP client's SDK starts a server: with only HOME
// LOGNAME PATH SHELL TERM USER in its environment, so with no locale at all.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/binaries.h"

namespace korvel::testing {

// The command line that runs `korvel args...` with only those six names
// (HOME being `home`) and `extra` (the test's data folder and git
// configuration) in its environment.
inline std::vector<std::string> bare_korvel(const std::filesystem::path& home,
                                            const std::vector<std::pair<std::string, std::string>>& extra,
                                            const std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.string()}, {"LOGNAME", "korvel"}, {"PATH", std::getenv("PATH")},
      {"SHELL", "/bin/sh"},    {"TERM", "dumb"},      {"USER", "korvel"}};
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<std::string> command = {"env", "-i"};
  for (const auto& [name, value] : env) command.push_back(name + "=" + value);
  command.push_back(kKorvel);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace korvel::testing
