#include "search/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace korvel {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<FileBytes> read_regular_file(const std::filesystem::path& path, std::optional<std::size_t> cap) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno_error(path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(path.string(), errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_error(path.string(), EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + ": not a regular file");

  FileBytes out;
  const std::size_t limit = cap ? *cap + 1 : SIZE_MAX;
  if (cap && static_cast<std::uint64_t>(st.st_size) > *cap) {
    out.too_large = true;  // known from the size alone: nothing needs reading
    return out;
  }
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (out.bytes.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - out.bytes.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(path.string(), errno));
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  out.too_large = cap && out.bytes.size() > *cap;  // a file that grew while read
  return out;
}

}  // namespace korvel
