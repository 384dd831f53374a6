#include "sources/roots.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <future>
#include <system_error>

#include "base/text.h"
#include "base/threads.h"
#include "sources/file_types.h"
#include "sources/git.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxFileSize = 262'144;
constexpr std::uintmax_t kMaxPdfSize = 31'457'280;

// The text after the last '.' of a file name; none without a '.' or when the
// only '.' is the first character.
std::optional<std::string> extension_of(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_document(const fs::path& path) {
  auto ext = extension_of(path_text(path.filename()));
  return ext && std::find(kDocumentExtensions.begin(), kDocumentExtensions.end(), *ext) != kDocumentExtensions.end();
}

// The components of `path` below `root`; none when it is not under it.
std::optional<std::vector<fs::path>> components_below(const fs::path& root, const fs::path& path) {
  auto p = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
  }
  std::vector<fs::path> rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest.push_back(*p);
  return rest;
}

// True when `folder` is `root` or lies under it and none of its components
// below the root is hidden or a skipped name: the files in it are then judged
// by their own name and metadata alone.
bool folder_may_hold_files(const fs::path& root, const fs::path& folder) {
  auto rest = components_below(root, folder);
  if (!rest) return false;
  for (const auto& part : *rest)
    if (is_skipped_name(path_text(part))) return false;
  return true;
}

// is_indexable of a file named `name` in a folder that may hold files
// (folder_may_hold_files).
bool is_indexable_in_folder(const fs::path& path, const std::string& name) {
  if (is_skipped_name(name) || name == "..") return false;
  auto ext = extension_of(name);
  if (!ext) return false;
  std::string lower = *ext;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (std::find(kIndexedExtensions.begin(), kIndexedExtensions.end(), lower) == kIndexedExtensions.end()) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto size = static_cast<std::uintmax_t>(st.st_size);
  return size <= (lower == "pdf" ? kMaxPdfSize : kMaxFileSize);
}

// Lists `folder` once, in listing order: `file(path)` for each indexable
// file (only when `may_hold`: folder_may_hold_files of it), `repo(path)` for
// each nested folder holding a ".git" entry, `inner(path)` for each other
// folder that is neither hidden nor skipped (it may hold files just as
// `folder` does). Never follows a link.
template <class File, class Repo, class Inner>
void list_folder(const fs::path& folder, bool may_hold, File&& file, Repo&& repo, Inner&& inner) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code type_ec;
    // The listing's own entry type where it gives one (no stat of every
    // entry); never follows a link.
    const bool directory = !entry.is_symlink(type_ec) && !type_ec && entry.is_directory(type_ec);
    if (type_ec) continue;  // metadata unreadable: skipped
    fs::path path = folder / entry.path().filename();
    const std::string name = path_text(entry.path().filename());
    if (!directory) {
      if (may_hold && is_indexable_in_folder(path, name)) file(std::move(path));
      continue;
    }
    if (is_skipped_name(name)) continue;
    std::error_code git_ec;
    if (fs::exists(path / ".git", git_ec)) {
      repo(std::move(path));
      continue;
    }
    inner(std::move(path));
  }
}

// walk_dir below `folder`; `may_hold` is folder_may_hold_files of it.
void walk(const fs::path& folder, bool may_hold, std::vector<fs::path>& files, std::vector<fs::path>& repos) {
  list_folder(
      folder, may_hold, [&](fs::path path) { files.push_back(std::move(path)); },
      [&](fs::path path) { repos.push_back(std::move(path)); },
      [&](const fs::path& path) { walk(path, may_hold, files, repos); });
}

// A folder's entries as a walk on a pool meets them: each subfolder is
// listed by a job of its own, so the tree is listed on every thread, and the
// calling thread puts the pieces together in the order of a walk on one
// thread.
struct ListedEntry;
struct Listed {
  std::vector<ListedEntry> entries;
};
struct ListedEntry {
  enum class Kind { kFile, kRepo, kFolder } kind;
  fs::path path;
  std::future<Listed> inner;  // kFolder: its listing
};

// Lists `folder` and hands each of its subfolders to `pool`. The jobs only
// hand out jobs: no worker waits for another, and the caller waits for all.
Listed list_on(BlockingPool& pool, const fs::path& folder, bool may_hold) {
  Listed out;
  list_folder(
      folder, may_hold,
      [&](fs::path path) {
        out.entries.push_back({ListedEntry::Kind::kFile, std::move(path), {}});
      },
      [&](fs::path path) {
        out.entries.push_back({ListedEntry::Kind::kRepo, std::move(path), {}});
      },
      [&](fs::path path) {
        auto inner = pool.submit([&pool, path, may_hold] { return list_on(pool, path, may_hold); });
        out.entries.push_back({ListedEntry::Kind::kFolder, std::move(path), std::move(inner)});
      });
  return out;
}

// Waits for every job below `listed`, whatever they answer: they use the
// pool, which must not go away under them.
void drain(Listed& listed) {
  for (auto& entry : listed.entries) {
    if (entry.kind != ListedEntry::Kind::kFolder || !entry.inner.valid()) continue;
    try {
      Listed inner = entry.inner.get();
      drain(inner);
    } catch (...) {
      // already failing: the first failure is the one answered
    }
  }
}

void gather(Listed& listed, std::vector<fs::path>& files, std::vector<fs::path>& repos) {
  try {
    for (auto& entry : listed.entries) {
      if (entry.kind == ListedEntry::Kind::kFile) files.push_back(std::move(entry.path));
      if (entry.kind == ListedEntry::Kind::kRepo) repos.push_back(std::move(entry.path));
      if (entry.kind != ListedEntry::Kind::kFolder) continue;
      Listed inner = entry.inner.get();
      gather(inner, files, repos);
    }
  } catch (...) {
    drain(listed);
    throw;
  }
}

}  // namespace

std::string real_folder(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return path;
  const fs::path canonical = fs::canonical(path, ec);
  return ec ? path : path_text(canonical);
}

std::vector<fs::path> walk_dir(const fs::path& root, const fs::path& folder, std::vector<fs::path>& repos,
                               BlockingPool* pool) {
  std::vector<fs::path> files;
  const bool may_hold = folder_may_hold_files(root, folder);
  if (pool == nullptr) {
    walk(folder, may_hold, files, repos);
    return files;
  }
  Listed listed = list_on(*pool, folder, may_hold);
  gather(listed, files, repos);
  return files;
}

std::vector<std::string> list_root_paths(Db& index) {
  auto stmt = index.prepare("SELECT path FROM roots");
  if (!stmt) return {};
  std::vector<std::string> paths;
  while (true) {
    auto row = stmt->step();
    if (!row) return {};
    if (!*row) break;
    if (stmt->column_type(0) != ColumnType::kText) return {};
    std::string path = stmt->text(0);
    if (!is_valid_utf8(path)) return {};
    paths.push_back(std::move(path));
  }
  return paths;
}

bool is_indexable(const fs::path& root, const fs::path& path) {
  auto rest = components_below(root, path);
  if (!rest || rest->empty()) return false;
  for (const auto& part : *rest)
    if (is_skipped_name(path_text(part))) return false;
  return is_indexable_in_folder(path, path_text(rest->back()));
}

std::vector<fs::path> walk_dir(const fs::path& root, const fs::path& folder, std::vector<fs::path>& repos) {
  return walk_dir(root, folder, repos, nullptr);
}

std::vector<fs::path> indexable_listed_files(const fs::path& root, std::string_view listing) {
  std::vector<fs::path> files;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    if (end > start) {
      // The name's own bytes: a name that is not UTF-8 must still name the file.
      fs::path path = root / std::string(listing.substr(start, end - start));
      if (is_indexable(root, path)) files.push_back(std::move(path));
    }
    start = end + 1;
  }
  return files;
}

std::vector<fs::path> git_ls_files(const fs::path& root) { return git_ls_files(root, nullptr); }

std::vector<fs::path> git_ls_files(const fs::path& root, BlockingPool* pool) {
  std::vector<fs::path> files;
  std::error_code ec;
  bool listed = false;
  if (fs::exists(root / ".git", ec)) {
    GitCall call;
    call.args = {"-C", root.string(), "ls-files", "-z", "--cached", "--others", "--exclude-standard"};
    auto out = run_git_call(call);
    if (out) {
      listed = true;
      files = indexable_listed_files(root, *out);
    }
  }
  if (!listed) {
    std::vector<fs::path> repos;  // nested repositories are not wanted here
    files = walk_dir(root, root, repos, pool);
  }
  std::stable_partition(files.begin(), files.end(), is_document);
  return files;
}

}  // namespace korvel
