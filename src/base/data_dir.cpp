#include "base/data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace korvel {
namespace {

std::filesystem::path default_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "korvel";
  const char* home = std::getenv("HOME");
  std::filesystem::path base = home != nullptr ? std::filesystem::path(home) : std::filesystem::path();
  return base / ".local" / "share" / "korvel";
}

// Creates each missing component with mode 0700 (private to the user).
void make_private_dirs(const std::filesystem::path& path) {
  std::filesystem::path so_far;
  for (const auto& part : path) {
    so_far /= part;
    if (so_far.empty() || so_far == so_far.root_path()) continue;
    // an existing folder (or anything in the way) is fine here: callers see it when they open files
    ::mkdir(so_far.c_str(), 0700);
  }
}

// The process id the holder wrote, or "" when there is none to read.
std::string holder_of(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string id(text, n > 0 ? static_cast<size_t>(n) : 0);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos ? id : std::string();
}

// A data folder the application cannot keep its files in (read-only, not a
// folder, out of reach): a sentence for the user, with the system's words.
std::unexpected<Error> unusable(const std::filesystem::path& dir, const Error& cause) {
  return fail("Korvel cannot keep its data in " + dir.string() + " (" + cause.message +
              "). Make sure that folder can be written, then start Korvel again.");
}

}  // namespace

Status claim_data_dir() {
  const std::filesystem::path dir = data_dir();
  const std::filesystem::path path = dir / "korvel.lock";
  // Close-on-exec: a helper program must never keep the claim after we end.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return unusable(dir, errno_error(path.string(), errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const std::string holder = holder_of(fd);
    ::close(fd);
    if (err != EWOULDBLOCK) return unusable(dir, errno_error(path.string(), err));
    return fail("Korvel is already running on " + dir.string() + " (" +
                (holder.empty() ? std::string("another process") : "process " + holder) +
                "), perhaps in another login. Quit it there first.");
  }
  const std::string id = std::to_string(::getpid()) + "\n";
  // the id is only for the message of a second start: a failed write leaves it out
  if (::ftruncate(fd, 0) == 0) {
    const ssize_t written = ::pwrite(fd, id.data(), id.size(), 0);
    (void)written;
  }
  return {};  // the descriptor stays open, and the claim with it, until the process ends
}

std::filesystem::path data_dir() {
  const char* set = std::getenv("KORVEL_DATA");
  std::filesystem::path dir = set != nullptr ? std::filesystem::path(set) : default_dir();
  if (!dir.empty()) make_private_dirs(dir);
  return dir;
}

}  // namespace korvel
