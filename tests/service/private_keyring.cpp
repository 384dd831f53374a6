#include "service/private_keyring.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/secret_store.h"

namespace korvel::testing {
namespace {

constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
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

// Starts both daemons, prints the bus address, then waits for its input to
// end (our pipe closing, also when this process dies) and stops them.
constexpr const char* kScript = R"(
dir=$1
dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/address" &
bus=$!
i=0
while [ ! -s "$dir/address" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/address")
export DBUS_SESSION_BUS_ADDRESS
printf %s throwaway-password | gnome-keyring-daemon --unlock --components=secrets --foreground >/dev/null 2>&1 &
keyring=$!
echo "$DBUS_SESSION_BUS_ADDRESS"
cat >/dev/null
kill $keyring $bus 2>/dev/null
wait
)";

std::string read_line(int fd, std::chrono::seconds limit) {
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

}  // namespace

PrivateKeyring::PrivateKeyring() {
  write_file(dir_ / "bus.conf", [&] {
    std::string config = kBusConfig;
    config.replace(config.find("@DIR@"), 5, dir_.path().string());
    return config;
  }());
  std::filesystem::create_directories(dir_ / "data");
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  ProcessOptions options;
  options.env = {{"XDG_DATA_HOME", (dir_ / "data").string()},
                 {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                 {"HOME", dir_.path().string()}};
  auto child = spawn_child({"sh", "-c", kScript, "sh", dir_.path().string()}, options);
  if (!child) {
    error_ = child.error().message;
    return;
  }
  script_ = std::move(*child);
  const std::string address = read_line(script_.stdout_fd(), std::chrono::seconds(15));
  if (address.empty()) {
    error_ = "the private bus did not start";
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  for (int i = 0; i < 200; ++i) {
    auto present = secret_service_present();
    if (present && *present) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "the keyring did not appear on the private bus";
}

PrivateKeyring::~PrivateKeyring() {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  script_.close_stdin();  // the script stops both daemons
  script_.wait(std::chrono::seconds(10));
}

PrivateKeyring& PrivateKeyring::shared() {
  static PrivateKeyring keyring;  // destroyed at exit, which stops the daemons
  return keyring;
}

}  // namespace korvel::testing
