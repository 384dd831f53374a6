#include "search/grep.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/launch_log.h"
#include "base/process.h"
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

// ---- git grep output ----

// Parses git grep -z -n records ("path\0line\0text\n") from the front of
// `buffer`, consuming whole records only. A hit whose file resolves out of
// every added folder (a link git follows or tracks) is dropped and does not
// count.
class GitGrepParser {
 public:
  GitGrepParser(std::string folder, std::size_t max_hits, const std::vector<std::string>& roots)
      : folder_(std::move(folder)), max_hits_(max_hits), roots_(roots) {}

  void feed(std::string_view bytes, std::vector<GrepHit>& hits) {
    buffer_.append(bytes);
    std::size_t at = 0;
    while (hits.size() < max_hits_) {
      std::size_t path_end = buffer_.find('\0', at);
      if (path_end == std::string::npos) break;
      std::size_t line_end = buffer_.find('\0', path_end + 1);
      if (line_end == std::string::npos) break;
      std::size_t text_end = buffer_.find('\n', line_end + 1);
      if (text_end == std::string::npos) break;
      add(std::string_view(buffer_).substr(at, path_end - at),
          std::string_view(buffer_).substr(path_end + 1, line_end - path_end - 1),
          std::string_view(buffer_).substr(line_end + 1, text_end - line_end - 1), hits);
      at = text_end + 1;
    }
    buffer_.erase(0, at);
  }

  bool full(const std::vector<GrepHit>& hits) const { return hits.size() >= max_hits_; }

 private:
  void add(std::string_view path, std::string_view number, std::string_view text, std::vector<GrepHit>& hits) {
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint64_t line = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), line);
    if (ec != std::errc() || end != number.data() + number.size() || number.empty()) return;  // not a hit line
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!readable(folder_ + "/" + std::string(path))) return;
    const std::string decoded = lossy_utf8(text);
    hits.push_back(
        GrepHit{folder_ + "/" + lossy_utf8(path), line, std::string(trimmed_prefix(decoded, kGrepLineChars))});
  }

  // git read the file itself: whether it resolves into an added folder.
  bool readable(const std::string& path) {
    auto [it, fresh] = readable_.try_emplace(path, false);
    if (fresh) {
      auto resolved = resolve_path(path);
      it->second = resolved && check_in_folders(*resolved, roots_, HiddenFiles::kRead).has_value();
    }
    return it->second;
  }

  std::string folder_;
  std::size_t max_hits_;
  const std::vector<std::string>& roots_;
  std::unordered_map<std::string, bool> readable_;
  std::string buffer_;
};

// Reads what is ready on `fd` into `out`; false at end of stream or error.
bool read_some(int fd, std::string& out) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.assign(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

// ---- file scan ----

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

}  // namespace

Result<GitGrep> git_grep_folder(const std::string& folder, std::string_view pattern, std::size_t max_hits,
                                const std::vector<std::string>& roots, std::chrono::milliseconds deadline) {
  // The output's form is fixed here whatever the user's or the repository's
  // configuration says (-c and the flags win over every configuration file).
  // --untracked: the files the index lists for a repository are its tracked
  // ones and its untracked ones that no ignore rule excludes, and so are
  // git grep's with it.
  auto child = spawn_child({"git",
                            "-c",
                            "core.quotePath=false",
                            "-c",
                            "grep.column=false",
                            "-c",
                            "grep.lineNumber=true",
                            "-c",
                            "grep.fullName=false",
                            "-c",
                            "grep.fallbackToNoIndex=false",
                            "-c",
                            "submodule.recurse=false",
                            "-c",
                            "color.grep=never",
                            "-C",
                            folder,
                            "grep",
                            "-z",
                            "--no-color",
                            "--no-column",
                            "--no-recurse-submodules",
                            "--untracked",
                            "-n",
                            "-I",
                            "-i",
                            "-F",
                            "--max-count=4",
                            "-e",
                            std::string(pattern)});
  if (!child) return std::unexpected(child.error());
  child->close_stdin();
  const auto stop_at = Clock::now() + deadline;
  GitGrepParser parser(folder, max_hits, roots);
  GitGrep out;
  int out_fd = child->stdout_fd(), err_fd = child->stderr_fd();
  std::string chunk;
  while ((out_fd >= 0 || err_fd >= 0) && !parser.full(out.hits)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop_at - Clock::now()).count();
    if (left <= 0) {
      launch_log(fmt::format("search: git grep in {} stopped after {} ms; answering the lines found so far", folder,
                             deadline.count()));
      out.cut = true;
      break;
    }
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;  // cannot wait on git any more: keep what was read
    if (ready <= 0) continue;
    if (out_fd >= 0 && fds[0].revents != 0) {
      if (read_some(out_fd, chunk))
        parser.feed(chunk, out.hits);
      else
        out_fd = -1;
    }
    if (err_fd >= 0 && fds[1].revents != 0 && !read_some(err_fd, chunk)) err_fd = -1;  // stderr is drained, not read
  }
  child->kill();  // ends a git that still has lines to give; reaps one that is done
  return out;
}

std::vector<GrepHit> scan_files(const std::vector<std::string>& paths, std::string_view lowered_pattern,
                                std::size_t max_hits, const std::vector<std::string>& roots) {
  // Files are read by a few threads at once; each file's hits land in its own
  // slot, and the answer is the slots in file order cut at max_hits, which is
  // what reading the files one by one would give. The threads stop taking
  // files once the files before the first unfinished one hold max_hits.
  std::vector<std::vector<GrepHit>> per_file(paths.size());
  std::mutex mu;
  std::vector<bool> finished(paths.size());     // guarded by mu
  std::size_t frontier = 0, frontier_hits = 0;  // guarded by mu: files 0..frontier-1 are finished
  std::atomic<std::size_t> next{0};
  std::atomic<bool> enough{max_hits == 0};
  auto work = [&] {
    FileScanner scanner(lowered_pattern);
    while (!enough) {
      const std::size_t i = next++;
      if (i >= paths.size()) return;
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
  std::vector<GrepHit> hits;
  for (auto& file : per_file) {
    for (auto& hit : file) {
      if (hits.size() >= max_hits) return hits;
      hits.push_back(std::move(hit));
    }
  }
  return hits;
}

Result<GrepAnswer> grep_sources(const StoreAccess& store_access, std::string_view pattern,
                                const std::optional<std::string>& project, std::chrono::milliseconds git_deadline) {
  const std::string lowered = lower_full(pattern);
  // Every added folder bounds what may be read; the project only chooses
  // which folders are searched.
  auto all_roots = project_roots(store_access, std::nullopt);
  if (!all_roots) return std::unexpected(all_roots.error());
  const std::vector<std::string> searched = project ? roots_of_project(*all_roots, *project) : *all_roots;
  GrepAnswer answer{.deadline = git_deadline};
  // No line holds a line break, and a NUL marks a binary file: nothing can
  // match (git would split such a pattern, or cut it, and find other lines).
  if (pattern.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) return answer;
  for (const auto& folder : searched) {
    std::vector<GrepHit> found;
    if (is_repository(folder)) {
      auto grep = git_grep_folder(folder, pattern, kGrepHitsPerFolder, *all_roots, git_deadline);
      if (!grep) return std::unexpected(grep.error());
      found = std::move(grep->hits);
      if (grep->cut) answer.cut.push_back(folder);
    } else {
      auto files = folder_files(store_access, folder);
      if (!files) return std::unexpected(files.error());
      found = scan_files(*files, lowered, kGrepHitsPerFolder, *all_roots);
    }
    std::move(found.begin(), found.end(), std::back_inserter(answer.hits));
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
  if (answer.cut.empty()) return {};
  return fmt::format(
      "This answer is partial: the search of {} was stopped after {} seconds, so the lines found by then are all it "
      "holds, and more may match.",
      fmt::join(answer.cut, ", "), std::chrono::duration_cast<std::chrono::seconds>(answer.deadline).count());
}

Json grep_answer_json(const GrepAnswer& answer) {
  Json hits = grep_hits_json(answer.hits);
  if (answer.cut.empty()) return hits;
  return Json{{"hits", std::move(hits)}, {"partial", grep_partial_note(answer)}};
}

bool grep_searches_file(const StoreAccess& store_access, const std::filesystem::path& resolved,
                        const std::string& folder, const std::filesystem::path& rest) {
  if (!is_repository(folder)) {
    return indexed(store_access, folder, (std::filesystem::path(folder) / rest).string(), resolved.string());
  }
  // The files git grep --untracked searches are those ls-files lists so.
  auto listed = run_process({"git", "--literal-pathspecs", "-C", folder, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard", "--", rest.string()});
  return listed && listed->ok() && !listed->out.empty();
}

}  // namespace korvel
