// A private PulseAudio daemon for tests and benchmarks: its own runtime
// folder, home and socket, only the modules asked for, killed when the object
// goes. Never the user's daemon: PULSE_SERVER points at this one for the
// object's lifetime, and the daemon gets no session bus and no display.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace korvel::testing {

class PrivatePulse {
 public:
  // `modules`: -L arguments besides the native protocol, e.g.
  // "module-null-sink sink_name=speakers". Check ok() afterwards.
  PrivatePulse(const std::filesystem::path& dir, const std::vector<std::string>& modules) : dir_(dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "home");
    socket_ = (dir_ / "run" / "native").string();
    std::vector<std::string> argv = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disable-shm=yes",
                                     "--use-pid-file=no",
                                     "--no-cpu-limit=yes",
                                     "--realtime=no",
                                     "--high-priority=no",
                                     "--log-level=warning",
                                     "--log-target=file:" + (dir_ / "pulse.log").string(),
                                     "-L",
                                     "module-native-protocol-unix auth-anonymous=1 socket=" + socket_};
    for (const auto& m : modules) {
      argv.push_back("-L");
      argv.push_back(m);
    }
    ProcessOptions options;
    options.env = {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                   {"HOME", (dir_ / "home").string()},
                   {"PULSE_SERVER", "unix:" + socket_},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
                   {"DISPLAY", ""}};
    auto child = spawn_child(argv, options);
    if (!child) {
      error_ = child.error().message;
      return;
    }
    daemon_ = std::make_unique<Child>(std::move(*child));
    daemon_->close_stdin();
    remember_env("PULSE_SERVER", "unix:" + socket_);
    wait_until_answering();
  }

  ~PrivatePulse() {
    if (daemon_) daemon_->kill();
    if (had_env_) {
      ::setenv("PULSE_SERVER", old_env_.c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }

  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string server() const { return "unix:" + socket_; }

  // Ends the daemon at once, as a crash would; its clients see the
  // connection fail.
  void kill_daemon() {
    if (daemon_) daemon_->kill();
  }

  // Unloads the first loaded module named `name` (as "module-sine-source"),
  // as a device that is unplugged; false when there is none or pactl fails.
  bool unload_module(const std::string& name) const {
    auto listed = tool({"pactl", "list", "short", "modules"}, std::chrono::seconds(30));
    if (!listed || !listed->ok()) return false;
    std::istringstream lines(listed->out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string index, module;
      fields >> index >> module;
      if (module != name) continue;
      auto unloaded = tool({"pactl", "unload-module", index}, std::chrono::seconds(30));
      return unloaded && unloaded->ok();
    }
    return false;
  }

  // Runs a PulseAudio tool (pactl, pacat) against this daemon.
  Result<ProcessOutput> tool(std::vector<std::string> argv, std::chrono::milliseconds deadline) const {
    ProcessOptions options;
    options.env = {{"PULSE_SERVER", server()}, {"HOME", (dir_ / "home").string()}};
    options.deadline = deadline;
    return run_process(argv, options);
  }

  // Starts a PulseAudio tool in the background (killed with the object).
  Result<Child> start_tool(const std::vector<std::string>& argv) const {
    ProcessOptions options;
    options.env = {{"PULSE_SERVER", server()}, {"HOME", (dir_ / "home").string()}};
    return spawn_child(argv, options);
  }

 private:
  void remember_env(const char* name, const std::string& value) {
    if (const char* old = std::getenv(name)) {
      had_env_ = true;
      old_env_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }

  // A loaded machine may take a while to start the daemon: up to 60 s.
  void wait_until_answering() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (daemon_->wait(std::chrono::milliseconds(0))) {
        error_ = "pulseaudio ended early; see " + (dir_ / "pulse.log").string();
        return;
      }
      auto info = tool({"pactl", "info"}, std::chrono::seconds(10));
      if (info && info->ok()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error_ = "pulseaudio did not answer within 60 s";
  }

  std::filesystem::path dir_;
  std::string socket_;
  std::unique_ptr<Child> daemon_;
  std::string error_;
  bool had_env_ = false;
  std::string old_env_;
};

}  // namespace korvel::testing
