#include "sources/roots.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/text.h"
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

// walk_dir below `folder`; `may_hold` is folder_may_hold_files of it (the
// walk never enters a folder whose name would change that).
std::vector<fs::path> walk(const fs::path& folder, bool may_hold, std::vector<fs::path>& repos) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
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
      if (may_hold && is_indexable_in_folder(path, name)) files.push_back(std::move(path));
      continue;
    }
    if (is_skipped_name(name)) continue;
    std::error_code git_ec;
    if (fs::exists(path / ".git", git_ec)) {
      repos.push_back(std::move(path));
      continue;
    }
    auto inner = walk(path, may_hold, repos);
    files.insert(files.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
  }
  return files;
}

}  // namespace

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
  return walk(folder, folder_may_hold_files(root, folder), repos);
}

std::vector<fs::path> git_ls_files(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  bool listed = false;
  if (fs::exists(root / ".git", ec)) {
    GitCall call;
    call.args = {"-C", root.string(), "ls-files", "-z", "--cached", "--others", "--exclude-standard"};
    auto out = run_git_call(call);
    if (out) {
      listed = true;
      size_t start = 0;
      while (start < out->size()) {
        size_t end = out->find('\0', start);
        if (end == std::string::npos) end = out->size();
        if (end > start) {
          // The name's own bytes: a name that is not UTF-8 must still name the file.
          fs::path path = root / std::string(std::string_view(*out).substr(start, end - start));
          if (is_indexable(root, path)) files.push_back(std::move(path));
        }
        start = end + 1;
      }
    }
  }
  if (!listed) {
    std::vector<fs::path> repos;  // nested repositories are not wanted here
    files = walk_dir(root, root, repos);
  }
  std::stable_partition(files.begin(), files.end(), is_document);
  return files;
}

}  // namespace korvel
