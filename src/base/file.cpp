/*
 * Reads files through two routes that share one read loop. The plain route opens and reads
 * whatever the path names; the other opens without blocking, checks the type on the open
 * descriptor, and answers none for anything but a regular file. OpenFile owns a descriptor until
 * release() passes it to the read loop, which closes it on success and failure alike.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvel {
namespace {

// Reads an open file to its end and closes it.
Result<std::string> read_and_close(int fd, const std::filesystem::path& path) {
  std::string data;
  struct stat st {};
  // The size only saves reallocations: the loop runs to end of file, so a file that grew or
  // reports 0 is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_error(path.native(), err));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// The descriptor, or -1 with errno set.
int open_now(const std::filesystem::path& path, Links links) {
  // O_NONBLOCK: opening a pipe must not wait for a writer before it is refused;
  // O_NOCTTY: a terminal opened here never becomes the process's.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  return ::open(path.c_str(), flags);
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, a named pipe makes this open wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(path.native(), errno));
  return read_and_close(fd, path);
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenFile> open_without_waiting(const std::filesystem::path& path, Links links) {
  const int fd = open_now(path, links);
  if (fd < 0) return std::unexpected(errno_error(path.native(), errno));
  // The size is not measured here, so size() answers 0 even for a file with content.
  return OpenFile(fd, 0);
}

namespace {

Result<std::optional<OpenFile>> open_regular_file(const std::filesystem::path& path, Links links) {
  const int fd = open_now(path, links);
  if (fd < 0) {
    if (errno == ELOOP && links == Links::kRefuse) return std::optional<OpenFile>();  // a symbolic link
    return std::unexpected(errno_error(path.native(), errno));
  }
  // Owns the descriptor from here, so the early returns below close it.
  OpenFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(path.native(), errno));
  if (!S_ISREG(st.st_mode)) return std::optional<OpenFile>();
  return std::optional<OpenFile>(OpenFile(file.release(), static_cast<std::uint64_t>(st.st_size)));
}

}  // namespace

Result<std::optional<OpenFile>> open_regular_file_no_follow(const std::filesystem::path& path) {
  return open_regular_file(path, Links::kRefuse);
}

Result<std::optional<std::string>> read_without_waiting(const std::filesystem::path& path, Links links) {
  auto file = open_regular_file(path, links);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::optional<std::string>();
  // Released because read_and_close closes the descriptor itself; the destructor would otherwise
  // close that number a second time.
  auto data = read_and_close((*file)->release(), path);
  if (!data) return std::unexpected(data.error());
  return std::optional<std::string>(std::move(*data));
}

Result<std::optional<std::string>> read_regular_file_no_follow(const std::filesystem::path& path) {
  return read_without_waiting(path, Links::kRefuse);
}

}  // namespace korvel
