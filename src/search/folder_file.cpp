#include "search/folder_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace korvel {
namespace {

// The named components of a path ("/" and empty or "." components dropped,
// as a trailing or doubled slash gives them).
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    std::string text = part.string();
    if (text.empty() || text == "." || text == "/") continue;
    out.push_back(std::move(text));
  }
  return out;
}

// The components of `path` below `root`, or none when `root` does not
// contain it. Both must be absolute.
std::optional<std::vector<std::string>> below(const std::string& root, const fs::path& path) {
  if (root.empty() || root.front() != '/') return std::nullopt;  // a relative root contains no resolved path
  auto outer = components(root);
  auto inner = components(path);
  if (outer.size() > inner.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) return std::nullopt;
  return std::vector<std::string>(inner.begin() + static_cast<std::ptrdiff_t>(outer.size()), inner.end());
}

// The path the kernel holds for an open file, or none where /proc is not
// mounted.
std::optional<fs::path> opened_path(const FileHandle& file) {
  std::error_code ec;
  fs::path target = fs::read_symlink(fmt::format("/proc/self/fd/{}", file.get()), ec);
  if (ec) return std::nullopt;
  return target;
}

// A file opened while no component of its path is a link, and that path.
struct UnlinkedOpen {
  std::unique_ptr<FileHandle> file;
  fs::path resolved;
};

// Opens `path` as open_for_reading does, with the kernel refusing every link
// as it walks the path: what it opens then lies at the path as written, with
// no resolving of its own (which costs a system call per component). None
// for a path that is not absolute or holds "." or "..", one that holds a
// link, one that cannot be opened, or a kernel without openat2: the caller
// then takes the long way, whose errors are the ones answered.
std::optional<UnlinkedOpen> open_without_links(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path written{std::string(path)};
  for (const auto& part : written) {
    if (part == "." || part == "..") return std::nullopt;
  }
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // as open_for_reading
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, written.c_str(), &how, sizeof how);
  if (fd < 0) return std::nullopt;
  return UnlinkedOpen{std::make_unique<FileHandle>(static_cast<int>(fd)), written.lexically_normal()};
}

}  // namespace

Result<fs::path> resolve_path(std::string_view path) {
  const auto missing = [&] { return fail(fmt::format("{} does not exist", path)); };
  // The system would read the path only up to a NUL: another file.
  if (path.find('\0') != std::string_view::npos) return missing();
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return missing();
  return resolved;
}

std::optional<FolderPlace> containing_folder(const fs::path& resolved, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    auto rest = below(root, resolved);
    if (!rest) continue;
    FolderPlace place{root, {}};
    for (const auto& part : *rest) place.rest /= part;
    return place;
  }
  return std::nullopt;
}

Status check_in_folders(const fs::path& resolved, const std::vector<std::string>& roots, HiddenFiles hidden) {
  auto place = containing_folder(resolved, roots);
  if (!place) return fail(kOutsideFolders);
  if (hidden == HiddenFiles::kRefused && std::any_of(place->rest.begin(), place->rest.end(),
                                                     [](const fs::path& c) { return c.string().starts_with('.'); })) {
    return fail(kHiddenFile);
  }
  return {};
}

bool is_folder_refusal(const Error& error) { return error.message == kOutsideFolders || error.message == kHiddenFile; }

Result<std::unique_ptr<FileHandle>> open_checked_file(const fs::path& resolved, const std::vector<std::string>& roots,
                                                      HiddenFiles hidden) {
  auto file = open_for_reading(resolved);
  if (!file) return std::unexpected(file.error());
  // A component may have been swapped for a link between the check and the
  // open: what counts is the file that was opened.
  if (auto opened = opened_path(**file); opened && *opened != resolved) {
    if (auto st = check_in_folders(*opened, roots, hidden); !st) return std::unexpected(st.error());
  }
  // else: without /proc the check made on the resolved path stands
  return file;
}

Result<FileBytes> read_checked_file(const fs::path& resolved, const std::vector<std::string>& roots, HiddenFiles hidden,
                                    std::optional<std::size_t> cap) {
  auto file = open_checked_file(resolved, roots, hidden);
  if (!file) return std::unexpected(file.error());
  return read_open_file(**file, resolved, cap);
}

Result<std::unique_ptr<FileHandle>> open_folder_file(std::string_view path, const std::vector<std::string>& roots,
                                                     HiddenFiles hidden) {
  if (auto direct = open_without_links(path)) {
    if (auto st = check_in_folders(direct->resolved, roots, hidden); !st) return std::unexpected(st.error());
    // As in open_checked_file: what counts is the file that was opened.
    if (auto opened = opened_path(*direct->file); opened && *opened != direct->resolved) {
      if (auto st = check_in_folders(*opened, roots, hidden); !st) return std::unexpected(st.error());
    }
    return std::move(direct->file);
  }
  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto st = check_in_folders(*resolved, roots, hidden); !st) return std::unexpected(st.error());
  return open_checked_file(*resolved, roots, hidden);
}

Result<FileBytes> read_folder_file(std::string_view path, const std::vector<std::string>& roots, HiddenFiles hidden,
                                   std::optional<std::size_t> cap) {
  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto st = check_in_folders(*resolved, roots, hidden); !st) return std::unexpected(st.error());
  return read_checked_file(*resolved, roots, hidden, cap);
}

}  // namespace korvel
