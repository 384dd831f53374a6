// Folders the user chose while the store could not open because its
// embedding model could not be downloaded (a first start without network).
// The choice outlives the process: the folders are kept in the file
// "waiting-folders" of the data directory (a JSON array of paths, in the
// order chosen) and read once the store opens, at a later start as well.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sources/import_queue.h"

namespace korvel {

// Adds `path` to the waiting folders of `data_dir` (nothing when it is there
// already), replacing the file whole. Fails with the file's write error.
[[nodiscard]] Status keep_waiting_folder(const std::filesystem::path& data_dir, const std::string& path);

// The waiting folders of `data_dir`, in the order chosen; none when the file
// is missing or does not hold a list of texts.
std::vector<std::string> waiting_folders(const std::filesystem::path& data_dir);

// Removes `path` from the waiting folders (the file goes with the last one).
[[nodiscard]] Status forget_waiting_folder(const std::filesystem::path& data_dir, const std::string& path);

// Reads one folder with its repositories (import_folder_now of
// source_commands.h, handed in by the caller).
using ReadFolder = std::function<void(const std::string& path)>;

// The work of the thread that reads the waiting folders at start: each one
// is queued at once, so the pages show it waiting; then the thread waits,
// without opening the store itself, until the store is open (the start-up
// opens it once the model can be fetched). Each folder still queued is then
// given back to `read` (its waiting job removed first) and forgotten; one
// the user cancelled meanwhile, one that is no folder any more and one
// already indexed are only forgotten. Nothing to do returns at once.
void read_waiting_folders(const ImportQueue& queue, const std::filesystem::path& data_dir, const ReadFolder& read);

}  // namespace korvel
