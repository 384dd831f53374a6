// The source-list commands of the ingestion side: refresh_source (import an
// existing source again, or retry a failed first import), add_project (add a
// new folder), connect_source (a one-line status of an outside connector),
// and import_folder_now, which both import commands use.
#pragma once

#include <string>

#include "base/result.h"
#include "sources/folder_import.h"
#include "sources/import_queue.h"

namespace korvel {

class CommandTable;

// Queues `path` and every git repository found below it (unless `path` is a
// repository itself; hidden, build and dependency folders are not searched),
// records the repositories as roots of kind "repo" under their canonical
// paths, calls `emit`, then imports the folder and the repositories one
// after the other with `queue`'s import_with_retry on this thread. Answers the
// folder's counts plus those of every repository whose import succeeded (when
// the folder's succeeded), or the folder's error; queue_import's refusal of
// `path` is answered as it stands. Requires: no store lock.
[[nodiscard]] Result<SourceStats> import_folder_now(const ImportQueue& queue, const std::string& path,
                                                    const EmitCallback& emit);

// The work of refresh_source: answers "That folder is not a source." unless
// `path` is a root (exact text) or has a failed job; removes the roots below
// it whose folders vanished (then rebuilds the dictionary once); then
// import_folder_now with the queue's emitter. Requires: no store lock.
[[nodiscard]] Result<SourceStats> refresh_source_blocking(const ImportQueue& queue, const std::string& path);

// Registers refresh_source, add_project (which makes its path canonical, as
// realpath does, before import_folder_now; a path that does not resolve is
// used as given) and connect_source (the twin of `connect`, answered with
// connect_answer of connectors.h on the calling path; the shell runs it off
// its main thread), the others on the blocking pool; the imports go through
// `queue`, into its store.
[[nodiscard]] Status register_source_commands(CommandTable& table, const ImportQueue& queue);

}  // namespace korvel
