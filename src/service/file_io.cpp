/*
 * Reads a file into a string through a plain descriptor, up to 8192 bytes at a time, until read
 * answers 0.
 */
#include "service/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvel {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(path.string(), errno));
  std::string out;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may overwrite errno.
      Error e = errno_error(path.string(), errno);
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace korvel
