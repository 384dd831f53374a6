/*
 * Starts the real programs that desktop tests run against and collects what they print. A shell
 * script brings up the display and the bus and reports both on one line, which the session splits
 * and hands on as environment variables; the script lives until its input is closed. The
 * application is started with such variables, and two threads gather its output under one mutex.
 * Probe lines also go into a queue that waiting tests take from.
 */
#include "shell/desktop_session.h"

#include <unistd.h>

#include "support/private_bus.h"

namespace korvel::testing {
namespace {

// Starts the display and the bus, prints "<display> <bus address>", then
// waits for its input to end (our pipe closing) and stops both.
constexpr const char* kScript = R"SH(
dir=$1
Xvfb -displayfd 4 -screen 0 1280x800x24 -nolisten tcp 4>"$dir/display" >"$dir/xvfb.log" 2>&1 &
x=$!
dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/address" &
bus=$!
i=0
while { [ ! -s "$dir/address" ] || [ ! -s "$dir/display" ]; } && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
echo ":$(head -n 1 "$dir/display") $(head -n 1 "$dir/address")"
cat >/dev/null
kill $bus $x 2>/dev/null
wait
)SH";

}  // namespace

DesktopSession::DesktopSession() {
  write_file(dir_ / "bus.conf", private_bus_config(dir_.path()));
  // The second "sh" fills $0, so the folder arrives as $1. bus.conf has to be written by now
  // because the script's dbus-daemon reads it.
  auto child = spawn_child({"sh", "-c", kScript, "sh", dir_.path().string()});
  if (!child) {
    error_ = child.error().message;
    return;
  }
  script_ = std::move(*child);
  // The script gives up after 600 rounds of 0.05 s, about 30 s, and still prints its line, so this
  // longer limit lets that answer arrive.
  const std::string line = read_line(script_.stdout_fd(), std::chrono::seconds(60));
  const auto space = line.find(' ');
  // Without a display number the line begins with a colon and a space, which puts the space at
  // index 1.
  if (space == std::string::npos || line.size() < 3 || line[1] == ' ') {
    error_ = "the display or the bus did not start: " + read_file(dir_ / "xvfb.log");
    return;
  }
  display_ = line.substr(0, space);
  bus_ = line.substr(space + 1);
}

DesktopSession::~DesktopSession() {
  // End of input lets the script's cat return and its kill run; waiting first would just use up
  // the 10 seconds.
  script_.close_stdin();
  if (!script_.wait(std::chrono::seconds(10))) script_.kill();
}

std::vector<std::pair<std::string, std::string>> DesktopSession::env() const {
  return {{"DISPLAY", display_},          {"DBUS_SESSION_BUS_ADDRESS", bus_},
          {"NO_AT_BRIDGE", "1"},          {"GTK_A11Y", "none"},
          {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          {"XDG_SESSION_TYPE", "x11"},    {"WAYLAND_DISPLAY", ""},
          {"GDK_BACKEND", "x11"}};
}

std::vector<std::pair<std::string, std::string>> app_folders(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "home");
  return {{"KORVEL_DATA", (root / "data").string()},
          {"HOME", (root / "home").string()},
          {"XDG_DATA_HOME", (root / "home" / "share").string()},
          {"XDG_CONFIG_HOME", (root / "home" / "config").string()},
          {"XDG_CACHE_HOME", (root / "home" / "cache").string()},
          {"XDG_RUNTIME_DIR", root.string()}};
}

Result<std::filesystem::path> application_beside(const std::filesystem::path& dir,
                                                 const std::filesystem::path& speech_program) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(dir.string() + ": " + ec.message());
  fs::directory_iterator built(KORVEL_BIN_DIR, ec);
  if (ec) return fail(std::string(KORVEL_BIN_DIR) + ": " + ec.message());
  for (const auto& entry : built) {
    const std::string name = entry.path().filename().string();
    // korvel-stt is left out because its name must be free for the link made below.
    if (name == "korvel-stt" || name.ends_with(".debug") || !entry.is_regular_file()) continue;
    // A name already present in dir makes both the link and the copy fail, so a layout needs a
    // folder without these files.
    fs::create_hard_link(entry.path(), dir / name, ec);
    if (ec) fs::copy_file(entry.path(), dir / name, ec);  // another file system
    if (ec) return fail((dir / name).string() + ": " + ec.message());
  }
  fs::create_symlink(speech_program, dir / "korvel-stt", ec);
  if (ec) return fail((dir / "korvel-stt").string() + ": " + ec.message());
  return dir / "korvel";
}

RunningKorvel::RunningKorvel(const std::vector<std::pair<std::string, std::string>>& env,
                             const std::filesystem::path& program) {
  ProcessOptions options;
  options.env = env;
  auto child = spawn_child({program.string()}, options);
  if (!child) {
    error_ = child.error().message;
    return;
  }
  child_ = std::move(*child);
  child_.close_stdin();
  // Started only once child_ holds the process, since both threads read its descriptors. With one
  // thread per pipe, a full pipe cannot stall the application while the other is being read.
  out_reader_ = std::thread([this] { read_lines(child_.stdout_fd(), true); });
  err_reader_ = std::thread([this] { read_lines(child_.stderr_fd(), false); });
}

RunningKorvel::~RunningKorvel() {
  if (child_.pid() > 0) child_.kill();  // the pipes close: the readers end
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

bool RunningKorvel::alive() { return child_.pid() > 0 && !child_.wait(std::chrono::milliseconds(0)); }

void RunningKorvel::read_lines(int fd, bool is_stdout) {
  std::string line;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    // Taken after the blocking read, so a silent application does not keep wait_for or output
    // waiting for the mutex.
    std::lock_guard<std::mutex> l(mu_);
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        line.push_back(buffer[i]);
        continue;
      }
      (is_stdout ? out_text_ : err_text_) += line + "\n";
      if (!is_stdout) {
      } else if (line.starts_with("probe ")) {
        // In "probe panel {}" the window starts at 6 and the space is at 11, giving "panel" and
        // the JSON from 12. Text that does not parse is queued with a default Json.
        const auto space = line.find(' ', 6);
        auto json = parse_json(line.substr(space == std::string::npos ? line.size() : space + 1));
        lines_.push_back(ProbeLine{line.substr(6, space - 6), json ? *json : Json()});
        cv_.notify_all();
      }
      line.clear();
    }
  }
}

std::optional<ProbeLine> RunningKorvel::wait_for(const std::function<bool(const ProbeLine&)>& match,
                                                 std::chrono::seconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // match runs with mu_ held, so it must not call output() or errors(). Lines it declines stay
    // queued for later calls.
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (!match(*it)) continue;
      ProbeLine found = *it;
      lines_.erase(it);
      return found;
    }
    if (cv_.wait_until(l, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::string RunningKorvel::output() {
  std::lock_guard<std::mutex> l(mu_);
  return out_text_;
}

std::string RunningKorvel::errors() {
  std::lock_guard<std::mutex> l(mu_);
  return err_text_;
}

}  // namespace korvel::testing
