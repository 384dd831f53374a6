#include "sources/roots.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/guarded.h"
#include "base/json.h"
#include "local/data_dir.h"
#include "platform/atomic_file.h"
#include "sources/git.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Names = std::map<std::string, std::string>;

constexpr std::array<std::string_view, 6> kSkippedNames = {"dist",   "venv",         "build",
                                                           "target", "__pycache__", "node_modules"};
constexpr std::array<std::string_view, 11> kIndexedExtensions = {"md", "markdown", "txt", "pdf", "csv", "ts",
                                                                 "tsx", "js",      "py",  "rs",  "go"};
constexpr std::array<std::string_view, 5> kDocumentExtensions = {"md", "markdown", "txt", "pdf", "csv"};
constexpr std::uintmax_t kMaxFileSize = 262'144;
constexpr std::uintmax_t kMaxPdfSize = 31'457'280;

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

bool is_skipped_name(std::string_view name) {
  return name.starts_with('.') || std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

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

// --- names file -------------------------------------------------------------------

// The folder's own name: its last normal component ("" for "/", a path
// ending in "..", or the empty path).
std::string own_name(const fs::path& folder) {
  fs::path last;
  for (const auto& part : folder) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last.empty() || last == ".." || last == folder.root_directory() || last == folder.root_name()) return {};
  return path_text(last);
}

// A JSON object whose members all hold strings; none for anything else.
std::optional<Names> parse_names_json(const std::string& text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto json = parse_json(text);
  if (!json || !json->is_object()) return std::nullopt;
  Names names;
  for (const auto& [key, value] : json->items()) {
    if (!value.is_string()) return std::nullopt;
    names[key] = value.get<std::string>();
  }
  return names;
}

// The names file as stored on disk; an unreadable or malformed file is empty.
Names read_names_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return {};
  return parse_names_json(buffer.str()).value_or(Names{});
}

std::string serialise_names(const Names& names) {
  Json object = Json::object();
  for (const auto& [key, value] : names) object[key] = value;
  return dump_json_pretty(object);
}

struct NamesCache {
  std::optional<fs::path> file;  // the names file the map was filled from
  Names names;
};

// The names cache. Guards: the file it was filled from and the map.
Guarded<NamesCache>& names_cache() {
  static Guarded<NamesCache> cache;
  return cache;
}

// Serialises the read-modify-write of names.json so two renames made at the
// same moment cannot lose one another. Taken before the cache lock.
std::mutex& names_file_mutex() {
  static std::mutex mu;
  return mu;
}

bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::optional<std::string> cached_name(const fs::path& file, const fs::path& folder) {
  auto cache = names_cache().lock_anyway();  // a poisoned cache is still a readable map
  if (!cache->file || !same_components(*cache->file, file)) {
    cache->names = read_names_file(file);
    cache->file = file;
  }
  auto hit = cache->names.find(path_text(folder));
  if (hit != cache->names.end()) return hit->second;
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  hit = cache->names.find(path_text(canonical));
  if (hit != cache->names.end()) return hit->second;
  return std::nullopt;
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
    if (sqlite3_column_type(stmt->raw(), 0) != SQLITE_TEXT) return {};
    std::string path = stmt->text(0);
    if (!is_valid_utf8(path)) return {};
    paths.push_back(std::move(path));
  }
  return paths;
}

std::string project_name(const fs::path& folder) {
  fs::path file = data_dir() / "names.json";
  if (auto name = cached_name(file, folder)) return *name;
  return own_name(folder);
}

Status write_names_file(const fs::path& folder, std::optional<std::string> name) {
  std::lock_guard<std::mutex> serialised(names_file_mutex());
  fs::path file = data_dir() / "names.json";
  Names names = read_names_file(file);
  std::string key = path_text(folder);
  std::string own = own_name(folder);
  if (!name || (!own.empty() && *name == own)) {
    if (names.erase(key) == 0) return {};  // nothing recorded: nothing to write
  } else {
    names[key] = *name;
  }
  if (auto written = replace_file_atomically(file, serialise_names(names)); !written) return written;
  auto cache = names_cache().lock_anyway();
  cache->file = file;
  cache->names = std::move(names);
  return {};
}

bool is_indexable(const fs::path& root, const fs::path& path) {
  auto rest = components_below(root, path);
  if (!rest || rest->empty()) return false;
  for (const auto& part : *rest)
    if (is_skipped_name(path_text(part))) return false;
  std::string name = path_text(rest->back());
  if (name == "..") return false;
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

std::vector<fs::path> walk_dir(const fs::path& root, const fs::path& folder, std::vector<fs::path>& repos) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code type_ec;
    // The listing's own entry type where it gives one; never follows a link.
    auto type = entry.symlink_status(type_ec).type();
    if (type_ec) continue;  // metadata unreadable: skipped
    fs::path path = folder / entry.path().filename();
    if (type != fs::file_type::directory) {
      if (is_indexable(root, path)) files.push_back(std::move(path));
      continue;
    }
    if (is_skipped_name(path_text(entry.path().filename()))) continue;
    std::error_code git_ec;
    if (fs::exists(path / ".git", git_ec)) {
      repos.push_back(std::move(path));
      continue;
    }
    auto inner = walk_dir(root, path, repos);
    files.insert(files.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
  }
  return files;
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
