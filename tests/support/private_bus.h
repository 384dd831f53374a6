// Pieces shared by the tests that start daemons of their own (a private
// session bus, a display): the bus configuration and reading the one line a
// start-up script answers with.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace korvel::testing {

// A session bus configuration listening in `dir` only, with no service
// activation: nothing starts on it that the test did not start.
inline std::string private_bus_config(const std::filesystem::path& dir) {
  std::string config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  config.replace(config.find("@DIR@"), 5, dir.string());
  return config;
}

// One line read from `fd` (without its line feed), or "" when none came
// within `limit` or the stream ended first.
inline std::string read_line(int fd, std::chrono::seconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return "";
}

}  // namespace korvel::testing
