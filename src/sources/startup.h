// The store start-up thread of the desktop application and its refresh loop:
// opens the store (waiting for it as long as that takes), runs the two
// one-time re-reads, watches every source root, resumes unfinished imports
// and reads every finished root again (what changed while no watch ran),
// then refreshes recent git history, recent coding-agent notes, the
// identity, the dictionary and (every sixth pass) the memory program's
// recall, every 300 seconds for as long as the process runs. A pass also
// watches again the roots whose folder came back, and works again the
// changes whose writes failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local/index_db.h"
#include "local/store.h"
#include "sources/import_queue.h"

namespace korvel {

inline constexpr std::chrono::seconds kRefreshPause{300};
inline constexpr std::chrono::seconds kStoreRetryPause{300};
inline constexpr const char* kRefreshSince = "2 days ago";
inline constexpr std::uint64_t kRecallEveryPasses = 6;
inline constexpr const char* kAgentNotesMarker = "agent-notes-v2";
inline constexpr const char* kGitAuthorsMarker = "git-authors-v2";

// Body of the start-up thread, over `queue` and its store: bring_up_sources,
// then refresh passes numbered
// 0, 1, 2, ... each followed by kRefreshPause; never returns. While the store
// cannot be opened (the store logs why), it waits until another caller opens
// it or kStoreRetryPause has passed, and tries again.
void start_sources(const ImportQueue& queue);

struct RootLists {
  std::vector<std::string> all;         // list_root_paths
  std::vector<std::string> unfinished;  // roots never fully indexed, and folders with files but no roots row
};

// The start-up before the refresh passes: open_sources, then
// read_finished_roots_again with the roots it found. Answers false when the
// store cannot be opened.
bool bring_up_sources(const ImportQueue& queue);

// The start-up up to its imports of unfinished roots: opens the store,
// completes every removal a killed process left unfinished
// (pending_removal_paths), fills its known-terms dictionary from every root
// (refresh_dictionary) and logs "store ready in <elapsed>, <n> names"; runs
// reread_agent_notes and reread_commit_authors; starts the watch of every
// root; queues every unfinished root and starts one detached run_import
// thread for each one accepted ("sources: resuming the import of <path>");
// files with a chunk that lacks its full-text row lose their rows and their
// roots are imported again the same way. Answers the roots it found, or none
// when the store cannot be opened.
std::optional<RootLists> open_sources(const ImportQueue& queue);

// Every finished root (in `lists.all`, not in `lists.unfinished`) is read
// again by an import of its own, so that what changed in its folder while
// no watch ran (the application was not running, a re-import was killed
// half-way) reaches the index. Call it once the roots are watched: nothing
// changed after the listing then slips between. The roots accepted by
// queue_import (a folder, no job yet) show as "queued" at once and are
// imported one after the other on one detached thread, through the queue
// (import_with_retry: the utility priority, one import at a time), after
// which the heap they freed is given back to the system. An unchanged root
// embeds nothing, so the embedding model is loaded only when some file
// changed.
void read_finished_roots_again(const ImportQueue& queue, const RootLists& lists);

// One refresh pass with pass number `pass` over `queue`'s store (recall when
// it is a multiple of kRecallEveryPasses). First the roots whose folder was
// moved or deleted and is a folder at the same path again are watched again
// and read again by an import (read_source_again), and the changes whose
// writes failed are worked again (retry_failed_changes); a root whose history
// the last import could not write has its whole history read, the others
// that of the last kRefreshSince. Takes the store's locks one at a time; logs
// write failures and goes on. A root that stopped being a source while its
// history was read (removed, or everything deleted) gets nothing written.
void refresh_pass(const ImportQueue& queue, std::uint64_t pass);

// Both lists of roots; a failing unfinished-roots query gives an empty
// `unfinished`. Requires: the index lock.
RootLists unfinished_roots(IndexData& index);

// Once per data directory (marker "agent-notes-v2"): deletes every agent note
// event and inserts again the notes of the roots' projects. The marker is
// written only after success.
void reread_agent_notes(const StoreAccess& store_access, const std::vector<std::string>& roots);

// Once per data directory (marker "git-authors-v2"): re-reads the whole git
// history of every root that is a repository, replacing its git events. The
// marker is written only after every repository succeeded.
void reread_commit_authors(const StoreAccess& store_access, const std::vector<std::string>& roots);

// A duration as "1.52s", "812.3ms", "4µs" or "17ns": the largest unit the
// value reaches (below 1 s: ms, µs, ns), every significant decimal, no
// trailing zeros.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace korvel
