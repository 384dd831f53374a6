// Writes to the file index of index.sqlite for one file or one root, and the
// content hash and root digest that decide what changed.
//
// Every operation that takes a `Db&` runs on the index connection.
// Requires: the index lock (Store::index), held by the caller.
// None of them touches the in-memory chunk vector table: a caller that wrote
// or deleted chunks calls load_vectors (local/index_db.h) after its batch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "local/embedding.h"
#include "sources/chunk.h"

namespace korvel {

// Bytes as lower-case hexadecimal digits, two per byte, high digit first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The SHA-256 of the bytes exactly as read, as 64 lower-case hex digits.
std::string sha256(std::string_view bytes);

// Replaces everything the index holds for `path` by `chunks` as one savepoint
// (its own deferred transaction outside one; inside one it nests, and the
// enclosing commit decides): the old rows go, a new files row (root, hash, kind "repo" or
// "local") and, for each chunk/vector pair in order, a chunks row (ord from 0,
// the vector quantised, empty vector -> empty BLOB) and a chunks_fts row with
// the same row id. Non-UTF-8 bytes of the root's text become U+FFFD. All or
// nothing: on error everything is rolled back (the file's earlier rows stay)
// and the error answered.
[[nodiscard]] Status store_file_chunks(Db& index, const std::filesystem::path& root, std::string_view source_kind,
                                       std::string_view path, std::string_view hash, const std::vector<Chunk>& chunks,
                                       std::vector<Vector> vectors);

// Deletes the full-text rows, the chunks and the files row of `path`, in that
// order, as one savepoint: all or nothing (inside an open transaction it
// nests). A path without rows succeeds and changes nothing. On a failing
// statement nothing is deleted and its error is answered.
[[nodiscard]] Status delete_file_index(Db& index, std::string_view path);

// store_file_chunks and delete_file_index without a savepoint of their own,
// for a writer of many files in one transaction: the rows written are the
// same, but on an error the file's rows may be half written, and the caller
// must roll the whole transaction back. (Every savepoint makes the full-text
// index write its pending terms out as a segment of its own: one per file
// multiplies the segments, and merging them costs more than the inserts.)
// Requires: an open transaction, rolled back by the caller on an error.
[[nodiscard]] Status write_file_rows(Db& index, std::string_view root, std::string_view source_kind,
                                     std::string_view path, std::string_view hash, const std::vector<Chunk>& chunks,
                                     const std::vector<Vector>& vectors);
[[nodiscard]] Status delete_file_rows(Db& index, std::string_view path);

// The indexed paths that lie below `folder` (path texts that start with the
// folder's text and "/"), in path order. For a folder that vanished.
[[nodiscard]] Result<std::vector<std::string>> indexed_paths_below(Db& index, std::string_view folder);

// SHA-256 over "path:hash\n" of every files row of the root, in path order;
// the root is made canonical first (unchanged when that fails). A root
// without files gets the digest of the empty input. Fails as a whole when the
// query fails or a row cannot be read.
[[nodiscard]] Result<std::string> root_digest(Db& index, const std::filesystem::path& root);

// The current time as whole Unix seconds in decimal ("0" before 1970).
std::string unix_secs_text();

// Writes (or replaces) the roots row: path, kind, merkle, indexed_at.
[[nodiscard]] Status save_root(Db& index, std::string_view path, std::string_view source_kind, std::string_view merkle,
                               std::string_view indexed_at);

// Writes the roots row's kind and merkle, creating the row when missing
// (with no indexed_at); an existing indexed_at stays.
[[nodiscard]] Status save_root_digest(Db& index, std::string_view path, std::string_view source_kind,
                                      std::string_view merkle);

// Sets indexed_at of an existing roots row: an import of the root finished
// every stage. A missing row (the root was removed meanwhile) stays missing.
[[nodiscard]] Status mark_root_indexed(Db& index, std::string_view path, std::string_view indexed_at);

// The paths of the files rows under `root` (exact root text) that are not in
// `seen`, in the database's row order. Fails when a row cannot be read.
[[nodiscard]] Result<std::vector<std::string>> indexed_paths_not_seen(Db& index, std::string_view root,
                                                                      const std::unordered_set<std::string>& seen);

}  // namespace korvel
