/*
 * Runs a real gnome-keyring on a session bus of its own, both held by one shell script whose
 * standard input is the lifeline. The constructor starts the script, reads the bus address from
 * its output, puts it in this process's environment and polls until the Secret Service shows up; a
 * failure is kept in error_. Locking and unlocking then go over D-Bus to the same login
 * collection. Destruction closes the script's input, which stops both daemons.
 */
#include "service/private_keyring.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/secret_store.h"
#include "support/private_bus.h"

namespace korvel::testing {
namespace {

// Starts both daemons, prints the bus address, then waits for its input to
// end (our pipe closing, also when this process dies) and stops them.
constexpr const char* kPassword = "throwaway-password";
constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";

// Calls one method of the keyring; the answer, or the error's text.
Result<GVariant*> ask_keyring(GDBusConnection* bus, const char* interface, const char* method, GVariant* params) {
  // On success the caller owns the answer and must unref it. A floating params is consumed by the
  // call, so callers do not free it. The call gives up after 10 seconds.
  GError* error = nullptr;
  GVariant* answer =
      g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method, params,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (answer != nullptr) return answer;
  std::string text = std::string(method) + ": " + error->message;
  g_error_free(error);
  return fail(text);
}

// Gives the caller a reference to GLib's shared session connection, to be released with
// g_object_unref. The bus address must be in the environment before the first use.
Result<GDBusConnection*> session_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) return bus;
  std::string text = error->message;
  g_error_free(error);
  return fail(text);
}

// Takes the folder as $1 and the password as $2. It waits up to 200 times 0.05 s, about 10 s, for
// the bus address, inside the constructor's 15 s limit. printf adds no newline to the password,
// and --foreground keeps $! the keyring's own process, so the kill reaches it. The address is
// printed without waiting for the keyring to be ready.
constexpr const char* kScript = R"(
dir=$1
dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/address" &
bus=$!
i=0
while [ ! -s "$dir/address" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/address")
export DBUS_SESSION_BUS_ADDRESS
printf %s "$2" | gnome-keyring-daemon --unlock --components=secrets --foreground >/dev/null 2>&1 &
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
  // The keyring's files, runtime sockets and home all go to the temporary folder, away from the
  // user's own keyring.
  options.env = {{"XDG_DATA_HOME", (dir_ / "data").string()},
                 {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                 {"HOME", dir_.path().string()}};
  // The second "sh" becomes $0, which makes the folder $1 and the password $2.
  auto child = spawn_child({"sh", "-c", kScript, "sh", dir_.path().string(), kPassword}, options);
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
  // The address says nothing about the keyring itself, so its presence is polled, with pauses of
  // 10 s in total. An error counts as not there yet.
  for (int i = 0; i < 200; ++i) {
    auto present = secret_service_present();
    if (present && *present) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "the keyring did not appear on the private bus";
}

Status PrivateKeyring::lock() {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  const char* paths[] = {kCollection};
  auto locked =
      ask_keyring(*bus, "org.freedesktop.Secret.Service", "Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
  // Released before the result is checked, so both outcomes give back the reference.
  g_object_unref(*bus);
  if (!locked) return std::unexpected(locked.error());
  g_variant_unref(*locked);
  return {};
}

// gnome-keyring's own unlock by password: a secret of a "plain" session
// opened on the same connection.
Status PrivateKeyring::unlock() {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  // A plain session carries secrets unencrypted, which is why the password can be passed below as
  // raw bytes.
  auto opened = ask_keyring(*bus, "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
  if (!opened) {
    g_object_unref(*bus);
    return std::unexpected(opened.error());
  }
  GVariant* output = nullptr;
  const char* session = nullptr;
  // "&o" borrows the session path from the answer, so *opened must stay alive until the secret is
  // built; output is a reference of its own and is released separately.
  g_variant_get(*opened, "(v&o)", &output, &session);
  // A Secret Service secret: session path, parameters (an empty array here), value and content
  // type. The length from strlen leaves out the terminating null, which would otherwise become
  // part of the password.
  GVariant* secret =
      g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, std::strlen(kPassword), 1), "text/plain");
  // This interface is gnome-keyring's own, so the call does not work with other Secret Service
  // providers. It unlocks without a prompt.
  auto unlocked = ask_keyring(*bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                              "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kCollection, secret));
  g_variant_unref(output);
  g_variant_unref(*opened);
  g_object_unref(*bus);
  if (!unlocked) return std::unexpected(unlocked.error());
  g_variant_unref(*unlocked);
  return {};
}

PrivateKeyring::~PrivateKeyring() {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  script_.close_stdin();  // the script stops both daemons
  script_.wait(std::chrono::seconds(10));
}

// One keyring serves the whole process, since GLib's session connection is shared and would not
// follow a second bus address. A failed start is not retried: later callers see the same error.
PrivateKeyring& PrivateKeyring::shared() {
  static PrivateKeyring keyring;  // destroyed at exit, which stops the daemons
  return keyring;
}

}  // namespace korvel::testing
