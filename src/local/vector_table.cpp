/*
 * Packs stored vectors into one immutable block laid out for scanning, and unpacks single entries
 * on request. The builder gathers ids, scales and bytes in arrival order; finish() picks the most
 * common length, interleaves the entries of that length in fixed-width groups and puts the rest in
 * a side list. A place per table position says which of the two holds the entry, which is how
 * operator[] finds it, while a scan walks groups and others and reads the position from them. The
 * pointers and spans handed out point into the shared block, so they last as long as some table
 * copy holds it.
 */
#include "local/vector_table.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

namespace korvel {
namespace {

float scale_of(std::string_view blob) {
  float scale = 0.0f;
  // Copied rather than cast, since the blob's bytes need not be aligned for a float. Callers check
  // first that there are at least 4.
  std::memcpy(&scale, blob.data(), 4);
  return scale;
}

// The length most entries share; among equally common lengths, the longest.
std::size_t most_common_length(const std::vector<std::size_t>& offsets) {
  std::map<std::size_t, std::size_t> counts;
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) ++counts[offsets[i + 1] - offsets[i]];
  std::size_t best = 0, best_count = 0;
  for (const auto& [length, count] : counts) {
    // The map runs from short to long, so >= lets the longer length win a tie: two entries of 384
    // and two of 768 give 768.
    if (count >= best_count) best = length, best_count = count;
  }
  return best;
}

}  // namespace

Vector decode_vector(std::string_view blob) {
  if (blob.size() < 4) return {};
  const float scale = scale_of(blob);
  Vector out(blob.size() - 4);
  // Plain char may be unsigned, so the byte goes through int8_t first: 0xFF must count as -1, not
  // 255.
  for (size_t i = 0; i < out.size(); ++i) out[i] = scale * static_cast<float>(static_cast<std::int8_t>(blob[4 + i]));
  return out;
}

struct ChunkVectorTable::Block {
  std::vector<std::int64_t> chunks;  // by table position
  std::size_t length = 0;            // the common length
  // Groups of kLanes entries of the common length, group after group.
  std::vector<std::uint32_t> group_positions;
  std::vector<float> group_scales;
  std::vector<std::int8_t> group_codes;  // length * kLanes bytes per group
  std::size_t last_group_lanes = 0;
  // The other entries, in table order.
  std::vector<std::uint32_t> other_positions;
  std::vector<float> other_scales;
  std::vector<std::size_t> other_offsets;  // entry i's bytes: other_codes[offsets[i], offsets[i + 1])
  std::vector<std::int8_t> other_codes;
  // Every entry's place, for operator[]: a group lane (group * kLanes + lane)
  // or, with kOtherBit set, an index into the other entries.
  std::vector<std::uint32_t> places;
};

namespace {
// Positions and places are 32-bit: 2^31 entries would be 800 GB of stored
// vectors, far beyond any index this table is loaded from.
constexpr std::uint32_t kOtherBit = 1u << 31;
}  // namespace

void ChunkVectorTable::Builder::add(std::int64_t chunk, std::string_view blob) {
  // The leading 0 gives the offsets one element more than there are entries, so entry i's length
  // is always offsets_[i + 1] - offsets_[i].
  if (offsets_.empty()) offsets_.push_back(0);
  chunks_.push_back(chunk);
  if (blob.size() < 4) {
    // The entry is kept with no bytes, so later entries keep their table positions.
    scales_.push_back(0.0f);  // decodes to an empty vector
  } else {
    scales_.push_back(scale_of(blob));
    const auto* bytes = reinterpret_cast<const std::int8_t*>(blob.data());
    codes_.insert(codes_.end(), bytes + 4, bytes + blob.size());
  }
  offsets_.push_back(codes_.size());
}

ChunkVectorTable ChunkVectorTable::Builder::finish() {
  auto block = std::make_shared<Block>();
  const std::size_t n = chunks_.size();
  block->length = most_common_length(offsets_);
  std::size_t common = 0;
  for (std::size_t i = 0; i < n; ++i) common += offsets_[i + 1] - offsets_[i] == block->length ? 1 : 0;
  // Rounded up: 17 common entries take 3 groups, the last with 1 lane in use.
  const std::size_t groups = (common + kLanes - 1) / kLanes;
  // Padding lanes keep this largest value, which is no entry's position.
  block->group_positions.assign(groups * kLanes, std::numeric_limits<std::uint32_t>::max());
  block->group_scales.assign(groups * kLanes, 0.0f);
  block->group_codes.assign(groups * kLanes * block->length, 0);
  block->last_group_lanes = common % kLanes == 0 ? kLanes : common % kLanes;
  block->other_offsets.push_back(0);
  block->places.reserve(n);
  std::size_t slot = 0;  // the next group lane
  for (std::size_t i = 0; i < n; ++i) {
    const std::int8_t* codes = codes_.data() + offsets_[i];
    const std::size_t length = offsets_[i + 1] - offsets_[i];
    if (length == block->length) {
      const std::size_t group = slot / kLanes, lane = slot % kLanes;
      block->group_positions[slot] = static_cast<std::uint32_t>(i);
      block->group_scales[slot] = scales_[i];
      std::int8_t* out = block->group_codes.data() + group * kLanes * block->length + lane;
      // Bytes are interleaved so that component d of all lanes is adjacent. Slot 10 is group 1,
      // lane 2, and its component d lands at 8 * length + 2 + 8 * d.
      for (std::size_t d = 0; d < length; ++d) out[d * kLanes] = codes[d];
      block->places.push_back(static_cast<std::uint32_t>(slot++));
    } else {
      // The high bit tells an index into the side list from a group lane.
      block->places.push_back(kOtherBit | static_cast<std::uint32_t>(block->other_positions.size()));
      block->other_positions.push_back(static_cast<std::uint32_t>(i));
      block->other_scales.push_back(scales_[i]);
      block->other_codes.insert(block->other_codes.end(), codes, codes + length);
      block->other_offsets.push_back(block->other_codes.size());
    }
  }
  block->chunks = std::move(chunks_);
  *this = Builder();
  return ChunkVectorTable(std::move(block));
}

// Points at an empty block rather than null, so the accessors need no special case for an empty
// table.
ChunkVectorTable::ChunkVectorTable() : block_(std::make_shared<Block>()) {}
ChunkVectorTable::ChunkVectorTable(std::shared_ptr<const Block> block) : block_(std::move(block)) {}

std::size_t ChunkVectorTable::size() const { return block_->chunks.size(); }
std::int64_t ChunkVectorTable::chunk(std::size_t position) const { return block_->chunks[position]; }
std::size_t ChunkVectorTable::common_length() const { return block_->length; }
// Scales are stored for padding lanes too, so this division is exact.
std::size_t ChunkVectorTable::group_count() const { return block_->group_scales.size() / kLanes; }
std::size_t ChunkVectorTable::other_count() const { return block_->other_positions.size(); }

ChunkVectorTable::Group ChunkVectorTable::group(std::size_t index) const {
  const Block& b = *block_;
  return Group{b.group_positions.data() + index * kLanes, b.group_scales.data() + index * kLanes,
               b.group_codes.data() + index * kLanes * b.length,
               index + 1 == group_count() ? b.last_group_lanes : kLanes};
}

ChunkVectorTable::Other ChunkVectorTable::other(std::size_t index) const {
  const Block& b = *block_;
  const std::size_t begin = b.other_offsets[index], end = b.other_offsets[index + 1];
  return Other{b.other_positions[index], b.other_scales[index], {b.other_codes.data() + begin, end - begin}};
}

ChunkVector ChunkVectorTable::operator[](std::size_t position) const {
  const Block& b = *block_;
  ChunkVector out{b.chunks[position], {}};
  const std::uint32_t place = b.places[position];
  // Must be tested before the place is split into group and lane, as the flag would otherwise
  // count as part of the group number.
  if (place & kOtherBit) {
    const Other entry = other(place & ~kOtherBit);
    for (std::int8_t c : entry.codes) out.vector.push_back(entry.scale * static_cast<float>(c));
    return out;
  }
  const Group g = group(place / kLanes);
  const std::size_t lane = place % kLanes;
  out.vector.resize(b.length);
  // Steps kLanes bytes per component, undoing the interleaving done in finish().
  for (std::size_t d = 0; d < b.length; ++d)
    out.vector[d] = g.scales[lane] * static_cast<float>(g.codes[d * kLanes + lane]);
  return out;
}

}  // namespace korvel
