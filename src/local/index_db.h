// The index database index.sqlite (indexed files, their chunks with
// quantised vectors, a contentless full-text index, source roots) and the
// in-memory chunk vector table the search scores against. What each root's
// vault reader found is kept beside it, by the sources (vault_infos).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sqlite.h"
#include "local/embedding.h"
#include "local/vector_table.h"

namespace korvel {

// 4 bytes of scale, then one signed byte per component of a model vector.
inline constexpr std::size_t kQuantisedVectorBytes = 4 + kVectorLength;

// The store's index data (Store::index), guarded by the index lock: every field is read and
// written only while that lock is held. A copy of `vectors` taken under the lock stays valid
// after it is released (the table is immutable and shared; load_vectors installs a new one).
struct IndexData {
  Db db;                                  // index.sqlite
  ChunkVectorTable vectors;               // snapshot as of the last load_vectors
  std::shared_ptr<EmbeddingModel> model;  // the store's embedding model
};

// Encodes a vector for chunks.vec: the scale s = max(largest |component|,
// smallest normal float) / 127 as a little-endian float, then each component
// / s rounded half away from zero and limited to -127..127 (NaN gives 0 and
// is passed over for the maximum). All in 32-bit floats. Empty in, empty out.
std::vector<std::uint8_t> quantise_vector(std::span<const float> vector);

// Opens (creating) index.sqlite for reading and writing and prepares it: WAL,
// the drop of an old layout, the schema, the purge of vectors of the wrong
// size, then loads the vector table. Fails with the first error (a failing
// old-layout check alone is skipped).
[[nodiscard]] Result<IndexData> open_index_data(const std::filesystem::path& file,
                                                std::shared_ptr<EmbeddingModel> model);

// Opens an existing index.sqlite read-only and loads the vector table; runs
// no pragma, schema or purge and writes nothing.
[[nodiscard]] Result<IndexData> open_index_data_read_only(const std::filesystem::path& file,
                                                          std::shared_ptr<EmbeddingModel> model);

// The schema batch of index.sqlite, "IF NOT EXISTS".
[[nodiscard]] Status create_index_schema(Db& db);

// Removes every chunk whose vector is neither empty nor `vector_bytes` long,
// with its full-text row. The files those chunks came from lose their files
// row and all their other chunks too, so the next import indexes them anew
// instead of taking them as unchanged. One transaction: all or nothing.
[[nodiscard]] Status purge_wrong_size_vectors(Db& db, std::size_t vector_bytes = kQuantisedVectorBytes);

// Replaces index.vectors by a fresh read of every chunk with a non-empty
// vector (ascending row id). On error the old table stays.
// Requires: the index lock.
[[nodiscard]] Status load_vectors(IndexData& index);

}  // namespace korvel
