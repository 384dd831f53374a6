/*
 * Turns a path into an owned descriptor, and a descriptor into the file's bytes in memory. The
 * type check and the read both work on the open descriptor, with the path serving only for error
 * text, so a rename in between cannot switch files. The check comes before the first read.
 */
#include "search/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/file.h"

namespace korvel {

FileHandle::~FileHandle() {
  // A negative descriptor means nothing is held, so there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FileHandle>> open_for_reading(const std::filesystem::path& path) {
  // A FIFO opens at once and is refused when read.
  auto opened = open_without_waiting(path, Links::kFollow);
  if (!opened) return std::unexpected(opened.error());
  return std::make_unique<FileHandle>(opened->release());
}

namespace {

// The open file's status when it is a regular file.
Result<struct stat> regular_status(const FileHandle& file, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno_error(path.string(), errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_error(path.string(), EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + ": not a regular file");
  return st;
}

}  // namespace

Status require_regular_file(const FileHandle& file, const std::filesystem::path& path) {
  auto st = regular_status(file, path);
  if (!st) return std::unexpected(st.error());
  return {};
}

// Reading starts at the descriptor's current offset and advances it, so a second call on the same
// handle does not start over.
Result<FileBytes> read_open_file(const FileHandle& file, const std::filesystem::path& path,
                                 std::optional<std::size_t> cap) {
  auto status = regular_status(file, path);
  if (!status) return std::unexpected(status.error());
  const struct stat& st = *status;

  FileBytes out;
  // The extra byte tells a full file from an oversized one: with a cap of 10, reading stops at 11
  // bytes, and only an 11th sets too_large.
  const std::size_t limit = cap ? *cap + 1 : SIZE_MAX;
  if (cap && static_cast<std::uint64_t>(st.st_size) > *cap) {
    out.too_large = true;  // known from the size alone: nothing needs reading
    return out;
  }
  // The size is only a hint for the allocation; the loop runs to end of file or the limit, as the
  // file may change meanwhile.
  out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (out.bytes.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - out.bytes.size());
    ssize_t n = ::read(file.get(), buffer, want);
    // A signal interrupted the call before any byte was read, so retrying loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(path.string(), errno));
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  out.too_large = cap && out.bytes.size() > *cap;  // a file that grew while read
  return out;
}

Result<FileBytes> read_regular_file(const std::filesystem::path& path, std::optional<std::size_t> cap) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  return read_open_file(**file, path, cap);
}

}  // namespace korvel
