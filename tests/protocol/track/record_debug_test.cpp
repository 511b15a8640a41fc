// Debug texts of the records the storage and query layers pass around: Track
// index forms and leaf entries, typed-array declarations and the small
// enumerations they use, in compact and alternate form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/connector.h"
#include "core/debug.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/spatial_key.h"
#include "protocol/registry/typed_array/declaration.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/track/geometry.h"
#include "protocol/track/hot_shard/typed.h"
#include "protocol/track/index_page.h"
#include "protocol/track/track.h"
#include "support/debug_rows.h"

namespace kelvora {
namespace record_debug_test {

using test::debug_row;
using test::expect_debug_rows;

const Multihash kA = Multihash::hash_bytes(as_bytes(std::string_view("a")));
const Multihash kB = Multihash::hash_bytes(as_bytes(std::string_view("b")));
const std::string A = "Multihash(" + kA.to_base32() + ")";
const std::string B = "Multihash(" + kB.to_base32() + ")";

SpatialKey key101() {
  const uint8_t bits[] = {1, 0, 1};
  return SpatialKey::from_bits(bits);
}

ArraySemantics semantics() {
  return ArraySemantics{Dtype::U8, ByteOrder::Big, "depth", "", "cam \"0\"", "hw"};
}
const std::string kSemantics =
    R"(ArraySemantics { dtype: U8, endianness: Big, semantic_type: "depth", units: "", frame: "cam \"0\"", )"
    R"(axis_order: "hw" })";

TEST(RecordDebug, References) {
  expect_debug_rows({
      debug_row(ByteRange{10, 20}, "ByteRange { start: 10, end: 20 }", "ByteRange {\n    start: 10,\n    end: 20,\n}"),
      debug_row(PagedReference{kA, 3, 100, 2, 64},
          "PagedReference { root: " + A + ", page_count: 3, total_items: 100, tree_height: 2, fanout: 64 }",
          "PagedReference {\n    root: " + A +
              ",\n    page_count: 3,\n    total_items: 100,\n    tree_height: 2,\n    fanout: 64,\n}"),
      debug_row(ScalarBTreeReference{kB, 4, 9, 1},
          "ScalarBTreeReference { root: " + B + ", page_count: 4, total_entries: 9, tree_height: 1 }",
          "ScalarBTreeReference {\n    root: " + B + ",\n    page_count: 4,\n    total_entries: 9,\n    tree_height: 1,\n}"),
  });
}

TEST(RecordDebug, LeafEntries) {
  expect_debug_rows({
      debug_row(FragmentEntry{0, 10, 99, kA, false, std::nullopt},
          "FragmentEntry { t_start: 0, t_end: 10, byte_size: 99, fragment_address: " + A +
              ", is_manifest: false, pack_offset: None }",
          "FragmentEntry {\n    t_start: 0,\n    t_end: 10,\n    byte_size: 99,\n    fragment_address: " + A +
              ",\n    is_manifest: false,\n    pack_offset: None,\n}"),
      debug_row(FragmentEntry{1, 2, 3, kB, true, 4096},
          "FragmentEntry { t_start: 1, t_end: 2, byte_size: 3, fragment_address: " + B +
              ", is_manifest: true, pack_offset: Some(4096) }",
          "FragmentEntry {\n    t_start: 1,\n    t_end: 2,\n    byte_size: 3,\n    fragment_address: " + B +
              ",\n    is_manifest: true,\n    pack_offset: Some(\n        4096,\n    ),\n}"),
      debug_row(ScalarBucketEntry{Bytes(std::vector<uint8_t>{0x61, 0}), 5, 6, kB, 128, 16},
          "ScalarBucketEntry { value: [97, 0], t_start: 5, t_end: 6, bucket_address: " + B +
              ", pack_offset: Some(128), byte_size: Some(16) }",
          "ScalarBucketEntry {\n    value: [\n        97,\n        0,\n    ],\n    t_start: 5,\n    t_end: 6,\n"
          "    bucket_address: " +
              B + ",\n    pack_offset: Some(\n        128,\n    ),\n    byte_size: Some(\n        16,\n    ),\n}"),
      debug_row(SpatialBucketEntry{key101(), 1, 2, 3, kA, 7, kB},
          "SpatialBucketEntry { spatial_key: SpatialKey(101), t_start: 1, t_end: 2, byte_size: 3, bucket_address: " +
              A + ", table_id: Some(7), rerank_storage_hash: Some(" + B + ") }",
          "SpatialBucketEntry {\n    spatial_key: SpatialKey(101),\n    t_start: 1,\n    t_end: 2,\n    byte_size: 3,\n"
          "    bucket_address: " +
              A + ",\n    table_id: Some(\n        7,\n    ),\n    rerank_storage_hash: Some(\n        " + B +
              ",\n    ),\n}"),
      debug_row(SpatialBucketEntry{SpatialKey(), 0, 1, 1, kA, std::nullopt, std::nullopt},
          "SpatialBucketEntry { spatial_key: SpatialKey(), t_start: 0, t_end: 1, byte_size: 1, bucket_address: " + A +
              ", table_id: None, rerank_storage_hash: None }",
          "SpatialBucketEntry {\n    spatial_key: SpatialKey(),\n    t_start: 0,\n    t_end: 1,\n    byte_size: 1,\n"
          "    bucket_address: " +
              A + ",\n    table_id: None,\n    rerank_storage_hash: None,\n}"),
      debug_row(TimeBatchEntry{100, 200, 3, kA},
          "TimeBatchEntry { t_start: 100, t_end: 200, time_bucket: 3, batch_address: " + A + " }",
          "TimeBatchEntry {\n    t_start: 100,\n    t_end: 200,\n    time_bucket: 3,\n    batch_address: " + A + ",\n}"),
      debug_row(UnbucketedEntry{kB, 42}, "UnbucketedEntry { item_hash: " + B + ", time_anchor: 42 }",
          "UnbucketedEntry {\n    item_hash: " + B + ",\n    time_anchor: 42,\n}"),
  });
}

TEST(RecordDebug, IndexFormsAndEntryLists) {
  const TimeBatchEntry batch{1, 2, 0, kA};
  const std::string batch_text = "TimeBatchEntry { t_start: 1, t_end: 2, time_bucket: 0, batch_address: " + A + " }";
  expect_debug_rows({
      debug_row(ObjectIndex(TrackEntries(std::vector<FragmentEntry>{})), "Inline(Fragment([]))",
          "Inline(\n    Fragment(\n        [],\n    ),\n)"),
      debug_row(ObjectIndex(PagedReference{kA, 1, 2, 1, 8}),
          "Paged(PagedReference { root: " + A + ", page_count: 1, total_items: 2, tree_height: 1, fanout: 8 })",
          "Paged(\n    PagedReference {\n        root: " + A +
              ",\n        page_count: 1,\n        total_items: 2,\n        tree_height: 1,\n        fanout: 8,\n"
              "    },\n)"),
      debug_row(ObjectIndex(ScalarBTreeReference{kB, 1, 0, 0}),
          "ScalarBTree(ScalarBTreeReference { root: " + B + ", page_count: 1, total_entries: 0, tree_height: 0 })",
          "ScalarBTree(\n    ScalarBTreeReference {\n        root: " + B +
              ",\n        page_count: 1,\n        total_entries: 0,\n        tree_height: 0,\n    },\n)"),
      debug_row(ObjectIndex(ObjectIndex::HotOverlay{kA, kB}), "HotOverlay { base_track: " + A + ", hot_shard: " + B + " }",
          "HotOverlay {\n    base_track: " + A + ",\n    hot_shard: " + B + ",\n}"),
      debug_row(TrackEntries(std::vector<SpatialBucketEntry>{}), "SpatialBucket([])", "SpatialBucket(\n    [],\n)"),
      debug_row(TrackEntries(std::vector<TimeBatchEntry>{batch, batch}), "TimeBatch([" + batch_text + ", " + batch_text + "])",
          "TimeBatch(\n    [\n        TimeBatchEntry {\n            t_start: 1,\n            t_end: 2,\n"
          "            time_bucket: 0,\n            batch_address: " +
              A +
              ",\n        },\n        TimeBatchEntry {\n            t_start: 1,\n            t_end: 2,\n"
              "            time_bucket: 0,\n            batch_address: " +
              A + ",\n        },\n    ],\n)"),
      debug_row(TrackEntries(std::vector<UnbucketedEntry>{{kB, 9}}),
          "Unbucketed([UnbucketedEntry { item_hash: " + B + ", time_anchor: 9 }])",
          "Unbucketed(\n    [\n        UnbucketedEntry {\n            item_hash: " + B +
              ",\n            time_anchor: 9,\n        },\n    ],\n)"),
      debug_row(TrackEntries::graph_pages({kA, kB}), "GraphPage([" + A + ", " + B + "])",
          "GraphPage(\n    [\n        " + A + ",\n        " + B + ",\n    ],\n)"),
      debug_row(TrackEntries::constant(kA), "Constant(" + A + ")", "Constant(\n    " + A + ",\n)"),
      debug_row(TrackEntries(std::vector<ScalarBucketEntry>{}), "ScalarBucket([])", "ScalarBucket(\n    [],\n)"),
  });
}

TEST(RecordDebug, ArrayLayouts) {
  DenseArrayType dense;
  dense.dtype = Dtype::I16;
  dense.shape = {2, 3};
  dense.codec = ArrayCodec::Npy;
  dense.layout = ArrayOrder::F;
  dense.semantic_type = "image";
  dense.units = "m\\s";
  dense.axis_order = "hw";
  expect_debug_rows({
      debug_row(ArrayLayout(dense),
          R"(Dense(DenseArrayType { dtype: I16, shape: [2, 3], endianness: Little, layout: F, codec: Npy, )"
          R"(semantic_type: "image", units: "m\\s", frame: "", axis_order: "hw" }))",
          "Dense(\n    DenseArrayType {\n        dtype: I16,\n        shape: [\n            2,\n            3,\n"
          "        ],\n        endianness: Little,\n        layout: F,\n        codec: Npy,\n"
          "        semantic_type: \"image\",\n        units: \"m\\\\s\",\n        frame: \"\",\n"
          "        axis_order: \"hw\",\n    },\n)"),
      debug_row(ArrayLayout(ArrayLayout::Ragged{{}, semantics()}), "Ragged { inner_shape: [], semantics: " + kSemantics + " }",
          "Ragged {\n    inner_shape: [],\n    semantics: ArraySemantics {\n        dtype: U8,\n"
          "        endianness: Big,\n        semantic_type: \"depth\",\n        units: \"\",\n"
          "        frame: \"cam \\\"0\\\"\",\n        axis_order: \"hw\",\n    },\n}"),
      // The shape is a two-element list, not a pair.
      debug_row(ArrayLayout(ArrayLayout::SparseCsr{{3, 5}, semantics()}),
          "SparseCsr { shape: [3, 5], semantics: " + kSemantics + " }",
          "SparseCsr {\n    shape: [\n        3,\n        5,\n    ],\n    semantics: ArraySemantics {\n"
          "        dtype: U8,\n        endianness: Big,\n        semantic_type: \"depth\",\n        units: \"\",\n"
          "        frame: \"cam \\\"0\\\"\",\n        axis_order: \"hw\",\n    },\n}"),
  });
}

// Each variant's position selects its name.
template <class E>
void expect_names(const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    const E v(static_cast<typename E::Value>(i));
    EXPECT_EQ(debug_string(v), names[i]);
    EXPECT_EQ(debug_string_alt(v), names[i]);
  }
}

TEST(RecordDebug, EnumerationsWithoutFields) {
  expect_names<ObjectKind>({"Fragment", "VideoItem", "GeometryItem", "SpatialBucket", "TimeBucketedBatch",
                            "Unbucketed", "GraphPage", "Constant", "ScalarBucket"});
  expect_names<TrackKind>({"Continuous", "Event", "Constant"});
  expect_names<ScalarType>({"Int", "Float", "Bool", "String", "Categorical", "Timestamp"});
  expect_names<GeometryFamily>({"Point", "Splat", "Mesh"});
  expect_names<Dtype>({"F32", "F64", "I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64"});
  expect_names<ByteOrder>({"Little", "Big"});
  expect_names<ArrayOrder>({"C", "F"});
  expect_names<ArrayCodec>({"Raw", "Npy"});
  EXPECT_EQ(debug_string(PageKind::Leaf), "Leaf");
  EXPECT_EQ(debug_string(PageKind::Internal), "Internal");
}

// Counts turn hexadecimal on request; key bits and addresses do not.
TEST(RecordDebug, HexadecimalRequest) {
  auto hex = [](const auto& v, DebugHex h) {
    std::string out;
    StringSink sink(out);
    EXPECT_TRUE(debug_to(sink, v, {.alternate = false, .hex = h}).has_value());
    return out;
  };
  const SpatialBucketEntry e{key101(), 255, 4096, 171, kA, 10, std::nullopt};
  EXPECT_EQ(hex(e, DebugHex::Lower),
            "SpatialBucketEntry { spatial_key: SpatialKey(101), t_start: ff, t_end: 1000, byte_size: ab, "
            "bucket_address: " +
                A + ", table_id: Some(a), rerank_storage_hash: None }");
  EXPECT_EQ(hex(e, DebugHex::Upper),
            "SpatialBucketEntry { spatial_key: SpatialKey(101), t_start: FF, t_end: 1000, byte_size: AB, "
            "bucket_address: " +
                A + ", table_id: Some(A), rerank_storage_hash: None }");
  EXPECT_EQ(hex(ScalarBucketEntry{Bytes(std::vector<uint8_t>{0xfe}), 0, 1, kB, std::nullopt, std::nullopt},
                DebugHex::Upper),
            "ScalarBucketEntry { value: [FE], t_start: 0, t_end: 1, bucket_address: " + B +
                ", pack_offset: None, byte_size: None }");
}

}  // namespace record_debug_test
}  // namespace kelvora
