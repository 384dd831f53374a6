// The runtime's optimised graph kept beside the model file, as files: the key
// that names each kept making, the lock its makers take, and the removal of
// what no key names. Knows nothing of the runtime (onnx_session.cpp makes and
// opens the graphs).
//
// Files in the model's folder:
//   model.kept.key                 the key: one entry per kept making, the
//                                  newest first, each naming what it was made
//                                  for (the model's digest, the runtime, the
//                                  processor, the layout) and its two files
//                                  with their digests
//   model.kept.<stamp>.onnx        a making's graph (a few kilobytes)
//   model.kept.<stamp>.weights     its weights, packed as the kernels read them
//   model.kept.lock                held (flock) by the one process making
// <stamp> is the maker's process id and the time, so no two makings share a
// name, and a process running from an older making keeps its files unchanged
// (they are removed, never rewritten). Two builds with different runtimes
// each keep an entry of their own, so that switching between them makes
// nothing again. The files of the layouts that came before (model.optimised.*)
// belong to the builds that read them: they are left alone while those are in
// use, and only their half-written leftovers are removed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvel::kept_graph {

inline constexpr const char* kKeyFile = "model.kept.key";
inline constexpr const char* kLockFile = "model.kept.lock";
// Entries a key holds at most: this build's and one other's.
inline constexpr std::size_t kMaxEntries = 2;
// The layouts that came before are removed once their key has not been read
// for this long (no build that reads them has started).
inline constexpr std::chrono::hours kLegacyUnusedFor{24 * 30};

// One kept making.
struct Entry {
  std::string key;  // what it was made for: "model sha256 ...\nruntime ...\n..." ending in a newline
  std::string graph, graph_digest, weights, weights_digest;  // file names in the folder, SHA-256 digests
};

// The entries of the key in `dir`, newest first; none when there is no key
// or it is unreadable. Entries that name files not of this layout are left
// out.
std::vector<Entry> read_key(const std::filesystem::path& dir);

// The key's text for `entries`.
std::string key_text(const std::vector<Entry>& entries);

// The file names of a new making: "model.kept.<stamp>.onnx" and ".weights".
struct MakingNames {
  std::string graph, weights;
};
MakingNames new_making_names();

// The maker's lock on a model folder (an flock on model.kept.lock), released
// when the value goes or the process ends (also by kill -9).
class MakerLock {
 public:
  // Takes the lock, waiting for another maker at most `patience`. Fails with
  // "<lock path>: <reason>" when the lock file cannot be made (a read-only
  // folder, a full disk), or "<lock path>: another process is still making
  // the graph" when the wait ran out.
  [[nodiscard]] static Result<MakerLock> take(const std::filesystem::path& dir, std::chrono::milliseconds patience);
  // Takes the lock only when it is free at once; none otherwise.
  static std::optional<MakerLock> try_take(const std::filesystem::path& dir);
  MakerLock(MakerLock&& other) noexcept;
  MakerLock& operator=(MakerLock&&) = delete;
  MakerLock(const MakerLock&) = delete;
  ~MakerLock();

 private:
  explicit MakerLock(int fd) : fd_(fd) {}
  int fd_;
};

// Whether `dir` holds a file that remove_unnamed would remove. Reads only the
// folder's listing.
bool has_unnamed(const std::filesystem::path& dir, const std::vector<Entry>& kept);

// Removes from `dir` the files of this layout that no entry of `kept` names
// (the graphs and weights of earlier makings, a making cut short, a key's
// temporary files) with the digests kept beside them; the half-written
// leftovers of the layouts before, when the process named in them is no
// longer running; and the files of the layouts before once their key has not
// been read for kLegacyUnusedFor. Requires: the maker's lock. What cannot be
// removed is left (it only takes room).
void remove_unnamed(const std::filesystem::path& dir, const std::vector<Entry>& kept);

}  // namespace korvel::kept_graph
