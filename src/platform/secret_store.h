// The one secret the application keeps (the service's refresh token), in the
// desktop's Secret Service (libsecret: the item with the attributes service
// "com.vantromel.korvel.cloud" and account "refresh-token"), or, where no
// Secret Service exists or it cannot store, in a file private to the user.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvel {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored secret; none when there is none (a real "not found"); an
  // error when the store could not be asked (no bus, locked, refused...).
  // Stored bytes that are not valid UTF-8 count as none.
  [[nodiscard]] virtual Result<std::optional<std::string>> read() = 0;
  // Stores the secret, replacing the one there. Fails with the store's
  // sentence and leaves the old secret in place.
  [[nodiscard]] virtual Status write(std::string_view secret) = 0;
  // Deletes the secret; an absent one is success.
  [[nodiscard]] virtual Status remove() = 0;
};

// The Secret Service item, over the session bus named by
// DBUS_SESSION_BUS_ADDRESS (never an autolaunched one).
std::unique_ptr<SecretStore> make_secret_service_store();

// The file `path`, created 0600 (its folder is expected to be private).
std::unique_ptr<SecretStore> make_file_secret_store(std::filesystem::path path);

// Whether a Secret Service exists: none when DBUS_SESSION_BUS_ADDRESS is
// unset or empty, or when the bus answers that nobody owns or can start
// "org.freedesktop.secrets". An error when the bus cannot be asked.
[[nodiscard]] Result<bool> secret_service_present();

// The process-wide store: for each operation, the Secret Service when it
// exists, else the file "refresh-token" in the data directory; an error of
// the presence check is that operation's error. When the Secret Service
// refuses to store, the secret goes to the file (and the launch log says
// so); a read that finds nothing in the Secret Service looks in the file, a
// store there removes the file, and a removal removes both.
SecretStore& system_secret_store();

// An in-memory stand-in whose operations can be told to fail.
class MemorySecretStore : public SecretStore {
 public:
  Result<std::optional<std::string>> read() override;
  Status write(std::string_view secret) override;
  Status remove() override;

  void set(std::optional<std::string> secret);
  std::optional<std::string> get() const;
  // A non-empty text makes that operation fail with it.
  void fail_reads(std::string error);
  void fail_writes(std::string error);
  int reads() const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::optional<std::string> secret_;
  std::string read_error_, write_error_;
  int reads_ = 0;
};

}  // namespace korvel
