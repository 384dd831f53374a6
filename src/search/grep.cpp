#include "search/grep.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "base/process.h"
#include "local/launch_log.h"
#include "local/store.h"
#include "search/file_bytes.h"
#include "search/project_roots.h"
#include "search/source_hit.h"
#include "sources/lines.h"
#include "sources/vault_note.h"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

// ---- git grep output ----

// Parses git grep -z -n records ("path\0line\0text\n") from the front of
// `buffer`, consuming whole records only.
class GitGrepParser {
 public:
  GitGrepParser(std::string folder, std::size_t max_hits) : folder_(std::move(folder)), max_hits_(max_hits) {}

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
    hits.push_back(GrepHit{folder_ + "/" + lossy_utf8(path), line, lossy_utf8(text)});
  }

  std::string folder_;
  std::size_t max_hits_;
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
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool contains(std::string_view haystack, std::string_view needle) {
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

void scan_text(const std::string& path, std::string_view text, std::string_view pattern, std::size_t max_hits,
               std::vector<GrepHit>& hits) {
  if (!is_valid_utf8(text)) return;  // not a text file
  // Lower-casing never makes or removes a line break and its context stops at
  // one, so the whole text lowered, cut into lines, gives each line lowered.
  std::string lowered = is_ascii(text) ? lower_ascii(text) : lower_full(text);
  if (!contains(lowered, pattern)) return;  // the usual case: no line can hit
  auto lines = split_line_views(text);
  auto lowered_lines = split_line_views(lowered);
  std::size_t in_file = 0;
  for (std::size_t i = 0; i < lines.size() && in_file < kGrepHitsPerFile && hits.size() < max_hits; ++i) {
    bool hit = lowered_lines.size() == lines.size() ? contains(lowered_lines[i], pattern)
                                                    : contains(lower_full(lines[i]), pattern);
    if (!hit) continue;
    hits.push_back(GrepHit{path, i + 1, std::string(lines[i])});
    ++in_file;
  }
}

// The stored paths of a folder's indexed files, read under the index lock.
Result<std::vector<std::string>> folder_files(const std::string& folder) {
  auto opened = store();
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

Result<std::vector<GrepHit>> git_grep_folder(const std::string& folder, std::string_view pattern,
                                             std::size_t max_hits) {
  auto child = spawn_child({"git", "-c", "core.quotePath=false", "-C", folder, "grep", "-z", "--no-color", "-n", "-I",
                            "-i", "-F", "--max-count=4", "-e", std::string(pattern)});
  if (!child) return std::unexpected(child.error());
  child->close_stdin();
  const auto deadline = Clock::now() + kGitGrepDeadline;
  GitGrepParser parser(folder, max_hits);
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
      if (read_some(out_fd, chunk)) parser.feed(chunk, hits);
      else out_fd = -1;
    }
    if (err_fd >= 0 && fds[1].revents != 0 && !read_some(err_fd, chunk)) err_fd = -1;  // stderr is drained, not read
  }
  child->kill();  // ends a git that still has lines to give; reaps one that is done
  return hits;
}

std::vector<GrepHit> scan_files(const std::vector<std::string>& paths, std::string_view lowered_pattern,
                                std::size_t max_hits) {
  std::vector<GrepHit> hits;
  for (const auto& path : paths) {
    if (hits.size() >= max_hits) break;
    auto bytes = read_regular_file(path);
    if (!bytes) continue;  // deleted since it was indexed, or unreadable: fewer hits
    scan_text(path, bytes->bytes, lowered_pattern, max_hits, hits);
  }
  return hits;
}

Result<Json> grep_sources(std::string_view pattern, const std::optional<std::string>& project) {
  const std::string lowered = lower_full(pattern);
  auto roots = project_roots(project);
  if (!roots) return std::unexpected(roots.error());
  std::vector<GrepHit> hits;
  for (const auto& folder : *roots) {
    std::vector<GrepHit> found;
    if (is_repository(folder)) {
      auto grep = git_grep_folder(folder, pattern, kGrepHitsPerFolder);
      if (!grep) return std::unexpected(grep.error());
      found = std::move(*grep);
    } else {
      auto files = folder_files(folder);
      if (!files) return std::unexpected(files.error());
      found = scan_files(*files, lowered, kGrepHitsPerFolder);
    }
    std::move(found.begin(), found.end(), std::back_inserter(hits));
    if (hits.size() >= kGrepEnoughHits) break;
  }
  Json out = Json::array();
  for (const auto& hit : hits) out.push_back(hit_json(hit));
  return out;
}

}  // namespace korvel
