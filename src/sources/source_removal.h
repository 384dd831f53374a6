// Taking folders out of the sources, for the settings page: remove_source
// forgets a source folder and every source folder inside it; index_cancel
// stops the imports of a folder and of every folder inside it and forgets
// those whose first import never finished. "Inside" compares whole path
// components (/w/app is inside /w, /w/application is not). Both work on
// `queue`'s registry and its store.
//
// Locks, one after the other and never nested here: the import registry
// lock, then (in remove_source_data) the watcher's, the index and the
// timeline locks. Requires: no store lock held by the caller.
#pragma once

#include <string>

#include "base/result.h"
#include "sources/import_queue.h"

namespace korvel {

inline constexpr const char* kNotASource = "That folder is not a source.";

// Both resolve `path` as add_project does (real_folder: a link to a source
// acts on the source), except while the text as given is or holds a root
// or a job: then it acts on that text.

// The body of remove_source. An empty or relative `path` is refused with
// kNotASource and changes nothing (by the containment rule it would reach
// every source). A job of the folder or inside it that has not failed
// answers "Korvel is still reading this folder." and changes nothing;
// otherwise the failed jobs there leave the registry (the pages are told),
// every root at or inside `path` goes through remove_source_data in root
// order, then every removal at or inside `path` that was cut short
// (pending_removal_paths), and the known-terms dictionary is rebuilt. The first failing removal
// ends it with its error (roots removed before stay removed, the dictionary
// is not rebuilt). A path that neither is nor holds a root succeeds.
[[nodiscard]] Status remove_source(const ImportQueue& queue, const std::string& path);

// The body of index_cancel. An empty or relative `path` changes nothing and
// succeeds. Otherwise cancel_index_jobs(path), the pages are told, and each
// folder whose queued or failed job left the registry is removed with
// remove_source_data when its first import never finished; the first failing
// removal is answered. A path without jobs succeeds.
[[nodiscard]] Status cancel_source_import(const ImportQueue& queue, const std::string& path);

}  // namespace korvel
