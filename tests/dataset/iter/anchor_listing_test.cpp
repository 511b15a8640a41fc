// The anchor listing over datasets the core builds on a memory store, the
// VideoItem time walk over hand-built page trees, and the pairing of append
// payloads with their anchors.
#include "dataset/iter/anchor_listing.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/constant.h"
#include "dataset/dataset.h"
#include "dataset/fetch/paged.h"
#include "dataset/fetch/verified.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/id_list.h"
#include "dataset/kinds/scalar/layer.h"
#include "dataset/pager/video_item.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/tombstone_fixture.h"
#include "support/video_item_fixture.h"
#include "support/dataset_fixture.h"

namespace kelvora {
namespace anchor_listing_test {

using test::keyed;
using test::RecordingConnector;

constexpr std::array<uint8_t, 16> kNonce = {4, 2, 4, 2, 1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144};
// Held as uint64_t because anchors are unsigned, so kI64Max + 1 is the valid anchor 2^63 and not a
// signed overflow.
constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// As a window end this is exclusive, so a window up to kU64Max still leaves out the anchor 2^64 -
// 1 itself.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

using Anchors = std::vector<uint64_t>;

// Takes the values by copy so that names and values can be moved into the fields. The caller's
// initializer list is gone after the call, so no references into it may be kept.
Sample sample(uint64_t anchor, std::vector<std::pair<std::string, SampleValue>> values) {
  Sample s;
  s.anchor = anchor;
  for (auto& [name, value] : values) s.fields.emplace(std::move(name), std::move(value));
  return s;
}
SampleValue png() { return SampleValue::Image{{0x89, 'P', 'N', 'G'}}; }
SampleValue integer(int64_t v) { return SampleValue::Scalar{ScalarValue::integer(v)}; }
// Two components, matching the emb.dim of 2 set in SetUp; x is the part that tells two vectors
// apart, as vec(1) and vec(-1) do.
SampleValue vec(float x) { return SampleValue::Embedding{std::string(Schema::kDefaultEmbeddingAlgorithm), {x, 1}}; }
// Eight zero bytes fill the shape {2} that array_kind declares, at four bytes per element. Change
// the shape and this size has to change with it.
SampleValue pair_f32() { return SampleValue::Array{std::vector<uint8_t>(8, 0)}; }

// Track and object kind are parameters because the same shape serves twice: as the time-anchored
// field arr (Event, Unbucketed) and as the constant grid.
ArrayFieldKind array_kind(TrackKind track, ObjectKind object) {
  DenseArrayDescriptor d;
  d.shape = {2};
  return ArrayFieldKind::create(TypedArrayDeclaration(d), track, object).value();
}

// Fields of every kind the listing treats differently, all optional:
// arr (array, Unbucketed), cam (image), emb (embedding), geo (geometry),
// n (scalar int), note (text); then grid (constant typed array) and title
// (Global Constant) added with their values.
class AnchorListingTest : public test::DatasetFixture {
 protected:
  // Writes the samples in three calls, then adds the two constants. The expected anchors in the
  // tests below depend on which field each sample carries, so a change to a sample here changes
  // many expected lists. A failed ASSERT in SetUp keeps the test body from running.
  void SetUp() override {
    FieldKind::Embedding emb;
    emb.dim = 2;
    emb.algorithm = std::string(Schema::kDefaultEmbeddingAlgorithm);
    ASSERT_NO_FATAL_FAILURE(create(
        test::schema_of({
            SchemaField{"arr", false, FieldKind::Array{array_kind(TrackKind::Event, ObjectKind::Unbucketed)}},
            SchemaField{"cam", false, FieldKind::Image{"png", std::nullopt, std::nullopt}},
            SchemaField{"emb", false, emb},
            SchemaField{"geo", false, FieldKind::Geometry{GeometryFamily::Point}},
            SchemaField{"n", false, FieldKind::Scalar{ScalarType::Int}},
            SchemaField{"note", false, FieldKind::Text{}},
        }),
        kNonce));
    // Every sample of a batch carries an embedding field the batch grows.
    std::vector<Sample> with_vectors;
    // Both samples of this batch carry emb and n, but only anchor 100 carries cam. This gives one
    // anchor shared by three fields and one without an image.
    with_vectors.push_back(sample(100, {{"cam", png()}, {"n", integer(1)}, {"emb", vec(1)}}));
    with_vectors.push_back(sample(300, {{"n", integer(2)}, {"emb", vec(-1)}}));
    auto appended = ds->append(std::move(with_vectors));
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    std::vector<Sample> rest;
    // Anchor 200 is appended after 300, so the expected order {100, 200, 300} shows that a listing
    // is sorted by time and not by order of append. It goes in a batch of its own because it has
    // no embedding.
    rest.push_back(sample(200, {{"cam", png()}, {"arr", pair_f32()}}));
    appended = ds->append(std::move(rest));
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    // Anchors from 2^63 - 1 up, which appends refuse but a store written
    // elsewhere may hold; a flush passes them on unchecked.
    std::vector<Sample> past;
    // The value 2^63 - 1 sits exactly on the exclusive end of the window [0, kI64Max), so a
    // listing with that end must leave it out. It carries only n and its neighbour only cam, which
    // lets field filters tell the two apart.
    past.push_back(sample(kI64Max, {{"n", integer(3)}}));
    past.push_back(sample(kI64Max + 1, {{"cam", png()}}));
    // The flush takes the drain guard as an argument, so the guard has to be built on the same
    // store first and stay alive during the call.
    DrainGuard guard(store, "append");
    appended = ds->append_many(guard, std::move(past), AppendOrigin::HotShardFlush, true);
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    const std::string title = "a title";
    // The view points into title's own buffer, so title must outlive this call.
    auto constant = constant::add_global_constant(
        *ds, "title", "title.text", ByteView(reinterpret_cast<const uint8_t*>(title.data()), title.size()));
    ASSERT_TRUE(constant.has_value()) << constant.error().display();
    const std::vector<uint8_t> grid(8, 0);
    // Constants have no time anchors. Once grid and title exist, a listing without a filter must
    // pass over them, while one that names them must fail.
    auto array = constant::add_array_constant(*ds, "grid", array_kind(TrackKind::Constant, ObjectKind::Constant), grid);
    ASSERT_TRUE(array.has_value()) << array.error().display();
  }

  // The start is signed and the end unsigned, so a test can pass both a negative start, which is
  // refused, and an end above 2^63.
  Result<Anchors, DatasetError> list(int64_t start, uint64_t end, std::optional<FieldNameSet> fields = std::nullopt) {
    return iter::list_anchors(*ds, start, end, fields);
  }
  // Gets of objects that belong to the Timeline's Tracks.
  std::vector<std::string> track_object_gets() const {
    // Looks only at calls recorded since the last clear() of the store. Without a clear() first,
    // the reads made by SetUp would be counted too.
    std::vector<std::string> out;
    for (const std::string& call : store->calls()) {
      if (call.starts_with("get " + ds->view()->timeline.to_base32())) out.push_back(call);
    }
    return out;
  }
  // The listing, or no anchors and a failure naming the error.
  Anchors listed(int64_t start, uint64_t end, std::optional<FieldNameSet> fields = std::nullopt) {
    // ADD_FAILURE is used because the ASSERT macros need a function that returns void. The test
    // goes on with an empty list, so the caller's own comparison may fail as well.
    auto got = list(start, end, std::move(fields));
    if (!got) {
      ADD_FAILURE() << got.error().display();
      return {};
    }
    return *got;
  }
  ModalityTag tag_of(const std::string& field) const { return tag(field); }
};

// One table covers window edges, field filters and refusals. An empty error string marks a case
// that must succeed; otherwise want is ignored and the whole error text is compared.
TEST_F(AnchorListingTest, WindowsAndFilters) {
  const std::string constant_array = "config: field `grid` is a Constant typed array: it has no time anchors";
  const std::string global_constant =
      "config: field `title` is a Global Constant: it has no time anchors and cannot be projected here. Read it "
      "with `get_constant`.";
  struct Case {
    const char* name;
    int64_t start;
    uint64_t end;
    std::optional<FieldNameSet> fields;
    Anchors want;
    std::string error;
  };
  // The window is half open: [100, 300) gives 100 and 200, while [101, 301) gives 200 and 300. A
  // missing filter means every listable field, but an empty filter means none. Text fields and
  // unknown names add nothing and raise no error, whereas a geometry field or a constant is
  // refused when named, even beside a good name such as cam. Anchor 100 holds cam, emb and n, yet
  // appears once when all three are named.
  const std::vector<Case> cases = {
      {"every field, default window", 0, kI64Max, std::nullopt, {100, 200, 300}, ""},
      {"every field, all of u64", 0, kU64Max, std::nullopt, {100, 200, 300, kI64Max, kI64Max + 1}, ""},
      {"start in, end out", 100, 300, std::nullopt, {100, 200}, ""},
      {"one past an anchor", 101, 301, std::nullopt, {200, 300}, ""},
      {"end at start", 10, 10, std::nullopt, {}, ""},
      {"end below start", 300, 100, std::nullopt, {}, ""},
      {"empty filter", 0, kU64Max, FieldNameSet{}, {}, ""},
      {"image only", 0, kU64Max, FieldNameSet{"cam"}, {100, 200, kI64Max + 1}, ""},
      {"scalar only", 0, kI64Max, FieldNameSet{"n"}, {100, 300}, ""},
      {"embedding only", 150, kU64Max, FieldNameSet{"emb"}, {300}, ""},
      {"typed array only", 0, kU64Max, FieldNameSet{"arr"}, {200}, ""},
      {"shared anchors once", 0, kU64Max, FieldNameSet{"cam", "emb", "n"}, {100, 200, 300, kI64Max, kI64Max + 1}, ""},
      {"text and unknown names", 0, kU64Max, FieldNameSet{"note", "nope", "CAM"}, {}, ""},
      {"geometry named", 0, kU64Max, FieldNameSet{"geo"}, {}, "config: geometry fields require open_geometry_item"},
      {"constant array named", 0, kU64Max, FieldNameSet{"cam", "grid"}, {}, constant_array},
      {"global constant named", 0, kU64Max, FieldNameSet{"title"}, {}, global_constant},
      {"negative start",
       -1,
       kU64Max,
       std::nullopt,
       {},
       "config: TimeRange start_ns must be \u2265 0 (anchors are u64-ns since Genesis origin)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = list(c.start, c.end, c.fields);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), DatasetError::Kind::Config);
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

TEST_F(AnchorListingTest, RefusalsAndEmptyFiltersReadNoFieldData) {
  // Drops the calls made by SetUp, so that the checks below see only what the listings do.
  store->clear();
  // A negative start has to be refused before the store is touched, which the empty call log
  // proves.
  ASSERT_FALSE(list(-5, kU64Max).has_value());
  EXPECT_TRUE(store->calls().empty());
  ASSERT_EQ(list(0, kU64Max, FieldNameSet{}).value(), Anchors{});
  // Only the scalar field's Track is read, to find a hot overlay.
  for (const std::string& call : track_object_gets()) {
    // The match is on a path segment of field n's Track. A read of a bucket, or of another field's
    // Track, lacks that segment and fails here.
    EXPECT_NE(call.find("/scalar.i64.field=n/track/"), std::string::npos) << call;
  }

  // A dataset without fields refuses the window the same way.
  auto bare = Dataset::create("bare", Schema{}, store, kNonce, Publisher::core_package());
  ASSERT_TRUE(bare.has_value()) << bare.error().display();
  // Creating the dataset may use the store too, so the log is cleared again before the refusal is
  // measured.
  store->clear();
  // The most negative start is paired with end 0. The window could hold no anchor anyway, yet it
  // must still be refused and not answered with an empty list.
  auto refused = iter::list_anchors(**bare, std::numeric_limits<int64_t>::min(), 0, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DatasetError::Kind::Config);
  EXPECT_TRUE(store->calls().empty());
  EXPECT_EQ(iter::list_anchors(**bare, 0, kU64Max, std::nullopt).value(), Anchors{});
}

TEST_F(AnchorListingTest, TombstonesInsideTheWindowAreRemoved) {
  // Anchor 7 belongs to no sample, so a tombstone without a match must do no harm. For field n in
  // [250, kU64Max) the candidates are 300 and 2^63 - 1, and removing 300 leaves the latter.
  tombstone({7, 200, 300});
  EXPECT_EQ(listed(0, kI64Max), (Anchors{100}));
  EXPECT_EQ(listed(250, kU64Max, FieldNameSet{"n"}), (Anchors{kI64Max}));
  EXPECT_EQ(iter::list_anchors(*ds, 0, 250, FieldNameSet{"cam"}).value(), (Anchors{100}));
}

// A bucket whose bytes were replaced under its key must fail the listing,
// never change what it counts.
TEST_F(AnchorListingTest, ReplacedBucketsAreRefused) {
  const ModalityTag emb = tag_of("emb");
  // Walks the embedding field's Track to learn a real bucket address and spatial key. Both are
  // needed to build the key under which the bucket's bytes are stored.
  const auto spatial = fetch::walk_spatial_track(*ds, ds->view()->field_tracks.at("emb").track, emb).value();
  ASSERT_FALSE(spatial.empty());
  const SpatialBucketEntry& bucket = spatial.front();
  const std::string bucket_key =
      ObjectKey::spatial_bucket(ds->view()->timeline, emb, bucket.spatial_key, bucket.bucket_address).to_path();

  // The appends pack the scalar values into buckets; the listing reads
  // verified ranges of them.
  const std::string probe = ObjectKey::bucket(ds->view()->timeline, tag_of("n"), bucket.bucket_address).to_path();
  const auto packs = store->inner()->list(probe.substr(0, probe.rfind('/') + 1)).value();
  ASSERT_FALSE(packs.empty());

  // A layer writes one whole bucket per value: the listing hashes it whole.
  const std::vector<ScalarLayerSample> labels = {{100, ScalarValue::categorical("a")},
                                                 {400, ScalarValue::categorical("b")}};
  // Anchor 400 exists in no other field, so its appearance in the next listing shows that the
  // layer's own anchors are counted.
  ASSERT_TRUE(ds->add_scalar_layer("lbl", "cam", ScalarType::Categorical, labels).has_value());
  ASSERT_EQ(list(0, kI64Max).value(), (Anchors{100, 200, 300, 400}));
  const ModalityTag lbl = tag_of("lbl");
  const Track layer = *hot_shard::active_scalar_overlay(*ds, ds->view()->field_tracks.at("lbl").track, lbl).value();
  // This reference reaches into the local Track layer, which must stay alive as long as
  // layer_entries is used.
  const auto& layer_entries = *layer.object_index.get<TrackEntries>()->get<std::vector<ScalarBucketEntry>>();
  ASSERT_EQ(layer_entries.size(), 2u);
  // An entry without a pack offset stands for a whole bucket. The case expecting the "scalar
  // bucket" mismatch relies on this, since range reads fail with a different message.
  ASSERT_FALSE(layer_entries[0].pack_offset.has_value());
  const std::string layer_key = ObjectKey::bucket(ds->view()->timeline, lbl, layer_entries[0].bucket_address).to_path();

  struct Case {
    const char* name;
    std::string key;
    std::optional<FieldNameSet> fields;
    std::string label;
    Multihash address;
  };
  const std::vector<Case> cases = {
      {"embedding bucket", bucket_key, FieldNameSet{"emb"}, "bucket", bucket.bucket_address},
      {"whole scalar bucket", layer_key, FieldNameSet{"lbl"}, "scalar bucket", layer_entries[0].bucket_address},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The untouched bytes are kept so that they can be put back after the check; the next case and
    // the later listings need an intact store.
    const Bytes original = store->inner()->get(c.key, std::nullopt).value().bytes;
    std::vector<uint8_t> changed(original.view().begin(), original.view().end());
    // Flipping the last byte keeps the length the same, so only the content hash can reveal the
    // change.
    changed.back() ^= 0xff;
    ASSERT_TRUE(store->inner()->put(c.key, Bytes::copy_from(changed), PutPrecondition::none()).has_value());
    // The damaged bucket is met twice: through a filter naming its field, and through a listing of
    // all fields. Neither may skip it or return a partial list.
    for (const auto& fields : {c.fields, std::optional<FieldNameSet>()}) {
      auto got = list(0, kI64Max, fields);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), DatasetError::Kind::Protocol) << got.error().display();
      if (c.label.empty()) {
        const std::string prefix = "protocol: verified scalar bucket range " + c.address.to_base32() + ": ";
        EXPECT_TRUE(got.error().display().starts_with(prefix)) << got.error().display();
      } else {
        // The expected text is built from the hash of the changed bytes and the address that was
        // asked for, so the error must name both what was found and what was expected.
        EXPECT_EQ(got.error().display(),
                  fetch::content_mismatch(c.label, c.key, changed.size(), Multihash::hash_bytes(changed), c.address)
                      .display());
      }
    }
    ASSERT_TRUE(store->inner()->put(c.key, original, PutPrecondition::none()).has_value());
    // A good listing after the restore shows that the earlier failure was not remembered.
    EXPECT_FALSE(listed(0, kI64Max, c.fields).empty());
  }

  // Packs: the first append's pack holds two values and is read whole, the
  // second's holds one and is read as a verified range.
  ASSERT_EQ(packs.size(), 2u);
  std::set<std::string> forms;
  for (const ListEntry& pack : packs) {
    SCOPED_TRACE(pack.path);
    // The last path segment is the content address in base32. It is parsed back here because both
    // forms of the error message name it.
    const Multihash address = Multihash::parse_base32(pack.path.substr(pack.path.rfind('/') + 1)).value();
    const Bytes original = store->inner()->get(pack.path, std::nullopt).value().bytes;
    std::vector<uint8_t> changed(original.view().begin(), original.view().end());
    changed.back() ^= 0xff;
    ASSERT_TRUE(store->inner()->put(pack.path, Bytes::copy_from(changed), PutPrecondition::none()).has_value());
    // The end is kU64Max and not kI64Max because one of the packs holds only the anchor 2^63 - 1,
    // which the smaller window would leave out.
    auto got = list(0, kU64Max, FieldNameSet{"n"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), DatasetError::Kind::Protocol) << got.error().display();
    const std::string whole =
        fetch::content_mismatch("scalar bucket", pack.path, changed.size(), Multihash::hash_bytes(changed), address)
            .display();
    const std::string range = "protocol: verified scalar bucket range " + address.to_base32() + ": ";
    // Packs are listed by path, which does not tell which append wrote them. The form of the read
    // is therefore taken from the error itself, and the set collected here must end up holding
    // both forms.
    if (got.error().display() == whole) {
      forms.insert("whole");
    } else {
      EXPECT_TRUE(got.error().display().starts_with(range)) << got.error().display();
      forms.insert("range");
    }
    ASSERT_TRUE(store->inner()->put(pack.path, original, PutPrecondition::none()).has_value());
  }
  EXPECT_EQ(forms, (std::set<std::string>{"range", "whole"}));
  EXPECT_EQ(listed(0, kU64Max, FieldNameSet{"n"}), (Anchors{100, 300, kI64Max}));

  // A missing bucket is a Connector failure naming its key.
  ASSERT_TRUE(store->inner()->delete_(bucket_key).has_value());
  auto missing = list(0, kI64Max, FieldNameSet{"emb"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DatasetError::Kind::Connector);
  EXPECT_TRUE(missing.error().display().starts_with("connector: fetch bucket " + bucket_key + ": "))
      << missing.error().display();
}

// Scalar payloads that hash to their address but are not postings.
TEST_F(AnchorListingTest, ScalarPayloadsMustReadAsPostings) {
  const std::vector<ScalarLayerSample> labels = {{100, ScalarValue::categorical("a")}};
  ASSERT_TRUE(ds->add_scalar_layer("lbl", "cam", ScalarType::Categorical, labels).has_value());
  const ModalityTag lbl = tag_of("lbl");
  const Multihash track_address = ds->view()->field_tracks.at("lbl").track;
  const Track layer = *hot_shard::active_scalar_overlay(*ds, track_address, lbl).value();
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    std::optional<Anchors> want;  // none: refused
  };
  // A want of nullopt means the payload must be refused, while an empty Anchors means it is
  // accepted and lists nothing. The empty payload and the truncated bitmap differ in just this
  // way. In the CBOR case the bytes 0x64 and 0x01 0x2c are the expected anchors 100 and 300.
  const std::vector<Case> cases = {
      {"empty payload lists nothing", {}, Anchors{}},
      {"bitmap", util::roaring_serialize_ids(std::vector<uint64_t>{500, 600}), Anchors{500, 600}},
      {"CBOR array", {0x82, 0x18, 0x64, 0x19, 0x01, 0x2c}, Anchors{100, 300}},
      {"unknown leading byte", {0x02, 0, 0, 0}, std::nullopt},
      {"truncated bitmap", {0x01, 5}, std::nullopt},
      {"CBOR map", {0xa0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The address is computed from the payload itself, so the hash check passes and any refusal
    // has to come from reading the postings.
    const Multihash address = Multihash::hash_bytes(c.payload);
    ASSERT_TRUE(store->inner()
                    ->put(ObjectKey::bucket(ds->view()->timeline, lbl, address).to_path(), Bytes::copy_from(c.payload),
                          PutPrecondition::none())
                    .has_value());
    // The handle's cached Track names the stored payload.
    std::vector<ScalarBucketEntry> entries =
        *layer.object_index.get<TrackEntries>()->get<std::vector<ScalarBucketEntry>>();
    // The entries are copied afresh from the unchanged layer in each round, so one case's address
    // never carries over into the next.
    entries.front().bucket_address = address;
    Track pointed = layer;
    pointed.object_index = ObjectIndex(TrackEntries(std::move(entries)));
    // The altered Track is cached under the address of the original one, so the Track stored under
    // that address stays as it was. The test depends on the listing finding this cached copy.
    ds->view()->cache->insert<Track>(track_address, std::move(pointed), 1);
    auto got = list(0, kI64Max, FieldNameSet{"lbl"});
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), DatasetError::Kind::Protocol);
      EXPECT_TRUE(got.error().display().starts_with("protocol: scalar postings: ")) << got.error().display();
    }
  }
}

// ---------------------------------------------------------------------------
// VideoItem time indexes, inline and paged, bound to field "clips".

class VideoItemListing : public ::testing::Test {
 public:
  std::shared_ptr<RecordingConnector> store = std::make_shared<RecordingConnector>(MemoryConnector::create());
  Multihash timeline = test::hash_of("timeline");
  // Members are initialized in the order they are declared. Since tag is parsed from modality,
  // modality must stay above it.
  std::string modality = video_item::modality_for_codec("h264");
  ModalityTag tag = ModalityTag::parse(modality).value();
  Multihash item = test::hash_of("item");

  // Returns void because ASSERT_TRUE needs it. A failed put therefore ends only this helper and
  // not the calling test.
  void put(const std::string& path, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(store->inner()->put(path, Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  }
  // Pages are addressed by the hash of their encoded bytes. The address is returned so that a
  // parent page or a Track can refer to the page just stored.
  Multihash put_page(const IndexPage& page) {
    const auto bytes = page.encode().value();
    const Multihash a = Multihash::hash_bytes(bytes);
    put(ObjectKey::track_index_page(timeline, tag, a).to_path(), bytes);
    return a;
  }
  // A handle whose Schema declares "clips" and whose Manifest binds it to
  // `track`.
  std::unique_ptr<Dataset> handle(KeyedTrack track) {
    const auto [manifest, address] = test::put_video_item_manifest(*store->inner(), timeline, modality, track);
    return test::handle_on(store, test::schema_of({{"clips", false, FieldKind::VideoItem{"h264"}}}), timeline, manifest,
                           {{"clips", FieldTrack{address, modality, FieldIndexEntry{}}}});
  }
  // The key is "kkk" followed by a letter, so n = 0 gives "kkka" and n = 1 gives "kkkb". Keys stay
  // distinct and sort in the order of n. The entries share one item, since these tests look only
  // at times and keys.
  VideoItemEntry entry(uint32_t n, uint64_t t_start, uint64_t duration) const {
    ItemKey key(4, 'k');
    key[3] = static_cast<uint8_t>('a' + n);
    return VideoItemEntry{key, t_start, duration, item};
  }
  // Two leaves under one root, each holding one entry; the Track covers
  // [t_min, t_max) as given.
  KeyedTrack two_leaves(const VideoItemEntry& a, const VideoItemEntry& b, uint64_t t_min, uint64_t t_max,
                        uint64_t page_count = 3) {
    const IndexPage leaf_a = pager::video_item_time_leaf(modality, std::vector<VideoItemEntry>{a});
    const IndexPage leaf_b = pager::video_item_time_leaf(modality, std::vector<VideoItemEntry>{b});
    const Multihash at_a = put_page(leaf_a);
    const Multihash at_b = put_page(leaf_b);
    // The leaves have to be stored first, because the root records a summary of each child that
    // includes its address.
    const IndexPage root{std::vector<IndexChild>{*leaf_a.child_summary(at_a), *leaf_b.child_summary(at_b)}, modality,
                         t_min, t_max};
    const Multihash at_root = put_page(root);
    const std::vector<VideoItemEntry> both = {a, b};
    return KeyedTrack{modality, timeline, t_min, t_max, PagedReference{at_root, page_count, 2, 2, 16}, keyed(both)};
  }
  size_t page_gets() const { return store->count("get", timeline.to_base32() + "/" + modality + "/index/"); }
};

TEST_F(VideoItemListing, InlineAndPagedIndexes) {
  const std::vector<VideoItemEntry> inline_entries = {entry(0, 100, 20), entry(1, 120, 10), entry(2, 400, 10)};
  auto inline_ds = handle(KeyedTrack{modality, timeline, 100, 410, inline_entries, keyed(inline_entries)});
  // An item counts by its start and not by its span: the first one covers [100, 120) and so
  // overlaps the window, but it starts before 110 and is left out. The start 400 is just inside
  // the end 401.
  EXPECT_EQ(iter::list_anchors(*inline_ds, 110, 401, std::nullopt).value(), (Anchors{120, 400}));

  std::vector<VideoItemEntry> many;
  for (uint32_t n = 0; n < 5000; ++n) {
    ItemKey key(200, 'k');  // long keys: the index does not fit inline
    // The first four bytes hold n with the highest byte first, so 258 gives 0, 0, 1, 2. Keys are
    // therefore unique and already sorted in the order of n.
    for (int i = 0; i < 4; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
    many.push_back(VideoItemEntry{key, 1000 + uint64_t{n} * 20, 20, item});  // back to back
  }
  // Starts run from 1000 in steps of 20. The last entry begins at 1000 + 4999 * 20 = 100980 and
  // ends at 101000, which is the t_max given to the Track below.
  auto time_index = pager::build_video_item_time_index(modality, many.front().t_start, many, 256);
  ASSERT_TRUE(time_index.has_value()) << time_index.error().display();
  auto& built = *time_index;
  // Guards the purpose of the test: if the index fitted inline, the listing below would never walk
  // any pages.
  ASSERT_TRUE(std::holds_alternative<PagedReference>(built.index));
  // The builders only return the pages, so they must be written to the store before a handle can
  // read them. Time pages and key pages go under different kinds of key.
  for (const auto& p : built.pages) put(ObjectKey::track_index_page(timeline, tag, p.address).to_path(), p.bytes);
  auto keys = pager::build_video_item_key_index(keyed(many), many.front().t_start, 256);
  ASSERT_TRUE(keys.has_value()) << keys.error().display();
  for (const auto& p : keys->pages) put(ObjectKey::video_item_key_index(timeline, tag, p.address).to_path(), p.bytes);
  auto paged = handle(KeyedTrack{modality, timeline, 1000, 1000 + 5000 * 20, built.index, keys->index});
  auto listed = iter::list_anchors(*paged, 0, kU64Max, std::nullopt);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  const Anchors& all = *listed;
  ASSERT_EQ(all.size(), many.size());
  EXPECT_EQ(all.front(), 1000u);
  EXPECT_EQ(all.back(), 1000u + 4999 * 20);
  // The entry at 1000 still covers 1010 but starts before the window, so the result begins at
  // 1020. The end 1041 just admits 1040.
  EXPECT_EQ(iter::list_anchors(*paged, 1010, 1041, FieldNameSet{"clips"}).value(), (Anchors{1020, 1040}));
}

TEST_F(VideoItemListing, WalkRefusalsAndPruning) {
  // This entry covers [100, 150). A neighbour starting at 150 only touches it and is allowed,
  // while one starting at 149 shares one nanosecond and must be refused.
  const VideoItemEntry a = entry(0, 100, 50);
  const VideoItemEntry touching = entry(1, 150, 10);
  const VideoItemEntry overlapping = entry(1, 149, 10);
  struct Case {
    const char* name;
    KeyedTrack track;
    uint64_t start;
    std::optional<Anchors> want;
    std::string error;
    size_t pages_read;
  };
  // Pages built for [100, 160) under a Track that declares [100, 161).
  KeyedTrack wider = two_leaves(a, touching, 100, 160);
  wider.t_max = 161;
  // Building the table already stores the pages of each case. pages_read shows how far a walk
  // gets: a root that disagrees with the Track stops it after one page, and a declared count of 2
  // stops it before the third is fetched. The overlap case reads all three pages before it fails.
  const std::vector<Case> cases = {
      {"back to back", two_leaves(a, touching, 100, 160), 0, Anchors{100, 150}, "", 3},
      {"overlapping", two_leaves(a, overlapping, 100, 159), 0, std::nullopt,
       "protocol: VideoItem time pages contain overlapping entries", 3},
      {"too few pages declared", two_leaves(a, touching, 100, 160, 2), 0, std::nullopt,
       "protocol: VideoItem time range walk exceeded page_count", 2},
      // The first child's t_max is the window's start: only the root and the
      // second leaf are read.
      {"child ending at start", two_leaves(a, touching, 100, 160), 150, Anchors{150}, "", 2},
      {"root against coverage", wider, 0, std::nullopt,
       "protocol: VideoItem time root covers (100, 160) but the Track declares (100, 161)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = handle(c.track);
    // Cleared after the handle is built, so that page_gets() counts only what the listing reads.
    store->clear();
    auto got = iter::list_anchors(*ds, static_cast<int64_t>(c.start), kU64Max, std::nullopt);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
    }
    // Checked for refusals as well as successes, so a walk that gives the right answer but reads
    // too many pages still fails.
    EXPECT_EQ(page_gets(), c.pages_read);
  }
}

// ---------------------------------------------------------------------------
// Pairing payloads with anchors

TEST(CollectExplicitAnchors, PairsPayloadsInSampleOrder) {
  // Samples 0 and 2 hold the only img payloads. Sample 1 has an image under another name, and
  // sample 3 has a scalar under img, which must not be paired. A fresh batch is made for each case
  // because a successful call moves the payloads out.
  const auto make = [] {
    std::vector<Sample> batch(4);
    batch[0].fields.emplace("img", SampleValue::Image{{1}});
    batch[1].fields.emplace("other", SampleValue::Image{{2}});
    batch[2].fields.emplace("img", SampleValue::Image{{3}});
    batch[3].fields.emplace("img", SampleValue::Scalar{ScalarValue::integer(4)});
    return batch;
  };
  struct Case {
    const char* name;
    bool use_explicit;
    std::vector<std::optional<uint64_t>> explicit_anchors;
    uint64_t base;
    std::vector<uint64_t> want;  // anchors of payloads {1} and {3}
    std::string error;
  };
  // A synthesized anchor is base + 1000 times the sample's position in the batch, not its rank
  // among the payloads, so sample 2 gets 5000 + 2000 = 7000. Explicit anchors are picked by the
  // same position, giving 9 and 7. From kU64Max - 2000 sample 2 lands exactly on 2^64 - 1; a base
  // one higher would reach 2^64 and is refused.
  const std::vector<Case> cases = {
      {"synthesized", false, {}, 5000, {5000, 7000}, ""},
      {"explicit", true, {9, 8, 7, 6}, 5000, {9, 7}, ""},
      {"last anchor is 2^64 - 1", false, {}, kU64Max - 2000, {kU64Max - 2000, kU64Max}, ""},
      {"past 2^64 - 1",
       false,
       {},
       kU64Max - 1999,
       {},
       "config: sample 2 of field `img`: time anchor 18446744073709549616 + 1000 \u00d7 2 exceeds 2^64 \u2212 1; "
       "choose a lower base anchor"},
      {"missing explicit anchor",
       true,
       {9, 8},
       0,
       {},
       "config: sample 2 of field `img` carries no explicit time anchor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sample> batch = make();
    auto got = append::collect_explicit_anchors(batch, "img", c.use_explicit, c.explicit_anchors, c.base);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
      // Sample 0 could have been paired in both failing cases, so an unchanged batch shows that
      // anchors are checked before any payload is moved.
      EXPECT_EQ(batch, make());  // nothing moved out
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].first, c.want[0]);
    EXPECT_EQ((*got)[1].first, c.want[1]);
    // The payload bytes 1 and 3 name the samples they came from, which proves that each anchor is
    // joined to its own payload and not merely that the anchors are right.
    EXPECT_EQ((*got)[0].second.view()[0], 1);
    EXPECT_EQ((*got)[1].second.view()[0], 3);
  }
}

}  // namespace anchor_listing_test
}  // namespace kelvora
