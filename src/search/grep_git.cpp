#include "search/grep_git.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/launch_log.h"
#include "base/process.h"
#include "base/text.h"
#include "search/folder_file.h"
#include "sources/git.h"
#include "sources/roots.h"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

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

// The milliseconds left until `stop_at`, never below 0.
long long left_ms(Clock::time_point stop_at) {
  return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(stop_at - Clock::now()).count());
}

// Why a git that ended on its own failed, or none when it succeeded.
std::optional<std::string> failure_of(int status, int last_good_status, const std::string& err) {
  if (WIFEXITED(status) && WEXITSTATUS(status) <= last_good_status) return std::nullopt;
  const std::string line = lossy_utf8(std::string_view(err).substr(0, err.find('\n')));
  const std::string first(trim_white(line));
  if (!first.empty()) return first;
  if (WIFEXITED(status)) return fmt::format("git exited with status {}", WEXITSTATUS(status));
  return fmt::format("git was killed by signal {}", WTERMSIG(status));
}

// Parses git grep -z -n records ("path\0line\0text\n") and answers the
// lines git names once a file has been read again from a checked
// descriptor: the records of one file come together, so each file is
// scanned when the next one begins (or git ends). git's own text is dropped.
class GitGrepHits {
 public:
  GitGrepHits(const std::string& folder, std::string_view lowered, std::size_t max_hits,
              const std::vector<std::string>& roots)
      : folder_(folder), max_hits_(max_hits), roots_(roots), scanner_(lowered) {}

  void feed(std::string_view bytes) {
    buffer_.append(bytes);
    std::size_t at = 0;
    while (!full()) {
      std::size_t path_end = buffer_.find('\0', at);
      if (path_end == std::string::npos) break;
      std::size_t line_end = buffer_.find('\0', path_end + 1);
      if (line_end == std::string::npos) break;
      std::size_t text_end = buffer_.find('\n', line_end + 1);
      if (text_end == std::string::npos) break;
      add(std::string_view(buffer_).substr(at, path_end - at),
          std::string_view(buffer_).substr(path_end + 1, line_end - path_end - 1));
      at = text_end + 1;
    }
    buffer_.erase(0, at);
  }

  // Reads the last file git named.
  void finish() { verify(); }

  bool full() const { return hits_.size() >= max_hits_; }
  std::vector<GrepHit> take() { return std::move(hits_); }

 private:
  void add(std::string_view path, std::string_view number) {
    if (number.starts_with('+')) number.remove_prefix(1);
    std::uint64_t line = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), line);
    if (ec != std::errc() || end != number.data() + number.size() || number.empty()) return;  // not a hit line
    if (path != pending_path_) {
      verify();
      pending_path_ = path;
    }
    pending_lines_.push_back(line);
  }

  // Scans the pending file as read_file would open it and keeps the lines
  // that git named and the scan finds too.
  void verify() {
    if (pending_lines_.empty()) return;
    const std::string path = folder_ + "/" + pending_path_;
    auto file = open_folder_file(path, roots_, HiddenFiles::kRead);
    if (file && require_regular_file(**file, path)) {
      std::vector<GrepHit> found;
      scanner_.scan(**file, folder_ + "/" + lossy_utf8(pending_path_), found);
      for (auto& hit : found) {
        if (full()) break;
        if (std::find(pending_lines_.begin(), pending_lines_.end(), hit.line) != pending_lines_.end())
          hits_.push_back(std::move(hit));
      }
    }
    // else: gone, no longer a regular file, or resolved out of every added folder: git's lines are not answered
    pending_lines_.clear();
  }

  std::string folder_;
  std::size_t max_hits_;
  const std::vector<std::string>& roots_;
  FileScanner scanner_;
  std::string buffer_;
  std::string pending_path_;                  // the file whose records are being gathered
  std::vector<std::uint64_t> pending_lines_;  // the lines git named in it
  std::vector<GrepHit> hits_;
};

}  // namespace

Result<GitRun> run_grep_git(const std::string& folder, const std::vector<std::string>& args,
                            std::chrono::milliseconds deadline, int last_good_status,
                            const std::function<bool(std::string_view)>& take) {
  // -c and the flags win over every configuration file; the locale decides
  // how git folds the case of letters outside ASCII (git_environment).
  std::vector<std::string> argv{"git", "--literal-pathspecs", "-c", "core.quotePath=false", "-C", folder};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = spawn_child(argv, ProcessOptions{.env = git_environment()});
  if (!child) return std::unexpected(child.error());
  child->close_stdin();
  const auto stop_at = Clock::now() + deadline;
  GitRun run;
  int out_fd = child->stdout_fd(), err_fd = child->stderr_fd();
  std::string chunk, err;
  bool wanted = true;
  while ((out_fd >= 0 || err_fd >= 0) && wanted) {
    const long long left = left_ms(stop_at);
    if (left <= 0) {
      run.cut = true;
      break;
    }
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;  // cannot wait on git any more: keep what was read
    if (ready <= 0) continue;
    if (out_fd >= 0 && fds[0].revents != 0) {
      if (read_some(out_fd, chunk))
        wanted = take(chunk);
      else
        out_fd = -1;
    }
    if (err_fd >= 0 && fds[1].revents != 0) {
      if (read_some(err_fd, chunk)) {
        if (err.size() < 4096) err += chunk;  // only its first line is told
      } else {
        err_fd = -1;
      }
    }
  }
  if (out_fd < 0 && err_fd < 0 && !run.cut) {
    // git closed its output: it has ended, or is about to.
    auto status = child->wait(std::chrono::milliseconds(left_ms(stop_at)));
    if (status) {
      run.refused = failure_of(*status, last_good_status, err);
    } else {
      run.cut = true;
    }
  }
  if (run.cut) {
    launch_log(fmt::format("search: git {} in {} stopped after {} ms", args.empty() ? "" : args.front(), folder,
                           deadline.count()));
  }
  child->kill();  // ends a git that still has output to give; reaps one that is done
  return run;
}

Result<GitGrep> git_grep_folder(const std::string& folder, std::string_view pattern, std::size_t max_hits,
                                const std::vector<std::string>& roots, std::chrono::milliseconds deadline) {
  GitGrepHits parser(folder, lower_full(pattern), max_hits, roots);
  GitGrep out;
  if (max_hits == 0) return out;
  auto run = run_grep_git(folder,
                          {"-c",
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
                           std::string(pattern)},
                          deadline, 1, [&](std::string_view bytes) {
                            parser.feed(bytes);
                            return !parser.full();
                          });
  if (!run) return std::unexpected(run.error());
  if (run->refused) {
    out.refused = std::move(run->refused);
    return out;
  }
  parser.finish();
  out.hits = parser.take();
  out.cut = run->cut;
  return out;
}

Result<GitListing> git_untracked_indexable(const std::string& folder, std::chrono::milliseconds deadline,
                                           const std::optional<std::filesystem::path>& only) {
  std::string listing;
  std::vector<std::string> args{"ls-files", "-z", "--others", "--exclude-standard"};
  if (only) args.insert(args.end(), {"--", only->string()});
  auto run = run_grep_git(folder, args, deadline, 0, [&](std::string_view bytes) {
    listing.append(bytes);
    return true;
  });
  if (!run) return std::unexpected(run.error());
  GitListing out;
  if (run->refused) {
    out.refused = std::move(run->refused);
    return out;
  }
  out.cut = run->cut;
  if (out.cut) listing.erase(listing.rfind('\0') == std::string::npos ? 0 : listing.rfind('\0'));  // a name cut short
  for (const auto& path : indexable_listed_files(folder, listing)) out.paths.push_back(path.string());
  return out;
}

std::optional<bool> git_tracks(const std::string& folder, const std::filesystem::path& rest,
                               std::chrono::milliseconds deadline) {
  std::string listed;
  auto run = run_grep_git(folder, {"ls-files", "-z", "--cached", "--", rest.string()}, deadline, 0,
                          [&](std::string_view bytes) {
                            listed.append(bytes);
                            return true;
                          });
  if (!run || run->cut || run->refused) return std::nullopt;
  return !listed.empty();
}

}  // namespace korvel
