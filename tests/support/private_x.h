// An X server of the test's own (Xvfb, no TCP), found through -displayfd;
// DISPLAY points at it for the object's lifetime, and the server is killed
// when the object goes.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/process.h"

namespace korvel::testing {

class PrivateX {
 public:
  explicit PrivateX(const std::string& size = "1024x768x24") {
    auto xvfb = spawn_child({"Xvfb", "-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp"});
    if (!xvfb) {
      error_ = xvfb.error().message;
      return;
    }
    server_ = std::make_unique<Child>(std::move(*xvfb));
    char c = 0;
    while (::read(server_->stdout_fd(), &c, 1) == 1 && c != '\n') number_.push_back(c);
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
