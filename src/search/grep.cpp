#include "search/grep.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/launch_log.h"
#include "base/text.h"
#include "local/store.h"
#include "search/file_bytes.h"
#include "search/folder_file.h"
#include "search/grep_scan.h"
#include "search/project_roots.h"
#include "search/source_hit.h"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

// The file scan reads this many files at once (reading is mostly waiting on
// the disk and the page cache), and stays on the calling thread for a
// folder of fewer files than kScanFilesPerThread.
constexpr std::size_t kScanThreads = 4;
constexpr std::size_t kScanFilesPerThread = 64;

std::chrono::milliseconds left_until(Clock::time_point stop_at) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(stop_at - Clock::now()));
}

// The stored paths of a folder's indexed files, read under the index lock.
Result<std::vector<std::string>> folder_files(const StoreAccess& store_access, const std::string& folder) {
  auto opened = store_access.get();
  if (!opened) return std::unexpected(opened.error());
  auto index = (*opened)->index.lock();
  if (!index) return std::unexpected(index.error());
  auto stmt = (*index)->db.prepare("SELECT path FROM files WHERE root = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, folder);
  std::vector<std::string> paths;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return paths;
    paths.push_back(stmt->text(0));
  }
}

bool is_repository(const std::string& folder) {
  std::error_code ec;  // a status that cannot be read counts as no repository
  return std::filesystem::exists(std::filesystem::path(folder) / ".git", ec);
}

Json hit_json(const GrepHit& hit) {
  Json out = Json::object();
  out["id"] = local_hit_id(hit.path, hit.line);
  out["line"] = hit.line;
  out["source"] = local_source(hit.path);
  out["text"] = hit.text;
  return out;
}

// Whether the index lists `path` (or `resolved`) among the files of `folder`.
bool indexed(const StoreAccess& store_access, const std::string& folder, const std::string& path,
             const std::string& resolved) {
  auto opened = store_access.get();
  if (!opened) return false;  // a store that cannot be opened lists nothing
  auto index = (*opened)->index.lock();
  if (!index) return false;  // a poisoned lock: nothing can be told
  auto stmt = (*index)->db.prepare("SELECT 1 FROM files WHERE root = ?1 AND path IN (?2, ?3)");
  if (!stmt) return false;  // an unreadable index lists nothing
  stmt->bind(1, folder);
  stmt->bind(2, path);
  stmt->bind(3, resolved);
  return stmt->step().value_or(false);
}

// One folder's part of a grep.
struct FolderGrep {
  std::vector<GrepHit> hits;
  bool cut = false;
};

// A folder searched as a plain folder: the files the index lists for it.
Result<FolderGrep> grep_indexed_files(const StoreAccess& store_access, const std::string& folder,
                                      std::string_view lowered, const std::vector<std::string>& roots,
                                      Clock::time_point stop_at) {
  auto files = folder_files(store_access, folder);
  if (!files) return std::unexpected(files.error());
  auto scan = scan_files(*files, lowered, kGrepHitsPerFolder, roots, left_until(stop_at));
  return FolderGrep{std::move(scan.hits), scan.cut};
}

// A repository: git grep over its tracked files, then the scan of its
// untracked files that the index would list. A repository git cannot search
// is scanned as a plain folder.
Result<FolderGrep> grep_repository(const StoreAccess& store_access, const std::string& folder, std::string_view pattern,
                                   std::string_view lowered, const std::vector<std::string>& roots,
                                   Clock::time_point stop_at) {
  const auto refused = [&](const std::string& why) {
    launch_log(fmt::format("search: git cannot search {} ({}); its indexed files are read instead", folder, why));
    return grep_indexed_files(store_access, folder, lowered, roots, stop_at);
  };
  auto tracked = git_grep_folder(folder, pattern, kGrepHitsPerFolder, roots, left_until(stop_at));
  if (!tracked) return std::unexpected(tracked.error());
  if (tracked->refused) return refused(*tracked->refused);
  FolderGrep out{std::move(tracked->hits), tracked->cut};
  if (out.cut || out.hits.size() >= kGrepHitsPerFolder) return out;
  auto untracked = git_untracked_indexable(folder, left_until(stop_at));
  if (!untracked) return std::unexpected(untracked.error());
  if (untracked->refused) return refused(*untracked->refused);
  auto scan = scan_files(untracked->paths, lowered, kGrepHitsPerFolder - out.hits.size(), roots, left_until(stop_at));
  std::move(scan.hits.begin(), scan.hits.end(), std::back_inserter(out.hits));
  out.cut = untracked->cut || scan.cut;
  return out;
}

// Whether the open file at `path` is binary by `rule`; a file that cannot
// be opened counts as binary (nothing is found in it).
bool binary_at(const std::filesystem::path& path, BinaryRule rule) {
  auto file = open_for_reading(path);
  return !file || is_binary_file(**file, rule);
}

}  // namespace

FileScan scan_files(const std::vector<std::string>& paths, std::string_view lowered_pattern, std::size_t max_hits,
                    const std::vector<std::string>& roots, std::chrono::milliseconds deadline) {
  // Files are read by a few threads at once; each file's hits land in its own
  // slot, and the answer is the slots in file order cut at max_hits, which is
  // what reading the files one by one would give. The threads stop taking
  // files once the files before the first unfinished one hold max_hits.
  const auto stop_at = Clock::now() + deadline;
  std::vector<std::vector<GrepHit>> per_file(paths.size());
  std::mutex mu;
  std::vector<bool> finished(paths.size());     // guarded by mu
  std::size_t frontier = 0, frontier_hits = 0;  // guarded by mu: files 0..frontier-1 are finished
  std::atomic<std::size_t> next{0};
  std::atomic<bool> enough{max_hits == 0};
  std::atomic<bool> late{false};
  auto work = [&] {
    FileScanner scanner(lowered_pattern);
    while (!enough && !late) {
      const std::size_t i = next++;
      if (i >= paths.size()) return;
      if (Clock::now() >= stop_at) {
        late = true;  // file i and the files after it stay unread
        return;
      }
      auto file = open_folder_file(paths[i], roots, HiddenFiles::kRead);
      if (file && require_regular_file(**file, paths[i])) scanner.scan(**file, paths[i], per_file[i]);
      // else: deleted since it was indexed, not a regular file, or resolved out of the added folders: fewer hits
      std::lock_guard<std::mutex> l(mu);
      finished[i] = true;
      for (; frontier < paths.size() && finished[frontier]; ++frontier) frontier_hits += per_file[frontier].size();
      if (frontier_hits >= max_hits) enough = true;
    }
  };
  const std::size_t threads = paths.size() < kScanFilesPerThread ? 1 : kScanThreads;
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  FileScan out;
  for (std::size_t f = 0; f < per_file.size(); ++f) {
    if (!finished[f]) {
      out.cut = late;  // the deadline came first, or the answer was known before this file
      return out;
    }
    for (auto& hit : per_file[f]) {
      if (out.hits.size() >= max_hits) return out;
      out.hits.push_back(std::move(hit));
    }
  }
  return out;
}

Result<GrepAnswer> grep_sources(const StoreAccess& store_access, std::string_view pattern,
                                const std::optional<std::string>& project, std::chrono::milliseconds deadline) {
  const auto stop_at = Clock::now() + deadline;
  const std::string lowered = lower_full(pattern);
  // Every added folder bounds what may be read; the project only chooses
  // which folders are searched.
  auto all_roots = project_roots(store_access, std::nullopt);
  if (!all_roots) return std::unexpected(all_roots.error());
  const std::vector<std::string> searched = project ? roots_of_project(*all_roots, *project) : *all_roots;
  GrepAnswer answer{.deadline = deadline};
  // No line holds a line break, and a NUL marks a binary file: nothing can
  // match (git would split such a pattern, or cut it, and find other lines).
  if (pattern.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) return answer;
  for (const auto& folder : searched) {
    if (Clock::now() >= stop_at) {
      answer.unsearched.push_back(folder);
      continue;
    }
    auto found = is_repository(folder) ? grep_repository(store_access, folder, pattern, lowered, *all_roots, stop_at)
                                       : grep_indexed_files(store_access, folder, lowered, *all_roots, stop_at);
    if (!found) return std::unexpected(found.error());
    if (found->cut) answer.cut.push_back(folder);
    std::move(found->hits.begin(), found->hits.end(), std::back_inserter(answer.hits));
    if (answer.hits.size() >= kGrepEnoughHits) break;
  }
  return answer;
}

Json grep_hits_json(const std::vector<GrepHit>& hits) {
  Json out = Json::array();
  for (const auto& hit : hits) out.push_back(hit_json(hit));
  return out;
}

std::string grep_partial_note(const GrepAnswer& answer) {
  if (answer.cut.empty() && answer.unsearched.empty()) return {};
  std::string where;
  if (!answer.cut.empty()) where += fmt::format(" in the middle of {}", fmt::join(answer.cut, ", "));
  if (!answer.unsearched.empty()) {
    where += fmt::format("{} before {} could be searched", answer.cut.empty() ? "" : ",",
                         fmt::join(answer.unsearched, ", "));
  }
  return fmt::format(
      "This answer is partial: the search was stopped after {} seconds{}, so the lines found by then are all it "
      "holds, and more may match.",
      std::chrono::duration_cast<std::chrono::seconds>(answer.deadline).count(), where);
}

Json grep_answer_json(const GrepAnswer& answer) {
  Json hits = grep_hits_json(answer.hits);
  if (answer.cut.empty() && answer.unsearched.empty()) return hits;
  return Json{{"hits", std::move(hits)}, {"partial", grep_partial_note(answer)}};
}

GrepReach grep_reach(const StoreAccess& store_access, const std::filesystem::path& resolved, const std::string& folder,
                     const std::filesystem::path& rest) {
  const auto indexed_reach = [&] {
    if (!indexed(store_access, folder, (std::filesystem::path(folder) / rest).string(), resolved.string()))
      return GrepReach::kUnlisted;
    return binary_at(resolved, BinaryRule::kNotText) ? GrepReach::kBinary : GrepReach::kSearched;
  };
  if (!is_repository(folder)) return indexed_reach();
  auto tracked = git_tracks(folder, rest, kGrepDeadline);
  if (!tracked) return indexed_reach();  // git cannot search the folder: its indexed files are read
  if (*tracked) return binary_at(resolved, BinaryRule::kNulInProbe) ? GrepReach::kBinary : GrepReach::kSearched;
  auto untracked = git_untracked_indexable(folder, kGrepDeadline, rest);
  if (!untracked || untracked->refused || untracked->cut || untracked->paths.empty()) return GrepReach::kUnlisted;
  return binary_at(resolved, BinaryRule::kNotText) ? GrepReach::kBinary : GrepReach::kSearched;
}

}  // namespace korvel
