#include "service/private_keyring.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/secret_store.h"
#include "support/private_bus.h"

namespace korvel::testing {
namespace {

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

}  // namespace

PrivateKeyring::PrivateKeyring() {
  write_file(dir_ / "bus.conf", private_bus_config(dir_.path()));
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
