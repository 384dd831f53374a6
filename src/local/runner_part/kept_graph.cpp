#include "local/runner_part/kept_graph.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <thread>

#include "base/file.h"

namespace korvel::kept_graph {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "model.kept.";
// The layouts before: the graph with its weights (model.optimised.onnx and
// model.optimised.<stamp>.weights), and before it the graph in the runtime's
// own format (model.optimised.ort), both under model.optimised.key.
constexpr std::string_view kLegacyPrefix = "model.optimised.";
constexpr const char* kLegacyKey = "model.optimised.key";

bool is_ours(std::string_view name) {
  return name.starts_with(kPrefix) && name.find('/') == std::string_view::npos && name != kKeyFile && name != kLockFile;
}

// A graph or weights file of a making of this layout.
bool is_making_file(std::string_view name) {
  return is_ours(name) && (name.ends_with(".onnx") || name.ends_with(".weights"));
}

// The decimal process id that `text` starts with, ended by '-' or by the
// end; 0 when there is none.
pid_t leading_pid(std::string_view text) {
  pid_t pid = 0;
  std::size_t at = 0;
  for (; at < text.size() && at < 9 && text[at] >= '0' && text[at] <= '9'; ++at) pid = pid * 10 + (text[at] - '0');
  return at > 0 && (at == text.size() || text[at] == '-') ? pid : 0;
}

// The process named in a temporary file's name ("<file>.tmp-<pid>-<n>", or
// the graph "model.optimised.onnx.tmp<pid>-<ns>" of the layout before), or
// 0 when the name holds none.
pid_t writer_of(std::string_view name) {
  auto at = name.rfind(".tmp");
  if (at == std::string_view::npos) return 0;
  at += 4;
  if (at < name.size() && name[at] == '-') ++at;
  return leading_pid(name.substr(at));
}

bool is_running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// A temporary file whose writer is gone: a making or a key cut short.
bool is_abandoned_temporary(std::string_view name) {
  if (!name.starts_with(kPrefix) && !name.starts_with(kLegacyPrefix)) return false;
  const pid_t pid = writer_of(name);
  return pid > 0 && pid != ::getpid() && !is_running(pid);
}

// The files of the layouts before, once no build has read their key for
// kLegacyUnusedFor (reading a file moves its access time at least once a
// day); none while one may still start from them.
bool legacy_unused(const fs::path& dir) {
  struct stat st {};
  if (::stat((dir / kLegacyKey).c_str(), &st) != 0) return true;  // no key: nothing can start from them
  const auto last = std::max(st.st_atim.tv_sec, st.st_mtim.tv_sec);
  return std::time(nullptr) - last > std::chrono::duration_cast<std::chrono::seconds>(kLegacyUnusedFor).count();
}

// A file of the layouts before; not one whose maker is running
// ("model.optimised.<pid>-<time>.weights").
bool is_legacy_file(std::string_view name) {
  if (!name.starts_with(kLegacyPrefix) || name.find(".tmp") != std::string_view::npos) return false;
  const pid_t maker = leading_pid(name.substr(kLegacyPrefix.size(), name.find('-') - kLegacyPrefix.size()));
  return !is_running(maker);
}

// Whether `name` is removed (see remove_unnamed); `legacy_gone` tells
// whether the layouts before are out of use.
bool doomed(std::string_view name, const std::vector<Entry>& kept, bool legacy_gone) {
  if (is_abandoned_temporary(name)) return true;
  if (name.find(".tmp") != std::string_view::npos) return false;  // its writer is still running
  std::string_view file = name;
  if (file.ends_with(".sha256")) file.remove_suffix(7);
  if (is_ours(file)) {
    for (const auto& entry : kept)
      if (file == entry.graph || file == entry.weights) return false;
    return true;
  }
  return legacy_gone && is_legacy_file(name);
}

std::vector<std::string> doomed_files(const fs::path& dir, const std::vector<Entry>& kept, bool legacy_gone) {
  std::vector<std::string> out;
  std::error_code ec;  // an unlistable folder holds nothing we can remove
  for (const auto& item : fs::directory_iterator(dir, ec)) {
    const std::string name = item.path().filename().string();
    if (doomed(name, kept, legacy_gone)) out.push_back(name);
  }
  return out;
}

// "<name> sha256 <digest>" after `label` and a space, at the start of `line`.
bool parse_file_line(std::string_view line, std::string_view label, std::string& name, std::string& digest) {
  if (!line.starts_with(label) || line.size() <= label.size() || line[label.size()] != ' ') return false;
  line.remove_prefix(label.size() + 1);
  const auto at = line.find(" sha256 ");
  if (at == std::string_view::npos) return false;
  name = line.substr(0, at);
  digest = line.substr(at + 8);
  return is_making_file(name) && digest.size() == 64;
}

std::optional<Entry> parse_entry(std::string_view block) {
  Entry entry;
  std::size_t at = 0;
  bool graph = false, weights = false;
  while (at < block.size()) {
    auto end = block.find('\n', at);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(at, end - at);
    if (parse_file_line(line, "graph", entry.graph, entry.graph_digest)) {
      graph = true;
    } else if (parse_file_line(line, "weights", entry.weights, entry.weights_digest)) {
      weights = true;
    } else if (!graph) {
      entry.key.append(line).append("\n");
    }
    at = end + 1;
  }
  if (!graph || !weights || entry.key.empty()) return std::nullopt;
  return entry;
}

}  // namespace

std::vector<Entry> read_key(const fs::path& dir) {
  auto text = read_file(dir / kKeyFile);
  if (!text) return {};  // none kept yet
  std::vector<Entry> out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find("\n\n");
    const std::string_view block = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    if (auto entry = parse_entry(block)) out.push_back(std::move(*entry));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
  }
  return out;
}

std::string key_text(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += "\n";
    out += e.key + "graph " + e.graph + " sha256 " + e.graph_digest + "\nweights " + e.weights + " sha256 " +
           e.weights_digest + "\n";
  }
  return out;
}

MakingNames new_making_names() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string stamp = std::string(kPrefix) + std::to_string(::getpid()) + "-" +
                            std::to_string(std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec);
  return {stamp + ".onnx", stamp + ".weights"};
}

Result<MakerLock> MakerLock::take(const fs::path& dir, std::chrono::milliseconds patience) {
  const auto path = dir / kLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_error(path.string(), errno));
  MakerLock lock(fd);
  const auto give_up = std::chrono::steady_clock::now() + patience;
  // Polled rather than blocked on, so that a maker that never ends (a hung
  // disk) costs the others only their patience.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno_error(path.string(), errno));
    if (std::chrono::steady_clock::now() >= give_up)
      return fail(path.string() + ": another process is still making the graph");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lock;
}

std::optional<MakerLock> MakerLock::try_take(const fs::path& dir) {
  const int fd = ::open((dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;  // an unwritable folder: nothing can be removed there either
  MakerLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return lock;
}

MakerLock::MakerLock(MakerLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

MakerLock::~MakerLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

bool has_unnamed(const fs::path& dir, const std::vector<Entry>& kept) {
  return !doomed_files(dir, kept, legacy_unused(dir)).empty();
}

void remove_unnamed(const fs::path& dir, const std::vector<Entry>& kept) {
  std::error_code ignored;  // a file that cannot be removed only takes room
  for (const auto& name : doomed_files(dir, kept, legacy_unused(dir))) fs::remove(dir / name, ignored);
}

}  // namespace korvel::kept_graph
