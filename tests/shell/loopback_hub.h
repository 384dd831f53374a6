// The model hub on loopback: Python's file server on 127.0.0.1 over a folder
// laid out as the hub, holding the tiny fixture model where the application
// looks for its embedding model. Ends with the object.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "base/process.h"

namespace korvel::testing {

class LoopbackHub {
 public:
  // Makes the model under `root` and serves it; url() is empty on failure
  // and error() says why.
  explicit LoopbackHub(const std::filesystem::path& root) {
    const auto model_dir = root / "BAAI" / "bge-small-en-v1.5" / "resolve" / "main";
    auto made = run_process({"/usr/bin/python3", std::string(KORVEL_TEST_SOURCE_DIR) + "/local/fixtures/make_models.py",
                             "tiny", model_dir.string()},
                            {.deadline = std::chrono::seconds(120)});
    if (!made || !made->ok()) {
      error_ = "the fixture model was not made: " + (made ? made->err : made.error().message);
      return;
    }
    auto child = spawn_child({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                              "--directory", root.string()});
    if (!child) {
      error_ = child.error().message;
      return;
    }
    child_ = std::move(*child);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && line.find('\n') == std::string::npos) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(child_.stdout_fd(), &c, 1) <= 0) break;
      line += c;
    }
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(port (\d+))"))) {
      url_ = "http://127.0.0.1:" + m[1].str();
    } else {
      error_ = "the file server did not say its port: " + line;
    }
  }
  const std::string& url() const { return url_; }
  const std::string& error() const { return error_; }

 private:
  Child child_;
  std::string url_;
  std::string error_;
};

}  // namespace korvel::testing
