// Reading a whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace korvel {

// The file's bytes as they are. Fails with "<path>: <reason>" when it cannot
// be opened or read (a folder cannot be read).
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// The bytes of a regular file whose last path component is not followed when
// it is a symbolic link (read_without_waiting with Links::kRefuse: a pipe is
// never waited on). Answers none when it is a link or anything but a regular
// file (a folder, a pipe, a device), and fails as read_file when it is
// missing or cannot be read.
[[nodiscard]] Result<std::optional<std::string>> read_regular_file_no_follow(const std::filesystem::path& path);

// A file opened for reading, closed when the value goes.
class OpenFile {
 public:
  OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    std::swap(fd_, other.fd_);
    size_ = other.size_;
    return *this;
  }
  ~OpenFile();
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }  // when it was opened
  // Hands the descriptor to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  std::uint64_t size_;
};

// Whether an open follows a symbolic link that is the path's last component.
enum class Links { kFollow, kRefuse };

// Opens `path` read-only without ever waiting on it: a named pipe or a device
// opens at once (no writer is waited for) and is refused by whoever wants a
// regular file. With Links::kRefuse a symbolic link as the last component
// fails with "<path>: Too many levels of symbolic links" (ELOOP). Every file
// the program reads out of the user's folders is opened here. Fails with
// "<path>: <reason>".
[[nodiscard]] Result<OpenFile> open_without_waiting(const std::filesystem::path& path, Links links);

// The bytes of a regular file, opened with open_without_waiting. Answers none
// for anything but a regular file (a folder, a pipe, a device) and, with
// Links::kRefuse, for a symbolic link; fails as read_file when it is missing
// or cannot be read.
[[nodiscard]] Result<std::optional<std::string>> read_without_waiting(const std::filesystem::path& path, Links links);

// As read_regular_file_no_follow, but opens the file without reading it, so
// a large one can be streamed.
[[nodiscard]] Result<std::optional<OpenFile>> open_regular_file_no_follow(const std::filesystem::path& path);

}  // namespace korvel
