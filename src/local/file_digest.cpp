#include "local/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <openssl/evp.h>

namespace korvel {
namespace {

using FileStamp = std::tuple<std::string, off_t, std::int64_t, ino_t>;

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

// Digests already computed by this process, by the file's stamp.
std::mutex remembered_mu;
std::map<FileStamp, std::string> remembered;  // guarded by remembered_mu

}  // namespace

Result<std::string> file_sha256(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(path.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(errno_error(path.string(), error));
  }
  const FileStamp stamp{path.string(), st.st_size, std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec,
                        st.st_ino};
  {
    std::lock_guard<std::mutex> l(remembered_mu);
    if (auto it = remembered.find(stamp); it != remembered.end()) {
      ::close(fd);
      return it->second;
    }
  }
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(fd);
      return std::unexpected(errno_error(path.string(), error));
    }
    if (got == 0) break;
    sha.add(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  std::string digest = sha.hex_digest();
  std::lock_guard<std::mutex> l(remembered_mu);
  remembered[stamp] = digest;
  return digest;
}

std::string bytes_sha256(std::string_view bytes) {
  Sha256 sha;
  sha.add(bytes.data(), bytes.size());
  return sha.hex_digest();
}

}  // namespace korvel
