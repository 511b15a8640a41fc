// The extent index of a scalar column against a test of every entry, over
// extents long and short, shared starts and the top of the anchor range.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "dataset/kinds/scalar/column_index.h"

namespace kelvora {
namespace column_index_test {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The value byte, the hash of no bytes and the empty remaining fields are fillers shared by the
// entries built here. The two helpers below look at `t_start` and `t_end` alone.
ScalarBucketEntry extent(uint64_t t_start, uint64_t t_end) {
  return ScalarBucketEntry{Bytes(std::vector<uint8_t>{0x01}), t_start, t_end,
                           Multihash::hash_bytes(ByteView()), {},      {}};
}

// The entries holding one of `anchors`, t_end taken as inclusive.
std::vector<uint32_t> holding(const std::vector<ScalarBucketEntry>& entries, const std::set<uint64_t>& anchors) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    // The smallest anchor at or after the start decides the entry: if that one lies past the end,
    // so do the later ones. For an extent from 5 to 8 and anchors 3, 8 and 20, the bound finds 8,
    // which is not above 8, so the entry counts.
    const auto it = anchors.lower_bound(entries[i].t_start);
    if (it != anchors.end() && *it <= entries[i].t_end) out.push_back(i);
  }
  return out;
}

// The window excludes its end while `t_end` is again inclusive, so an extent from 1 to 3 meets [3,
// 5). An empty window meets nothing, even inside an extent.
std::vector<uint32_t> meeting(const std::vector<ScalarBucketEntry>& entries, uint64_t start, uint64_t end) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    if (start < end && entries[i].t_end >= start && entries[i].t_start < end) out.push_back(i);
  }
  return out;
}

TEST(ExtentIndexTest, FindsWhatTestingEveryEntryFinds) {
  std::mt19937_64 rng(11);
  for (const size_t n : {1, 2, 7, 64, 1000}) {
    SCOPED_TRACE(n);
    std::vector<ScalarBucketEntry> entries;
    for (size_t i = 0; i < n; ++i) {
      // One in five reaches far; every tenth shares a start with another.
      const uint64_t start = i % 10 == 9 ? entries[i / 2].t_start : rng() % 2000;
      const uint64_t length = i % 5 == 0 ? rng() % 1500 + 1 : rng() % 3 + 1;
      entries.push_back(extent(start, start + length));
    }
    // An extent ending at the largest anchor shows up arithmetic that adds one to `t_end`, because
    // that sum would wrap to zero.
    entries.push_back(extent(kMax - 2, kMax));
    const scalar_column::ExtentIndex index(entries);
    for (int q = 0; q < 300; ++q) {
      std::set<uint64_t> anchors;
      // Zero to five draws, so an empty question is asked too. Other extents end by 3499, so draws
      // up to 3999 can also fall beyond them.
      for (uint64_t k = rng() % 6; k > 0; --k) anchors.insert(rng() % 4000);
      if (q % 50 == 0) anchors.insert(kMax);
      const std::vector<uint64_t> asked(anchors.begin(), anchors.end());
      EXPECT_EQ(index.holding(asked), holding(entries, anchors));

      const uint64_t start = q % 25 == 0 ? kMax - 1 : rng() % 4000;
      const uint64_t end = q % 25 == 0 ? kMax : start + rng() % 300;
      // With the entry count as the limit no window can hold too many, so an answer is required
      // each time.
      const std::optional<std::vector<uint32_t>> got = index.meeting(start, end, entries.size());
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, meeting(entries, start, end)) << "[" << start << ", " << end << ")";
    }
  }
}

TEST(ExtentIndexTest, ManyEntriesInsideAWindowAreLeftToTheCaller) {
  std::vector<ScalarBucketEntry> entries;
  for (uint64_t i = 0; i < 100; ++i) entries.push_back(extent(i, i + 1));
  const scalar_column::ExtentIndex index(entries);
  // The window [0, 50) holds the fifty extents starting at 0 to 49. A limit of 49 gives no answer,
  // while a limit of exactly 50 still gives the full list.
  EXPECT_FALSE(index.meeting(0, 50, 49).has_value());
  EXPECT_EQ(index.meeting(0, 50, 50)->size(), 50U);
  // An empty window answers with an empty list even at limit zero, which is distinct from giving
  // no answer.
  EXPECT_EQ(index.meeting(50, 50, 0), std::vector<uint32_t>());
}

}  // namespace column_index_test
}  // namespace kelvora
