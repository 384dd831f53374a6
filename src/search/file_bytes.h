// Reading a whole file for the search commands, safely: only a regular file
// is read (a folder, a FIFO or a device is refused before any read, so a
// named pipe can never block a search), and with a cap no more than cap + 1
// bytes are read, however large the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace korvel {

struct FileBytes {
  std::string bytes;       // the whole file; not to be used when too_large
  bool too_large = false;  // the file holds more than the cap
};

// The file's bytes. Fails with "<path>: <reason>" when it cannot be opened or
// read, "<path>: Is a directory" for a folder and "<path>: not a regular
// file" for anything else that is not a regular file.
[[nodiscard]] Result<FileBytes> read_regular_file(const std::filesystem::path& path,
                                                  std::optional<std::size_t> cap = std::nullopt);

// An open file descriptor, closed when dropped.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `path` for reading as read_regular_file does (a FIFO never blocks
// the open). Fails with "<path>: <reason>".
[[nodiscard]] Result<std::unique_ptr<FileHandle>> open_for_reading(const std::filesystem::path& path);

// Succeeds when the open file is a regular file; fails with "<path>: Is a
// directory" for a folder and "<path>: not a regular file" for anything else.
[[nodiscard]] Status require_regular_file(const FileHandle& file, const std::filesystem::path& path);

// read_regular_file on a file already opened with open_for_reading; `path`
// only names it in errors.
[[nodiscard]] Result<FileBytes> read_open_file(const FileHandle& file, const std::filesystem::path& path,
                                               std::optional<std::size_t> cap = std::nullopt);

}  // namespace korvel
