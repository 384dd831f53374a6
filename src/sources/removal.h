// Taking a folder out of the system: its index rows, its roots row, its
// watch, its project's timeline rows (when no other source shares the
// project), its vault-task promises and its display name; and the rebuild of
// the known-terms dictionary from the roots that remain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "local/index_db.h"
#include "local/store.h"

namespace korvel {

// Forgets the source folder `path` (the stored root path, or any path that
// resolves to it): stops its watch; deletes its file index and roots row
// (delete_root_index); deletes its project's events (calls excepted) and
// entities unless a remaining root has the same project name; deletes the
// promises made from its vault tasks (ids beginning with "vault:<folder>/"
// exactly, for the folder as passed and its canonical form) whose notes no
// remaining root holds (a source around it or inside it keeps them); drops it from
// names.json; logs "sources: removed <project>". The index side (the root's
// rows and a record of the removal in pending_removals) is one transaction,
// the timeline side another; the record goes once the timeline side and
// names.json are done. Answers the first error (kPoisonedLock for a poisoned
// lock); what was deleted before it stays deleted, and running it again (or
// complete_pending_removals at the next start) completes the removal.
// The canonical form is used only when it is not itself a stored root.
// Takes, one after the other: the index lock, the watcher registry's lock,
// the index lock, the timeline lock, the index lock. Requires: none of them
// held.
[[nodiscard]] Status remove_source_data(const StoreAccess& store_access, const std::string& path);

// Deletes the full-text rows, chunks and files rows of the root and its
// roots row, under the path as passed and under its canonical form (when it
// resolves): a root stored under one form is found by the other. The rows go
// as one savepoint (all or nothing; nested when a transaction is open). Drops
// its vault info and reloads the chunk vectors. Answers the first error; the
// statements are idempotent. The canonical form is left alone when it is
// itself a stored root (another live source). Requires: the index lock.
[[nodiscard]] Status delete_root_index(IndexData& index, const std::string& path);

// The paths of removals that began and did not finish (a process killed
// half-way), as remove_source_data was given them, in path order. Answers
// the store's error or kPoisonedLock. Takes the index lock.
[[nodiscard]] Result<std::vector<std::string>> pending_removal_paths(const StoreAccess& store_access);

// Records the removal of every one of `roots` (paths as remove_source_data
// will be given them) in one transaction, before any of them is deleted: a
// process killed half-way through a removal of several roots leaves all that
// remain for complete_pending_removals. Answers the store's error or
// kPoisonedLock. Takes the index lock.
[[nodiscard]] Status record_removals(const StoreAccess& store_access, const std::vector<std::string>& roots);

// Forgets the record of an unfinished removal of `path`: the folder is being
// added again, and finishing the old removal would take the new rows with it.
// Requires: the index lock (the caller passes its connection).
[[nodiscard]] Status drop_removal_record(Db& index, const std::string& path);

// The path of every stored root (list_root_paths), read under the index
// lock. Answers the store's error or kPoisonedLock for a poisoned lock.
// Takes the index lock. Requires: it not held.
[[nodiscard]] Result<std::vector<std::string>> stored_root_paths(const StoreAccess& store_access);

// The number of root removals so far in this process (remove_source_data and
// the wipe). A removal deletes the roots rows, then counts, then takes the
// timeline lock: a writer that read the count, then found its root under the
// index lock alone, and reads the same count under the timeline lock knows
// that no removal came in between, without holding both locks at once.
std::uint64_t root_removals();
// Counts one removal; called after the roots rows went, before the timeline
// lock is taken.
void count_root_removal();

// Rebuilds the known-terms dictionary from the terms of every root and
// replaces the store's one. Answers the store's error or kPoisonedLock.
// Takes the index lock, then (after releasing it) the dictionary lock.
[[nodiscard]] Status refresh_dictionary(const StoreAccess& store_access);

}  // namespace korvel
