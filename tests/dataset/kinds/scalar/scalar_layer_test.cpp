// Scalar layers against a memory store: refusals that write nothing, the
// value buckets, the index shape per value type and the published binding.
#include "dataset/kinds/scalar/layer.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/id_list.h"
#include "dataset/view.h"
#include "support/dataset_fixture.h"

namespace kelvora {
namespace scalar_layer_test {

// Adds scalar layers on top of the image field of a newly created dataset and judges each call by
// what it leaves behind: the ref head, the manifest and objects read back from the store, and the
// view that the open handle shows. Lookups go from a field name to its binding in the head
// manifest, then to the stored Track, then to the inline entries or B-tree reference in that
// Track. The helpers read the store afresh, so what they return depends on whether they run before
// or after a layer is added.
constexpr std::array<uint8_t, 16> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// gtest builds a new fixture for each test, so a layer name used in one test cannot collide with
// the same name in another.
class ScalarLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds = test::create_dataset(store, test::schema_of({{"img", true, FieldKind::Image{"jpeg", {}, {}}}}), kNonce);
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests use `ds`
    // without a null check.
    ASSERT_NE(ds, nullptr);
  }

  Multihash ref() { return test::ref_head(*store).value(); }
  Manifest head() { return test::head_manifest(*store); }
  TrackEntry binding(std::string_view field) { return test::active_binding(head(), field); }
  Track track_of(const TrackEntry& e) { return test::stored_track(*store, e, ObjectKind::ScalarBucket); }
  std::vector<uint8_t> bucket_bytes(const TrackEntry& e, const ScalarBucketEntry& b) {
    auto tag = ModalityTag::parse(e.modality).value();
    auto got = store->get(ObjectKey::bucket(e.timeline, tag, b.bucket_address).to_path(), std::nullopt).value();
    const ByteView v = got.bytes.view();
    return std::vector<uint8_t>(v.begin(), v.end());
  }
  // Counts objects of whatever kind. An object overwritten in place leaves the count unchanged, so
  // the refusal test compares the ref head as well.
  size_t object_count() { return store->list("").value().size(); }

  // Declared ahead of `ds`: members are destroyed in reverse order, so the handle goes first.
  std::shared_ptr<Connector> store = MemoryConnector::create();
  std::unique_ptr<Dataset> ds;
};

TEST_F(ScalarLayerTest, RefusalsWriteNothing) {
  // The first sample fits Int and the second does not, so the refusal must come before the good
  // sample leaves anything in the store.
  const std::vector<ScalarLayerSample> float_among_ints = {{1, ScalarValue::integer(3)},
                                                           {2, ScalarValue::floating(0.5)}};
  // Coverage is half open, so the largest anchor needs an end one above it, and UINT64_MAX + 1
  // does not fit in 64 bits.
  const std::vector<ScalarLayerSample> max_anchor = {{std::numeric_limits<uint64_t>::max(), ScalarValue::integer(1)}};
  struct Case {
    std::string name;
    std::string parent;
    // A view into the vectors declared above, which must outlive the table.
    std::span<const ScalarLayerSample> samples;
    DatasetError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"", "img", {}, DatasetError::Kind::Config, "layer field name must not be empty"},
      // The dotted name is refused even though the parent is unknown.
      {"a.b", "nope", {}, DatasetError::Kind::Schema, ""},
      {"img", "img", {}, DatasetError::Kind::Schema, "field `img` already exists in schema"},
      {"s", "nope", {}, DatasetError::Kind::Schema, "parent field `nope` not in schema; can't layer onto it"},
      {"s", "img", float_among_ints, DatasetError::Kind::Schema,
       "layer `s`: value Float(0.5) doesn't match declared value_type Int"},
      {"s", "img", max_anchor, DatasetError::Kind::Schema,
       "sample 0 time_anchor is u64::MAX and cannot form a non-empty extent"},
  };
  // Taken once before the loop, so the comparison at the end covers all the refusals together.
  const Multihash before = ref();
  const size_t objects = object_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.parent);
    // Three rows share the name `s`. That works because a refused call adds no field; otherwise a
    // later row would fail as already existing instead of with its own text.
    auto r = ds->add_scalar_layer(c.name, c.parent, ScalarType::Int, c.samples);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    if (!c.text.empty()) {
      EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
    }
  }
  EXPECT_EQ(ref(), before);
  EXPECT_EQ(object_count(), objects);
  // The open handle must not show the refused field either, apart from what the store holds.
  EXPECT_EQ(ds->view()->schema.field("s"), nullptr);
}

TEST_F(ScalarLayerTest, BucketsHoldDistinctAnchorsPerValue) {
  // Repeats the pair (7, 1), gives anchor 7 two values and puts anchor 3 last. Grouping therefore
  // has to drop the repeat, let one anchor sit in two buckets and sort the ids inside a bucket.
  const std::vector<ScalarLayerSample> samples = {{7, ScalarValue::integer(1)},
                                                  {7, ScalarValue::integer(1)},
                                                  {7, ScalarValue::integer(2)},
                                                  {3, ScalarValue::integer(2)}};
  // Read before the layer is added, because the role checked below names the Track the parent had
  // at that moment.
  const Multihash parent_track = ds->view()->field_tracks.at("img").track;
  const Multihash published = ds->add_scalar_layer("score", "img", ScalarType::Int, samples).value();
  EXPECT_EQ(published, ref());
  const TrackEntry e = binding("score");
  EXPECT_EQ(e.modality, "scalar.i64.field=score");
  EXPECT_EQ(e.kind, "event");
  EXPECT_EQ(e.role, "layer-of:" + parent_track.to_base32());
  // Half open: the lowest anchor is 3 and the highest is 7, so the end is 7 + 1 = 8.
  EXPECT_EQ(e.coverage, (std::pair<uint64_t, uint64_t>{3, 8}));
  // The handle sees the new binding without being reopened.
  EXPECT_EQ(ds->view()->field_tracks.at("score").track, e.address);
  ASSERT_NE(ds->view()->schema.field("score"), nullptr);
  EXPECT_FALSE(ds->view()->schema.field("score")->required);

  const Track track = track_of(e);
  const auto* reference = track.object_index.get<ScalarBTreeReference>();
  ASSERT_NE(reference, nullptr);
  // Entries count distinct values: four samples make three distinct pairs but two values.
  EXPECT_EQ(reference->total_entries, 2u);
  // The bitmaps: value 1 at {7} once, value 2 at {3, 7}.
  const std::vector<uint64_t> one = {7};
  const std::vector<uint64_t> two = {3, 7};
  EXPECT_NE(ds->view()->field_tracks.at("score").index.get<FieldIndexEntry::One>(), nullptr);
  auto tag = ModalityTag::parse(e.modality).value();
  for (const auto& ids : {one, two}) {
    // A bucket's address is the hash of its bytes, so finding an object at the address computed
    // from the expected ids confirms its content without reading it.
    const Multihash address = Multihash::hash_bytes(util::roaring_serialize_ids(ids));
    EXPECT_TRUE(store->head(ObjectKey::bucket(e.timeline, tag, address).to_path()).has_value());
  }
  // A second layer of the same name is refused as existing.
  auto again = ds->add_scalar_layer("score", "img", ScalarType::Int, samples);
  ASSERT_FALSE(again.has_value());
  // The comparison with npos is false when the text is found, so this expects the text to be
  // present.
  EXPECT_EQ(again.error().display().find("field `score` already exists in schema") == std::string::npos, false);
}

TEST_F(ScalarLayerTest, IndexShapePerValueType) {
  const std::vector<ScalarLayerSample> flags = {{4, ScalarValue::boolean(true)}, {2, ScalarValue::boolean(false)}};
  // Given in reverse of the expected order b, ca, cat, so neither input order nor anchor order can
  // pass for value order.
  const std::vector<ScalarLayerSample> labels = {
      {1, ScalarValue::categorical("cat")}, {2, ScalarValue::categorical("ca")}, {3, ScalarValue::categorical("b")}};
  const std::vector<ScalarLayerSample> words = {{9, ScalarValue::string("x")}};
  ASSERT_TRUE(ds->add_scalar_layer("flag", "img", ScalarType::Bool, flags));
  ASSERT_TRUE(ds->add_scalar_layer("label", "img", ScalarType::Categorical, labels));
  ASSERT_TRUE(ds->add_scalar_layer("word", "img", ScalarType::String, words));
  ASSERT_TRUE(ds->add_scalar_layer("empty", "img", ScalarType::String, {}));

  // Works for inline Tracks alone: both pointers are dereferenced unchecked, and a Track holding a
  // B-tree reference has no inline list to return.
  auto inline_values = [&](std::string_view field) {
    const Track t = track_of(binding(field));
    std::vector<std::vector<uint8_t>> out;
    for (const ScalarBucketEntry& b : *t.object_index.get<TrackEntries>()->get<std::vector<ScalarBucketEntry>>()) {
      const ByteView v = b.value.view();
      out.push_back(std::vector<uint8_t>(v.begin(), v.end()));
    }
    return out;
  };
  auto cbor = [](const ScalarValue& v) { return v.to_cbor_bytes(); };
  EXPECT_EQ(inline_values("flag"),
            (std::vector<std::vector<uint8_t>>{cbor(ScalarValue::boolean(false)), cbor(ScalarValue::boolean(true))}));
  EXPECT_EQ(inline_values("label"), (std::vector<std::vector<uint8_t>>{cbor(ScalarValue::categorical("b")),
                                                                       cbor(ScalarValue::categorical("ca")),
                                                                       cbor(ScalarValue::categorical("cat"))}));
  // One value is enough for a String layer to get a B-tree: the shape follows the type, not the
  // number of values.
  EXPECT_NE(track_of(binding("word")).object_index.get<ScalarBTreeReference>(), nullptr);
  // Without samples even a String layer keeps an empty inline list in place of a B-tree.
  EXPECT_TRUE(inline_values("empty").empty());
  // With no anchors to take a range from, the binding still carries the non-empty extent [0, 1).
  EXPECT_EQ(binding("empty").coverage, (std::pair<uint64_t, uint64_t>{0, 1}));
}

}  // namespace scalar_layer_test
}  // namespace kelvora
