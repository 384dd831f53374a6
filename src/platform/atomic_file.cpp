#include "platform/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace korvel {
namespace {

std::atomic<unsigned> temp_counter{0};

Status write_all(int fd, std::string_view data, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(name, errno));
    if (n == 0) return std::unexpected(errno_error(name, EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Flushes the folder's entry list so the rename itself survives a crash.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename is done; a folder we cannot open only loses durability
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_error(path.string(), errno));
  Status written = write_all(fd, content, path.string());
  if (written && ::fsync(fd) != 0) written = std::unexpected(errno_error(path.string(), errno));
  if (::close(fd) != 0 && written) written = std::unexpected(errno_error(path.string(), errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0)
    written = std::unexpected(errno_error(path.string(), errno));
  if (!written) {
    ::unlink(temp.c_str());  // best effort: the target is untouched either way
    return written;
  }
  sync_folder(path.parent_path());
  return {};
}

}  // namespace korvel
