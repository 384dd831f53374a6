/*
 * Registers a SQLite file layer over the default one that can make writes fail as if the disk had
 * no space left. Each opened file pairs a small header of ours with the base layer's own file, and
 * calls are forwarded from the first to the second; only writes stop on the way, to ask the shared
 * state whether to refuse. FullDisk switches that state on and off, and since it is one per
 * process, it acts on every connection that goes through this layer. A connection opened before
 * the first FullDisk exists keeps the layer it was opened with and is never refused.
 */
#include "support/full_disk.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace korvel::testing {
namespace {

// What the layer refuses: guarded by `mu`, read on every write.
struct Fullness {
  std::mutex mu;
  bool full = false;
  std::string part;  // the path fragment of the files refused; empty: all
  // Atomic because refused_writes() reads it without taking `mu`.
  std::atomic<int> refused{0};
};

Fullness& fullness() {
  static auto* f = new Fullness();  // never destroyed: connections may outlive static destruction
  return *f;
}

sqlite3_vfs* base_vfs = nullptr;  // the default layer below ours, set once under the install's once-flag

// Our file: the base layer's file follows it in the same allocation.
struct ShimFile {
  sqlite3_file header;  // must be first: SQLite sees a sqlite3_file
  std::string* path;    // owned; empty for temporary files
  // Valid only because install() asks SQLite for room for both structs in szOsFile; `this + 1` is
  // the first byte after ours.
  sqlite3_file* base() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }

// Decides and counts under one lock, so a write sees either the old or the new setting whole. With
// `part` "-wal", a write to "/tmp/a.db-wal" is refused and one to "/tmp/a.db" goes through.
// Temporary files have an empty path, so only an empty `part` refuses them.
bool refuse(ShimFile* f) {
  Fullness& state = fullness();
  std::lock_guard<std::mutex> l(state.mu);
  if (!state.full) return false;
  if (!state.part.empty() && f->path->find(state.part) == std::string::npos) return false;
  ++state.refused;
  return true;
}

// Frees only the path: the memory of the file itself belongs to SQLite. The base file is closed
// first and its result is what the caller gets.
int shim_close(sqlite3_file* f) {
  int rc = shim(f)->base()->pMethods != nullptr ? shim(f)->base()->pMethods->xClose(shim(f)->base()) : SQLITE_OK;
  delete shim(f)->path;
  return rc;
}
int shim_read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  return shim(f)->base()->pMethods->xRead(shim(f)->base(), out, n, at);
}
int shim_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
  // Refused before the base layer is called, so no part of the data reaches the file.
  if (refuse(shim(f))) return SQLITE_FULL;
  return shim(f)->base()->pMethods->xWrite(shim(f)->base(), data, n, at);
}
// Goes through even while the disk counts as full, as do reads, syncs and locks: only xWrite is
// refused.
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return shim(f)->base()->pMethods->xTruncate(shim(f)->base(), size);
}
int shim_sync(sqlite3_file* f, int flags) { return shim(f)->base()->pMethods->xSync(shim(f)->base(), flags); }
int shim_size(sqlite3_file* f, sqlite3_int64* size) {
  return shim(f)->base()->pMethods->xFileSize(shim(f)->base(), size);
}
int shim_lock(sqlite3_file* f, int level) { return shim(f)->base()->pMethods->xLock(shim(f)->base(), level); }
int shim_unlock(sqlite3_file* f, int level) { return shim(f)->base()->pMethods->xUnlock(shim(f)->base(), level); }
int shim_check_lock(sqlite3_file* f, int* out) {
  return shim(f)->base()->pMethods->xCheckReservedLock(shim(f)->base(), out);
}
int shim_control(sqlite3_file* f, int op, void* arg) {
  return shim(f)->base()->pMethods->xFileControl(shim(f)->base(), op, arg);
}
int shim_sector(sqlite3_file* f) { return shim(f)->base()->pMethods->xSectorSize(shim(f)->base()); }
int shim_device(sqlite3_file* f) { return shim(f)->base()->pMethods->xDeviceCharacteristics(shim(f)->base()); }
int shim_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return shim(f)->base()->pMethods->xShmMap(shim(f)->base(), page, size, extend, out);
}
int shim_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return shim(f)->base()->pMethods->xShmLock(shim(f)->base(), offset, n, flags);
}
void shim_shm_barrier(sqlite3_file* f) { shim(f)->base()->pMethods->xShmBarrier(shim(f)->base()); }
int shim_shm_unmap(sqlite3_file* f, int remove) {
  return shim(f)->base()->pMethods->xShmUnmap(shim(f)->base(), remove);
}
int shim_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return shim(f)->base()->pMethods->xFetch(shim(f)->base(), at, n, out);
}
int shim_unfetch(sqlite3_file* f, sqlite3_int64 at, void* page) {
  return shim(f)->base()->pMethods->xUnfetch(shim(f)->base(), at, page);
}

// The unix layer's files speak version 3 (WAL's shared memory, memory-mapped
// reads); ours forward all of it.
const sqlite3_io_methods kShimMethods = {
    3,           shim_close,   shim_read,     shim_write,       shim_truncate,  shim_sync,
    shim_size,   shim_lock,    shim_unlock,   shim_check_lock,  shim_control,   shim_sector,
    shim_device, shim_shm_map, shim_shm_lock, shim_shm_barrier, shim_shm_unmap, shim_fetch,
    shim_unfetch};

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  ShimFile* f = shim(file);
  f->header.pMethods = nullptr;  // until the base file is open, SQLite must not call ours
  int rc = base_vfs->xOpen(base_vfs, name, f->base(), flags, out_flags);
  // pMethods is still null here, so SQLite will not call xClose; the path is allocated only after
  // this point, so a failed open leaves nothing to free.
  if (rc != SQLITE_OK) return rc;
  f->path = new std::string(name != nullptr ? name : "");
  // A base file without methods of the version we forward (none here) would
  // need its own table; the unix layer's are version 3.
  f->header.pMethods = &kShimMethods;
  return SQLITE_OK;
}

// Everything else is the base layer's, called on the base layer.
int shim_delete(sqlite3_vfs*, const char* name, int sync) { return base_vfs->xDelete(base_vfs, name, sync); }
int shim_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base_vfs->xAccess(base_vfs, name, flags, out);
}
int shim_full_path(sqlite3_vfs*, const char* name, int n, char* out) {
  return base_vfs->xFullPathname(base_vfs, name, n, out);
}
void* shim_dl_open(sqlite3_vfs*, const char* name) { return base_vfs->xDlOpen(base_vfs, name); }
void shim_dl_error(sqlite3_vfs*, int n, char* out) { base_vfs->xDlError(base_vfs, n, out); }
void (*shim_dl_sym(sqlite3_vfs*, void* lib, const char* name))(void) { return base_vfs->xDlSym(base_vfs, lib, name); }
void shim_dl_close(sqlite3_vfs*, void* lib) { base_vfs->xDlClose(base_vfs, lib); }
int shim_random(sqlite3_vfs*, int n, char* out) { return base_vfs->xRandomness(base_vfs, n, out); }
int shim_sleep(sqlite3_vfs*, int us) { return base_vfs->xSleep(base_vfs, us); }
int shim_time(sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); }
int shim_last_error(sqlite3_vfs*, int n, char* out) { return base_vfs->xGetLastError(base_vfs, n, out); }
int shim_time64(sqlite3_vfs*, sqlite3_int64* out) { return base_vfs->xCurrentTimeInt64(base_vfs, out); }
int shim_set_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return base_vfs->xSetSystemCall(base_vfs, name, call);
}
sqlite3_syscall_ptr shim_get_call(sqlite3_vfs*, const char* name) { return base_vfs->xGetSystemCall(base_vfs, name); }
const char* shim_next_call(sqlite3_vfs*, const char* name) { return base_vfs->xNextSystemCall(base_vfs, name); }

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Must come before the registration below: afterwards the default layer is ours, and
    // forwarding to it would call itself without end.
    base_vfs = sqlite3_vfs_find(nullptr);
    // Static because SQLite keeps the pointer it is given rather than a copy.
    static sqlite3_vfs vfs{};
    vfs.iVersion = 3;
    // SQLite allocates this many bytes per file: with 16 for ours and 120 for the base, 136, the
    // base file starting at byte 16.
    vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + base_vfs->szOsFile;
    vfs.mxPathname = base_vfs->mxPathname;
    vfs.zName = "korvel-full-disk";
    vfs.xOpen = shim_open;
    vfs.xDelete = shim_delete;
    vfs.xAccess = shim_access;
    vfs.xFullPathname = shim_full_path;
    vfs.xDlOpen = shim_dl_open;
    vfs.xDlError = shim_dl_error;
    vfs.xDlSym = shim_dl_sym;
    vfs.xDlClose = shim_dl_close;
    vfs.xRandomness = shim_random;
    vfs.xSleep = shim_sleep;
    vfs.xCurrentTime = shim_time;
    vfs.xGetLastError = shim_last_error;
    vfs.xCurrentTimeInt64 = shim_time64;
    vfs.xSetSystemCall = shim_set_call;
    vfs.xGetSystemCall = shim_get_call;
    vfs.xNextSystemCall = shim_next_call;
    // The 1 makes this the default, so connections that name no layer get it. It is never
    // unregistered.
    sqlite3_vfs_register(&vfs, 1);
  });
}

}  // namespace

FullDisk::FullDisk() { install(); }

// Ends the refusing but leaves the layer installed, since open connections may still use it.
FullDisk::~FullDisk() { free_space(); }

// A second call replaces the earlier fragment and starts the count again from zero.
void FullDisk::fill(const std::string& part) {
  Fullness& state = fullness();
  std::lock_guard<std::mutex> l(state.mu);
  state.full = true;
  state.part = part;
  state.refused = 0;
}

// Leaves the count alone, so refused_writes() still answers after space is back.
void FullDisk::free_space() {
  Fullness& state = fullness();
  std::lock_guard<std::mutex> l(state.mu);
  state.full = false;
}

int FullDisk::refused_writes() const { return fullness().refused.load(); }

}  // namespace korvel::testing
