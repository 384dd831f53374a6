#include "platform/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/data_dir.h"
#include "base/file.h"
#include "base/launch_log.h"

namespace korvel {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";

const SecretSchema* schema() {
  // DONT_MATCH_NAME: the item is found by its two attributes alone
  static const SecretSchema s = {"com.vantromel.korvel.cloud",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

constexpr const char* kService = "com.vantromel.korvel.cloud";
constexpr const char* kAccount = "refresh-token";

std::string take_error(GError* error, const char* context) {
  std::string out = std::string(context) + ": " + (error != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return out;
}

// libsecret talks over GLib's shared session connection, which by default
// ends the process when the bus goes away; a vanished keyring must be an
// error, not an exit.
Status prepare_bus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return fail(take_error(error, "secret service"));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  return {};
}

class SecretServiceStore : public SecretStore {
 public:
  Result<std::optional<std::string>> read() override {
    if (auto st = prepare_bus(); !st) return std::unexpected(st.error());
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", kService, "account",
                                                            kAccount, nullptr);
    if (error != nullptr) return fail(take_error(error, "secret service"));
    if (value == nullptr) return std::optional<std::string>();  // a real "not found"
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    secret_value_unref(value);
    if (!is_valid_utf8(secret)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(secret));
  }

  Status write(std::string_view secret) override {
    if (auto st = prepare_bus(); !st) return st;
    GError* error = nullptr;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, "Korvel sign-in", value,
                                                    nullptr, &error, "service", kService, "account", kAccount, nullptr);
    secret_value_unref(value);
    if (!ok) return fail(take_error(error, "secret service"));
    return {};
  }

  Status remove() override {
    if (auto st = prepare_bus(); !st) return st;
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", kService, "account", kAccount, nullptr);
    if (error != nullptr) return fail(take_error(error, "secret service"));
    return {};
  }
};

class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path path) : path_(std::move(path)) {}

  Result<std::optional<std::string>> read() override {
    std::error_code ec;
    const bool there = std::filesystem::exists(path_, ec);
    if (ec) return fail(path_.string() + ": " + ec.message());
    if (!there) return std::optional<std::string>();  // a real "not found"
    auto secret = read_file(path_);
    if (!secret) return std::unexpected(secret.error());
    if (!is_valid_utf8(*secret)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*secret));
  }

  Status write(std::string_view secret) override {
    // created 0600 from the start: the token is never readable by others, not even briefly
    std::filesystem::path temp = path_;
    temp += ".tmp-" + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(errno_error(path_.string(), errno));
    Status st;
    if (::fchmod(fd, 0600) != 0)
      st = std::unexpected(errno_error(path_.string(), errno));  // a stale temp kept its mode
    size_t done = 0;
    while (st && done < secret.size()) {
      ssize_t n = ::write(fd, secret.data() + done, secret.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        st = std::unexpected(errno_error(path_.string(), n < 0 ? errno : EIO));
      else
        done += static_cast<size_t>(n);
    }
    if (st && ::fsync(fd) != 0) st = std::unexpected(errno_error(path_.string(), errno));
    if (::close(fd) != 0 && st) st = std::unexpected(errno_error(path_.string(), errno));
    if (st && ::rename(temp.c_str(), path_.c_str()) != 0) st = std::unexpected(errno_error(path_.string(), errno));
    if (!st) ::unlink(temp.c_str());  // best effort: the old secret is untouched either way
    return st;
  }

  Status remove() override {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(path_.string(), errno));
    return {};
  }

 private:
  std::filesystem::path path_;
};

// Calls one method of the bus itself; none with `*error` set on failure.
GVariant* ask_bus_daemon(GDBusConnection* bus, const char* method, GVariant* params, GError** error) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
}

Result<bool> name_owned_or_startable(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* owned = ask_bus_daemon(bus, "NameHasOwner", g_variant_new("(s)", kBusName), &error);
  if (owned == nullptr) return fail(take_error(error, "session bus"));
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (has_owner) return true;
  GVariant* startable = ask_bus_daemon(bus, "ListActivatableNames", nullptr, &error);
  if (startable == nullptr) return fail(take_error(error, "session bus"));
  GVariantIter* names = nullptr;
  const gchar* name = nullptr;
  bool found = false;
  g_variant_get(startable, "(as)", &names);
  while (g_variant_iter_loop(names, "&s", &name)) found |= std::strcmp(name, kBusName) == 0;
  g_variant_iter_free(names);
  g_variant_unref(startable);
  return found;
}

// Asks the bus at `address` over a connection of our own (never GLib's
// shared one, which an address that changes would leave stale).
Result<bool> ask_bus(const char* address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) return fail(take_error(error, "session bus"));
  Result<bool> present = name_owned_or_startable(bus);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);  // a failed close leaves nothing to undo
  g_object_unref(bus);
  return present;
}

// Picks the backend anew for each operation, so that a keyring started
// later is used as soon as it is there. A Secret Service that exists but
// cannot store the secret (one that is only activatable and has no default
// collection, for one) leaves it in the file, as if there were none; reads
// then find it there, and a later store in the keyring removes the file.
class SystemSecretStore : public SecretStore {
 public:
  Result<std::optional<std::string>> read() override {
    auto present = secret_service_present();
    if (!present) return std::unexpected(present.error());
    if (!*present) return file()->read();
    auto kept = make_secret_service_store()->read();
    if (kept && *kept) return kept;
    auto in_file = file()->read();
    if (in_file && *in_file) return in_file;
    return kept;
  }
  Status write(std::string_view secret) override {
    auto present = secret_service_present();
    if (!present) return std::unexpected(present.error());
    if (!*present) return file()->write(secret);
    auto stored = make_secret_service_store()->write(secret);
    if (stored) {
      (void)file()->remove();  // an earlier fallback copy: the keyring has the secret now
      return stored;
    }
    launch_log("keyring: the Secret Service could not keep the sign-in (" + stored.error().message +
               "); it is kept in the private file refresh-token instead");
    return file()->write(secret);
  }
  Status remove() override {
    auto present = secret_service_present();
    if (!present) return std::unexpected(present.error());
    Status from_file = file()->remove();
    if (!*present) return from_file;
    Status from_keyring = make_secret_service_store()->remove();
    return from_keyring ? from_file : from_keyring;
  }

 private:
  static std::unique_ptr<SecretStore> file() { return make_file_secret_store(data_dir() / "refresh-token"); }
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

std::unique_ptr<SecretStore> make_file_secret_store(std::filesystem::path path) {
  return std::make_unique<FileSecretStore>(std::move(path));
}

Result<bool> secret_service_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') return false;  // no bus: nothing is autolaunched
  return ask_bus(address);
}

SecretStore& system_secret_store() {
  static SystemSecretStore* store = new SystemSecretStore();  // never destroyed: used by detached threads
  return *store;
}

// ---- MemorySecretStore ----

Result<std::optional<std::string>> MemorySecretStore::read() {
  std::lock_guard<std::mutex> l(mu_);
  ++reads_;
  if (!read_error_.empty()) return fail(read_error_);
  return secret_;
}

Status MemorySecretStore::write(std::string_view secret) {
  std::lock_guard<std::mutex> l(mu_);
  if (!write_error_.empty()) return fail(write_error_);
  secret_ = std::string(secret);
  return {};
}

Status MemorySecretStore::remove() {
  std::lock_guard<std::mutex> l(mu_);
  secret_.reset();
  return {};
}

void MemorySecretStore::set(std::optional<std::string> secret) {
  std::lock_guard<std::mutex> l(mu_);
  secret_ = std::move(secret);
}
std::optional<std::string> MemorySecretStore::get() const {
  std::lock_guard<std::mutex> l(mu_);
  return secret_;
}
void MemorySecretStore::fail_reads(std::string error) {
  std::lock_guard<std::mutex> l(mu_);
  read_error_ = std::move(error);
}
void MemorySecretStore::fail_writes(std::string error) {
  std::lock_guard<std::mutex> l(mu_);
  write_error_ = std::move(error);
}
int MemorySecretStore::reads() const {
  std::lock_guard<std::mutex> l(mu_);
  return reads_;
}

}  // namespace korvel
