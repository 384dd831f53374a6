#include "local/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include <openssl/evp.h>

#include "base/file.h"
#include "platform/atomic_file.h"

namespace korvel {
namespace {

std::string hex(const unsigned char* bytes, unsigned length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  std::string hex_digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx_, out, &length);
    return hex(out, length);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Reads the whole open file from its start.
Result<std::string> digest_of(int fd, const std::filesystem::path& path) {
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  for (off_t at = 0;;) {
    ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno_error(path.string(), errno));
    if (got == 0) break;
    sha.add(buffer.data(), static_cast<std::size_t>(got));
    at += got;
  }
  return sha.hex_digest();
}

std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// What the kept digest is valid for: the file as it stands.
std::string kept_stamp(const struct stat& st) {
  return "size " + std::to_string(st.st_size) + "\nmodified " + std::to_string(nanoseconds(st.st_mtim)) + "\nchanged " +
         std::to_string(nanoseconds(st.st_ctim)) + "\ndevice " + std::to_string(st.st_dev) + "\ninode " +
         std::to_string(st.st_ino) + "\nsha256 ";
}

constexpr std::size_t kHexDigits = 64;

// A file's times have the file system's granularity (a clock tick, up to two
// seconds on some), so a file changed this recently could be written again
// with the very same stamp: its digest is not kept until it has settled.
constexpr std::int64_t kSettledAfterNs = 2'000'000'000;

bool settled(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now) - std::max(nanoseconds(st.st_ctim), nanoseconds(st.st_mtim)) >= kSettledAfterNs;
}

}  // namespace

Result<std::string> kept_file_sha256(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(path.string(), errno));
  auto digest = kept_file_sha256(fd, path);
  ::close(fd);
  return digest;
}

Result<std::string> kept_file_sha256(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(path.string(), errno));
  const std::string stamp = kept_stamp(st);
  auto kept_file = path;
  kept_file += ".sha256";
  auto kept = read_file(kept_file);
  if (kept && kept->size() == stamp.size() + kHexDigits + 1 && kept->starts_with(stamp) && kept->back() == '\n')
    return kept->substr(stamp.size(), kHexDigits);
  // none kept yet, or kept for the file as it was before
  auto digest = digest_of(fd, path);
  if (!digest || !settled(st)) return digest;
  // Not kept (a read-only folder): the next reader reads the file again.
  (void)replace_file_atomically(kept_file, stamp + *digest + "\n");
  return digest;
}

std::string bytes_sha256(std::string_view bytes) {
  Sha256 sha;
  sha.add(bytes.data(), bytes.size());
  return sha.hex_digest();
}

}  // namespace korvel
