// The SHA-256 of a file, for what is kept beside the model and the store
// and must be rebuilt when the model's files change.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvel {

// The SHA-256 of the file's bytes as 64 lower-case hex digits, read in
// pieces (a model file never sits in memory whole), for a file that is large
// and seldom changes (a model's files). The digest is kept across processes
// in "<path>.sha256" beside the file, with the file's size, modification and
// change times, device and inode: while all of these stay the same the kept
// digest is answered without reading the file. A file written or copied
// over, even with its old size and modification time put back, has a new
// change time and is read again. A file changed in the last two seconds is
// read but its digest not kept yet (its times could still repeat). A digest
// that cannot be kept (a read-only folder) is still answered. Fails with
// "<path>: <reason>".
[[nodiscard]] Result<std::string> kept_file_sha256(const std::filesystem::path& path);

// As above for `fd`, a descriptor open for reading on `path`: the digest is
// of the file `fd` holds open, whatever `path` names by now.
[[nodiscard]] Result<std::string> kept_file_sha256(int fd, const std::filesystem::path& path);

// The SHA-256 of `bytes`, as kept_file_sha256 writes it.
std::string bytes_sha256(std::string_view bytes);

}  // namespace korvel
