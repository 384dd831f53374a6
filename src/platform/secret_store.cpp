#include "platform/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"
#include "base/data_dir.h"
#include "base/file.h"
#include "base/launch_log.h"
#include "platform/keyring_part/secret_service_part.h"

namespace korvel {
namespace {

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

// Stands in for the Secret Service when its part cannot be loaded: every
// operation fails with the reason.
class UnavailableSecretStore : public SecretStore {
 public:
  explicit UnavailableSecretStore(Error why) : why_(std::move(why)) {}
  Result<std::optional<std::string>> read() override { return std::unexpected(why_); }
  Status write(std::string_view) override { return std::unexpected(why_); }
  Status remove() override { return std::unexpected(why_); }

 private:
  Error why_;
};

// The Secret Service's part, loaded on the first operation that asks the bus.
Result<const SecretServicePart*> service_part() {
  static const auto part = part_table<SecretServicePart>(kSecretServiceEntry);
  if (!part) return fail("secret service", part.error());
  return part;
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

std::unique_ptr<SecretStore> make_secret_service_store() {
  auto part = service_part();
  if (!part) return std::make_unique<UnavailableSecretStore>(part.error());
  return (*part)->make_store();
}

std::unique_ptr<SecretStore> make_file_secret_store(std::filesystem::path path) {
  return std::make_unique<FileSecretStore>(std::move(path));
}

Result<bool> secret_service_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') return false;  // no bus: nothing is autolaunched
  auto part = service_part();
  if (!part) return std::unexpected(part.error());
  return (*part)->present(address);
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
