#include "platform/inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/launch_log.h"
#include "base/text.h"
#include "base/threads.h"

namespace korvel {

namespace fs = std::filesystem;

// Touched by start() before the thread exists, then by the thread alone.
struct InotifyWatcher::State {
  int fd = -1;       // the inotify instance
  int stop_fd = -1;  // an eventfd: readable once the watcher is to stop
  fs::path root;
  std::unordered_map<int, fs::path> folders;  // watch descriptor -> watched folder
  FsEventHandler handler;
  FolderSkip skip;  // folders not descended into
  std::thread thread;

  ~State() {
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

namespace {

using State = InotifyWatcher::State;

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::string watch_error_text(int errnum) {
  if (errnum == ENOSPC) return "the system's limit of inotify watches is reached (fs.inotify.max_user_watches)";
  if (errnum == EMFILE) return "the system's limit of inotify instances is reached (fs.inotify.max_user_instances)";
  return std::strerror(errnum);
}

void deliver(State& s, Result<FsEvent> event) {
  // The handler is ours, but a throw must not end the watch.
  (void)run_guarded("file watcher", [&] { s.handler(std::move(event)); });
}

// Watches `top` and the watchable folders below it. With `report_files`,
// every regular file found is reported as created. Returns the errno of a
// refused watch on `top` itself (0 when it was watched); refusals below are
// logged. After a refusal for the watch limit nothing more is tried.
int watch_tree(State& s, const fs::path& top, bool report_files) {
  std::vector<fs::path> pending{top};
  while (!pending.empty()) {
    fs::path folder = std::move(pending.back());
    pending.pop_back();
    int wd = ::inotify_add_watch(s.fd, folder.c_str(), kMask);
    if (wd < 0) {
      int errnum = errno;
      if (folder == top) return errnum;
      launch_log(fmt::format("sources: could not watch {}: {}", path_text(folder), watch_error_text(errnum)));
      if (errnum == ENOSPC) return 0;
      continue;
    }
    s.folders[wd] = folder;
    std::error_code ec;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code type_ec;
      auto status = it->symlink_status(type_ec);
      if (type_ec) continue;  // gone again already
      if (fs::is_directory(status)) {
        if (!s.skip(path_text(it->path().filename()))) pending.push_back(it->path());
      } else if (report_files && fs::is_regular_file(status)) {
        deliver(s, FsEvent{FsEventKind::kCreate, {it->path()}, false});
      }
    }
  }
  return 0;
}

// Drops the watches of `folder` and of every folder below it (it moved away;
// its new place, if inside the root, gets watches of its own).
void unwatch_tree(State& s, const fs::path& folder) {
  std::string prefix = folder.string() + "/";
  for (auto it = s.folders.begin(); it != s.folders.end();) {
    const std::string& path = it->second.native();
    if (path == folder.native() || path.starts_with(prefix)) {
      (void)::inotify_rm_watch(s.fd, it->first);  // the kernel may have dropped it already
      it = s.folders.erase(it);
    } else {
      ++it;
    }
  }
}

FsEventKind kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return FsEventKind::kCreate;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return FsEventKind::kRename;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return FsEventKind::kRemove;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return FsEventKind::kModifyContent;
  if (mask & IN_ATTRIB) return FsEventKind::kModifyMetadata;
  if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) return FsEventKind::kAccess;
  return FsEventKind::kOther;
}

enum class Next { kGoOn, kEnd };

Next handle_event(State& s, const inotify_event& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    deliver(s,
            fail("file watcher: too many changes at once; some of them under " + path_text(s.root) + " were missed"));
    return Next::kGoOn;
  }
  auto found = s.folders.find(ev.wd);
  if (found == s.folders.end()) return Next::kGoOn;  // a watch dropped a moment ago
  if (ev.mask & IN_IGNORED) {
    s.folders.erase(found);
    return Next::kGoOn;
  }
  fs::path folder = found->second;
  bool self = ev.len == 0 || ev.name[0] == '\0';
  // A folder's own deletion or move is reported by its parent; only the
  // root's own is reported here.
  if (self && folder != s.root) return Next::kGoOn;
  fs::path path = self ? folder : folder / ev.name;
  bool is_folder = !self && (ev.mask & IN_ISDIR) != 0;
  if (is_folder && (ev.mask & IN_MOVED_FROM)) unwatch_tree(s, path);
  deliver(s, FsEvent{kind_of(ev.mask), {path}, is_folder});
  // Whatever the watches report after this names the folder where it was.
  if (self && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) return Next::kEnd;
  if (is_folder && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && !s.skip(path_text(ev.name))) {
    if (int errnum = watch_tree(s, path, true); errnum != 0 && errnum != ENOENT) {
      launch_log(fmt::format("sources: could not watch {}: {}", path_text(path), watch_error_text(errnum)));
    }
  }
  return Next::kGoOn;
}

void run(State& s) {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{s.fd, POLLIN, 0}, {s.stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      deliver(s, fail("file watcher: " + std::string(std::strerror(errno))));
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(s.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      deliver(s, fail("file watcher: the event stream ended"));
      return;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
      if (handle_event(s, *ev) == Next::kEnd) {
        unwatch_tree(s, s.root);  // the kernel need not queue what nobody reads
        return;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

}  // namespace

Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::start(const fs::path& root, FsEventHandler handler,
                                                              FolderSkip skip) {
  auto s = std::make_unique<State>();
  s->root = root;
  s->handler = std::move(handler);
  s->skip = skip ? std::move(skip) : [](std::string_view) { return false; };
  s->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s->fd < 0) return fail(watch_error_text(errno));
  s->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->stop_fd < 0) return fail(std::strerror(errno));
  if (int errnum = watch_tree(*s, root, false); errnum != 0) return fail(watch_error_text(errnum));
  State* raw = s.get();
  s->thread = std::thread([raw] { run(*raw); });
  return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::move(s)));
}

InotifyWatcher::InotifyWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

InotifyWatcher::~InotifyWatcher() {
  std::uint64_t one = 1;
  // An eventfd write only fails when its counter would overflow.
  (void)!::write(state_->stop_fd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace korvel
