// The chunk vector table: every stored chunk vector of the index, held in
// memory so that a search scores all chunks without reading the database.
//
// Each vector is kept as it is stored (a 32-bit float scale and one signed
// byte per component), in one contiguous block: component i of a vector is
// its scale times its i-th byte, computed in 32-bit floats, exactly the value
// decode_vector gives. Holding the bytes rather than the decoded floats keeps
// the table a quarter of the size and lets a scan read a quarter of the
// memory, with the same scores bit for bit.
//
// A table is immutable and cheap to copy: copies share one block, and a copy
// stays valid and unchanged after the table it came from is replaced (a
// search takes a copy under the index lock and scans it without the lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "local/text_embedder.h"

namespace korvel {

// One chunk vector, decoded.
struct ChunkVector {
  std::int64_t chunk = 0;  // row id in chunks (and chunks_fts)
  Vector vector;
};

// Decodes a chunks.vec value: scale times each signed byte. A value shorter
// than 4 bytes decodes to an empty vector.
Vector decode_vector(std::string_view blob);

class ChunkVectorTable {
 public:
  // Entries of the common length sit side by side in groups of kLanes, so
  // that a scan scores kLanes entries at once, each in its own lane.
  static constexpr std::size_t kLanes = 8;

  // A group of up to kLanes entries of the common length. Lane l of the
  // group holds the entry at table position positions[l], whose scale is
  // scales[l] and whose component d is scales[l] * codes[d * kLanes + l].
  // Lanes from `lanes` on are padding (scale 0, bytes 0). Groups lie one
  // after another: group i + 1's scales and bytes directly follow group i's,
  // so a run of groups can be read from the first one's pointers.
  struct Group {
    const std::uint32_t* positions;
    const float* scales;
    const std::int8_t* codes;
    std::size_t lanes;
  };

  // An entry of another length than the common one (a vector of another
  // model, in the read-only modes; a stored value of 1 to 3 bytes).
  struct Other {
    std::uint32_t position;
    float scale;
    std::span<const std::int8_t> codes;
  };

  // Builds a table entry by entry, in table order.
  class Builder {
   public:
    // Appends an entry from a chunks.vec value (decoded as decode_vector does).
    void add(std::int64_t chunk, std::string_view blob);
    // The table of every entry added; the builder is then empty.
    ChunkVectorTable finish();

   private:
    std::vector<std::int64_t> chunks_;
    std::vector<float> scales_;
    std::vector<std::size_t> offsets_;  // entry i's bytes: codes_[offsets_[i], offsets_[i + 1])
    std::vector<std::int8_t> codes_;
  };

  ChunkVectorTable();  // empty

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::int64_t chunk(std::size_t position) const;
  // The entry at `position`, decoded (a copy).
  ChunkVector operator[](std::size_t position) const;

  // The length most entries share (0 for an empty table).
  std::size_t common_length() const;
  std::size_t group_count() const;
  Group group(std::size_t index) const;
  std::size_t other_count() const;
  Other other(std::size_t index) const;

 private:
  struct Block;
  explicit ChunkVectorTable(std::shared_ptr<const Block> block);
  std::shared_ptr<const Block> block_;
};

}  // namespace korvel
