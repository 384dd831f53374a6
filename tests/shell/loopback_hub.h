// File servers on loopback for the application's downloads: any folder, and
// the model hub with the fixture model. Each ends with its object.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "base/process.h"

namespace korvel::testing {

// Python's file server on 127.0.0.1 over `root`, which may change while it
// serves (files are read at each request; a missing one answers 404).
class LoopbackFiles {
 public:
  explicit LoopbackFiles(const std::filesystem::path& root) { start(root); }
  LoopbackFiles() = default;

  const std::string& url() const { return url_; }
  const std::string& error() const { return error_; }

 protected:
  void start(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    auto child = spawn_child(
        {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root.string()});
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
  void set_error(std::string error) { error_ = std::move(error); }

 private:
  Child child_;
  std::string url_;
  std::string error_;
};

// The model hub on loopback: the folder laid out as the hub, holding the
// tiny fixture model where the application looks for its embedding model.
class LoopbackHub : public LoopbackFiles {
 public:
  // Makes the model under `root` and serves it; url() is empty on failure
  // and error() says why.
  explicit LoopbackHub(const std::filesystem::path& root) {
    auto made = run_process({"/usr/bin/python3", std::string(KORVEL_TEST_SOURCE_DIR) + "/local/fixtures/make_models.py",
                             "tiny", model_dir(root).string()},
                            {.deadline = std::chrono::seconds(120)});
    if (!made || !made->ok()) {
      set_error("the fixture model was not made: " + (made ? made->err : made.error().message));
      return;
    }
    start(root);
  }

  // Where the model's files lie under `root`: moving this folder away makes
  // the hub answer 404 for them, as a hub out of reach fails a download.
  static std::filesystem::path model_dir(const std::filesystem::path& root) {
    return root / "BAAI" / "bge-small-en-v1.5" / "resolve" / "main";
  }
};

}  // namespace korvel::testing
