// The entry of the part `keyring` (korvel-keyring.so): the Secret Service's
// code (libsecret, GLib's bus). platform/secret_store.cpp loads it on the
// first operation that asks the bus, so that a start which never does maps
// none of those libraries.
#pragma once

#include <memory>

#include "base/part.h"
#include "base/result.h"

namespace korvel {

class SecretStore;  // platform/secret_store.h

// What the part does; the Secret Service's functions of
// platform/secret_store.h reach it through this table.
struct SecretServicePart {
  // See make_secret_service_store.
  std::unique_ptr<SecretStore> (*make_store)();
  // Whether the bus at `address` has "org.freedesktop.secrets" owned or
  // startable (see secret_service_present).
  Result<bool> (*present)(const char* address);
};

inline constexpr PartEntry kSecretServiceEntry = {"keyring", "korvel_secret_service_part"};

}  // namespace korvel

extern "C" {
// Hands out the part's table.
__attribute__((visibility("default"))) const korvel::SecretServicePart* korvel_secret_service_part();
}
