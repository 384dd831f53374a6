// A private X server (Xvfb) for tests: its own display number, chosen by the
// server itself, no TCP, killed when the object goes. Tools such as xdotool
// are run against it with DISPLAY set for them alone.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"

namespace korvel::testing {

class PrivateXServer {
 public:
  // `screen`: Xvfb's geometry, e.g. "1280x800x24". Check ok() afterwards.
  explicit PrivateXServer(const std::string& screen = "1280x800x24") {
    auto child = spawn_child({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    if (!child) {
      error_ = child.error().message;
      return;
    }
    server_ = std::make_unique<Child>(std::move(*child));
    server_->close_stdin();
    // Xvfb writes its display number once it listens; a loaded machine may
    // take a while, and a failed start closes the pipe.
    std::string number;
    char c = 0;
    while (::read(server_->stdout_fd(), &c, 1) == 1 && c != '\n') number.push_back(c);
    if (number.empty()) {
      error_ = "Xvfb did not report its display";
      return;
    }
    display_ = ":" + number;
  }
  ~PrivateXServer() {
    if (server_) server_->kill();
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }

  // Runs an X tool against this server, e.g. {"xdotool", "key", "alt+space"}.
  Result<ProcessOutput> tool(const std::vector<std::string>& argv) const {
    ProcessOptions options;
    options.env = {{"DISPLAY", display_}};
    options.deadline = std::chrono::seconds(30);
    return run_process(argv, options);
  }

  // Runs a tool and answers "" when it succeeded, else what went wrong.
  std::string run(const std::vector<std::string>& argv) const {
    auto out = tool(argv);
    if (!out) return out.error().message;
    return out->ok() ? "" : process_error(argv[0], *out).message;
  }

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
  std::string error_;
};

}  // namespace korvel::testing
