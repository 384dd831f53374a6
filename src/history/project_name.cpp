#include "history/project_name.h"

#include <map>
#include <mutex>

#include "base/data_dir.h"
#include "base/file.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/text.h"
#include "history/repo.h"
#include "platform/atomic_file.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Names = std::map<std::string, std::string>;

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
  auto text = read_file(file);
  if (!text) return {};
  return parse_names_json(*text).value_or(Names{});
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

std::string project_name(const fs::path& folder) {
  fs::path file = data_dir() / "names.json";
  if (auto name = cached_name(file, folder)) return *name;
  return own_name(folder);
}

Status remove_names_file() {
  std::lock_guard<std::mutex> serialised(names_file_mutex());
  const fs::path file = data_dir() / "names.json";
  std::error_code ec;
  fs::remove(file, ec);  // a missing file answers false without an error: nothing to remove
  if (ec) return std::unexpected(errno_error(path_text(file), ec.value()));
  auto cache = names_cache().lock_anyway();
  cache->file = file;
  cache->names.clear();
  return {};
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

std::string project_of_folder(const std::filesystem::path& folder) {
  auto repo = find_repo_root(folder);
  return project_name(repo ? *repo : folder);
}

}  // namespace korvel
