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

#include "base/launch_log.h"
#include "base/process.h"
#include "base/text.h"
#include "local/store.h"
#include "search/folder_file.h"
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
// `buffer`, consuming whole records only. A hit whose file the folder gate
// refuses (a link out of the added folders, a hidden path) is dropped and
// does not count.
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
    hits.push_back(GrepHit{folder_ + "/" + lossy_utf8(path), line, lossy_utf8(text)});
  }

  // git read the file itself: whether read_file would read it too.
  bool readable(const std::string& path) {
    auto [it, fresh] = readable_.try_emplace(path, false);
    if (fresh) {
      auto resolved = resolve_path(path);
      it->second = resolved && check_in_folders(*resolved, roots_).has_value();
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

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {  // eight bytes at a time: most source files are all ASCII
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// The first hits (at most kGrepHitsPerFile) of one file's text.
void scan_text(const std::string& path, std::string_view text, std::string_view pattern, std::vector<GrepHit>& hits) {
  const bool ascii = is_ascii(text);
  if (!ascii && !is_valid_utf8(text)) return;  // not a text file
  // Lower-casing never makes or removes a line break and its context stops at
  // one, so the whole text lowered, cut into lines, gives each line lowered.
  std::string lowered = ascii ? lower_ascii(text) : lower_full(text);
  if (!contains(lowered, pattern)) return;  // the usual case: no line can hit
  auto lines = split_line_views(text);
  auto lowered_lines = split_line_views(lowered);
  std::size_t in_file = 0;
  for (std::size_t i = 0; i < lines.size() && in_file < kGrepHitsPerFile; ++i) {
    bool hit = lowered_lines.size() == lines.size() ? contains(lowered_lines[i], pattern)
                                                    : contains(lower_full(lines[i]), pattern);
    if (!hit) continue;
    hits.push_back(GrepHit{path, i + 1, std::string(lines[i])});
    ++in_file;
  }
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
  out["text"] = std::string(trimmed_prefix(hit.text, kGrepLineChars));
  return out;
}

}  // namespace

Result<std::vector<GrepHit>> git_grep_folder(const std::string& folder, std::string_view pattern, std::size_t max_hits,
                                             const std::vector<std::string>& roots) {
  // The output's form is fixed here whatever the user's or the repository's
  // configuration says (-c and the flags win over every configuration file).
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
                            "-n",
                            "-I",
                            "-i",
                            "-F",
                            "--max-count=4",
                            "-e",
                            std::string(pattern)});
  if (!child) return std::unexpected(child.error());
  child->close_stdin();
  const auto deadline = Clock::now() + kGitGrepDeadline;
  GitGrepParser parser(folder, max_hits, roots);
  std::vector<GrepHit> hits;
  int out_fd = child->stdout_fd(), err_fd = child->stderr_fd();
  std::string chunk;
  while ((out_fd >= 0 || err_fd >= 0) && !parser.full(hits)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      launch_log("search: git grep in " + folder + " stopped after " + std::to_string(kGitGrepDeadline.count()) +
                 " s; answering the lines found so far");
      break;
    }
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;  // cannot wait on git any more: keep what was read
    if (ready <= 0) continue;
    if (out_fd >= 0 && fds[0].revents != 0) {
      if (read_some(out_fd, chunk))
        parser.feed(chunk, hits);
      else
        out_fd = -1;
    }
    if (err_fd >= 0 && fds[1].revents != 0 && !read_some(err_fd, chunk)) err_fd = -1;  // stderr is drained, not read
  }
  child->kill();  // ends a git that still has lines to give; reaps one that is done
  return hits;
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
    while (!enough) {
      const std::size_t i = next++;
      if (i >= paths.size()) return;
      if (auto bytes = read_folder_file(paths[i], roots)) {
        scan_text(paths[i], bytes->bytes, lowered_pattern, per_file[i]);
      }
      // else: deleted since it was indexed, unreadable, or refused by the folder gate: fewer hits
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

Result<Json> grep_sources(const StoreAccess& store_access, std::string_view pattern,
                          const std::optional<std::string>& project) {
  const std::string lowered = lower_full(pattern);
  // Every added folder bounds what may be read; the project only chooses
  // which folders are searched.
  auto all_roots = project_roots(store_access, std::nullopt);
  if (!all_roots) return std::unexpected(all_roots.error());
  const std::vector<std::string> searched = project ? roots_of_project(*all_roots, *project) : *all_roots;
  // No line holds a line break, and a NUL marks a binary file: nothing can
  // match (git would split such a pattern, or cut it, and find other lines).
  if (pattern.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) return Json::array();
  std::vector<GrepHit> hits;
  for (const auto& folder : searched) {
    std::vector<GrepHit> found;
    if (is_repository(folder)) {
      auto grep = git_grep_folder(folder, pattern, kGrepHitsPerFolder, *all_roots);
      if (!grep) return std::unexpected(grep.error());
      found = std::move(*grep);
    } else {
      auto files = folder_files(store_access, folder);
      if (!files) return std::unexpected(files.error());
      found = scan_files(*files, lowered, kGrepHitsPerFolder, *all_roots);
    }
    std::move(found.begin(), found.end(), std::back_inserter(hits));
    if (hits.size() >= kGrepEnoughHits) break;
  }
  Json out = Json::array();
  for (const auto& hit : hits) out.push_back(hit_json(hit));
  return out;
}

}  // namespace korvel
