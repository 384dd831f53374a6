// An X server of the test's own (Xvfb, no TCP), found through -displayfd;
// DISPLAY points at it for the object's lifetime, and the server is killed
// when the object goes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/process.h"

namespace korvel::testing {

class PrivateX {
 public:
  explicit PrivateX(const std::string& size = "1024x768x24") {
    // -noreset: by default the server starts over whenever its last client
    // leaves, and refuses a connection made meanwhile; a test that opens and
    // closes connections in turn would fail at random.
    auto xvfb = spawn_child({"Xvfb", "-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp", "-noreset"});
    if (!xvfb) {
      error_ = xvfb.error().message;
      return;
    }
    server_ = std::make_unique<Child>(std::move(*xvfb));
    // Xvfb writes its display number once it serves; a server that neither
    // does so nor ends within a minute fails the test instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char c = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd fd{server_->stdout_fd(), POLLIN, 0};
      const int ready = left.count() <= 0 ? 0 : ::poll(&fd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        error_ = "Xvfb did not report its display within 60 s";
        return;
      }
      if (::read(server_->stdout_fd(), &c, 1) != 1 || c == '\n') break;
      number_.push_back(c);
    }
    if (number_.empty()) {
      error_ = "Xvfb did not report its display";
      return;
    }
    const char* old = std::getenv("DISPLAY");
    if (old != nullptr) old_ = old;
    ::setenv("DISPLAY", display().c_str(), 1);
  }
  ~PrivateX() {
    if (old_) {
      ::setenv("DISPLAY", old_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    if (server_) server_->kill();
  }
  PrivateX(const PrivateX&) = delete;
  PrivateX& operator=(const PrivateX&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string display() const { return ":" + number_; }

 private:
  std::unique_ptr<Child> server_;
  std::string number_;
  std::string error_;
  std::optional<std::string> old_;
};

}  // namespace korvel::testing
