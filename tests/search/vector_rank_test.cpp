#include "search/vector_rank.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace korvel::testing {
namespace {

using ::testing::ElementsAre;

// A chunks.vec value: the scale's bytes, then one byte per component.
std::string blob_of(float scale, const std::vector<std::int8_t>& codes) {
  std::string blob(4 + codes.size(), '\0');
  std::memcpy(blob.data(), &scale, 4);
  if (!codes.empty()) std::memcpy(blob.data() + 4, codes.data(), codes.size());  // an empty vector's data() may be null
  return blob;
}

struct Entry {
  std::int64_t chunk;
  std::string blob;
};

ChunkVectorTable table_of(const std::vector<Entry>& entries) {
  ChunkVectorTable::Builder builder;
  for (const auto& e : entries) builder.add(e.chunk, e.blob);
  return builder.finish();
}

// The ranking as first written down: decode every vector, score it one
// product and one sum at a time, stable-sort by score in the total order.
std::vector<VectorCandidate> reference_ranking(const std::vector<Entry>& entries, const std::vector<float>& query,
                                               const std::unordered_set<std::int64_t>* only, std::size_t keep) {
  std::vector<VectorCandidate> all;
  for (const auto& e : entries) {
    if (only && !only->contains(e.chunk)) continue;
    const Vector v = decode_vector(e.blob);
    float sum = 0.0f;
    for (std::size_t d = 0; d < std::min(v.size(), query.size()); ++d) {
      volatile float product = query[d] * v[d];  // rounded before the sum
      sum = sum + product;
    }
    all.push_back({e.chunk, sum});
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return total_order_less(b.score, a.score); });
  if (all.size() > keep) all.resize(keep);
  return all;
}

// "chunk score-bits" per candidate: equal only when ids and scores agree to
// the last bit (NaN and -0 included).
std::vector<std::string> bits_of(const std::vector<VectorCandidate>& ranked) {
  std::vector<std::string> out;
  for (const auto& c : ranked) out.push_back(fmt::format("{} {:08x}", c.chunk, std::bit_cast<std::uint32_t>(c.score)));
  return out;
}

TEST(VectorRank, ScoresAreSequentialFloatSumsInTotalOrder) {
  // Values whose sum depends on the order of additions.
  Vector query(kVectorLength), entry(kVectorLength);
  for (std::size_t i = 0; i < kVectorLength; ++i) {
    query[i] = (i % 3 == 0 ? 1e-3f : 1.0f) * static_cast<float>(i + 1) / 7.0f;
    entry[i] = (i % 5 == 0 ? -1.0f : 1.0f) / static_cast<float>(i + 3);
  }
  float expected = 0.0f;
  for (std::size_t i = 0; i < kVectorLength; ++i) {
    volatile float product = query[i] * entry[i];  // rounded before the sum, as specified
    expected = expected + product;
  }
  EXPECT_EQ(dot_score(query, entry), expected);

  // The lanes of a group agree with the one-at-a-time path, entry by entry,
  // whatever the scale; a shorter entry counts its shared length.
  std::vector<Entry> entries;
  for (int j = 0; j < 11; ++j) {
    std::vector<std::int8_t> codes(kVectorLength);
    for (std::size_t i = 0; i < kVectorLength; ++i) codes[i] = static_cast<std::int8_t>((i * 37 + j * 11) % 255 - 127);
    entries.push_back({j, blob_of(1.0f / static_cast<float>(j + 3), codes)});
  }
  entries.push_back({100, blob_of(0.5f, {3})});
  const ChunkVectorTable table = table_of(entries);
  for (ScanPath path : {ScanPath::kWidest, ScanPath::kPortable}) {
    auto ranked = rank_vectors(table, query, nullptr, table.size(), path);
    ASSERT_EQ(ranked.size(), table.size());
    for (const auto& candidate : ranked) {
      auto it = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.chunk == candidate.chunk; });
      EXPECT_EQ(candidate.score, dot_score(query, decode_vector(it->blob))) << candidate.chunk;
    }
    for (std::size_t i = 1; i < ranked.size(); ++i) {
      EXPECT_FALSE(total_order_less(ranked[i - 1].score, ranked[i].score));
    }
  }

  // Equal scores keep table order; NaN is above everything, -0 below +0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ChunkVectorTable ties = table_of({{1, blob_of(1.0f, {1})},
                                          {2, blob_of(1.0f, {1})},
                                          {3, blob_of(-1.0f, {0})},
                                          {4, blob_of(1.0f, {0})},
                                          {5, blob_of(nan, {1})}});
  std::vector<std::int64_t> chunks;
  for (auto& c : rank_vectors(ties, Vector{1.0f}, nullptr, 5)) chunks.push_back(c.chunk);
  EXPECT_THAT(chunks, ElementsAre(5, 1, 2, 3, 4));  // 0 + -0 is +0: 3 and 4 tie
  std::unordered_set<std::int64_t> only{2, 4};
  EXPECT_EQ(rank_vectors(ties, Vector{1.0f}, &only, 30).size(), 2u);
}

// Random tables against the reference ranking: ids and scores to the last
// bit, with ties (few distinct bytes and scales), entries of other lengths,
// special scales, a project's chunks, every way to cut the answer, and the
// scan cut over one thread or several.
TEST(VectorRank, RanksRandomTablesExactlyAsTheReference) {
  struct Case {
    const char* name;
    std::size_t entries;
    std::size_t length;        // of most entries
    int byte_range;            // bytes drawn from [-range, range]
    int scales;                // distinct scales; 0: every entry its own
    int other_percent;         // entries of another length
    std::size_t query_length;  // shorter, equal or longer
  };
  const Case cases[] = {
      {"empty table", 0, 384, 127, 0, 0, 384},
      {"one entry", 1, 384, 127, 0, 0, 384},
      {"part of a group", 7, 384, 127, 0, 0, 384},
      {"groups, batches and a tail, many ties", 2 * 64 * 8 + 13, 384, 1, 2, 0, 384},
      {"every entry the same", 100, 16, 0, 1, 0, 16},
      {"other lengths mixed in", 500, 384, 127, 0, 20, 384},
      {"query shorter than the entries", 300, 384, 127, 0, 10, 100},
      {"query longer than the entries", 300, 384, 127, 0, 10, 500},
      {"many entries, narrow values", 40000, 8, 2, 1, 1, 8},
  };
  std::mt19937 rng(20261217);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.0f,
                            std::numeric_limits<float>::denorm_min(), -1e30f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> scales;
    for (int s = 0; s < c.scales; ++s) scales.push_back(std::uniform_real_distribution<float>(-0.02f, 0.02f)(rng));
    std::vector<Entry> entries;
    std::vector<std::int64_t> ids(c.entries);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i * 3 + 1);
    std::shuffle(ids.begin(), ids.end(), rng);  // ties are broken by table position, not by chunk
    for (std::size_t i = 0; i < c.entries; ++i) {
      const bool other = static_cast<int>(rng() % 100) < c.other_percent;
      const std::size_t length = other ? rng() % 8 : c.length;  // 0 to 7: among them a 4-byte value
      std::vector<std::int8_t> codes(length);
      for (auto& b : codes)
        b = static_cast<std::int8_t>(static_cast<int>(rng() % (2 * c.byte_range + 1)) - c.byte_range);
      float scale =
          scales.empty() ? std::uniform_real_distribution<float>(-0.02f, 0.02f)(rng) : scales[rng() % scales.size()];
      if (c.entries > 20 && i % 97 == 5) scale = specials[(i / 97) % std::size(specials)];
      std::string blob = blob_of(scale, codes);
      if (other && length == 1) blob.resize(2);  // shorter than a scale: an empty vector
      entries.push_back({ids[i], std::move(blob)});
    }
    std::vector<float> query(c.query_length);
    for (auto& q : query) q = std::normal_distribution<float>(0.0f, 0.05f)(rng);
    std::unordered_set<std::int64_t> every_third;
    for (std::size_t i = 0; i < ids.size(); i += 3) every_third.insert(ids[i]);
    const std::unordered_set<std::int64_t> absent = {-5};
    const ChunkVectorTable table = table_of(entries);
    ASSERT_EQ(table.size(), entries.size());
    const std::unordered_set<std::int64_t>* narrowings[] = {nullptr, &every_third, &absent};
    for (const auto* only : narrowings) {
      for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{30}, c.entries + 5}) {
        const auto expected = bits_of(reference_ranking(entries, query, only, keep));
        for (ScanPath path : {ScanPath::kWidest, ScanPath::kPortable}) {
          for (std::size_t threads : {std::size_t{1}, std::size_t{3}, kMaxScanThreads + 1}) {
            SCOPED_TRACE(fmt::format("keep {}, {} chunks, {}, {} threads", keep,
                                     only ? fmt::format("{}", only->size()) : "all",
                                     path == ScanPath::kWidest ? "widest lanes" : "portable", threads));
            EXPECT_EQ(bits_of(rank_vectors(table, query, only, keep, path, threads)), expected);
          }
        }
      }
    }
  }
}

// The table hands back each vector as decode_vector gives it, in the order
// the entries were added, whatever their lengths.
TEST(ChunkVectorTable, GivesBackEveryEntryDecodedInTableOrder) {
  std::vector<Entry> entries = {{7, blob_of(0.5f, {127, -2, 0})},
                                {3, std::string("\x01\x02", 2)},
                                {9, blob_of(2.0f, {1, 2, 3})},
                                {1, blob_of(-1.0f, {5})},
                                {4, blob_of(0.25f, {-127, 127, 1})}};
  const ChunkVectorTable table = table_of(entries);
  ASSERT_EQ(table.size(), entries.size());
  EXPECT_EQ(table.common_length(), 3u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(table[i].chunk, entries[i].chunk);
    EXPECT_EQ(table.chunk(i), entries[i].chunk);
    EXPECT_EQ(table[i].vector, decode_vector(entries[i].blob)) << i;
  }
  EXPECT_TRUE(ChunkVectorTable().empty());
  EXPECT_TRUE(ChunkVectorTable::Builder().finish().empty());
}

}  // namespace
}  // namespace korvel::testing
