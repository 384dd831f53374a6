// The Secret Service itself, over libsecret and GLib's bus: the part that
// secret_store.cpp reaches through SecretServicePart.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstring>

#include "base/text.h"
#include "platform/secret_store.h"
#include "platform/keyring_part/secret_service_part.h"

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

// Whether the item exists, locked or not; asks without unlocking anything.
Result<bool> item_exists() {
  GError* error = nullptr;
  GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "service", kService,
                                             "account", kAccount, nullptr);
  if (error != nullptr) return fail(take_error(error, "secret service"));
  const bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  return found;
}

class SecretServiceStore : public SecretStore {
 public:
  Result<std::optional<std::string>> read() override {
    if (auto st = prepare_bus(); !st) return std::unexpected(st.error());
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", kService, "account",
                                                            kAccount, nullptr);
    if (error != nullptr) return fail(take_error(error, "secret service"));
    if (value == nullptr) {
      // A locked item is answered like a missing one (and an unlock prompt
      // the user dismissed too): only a search that leaves locked items
      // alone tells them apart.
      auto locked = item_exists();
      if (!locked) return std::unexpected(locked.error());
      if (*locked) return fail("secret service: the keyring that holds the sign-in is locked");
      return std::optional<std::string>();  // a real "not found"
    }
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

std::unique_ptr<SecretStore> make_store() { return std::make_unique<SecretServiceStore>(); }

constexpr SecretServicePart kPart{.make_store = make_store, .present = ask_bus};

}  // namespace

}  // namespace korvel

const korvel::SecretServicePart* korvel_secret_service_part() { return &korvel::kPart; }
