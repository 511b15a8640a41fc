// Anchor index build over a hand-built SpatialBucket Track: page sizes and
// layout, repeated anchors, a rebuild, the round trip through
// get_by_anchor, and every refusal with its text.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/pk_index.h"
#include "dataset/fetch/verified.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_storage.h"
#include "support/dataset_fixture.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace anchor_index_build_test {

using pk_index::PkPage;
using test::hash_of;

constexpr std::string_view kModality = "embedding.f32.dim=2.bucketed";
// Has to agree with the `dim=2` in kModality and with the two floats that exact() returns, because
// the record sizes below are computed from it.
constexpr uint32_t kDim = 2;
// Leaves the Track range far wider than the buckets, so an anchor such as 1 << 39 lies inside the
// Track and is still held by no bucket.
constexpr uint64_t kTrackEnd = uint64_t{1} << 40;

// The exact vector stored for anchor a in bucket b.
std::vector<float> exact(TimeAnchor a, size_t b) { return {static_cast<float>(a), static_cast<float>(b)}; }

struct Bucket {
  std::vector<TimeAnchor> anchors;
  // When false, the entry is left without a rerank_storage_hash and no vector storage is written,
  // which the index build refuses.
  bool rerank = true;
  // The bucket's key holds other bytes than the Track names.
  bool substituted = false;
};

class AnchorIndexBuildTest : public ::testing::Test {
 protected:
  ModalityTag tag() const { return ModalityTag::parse(kModality).value(); }
  // No precondition is set because tests call handle() repeatedly on one store and write some keys
  // again. A failed ASSERT here leaves only this helper; the calling test goes on.
  void put(const std::string& key, ByteView bytes) {
    auto r = store->put(key, Bytes::copy_from(bytes), PutPrecondition::none());
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  Bytes get(const Multihash& page) { return store->get(pk_index::object_key(page), std::nullopt).value().bytes; }

  // Encodes one bucket, stores it under the address of its bytes and, with rerank on, stores the
  // same vectors again as a vector storage object. The index is the bucket number: it sets the
  // time range and the second component of each vector, so a vector read back tells which bucket
  // it came from.
  SpatialBucketEntry add(const Bucket& b, size_t index) {
    std::vector<std::vector<uint8_t>> payloads;
    for (TimeAnchor a : b.anchors) payloads.push_back(vector::f32_to_le_bytes(exact(a, index)));
    std::vector<BucketRecordInput> inputs;
    // Both lists refer to the bytes in payloads and keep the same order, so record i of the bucket
    // and record i of the vector storage are the same vector. The positions in the index depend on
    // this.
    std::vector<ByteView> records;
    for (size_t i = 0; i < b.anchors.size(); ++i) {
      inputs.emplace_back(payloads[i], b.anchors[i]);
      records.emplace_back(payloads[i]);
    }
    // A bucket record is 16 bytes, 8 more than the two 4-byte floats; the vector storage below
    // takes the floats alone, 8 bytes per record.
    const std::vector<uint8_t> bytes =
        SpatialBucket::encode(kModality, 8 + 4 * kDim, hash_of("index"), std::nullopt, inputs).value();
    const uint64_t start = index * 1000000;
    SpatialBucketEntry e{SpatialKey::from_base2("01").value(), start,        start + 1000000, bytes.size(),
                         Multihash::hash_bytes(bytes),         std::nullopt, std::nullopt};
    const std::string key = ObjectKey::spatial_bucket(timeline, tag(), e.spatial_key, e.bucket_address).to_path();
    // The key and the entry keep the address of the genuine bytes even when other bytes are
    // stored, so the mismatch shows only when the object is read and hashed.
    put(key, b.substituted ? as_bytes("a bucket replaced after publish") : ByteView(bytes));
    if (b.rerank) {
      const std::vector<uint8_t> vs = VectorStorage::encode(kModality, 4 * kDim, records).value();
      e.rerank_storage_hash = Multihash::hash_bytes(vs);
      put(ObjectKey::vectors(timeline, tag(), *e.rerank_storage_hash).to_path(), vs);
    }
    return e;
  }

  // A handle binding `emb` to an inline Track of `buckets`; `unbound` has no
  // FieldTrack and `odd` a malformed modality.
  std::unique_ptr<Dataset> handle(const std::vector<Bucket>& buckets) {
    // A test may build several handles from one fixture, so entries must describe the latest one
    // only; the expected addresses are read from it.
    entries.clear();
    for (size_t i = 0; i < buckets.size(); ++i) entries.push_back(add(buckets[i], i));
    const auto [track_address, manifest_address] = test::put_bound_track(
        *store,
        Track{std::string(kModality), timeline, 0, kTrackEnd, ObjectIndex(TrackEntries(entries)), std::nullopt}, "emb");
    Schema schema;
    for (const char* name : {"emb", "unbound", "odd"}) {
      EXPECT_TRUE(
          schema.add_field({name, true, FieldKind::Embedding{kDim, "kelvora.lsh-cosine", {}, {}, {}, true, {}}}));
    }
    // `odd` shares the good Track address, so its malformed modality is the one thing wrong with
    // it. `unbound` is in the schema but gets no FieldTrack here.
    return test::handle_on(store, std::move(schema), timeline, manifest_address,
                           {{"emb", FieldTrack{track_address, std::string(kModality), {}}},
                            {"odd", FieldTrack{track_address, "embedding..f32", {}}}});
  }

  ConnectorHandle store = MemoryConnector::create();
  Multihash timeline = hash_of("timeline");
  std::vector<SpatialBucketEntry> entries;
};

std::vector<TimeAnchor> anchors_from(TimeAnchor first, size_t n) {
  std::vector<TimeAnchor> out;
  for (size_t i = 0; i < n; ++i) out.push_back(first + i);
  return out;
}

TEST_F(AnchorIndexBuildTest, CutsSortedRecordsIntoLeavesOfAtMost4096) {
  // The sizes are exact byte counts. A leaf takes 4 bytes plus 45 per record, and a root 4 bytes
  // plus 41 per leaf, so no records gives a 4-byte root, one leaf 45 and two leaves 86. The 4097
  // case has 2049 + 2048 records: one full leaf and a second leaf with a single record.
  struct Case {
    const char* name;
    std::vector<Bucket> buckets;
    std::vector<size_t> leaf_sizes;
    size_t root_size;
  };
  // Buckets hold anchors out of order and across each other, so the
  // leaves show the sort.
  const std::vector<Case> cases = {
      {"empty", {}, {}, 4},
      {"empty bucket", {{{}}}, {}, 4},
      {"4096", {{anchors_from(5000, 2048)}, {anchors_from(10, 2048)}}, {4 + 45 * 4096}, 45},
      {"4097", {{anchors_from(5000, 2049)}, {anchors_from(10, 2048)}}, {4 + 45 * 4096, 4 + 45}, 86},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = handle(c.buckets);
    auto root = ds->build_anchor_index("emb");
    ASSERT_TRUE(root.has_value()) << root.error().display();
    const Bytes root_bytes = get(*root);
    // The returned root is the hash of the page's own bytes, which is also how the page is found
    // in the store.
    EXPECT_EQ(Multihash::hash_bytes(root_bytes.view()), *root);
    ASSERT_EQ(root_bytes.size(), c.root_size);
    const PkPage root_page = PkPage::parse(PkPage::Kind::Root, root_bytes.view()).value();
    ASSERT_EQ(root_page.size(), c.leaf_sizes.size());

    std::vector<TimeAnchor> seen;
    for (uint32_t j = 0; j < root_page.size(); ++j) {
      const Bytes leaf_bytes = get(root_page.address(j));
      EXPECT_EQ(leaf_bytes.size(), c.leaf_sizes[j]);
      const PkPage leaf = PkPage::parse(PkPage::Kind::Leaf, leaf_bytes.view()).value();
      // The root holds the first anchor of each leaf, which is what lets a lookup choose a leaf
      // without opening the others.
      EXPECT_EQ(root_page.anchor(j), leaf.anchor(0));
      for (uint32_t i = 0; i < leaf.size(); ++i) seen.push_back(leaf.anchor(i));
    }
    std::vector<TimeAnchor> all;
    for (const Bucket& b : c.buckets) all.insert(all.end(), b.anchors.begin(), b.anchors.end());
    std::ranges::sort(all);
    EXPECT_EQ(seen, all);

    // Every record reads back through the index; nothing else does.
    for (size_t b = 0; b < c.buckets.size(); ++b) {
      // An empty bucket has no front() or back(), and calling them would be undefined.
      if (c.buckets[b].anchors.empty()) continue;
      for (TimeAnchor a : {c.buckets[b].anchors.front(), c.buckets[b].anchors.back()}) {
        auto got = ds->get_by_anchor("emb", *root, a);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(*got, std::optional(exact(a, b))) << a;
      }
    }
    // 4999 lies just below the bucket that starts at 5000 and above the one that ends at 2057. A
    // missing anchor is a successful lookup with no value, not an error, and this holds for an
    // empty root too.
    for (TimeAnchor absent : {TimeAnchor{0}, TimeAnchor{4999}, TimeAnchor{1} << 39}) {
      auto got = ds->get_by_anchor("emb", *root, absent);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, std::nullopt) << absent;
    }

    // An unchanged field gives the same pages and root.
    auto again = ds->build_anchor_index("emb");
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(*again, *root);
  }
}

TEST_F(AnchorIndexBuildTest, KeepsRepeatedAnchorsInBucketAndRecordOrder) {
  // 7 is held twice in bucket 1 (positions 1 and 2) and once in bucket 0.
  auto ds = handle({{{9, 7, 3}}, {{4, 7, 7}}});
  auto root = ds->build_anchor_index("emb");
  ASSERT_TRUE(root.has_value()) << root.error().display();
  const PkPage root_page = PkPage::parse(PkPage::Kind::Root, get(*root).view()).value();
  ASSERT_EQ(root_page.size(), 1u);
  const Bytes leaf_bytes = get(root_page.address(0));
  const PkPage leaf = PkPage::parse(PkPage::Kind::Leaf, leaf_bytes.view()).value();

  struct Row {
    TimeAnchor anchor;
    size_t bucket;
    uint32_t position;
  };
  // Rows sort by anchor, then bucket, then position within the bucket as it was written. Bucket 0
  // holds 9, 7, 3, so anchor 3 comes first with position 2, and the three 7s follow as (0, 1), (1,
  // 1), (1, 2).
  const std::vector<Row> expected = {{3, 0, 2}, {4, 1, 0}, {7, 0, 1}, {7, 1, 1}, {7, 1, 2}, {9, 0, 0}};
  ASSERT_EQ(leaf.size(), expected.size());
  for (uint32_t i = 0; i < leaf.size(); ++i) {
    EXPECT_EQ(leaf.anchor(i), expected[i].anchor) << i;
    // A leaf record points to the rerank vector storage, not to the bucket object, which is why
    // the build needs rerank on.
    EXPECT_EQ(leaf.address(i), *entries[expected[i].bucket].rerank_storage_hash) << i;
    EXPECT_EQ(leaf.position(i), expected[i].position) << i;
  }
  auto got = ds->get_by_anchor("emb", *root, 7);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // With three records under anchor 7, the lookup gives the first in leaf order, the vector {7, 0}
  // from bucket 0. A record from bucket 1 would read {7, 1}.
  EXPECT_EQ(*got, std::optional(exact(7, 0)));
}

TEST_F(AnchorIndexBuildTest, Refusals) {
  struct Case {
    const char* name;
    std::vector<Bucket> buckets;
    std::string field;
    // None: the substituted last bucket's address mismatch.
    std::optional<DatasetError> error;
  };
  // In the first two rows a good bucket comes before the bad one, so the build has to check later
  // entries too and may not stop at the first.
  const std::vector<Case> cases = {
      {"rerank off",
       {{{1, 2}}, {{3}, false}},
       "emb",
       DatasetError::config("build_anchor_index requires rerank=true (no rerank VS on entry)")},
      {"substituted bucket", {{{1, 2}}, {{3}, true, true}}, "emb", std::nullopt},
      {"no field track", {{{1}}}, "unbound", DatasetError::config("no field track `unbound`")},
      {"bad modality",
       {{{1}}},
       "odd",
       DatasetError::protocol("modality `embedding..f32`: " + ModalityTag::parse("embedding..f32").error().display())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = handle(c.buckets);
    auto got = ds->build_anchor_index(c.field);
    ASSERT_FALSE(got.has_value());
    if (c.error) {
      EXPECT_EQ(got.error(), *c.error) << got.error().display();
    } else {
      const SpatialBucketEntry& e = entries.back();
      const std::string key = ObjectKey::spatial_bucket(timeline, tag(), e.spatial_key, e.bucket_address).to_path();
      // The expected error names both hashes, so the second is computed from the bytes the store
      // now holds under the entry's key.
      const Multihash stored = Multihash::hash_bytes(store->get(key, std::nullopt).value().bytes.view());
      EXPECT_EQ(got.error(), fetch::bucket_hash_mismatch(e.bucket_address, stored)) << got.error().display();
    }
  }
}

}  // namespace anchor_index_build_test
}  // namespace kelvora
