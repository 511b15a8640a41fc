/*
 * Checks the three-way merge of spatial bucket lists by calling merge::merge_paged_spatial
 * directly on vectors, with no store or Track involved. Both tests are tables of base, trunk and
 * branch lists: one compares the merged list, order included, and the other compares the full
 * refusal text. Buckets are named by hashing a short label, so two entries with the same label
 * stand for the same bucket and a new label stands for a rewritten one.
 */
#include "dataset/merge/spatial.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace {

using test::error_text;
using test::hash_of;

// `key` is written as a string of binary digits. The count of 10 and the empty last field are the
// same in every entry, so cases differ only in key, times, bucket and table.
SpatialBucketEntry entry(std::string_view key, std::string_view bucket, uint64_t t_start, uint64_t t_end,
                         std::optional<uint32_t> table = std::nullopt) {
  return SpatialBucketEntry{SpatialKey::from_base2(key).value(), t_start, t_end, 10, hash_of(std::string(bucket)),
                            table, std::nullopt};
}

TEST(MergePagedSpatial, ThreeWayEntryMerge) {
  const SpatialBucketEntry a1 = entry("01", "a1", 0, 10);
  const SpatialBucketEntry a2 = entry("01", "a2", 10, 20);
  const SpatialBucketEntry compacted = entry("01", "c", 0, 20);
  const SpatialBucketEntry other = entry("10", "x", 5, 15);
  const SpatialBucketEntry appended = entry("01", "n", 20, 30);
  struct Case {
    std::string name;
    std::vector<SpatialBucketEntry> base, trunk, branch;
    std::vector<SpatialBucketEntry> expected;
  };
  // In the first case the branch still equals the base, so a1 and a2 count as removed by the trunk
  // and c as added. The second case lists the branch in reverse order, {x, c}: the sides must be
  // compared as sets, and c must come out once.
  const std::vector<Case> cases = {
      {"a cell compacted on the trunk only", {a1, a2, other}, {compacted, other}, {a1, a2, other}, {compacted, other}},
      {"a cell compacted identically on both sides",
       {a1, a2, other},
       {compacted, other},
       {other, compacted},
       {compacted, other}},
      {"a branch append to a cell the trunk left alone", {a1, other}, {a1, other}, {a1, other, appended},
       {a1, appended, other}},
      {"a removal on one side wins", {a1, a2}, {a1}, {a1, a2}, {a1}},
      {"no baseline: every entry is an addition", {}, {other, a2}, {a1}, {a1, a2, other}},
      {"ordered by key bits, a prefix first, then t_start",
       {},
       {entry("1", "k", 0, 1), entry("01", "j", 7, 9)},
       {entry("0", "i", 9, 10), entry("01", "h", 3, 4)},
       {entry("0", "i", 9, 10), entry("01", "h", 3, 4), entry("01", "j", 7, 9), entry("1", "k", 0, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge::merge_paged_spatial(c.base, c.trunk, c.branch, "emb");
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    EXPECT_EQ(*merged, c.expected);
  }
}

TEST(MergePagedSpatial, Conflicts) {
  const SpatialBucketEntry a1 = entry("01", "a1", 0, 10, 2);
  const SpatialBucketEntry a2 = entry("01", "a2", 10, 20, 2);
  const std::string rewrote =
      ") since the merge base, differently. Each rewrite covers the records it replaced, so keeping both would count "
      "them twice. Merge the branch before compacting that cell on both sides";
  struct Case {
    std::string name;
    std::vector<SpatialBucketEntry> base, trunk, branch;
    std::string expected;
  };
  // One extra entry is enough for a conflict: in the second case both sides replaced a with c, but
  // the branch also added e, so the two rewrites differ. The third has no base, and the two
  // declarations share cell, start and hash, differing only in an end of 10 against 20.
  const std::vector<Case> cases = {
      {"a cell compacted differently on both sides",
       {a1, a2},
       {entry("01", "c", 0, 20, 2)},
       {entry("01", "d", 0, 20, 2)},
       "union-merge of field `emb`: trunk and branch both rewrote Spatial Bucket cell SpatialKey(01) (table Some(2)" +
           rewrote},
      {"both removed the same entries but added different ones",
       {entry("1", "a", 0, 10)},
       {entry("1", "c", 0, 10)},
       {entry("1", "c", 0, 10), entry("1", "e", 10, 20)},
       "union-merge of field `emb`: trunk and branch both rewrote Spatial Bucket cell SpatialKey(1) (table None" +
           rewrote},
      {"a bucket re-declared with another t_end",
       {},
       {entry("01", "b", 0, 10)},
       {entry("01", "b", 0, 20)},
       "union-merge of field `emb`: trunk and branch declare Bucket " + hash_of("b").to_base32() +
           " in cell SpatialKey(01) (table None) differently; keeping either would discard the other's range or "
           "rerank sidecar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge::merge_paged_spatial(c.base, c.trunk, c.branch, "emb");
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(error_text(merged.error()), c.expected);
  }
}

}  // namespace
}  // namespace kelvora
