#include "sources/waiting_folders.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "base/launch_log.h"
#include "base/text.h"
#include "sources/startup.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

fs::path list_file(const fs::path& data_dir) { return data_dir / "waiting-folders"; }

Status write_whole(const fs::path& file, const std::string& text) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return std::unexpected(errno_error(path_text(file), errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written) return std::unexpected(errno_error(path_text(file), write_errno));
  if (!closed) return std::unexpected(errno_error(path_text(file), errno));
  return {};
}

// Writes the list whole: a new file renamed over the old, so a crash leaves
// one or the other. An empty list removes the file.
Status write_list(const fs::path& data_dir, const std::vector<std::string>& folders) {
  std::error_code ec;
  if (folders.empty()) {
    fs::remove(list_file(data_dir), ec);
    if (ec) return fail(path_text(list_file(data_dir)) + ": " + ec.message());
    return {};
  }
  fs::create_directories(data_dir, ec);  // a first start may not have made it yet
  const fs::path fresh = list_file(data_dir).string() + ".new";
  if (auto st = write_whole(fresh, dump_json(Json(folders))); !st) return st;
  fs::rename(fresh, list_file(data_dir), ec);
  if (ec) return fail(path_text(list_file(data_dir)) + ": " + ec.message());
  return {};
}

// True while a job of exactly `path` waits in the registry.
bool still_queued(const ImportQueue& queue, const std::string& path) {
  const auto jobs = queue.jobs_snapshot();
  return std::any_of(jobs.begin(), jobs.end(),
                     [&](const ImportJob& j) { return j.path == path && j.stage == ImportStage::kQueued; });
}

void forget(const fs::path& data_dir, const std::string& path) {
  if (auto st = forget_waiting_folder(data_dir, path); !st)
    launch_log("sources: a waiting folder could not be forgotten: " + st.error().message);
}

}  // namespace

Status keep_waiting_folder(const fs::path& data_dir, const std::string& path) {
  auto folders = waiting_folders(data_dir);
  if (std::find(folders.begin(), folders.end(), path) != folders.end()) return {};
  folders.push_back(path);
  return write_list(data_dir, folders);
}

std::vector<std::string> waiting_folders(const fs::path& data_dir) {
  auto text = read_file(list_file(data_dir));
  if (!text) return {};  // none kept
  auto list = parse_json(*text);
  if (!list || !list->is_array()) return {};  // a damaged list holds nothing to read
  std::vector<std::string> folders;
  for (const auto& item : *list) {
    if (item.is_string()) folders.push_back(item.get<std::string>());
  }
  return folders;
}

Status forget_waiting_folder(const fs::path& data_dir, const std::string& path) {
  auto folders = waiting_folders(data_dir);
  const auto end = std::remove(folders.begin(), folders.end(), path);
  if (end == folders.end()) return {};
  folders.erase(end, folders.end());
  return write_list(data_dir, folders);
}

void read_waiting_folders(const ImportQueue& queue, const fs::path& data_dir, const ReadFolder& read) {
  const auto folders = waiting_folders(data_dir);
  if (folders.empty()) return;
  std::vector<std::string> queued;
  for (const auto& path : folders) {
    if (queue.queue_import(path))
      queued.push_back(path);
    else
      forget(data_dir, path);  // no folder any more
  }
  queue.emit_progress();
  while (queue.store_access().wait_for(kStoreRetryPause) == nullptr) {
    // the start-up opens the store once the model can be fetched
  }
  for (const auto& path : queued) {
    if (!still_queued(queue, path) || queue.root_is_indexed(path)) {
      forget(data_dir, path);  // cancelled meanwhile, or read by a Try again
      continue;
    }
    queue.finish_import(path, std::nullopt, [] {});  // the waiting row gives way to the import's own
    launch_log("sources: reading the folder chosen while the model could not be downloaded: " + path);
    read(path);  // its outcome shows in the registry
    forget(data_dir, path);
  }
}

}  // namespace korvel
