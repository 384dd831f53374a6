// A private desktop for tests of the real application: an Xvfb display and a
// session bus of its own (no service activation), both ended when the object
// goes or this process ends in any way (they watch our pipe). Never the
// user's display or bus.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "support/temp_dir.h"

namespace korvel::testing {

class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  const std::string& bus() const { return bus_; }

  // The variables a program needs to run on this desktop.
  std::vector<std::pair<std::string, std::string>> env() const;

 private:
  TempDir dir_;
  Child script_;
  std::string display_;
  std::string bus_;
  std::string error_;
};

// The folders of one run of the application under `root`, made when missing:
// KORVEL_DATA (root/data), HOME (root/home) and the XDG folders inside that
// home, so a run never reads or writes the user's own.
std::vector<std::pair<std::string, std::string>> app_folders(const std::filesystem::path& root);

// The build's application laid out again in `dir` (hard links, or copies
// across file systems: the executable, its parts and libraries) with
// `speech_program` as the korvel-stt it finds beside itself (a link), so a
// test can hand the running application a stand-in. Answers the executable's
// path, or the file system's error.
Result<std::filesystem::path> application_beside(const std::filesystem::path& dir,
                                                 const std::filesystem::path& speech_program);

// One line the application printed for the page probe: "probe <window> <json>".
struct ProbeLine {
  std::string window;
  Json message;
};

// The real `korvel` executable started on a desktop session, its standard
// output read line by line on a thread of its own.
class RunningKorvel {
 public:
  // `env` is added to the environment (the desktop's, KORVEL_DATA, HOME...).
  // `program` is the build's korvel, or a copy of the application laid out
  // elsewhere (application_beside).
  explicit RunningKorvel(const std::vector<std::pair<std::string, std::string>>& env,
                         const std::filesystem::path& program = std::filesystem::path(KORVEL_BIN_DIR) / "korvel");
  ~RunningKorvel();

  bool started() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  pid_t pid() const { return child_.pid(); }
  bool alive();

  // Waits up to `limit` for a probe line that `match` accepts (lines seen
  // before count too, each is handed out once). None on timeout.
  std::optional<ProbeLine> wait_for(const std::function<bool(const ProbeLine&)>& match,
                                    std::chrono::seconds limit = std::chrono::seconds(90));
  // Everything the program wrote on standard error / output so far.
  std::string errors();
  std::string output();

 private:
  void read_lines(int fd, bool is_stdout);

  Child child_;
  std::string error_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ProbeLine> lines_;  // guarded by mu_
  std::string err_text_;         // guarded by mu_
  std::string out_text_;         // guarded by mu_
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace korvel::testing
