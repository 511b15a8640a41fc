// Embedding layers against a memory store: adding a layer over a parent
// field, appending to it, and the publication helpers every layer writer
// ends with.
#include "dataset/kinds/embedding/layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/layer/publish.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/vector/lsh_cosine.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_compressor.h"
#include "protocol/vector/vector_storage.h"
#include "support/embedding_identity_fixture.h"
#include "support/dataset_fixture.h"
#include "support/forwarding_connector.h"

namespace kelvora {
namespace embedding_layer_test {

constexpr std::array<uint8_t, 16> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// This is also the lower end of the range that add_embedding_layer accepts for bucket_max_bytes,
// so tests use it to get the smallest legal buckets.
constexpr uint64_t kMiB = 1048576;
// The modality given to the first 8-dimensional layer that sets neither a version nor
// bucket_max_bytes. Later layers of the same shape get this text plus a suffix such as
// ".version=2".
const std::string kTag = "embedding.f32.dim=8.bucketed";

// A memory store that counts puts and can refuse the puts under a prefix.
class FaultyStore final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;

  std::string refuse_puts_under;  // empty: refuse nothing
  // Counts attempts, refused ones included, so an unchanged count shows that an operation did not
  // even try to write.
  size_t puts = 0;

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    ++puts;
    // The text is searched for anywhere in the path, not just at its start, so a modality between
    // slashes matches wherever that segment stands.
    if (!refuse_puts_under.empty() && path.find(refuse_puts_under) != std::string_view::npos) {
      return std::unexpected(ConnectorError::backend("refused"));
    }
    // The precondition is passed on unchanged, so conditional puts are still decided by the
    // wrapped store.
    return inner_->put(path, std::move(body), precondition);
  }
};

// A raw code takes four bytes per component, so dim 8 gives 32 bytes and dim 262144 gives 1048576.
// The fifth value, true, matters to the substitution case below, which builds a compressor
// differing in that member alone.
VectorCompressor raw_compressor(uint32_t dim) {
  return VectorCompressor{std::string(kRawF32Algorithm), "cosine", dim, dim * 4, true, RawF32Params{}};
}

// Declares an embedding field directly in a Schema, without going through add_embedding_layer. The
// compressor slot stays empty, and the spatial index slot does too unless the caller passes an
// address.
SchemaField plain_embedding(std::string name, uint32_t dim, std::optional<Multihash> spatial_index = {}) {
  return SchemaField{std::move(name), true,
                     FieldKind::Embedding{dim, "kelvora.lsh-cosine", {}, spatial_index, {}, false, {}}};
}

// A unit vector of `dim` values pointing along axis `axis`, optionally
// negated: opposite directions fall into different LSH cells.
std::vector<float> axis_vector(uint32_t dim, uint32_t axis, float sign = 1.0f) {
  std::vector<float> v(dim, 0.0f);
  // The axis wraps at dim, so callers can pass a running index larger than the dimension: axis 9
  // with dim 8 sets component 1.
  v[axis % dim] = sign;
  return v;
}

// Gives the sample at position i the axis i, positive for even i and negative for odd i, so {1, 2,
// 3} yields +axis 0, -axis 1, +axis 2. A call with one anchor therefore yields the same vector
// whatever the anchor is, which puts samples from separate single-anchor calls in the same cell.
std::vector<EmbeddingSample> samples_of(std::initializer_list<uint64_t> anchors, uint32_t dim = 8) {
  std::vector<EmbeddingSample> out;
  uint32_t i = 0;
  for (uint64_t a : anchors) {
    out.push_back({a, axis_vector(dim, i, i % 2 == 0 ? 1.0f : -1.0f)});
    ++i;
  }
  return out;
}

// Starts each test from a dataset "main" that has no embedding field, with an index and a
// compressor already stored for 8-dimensional layers. Tests then change the dataset through ds and
// check the outcome twice, in the handle's view and in what the store holds.
class EmbeddingLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The image field serves as the parent of the layers; the scalar field is there to be refused
    // as an append target.
    ds = test::create_dataset(store, test::schema_of({test::image_field("img"), test::scalar_field("s")}), kNonce);
    ASSERT_NE(ds, nullptr);
    // The layer arguments refer to the index and the compressor by address, so both objects must
    // be in the store before a layer that uses them is added.
    lsh = put_index(lsh_cosine::default_index(8, 3, {}));
    raw = put_compressor(raw_compressor(8));
  }

  Multihash put_object(const ObjectKey& key, const std::vector<uint8_t>& bytes) {
    // The bytes are not compared with the key, which lets a test store an object under an address
    // that is not its hash. EXPECT is used because ASSERT cannot return from a function that has a
    // value to return.
    EXPECT_TRUE(store->put(key.to_path(), Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
    return *key.address();
  }
  Multihash put_index(const SpatialIndex& index) {
    // The address is the hash of the canonical encoding, so equal indexes get equal addresses and
    // the one returned here can go straight into the layer arguments.
    const std::vector<uint8_t> bytes = index.to_canonical_cbor().value();
    return put_object(ObjectKey::spatial_index(Multihash::hash_bytes(bytes)), bytes);
  }
  Multihash put_compressor(const VectorCompressor& compressor) {
    const std::vector<uint8_t> bytes = compressor.to_canonical_cbor().value();
    return put_object(ObjectKey::vector_compressor(Multihash::hash_bytes(bytes)), bytes);
  }

  // Builds arguments that are valid for an 8-dimensional layer over "img". The samples are held as
  // a span, so the caller's vector must outlive the call that uses these arguments.
  EmbeddingLayerArgs args(std::string name, std::span<const EmbeddingSample> samples) {
    return EmbeddingLayerArgs{.name = std::move(name),
                              .parent_field = "img",
                              .dim = 8,
                              .algorithm = "kelvora.lsh-cosine",
                              .spatial_index = lsh,
                              .compressor = raw,
                              .samples = samples};
  }
  Result<Multihash, DatasetError> add(std::string name, std::span<const EmbeddingSample> samples,
                                      const std::function<void(EmbeddingLayerArgs&)>& edit = {}) {
    EmbeddingLayerArgs a = args(std::move(name), samples);
    // The edit runs after the defaults are in place and can override whichever argument it likes,
    // samples included. An empty function is skipped, since calling one would throw.
    if (edit) edit(a);
    return ds->add_embedding_layer(a);
  }

  // Reads the head from the store and not from the handle, so comparing it with ds->view() shows
  // whether the two agree.
  Multihash ref() { return test::ref_head(*store).value(); }
  Manifest head() { return test::head_manifest(*store); }
  static TrackEntry binding(const Manifest& m, std::string_view field) { return test::active_binding(m, field); }
  Track track_of(const TrackEntry& e) { return test::stored_track(*store, e, ObjectKind::SpatialBucket); }
  static std::vector<SpatialBucketEntry> entries_of(const Track& t) {
    // Both lookups are dereferenced unchecked, so the Track must hold its entries inline and they
    // must be spatial bucket entries. The result is a copy, which lets callers pass a temporary
    // Track and loop over what comes back.
    return *t.object_index.get<TrackEntries>()->get<std::vector<SpatialBucketEntry>>();
  }
  // Rebuilds the object path from the binding and the entry together: the address alone is not
  // enough, as the timeline, the modality and the spatial key are part of the key too.
  SpatialBucket bucket_of(const TrackEntry& e, const SpatialBucketEntry& entry) {
    auto tag = ModalityTag::parse(e.modality).value();
    const std::string path =
        ObjectKey::spatial_bucket(e.timeline, tag, entry.spatial_key, entry.bucket_address).to_path();
    return SpatialBucket::decode(store->get(path, std::nullopt).value().bytes).value();
  }

  // Declared before ds, so it is destroyed after it and outlives the handle that was created on
  // it.
  std::shared_ptr<FaultyStore> store = std::make_shared<FaultyStore>(MemoryConnector::create());
  std::unique_ptr<Dataset> ds;
  // Both addresses are initial values that SetUp replaces before a test body runs.
  Multihash lsh = Multihash::hash_bytes(ByteView());
  Multihash raw = Multihash::hash_bytes(ByteView());
};

// --- add_embedding_layer: refusals ---------------------------------------------------

TEST_F(EmbeddingLayerTest, AddRefusalsPublishNothing) {
  const std::vector<uint8_t> spec8_bytes = cbor::to_canonical_vec(identity_fixture::valid_spec(8)).value();
  const Multihash spec8_id = EmbeddingSpec::decode(spec8_bytes).value().spec_id();
  const std::string spec8_tag = modality::embedding_tag(8, {}, {}, "kelvora.lsh-cosine", spec8_id);
  const CborValue spec16 = identity_fixture::valid_spec(16);
  const std::vector<uint8_t> spec16_bytes = cbor::to_canonical_vec(spec16).value();
  SpatialIndex bound_index = lsh_cosine::default_index(8, 3, {});
  bound_index.params = LshCosineParams{2, {}, std::nullopt};
  // The hash of arbitrary bytes serves as a spec id that differs from spec8_id, which is enough to
  // provoke a mismatch without building a second spec.
  bound_index.embedding_spec_id = Multihash::hash_bytes(as_bytes("some spec"));
  const Multihash bound = put_index(bound_index);
  // With dim 262144 the code takes 262144 * 4 = 1048576 bytes and the record 8 more, 1048584 in
  // all. That is just over a 1 MiB bucket, so not even one record fits.
  const Multihash huge_index = put_index(lsh_cosine::default_index(262144, 1, {}));
  const Multihash huge_raw = put_compressor(raw_compressor(262144));
  const Multihash missing = Multihash::hash_bytes(as_bytes("no such compressor"));
  // A compressor stored under another compressor's address.
  const VectorCompressor genuine{std::string(kRawF32Algorithm), "cosine", 8, 32, false, RawF32Params{}};
  const Multihash substituted = Multihash::hash_bytes(genuine.to_canonical_cbor().value());
  // The stored compressor is well formed and has the same dimension and code size as the genuine
  // one, so decoding alone would not reveal the swap; comparing the bytes with the address does.
  put_object(ObjectKey::vector_compressor(substituted), raw_compressor(8).to_canonical_cbor().value());
  // Takes version 2 so that the explicit version case has something to collide with. It has to
  // come before the baselines below, because it writes objects and moves the Ref.
  ASSERT_TRUE(add("claimed", {}, [](EmbeddingLayerArgs& a) { a.version = 2; }));
  const size_t puts_before = store->puts;
  const Multihash head_before = ref();
  const Schema schema_before = ds->view()->schema;

  std::vector<EmbeddingSample> wrong_len = samples_of({1, 2, 3, 4, 5});
  // Sample 0 has a NaN and sample 3 is one value short, yet the expected error names sample 3. The
  // lengths of the whole batch must therefore be checked before the values of its first sample.
  wrong_len[0].vector[0] = std::nanf("");
  wrong_len[3].vector.pop_back();
  std::vector<EmbeddingSample> nan = samples_of({1, 2});
  nan[1].vector[2] = std::numeric_limits<float>::infinity();
  // Extents are half-open, so the end is the last anchor plus one. For the largest 64-bit anchor
  // that sum would wrap to 0, which is why it is refused.
  const std::vector<EmbeddingSample> anchor_max = samples_of({1, std::numeric_limits<uint64_t>::max()});
  const std::vector<EmbeddingSample> two = samples_of({1, 2});

  // One refused call: the edit turns valid arguments into bad ones, and the whole error is
  // compared, not just its kind. Where a case breaks two rules at once, the expected error also
  // fixes which check comes first.
  struct Case {
    const char* what;
    std::string name;
    std::function<void(EmbeddingLayerArgs&)> edit;
    DatasetError expected;
  };
  const std::vector<Case> cases = {
      {"L2 before the identity dim check", "l2",
       [&](EmbeddingLayerArgs& a) {
         a.algorithm = "kelvora.lsh-l2";
         // The 16-dimensional spec would be refused by itself, as the next case shows, so getting
         // the L2 error proves that the algorithm is checked earlier.
         a.embed_spec = spec16_bytes;
       },
       DatasetError::config("compressed embedding layers do not support L2; declare a raw L2 Schema field")},
      {"spec dim", "spec", [&](EmbeddingLayerArgs& a) { a.embed_spec = spec16_bytes; },
       DatasetError::schema("embedding layer `spec` declares dim 8 but embed_spec declares dim 16")},
      {"bad spec bytes", "spec", [&](EmbeddingLayerArgs& a) { a.embed_spec = std::vector<uint8_t>{0xff}; },
       DatasetError::config("embed_spec: " +
                            EmbeddingSpec::decode(ByteView(std::vector<uint8_t>{0xff})).error().display())},
      {"empty name", "", {}, DatasetError::config("layer field name must not be empty")},
      {"name of the parent", "img", {}, DatasetError::schema("field `img` already exists in schema")},
      {"unknown parent", "x", [](EmbeddingLayerArgs& a) { a.parent_field = "nope"; },
       DatasetError::schema("parent field `nope` not in schema; can't layer onto it")},
      {"explicit version claimed", "again", [](EmbeddingLayerArgs& a) { a.version = 2; },
       DatasetError::schema(
           "modality `embedding.f32.dim=8.bucketed.version=2` (explicitly versioned) is already claimed by field "
           "`claimed`; layer objects are addressed by modality alone (issue #9), so the two fields would silently "
           "share storage. Pass a different `version=N`, or omit the version to auto-assign the next free one "
           "(spec/0017 \u00a72.1).")},
      {"bucket_max_bytes out of range", "small", [](EmbeddingLayerArgs& a) { a.bucket_max_bytes = 1000; },
       DatasetError::config("bucket_max_bytes=1000 is outside the permitted range [1048576, 524288000] (0007 "
                            "\u00a76.4)")},
      {"record over the bucket limit", "huge",
       [&](EmbeddingLayerArgs& a) {
         a.dim = 262144;
         a.spatial_index = huge_index;
         a.compressor = huge_raw;
         // 1 MiB is still inside the permitted range, so this case gets past the range check and
         // fails on the record size.
         a.bucket_max_bytes = kMiB;
       },
       DatasetError::config(
           "one 1048584-byte record exceeds bucket_max_bytes=1048576; no compliant Bucket exists for this modality")},
      {"index bound to another spec", "other",
       [&](EmbeddingLayerArgs& a) {
         a.spatial_index = bound;
         a.embed_spec = spec8_bytes;
       },
       DatasetError::embedding_identity_mismatch("add_embedding_layer", spec8_tag, spec8_id,
                                                 *bound_index.embedding_spec_id)},
      {"spec given, index bound to none", "unbound", [&](EmbeddingLayerArgs& a) { a.embed_spec = spec8_bytes; },
       DatasetError::embedding_identity_required("add_embedding_layer index", spec8_tag, spec8_id)},
      {"index bound to a spec, none given", "bound", [&](EmbeddingLayerArgs& a) { a.spatial_index = bound; },
       DatasetError::unexpected_embedding_identity("add_embedding_layer index", kTag, *bound_index.embedding_spec_id)},
      {"wrong length reported before any encode", "len", [&](EmbeddingLayerArgs& a) { a.samples = wrong_len; },
       DatasetError::schema("sample[3] vector len 7 != declared dim 8")},
      {"non-finite component", "nan", [&](EmbeddingLayerArgs& a) { a.samples = nan; },
       DatasetError::schema("field `nan` sample 1: vector component 2 is not finite")},
      {"anchor u64::MAX", "maxed", [&](EmbeddingLayerArgs& a) { a.samples = anchor_max; },
       DatasetError::schema("sample 1 time_anchor is u64::MAX and cannot form a non-empty extent")},
      {"missing compressor", "gone",
       [&](EmbeddingLayerArgs& a) {
         // The samples are valid here, so loading the compressor is the step that fails.
         a.samples = two;
         a.compressor = missing;
       },
       DatasetError::connector("GET layer VC: " +
                               ConnectorError::not_found(ObjectKey::vector_compressor(missing).to_path()).display())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The call passes no samples of its own; cases that need them set the span in their edit. The
    // vectors behind those spans are locals of the test and live past this loop.
    auto added = add(c.name, {}, c.edit);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), c.expected) << added.error().display();
    // Three things must hold still after a refusal: the store's put count, the Ref and the
    // handle's schema. The put count would also reveal objects written but left unreferenced.
    EXPECT_EQ(store->puts, puts_before);
    EXPECT_EQ(ref(), head_before);
    EXPECT_EQ(ds->view()->schema, schema_before);
  }

  // Bytes that are not the compressor the address names are refused, not
  // decoded: every code of the layer would be wrong.
  auto swapped = add("swapped", two, [&](EmbeddingLayerArgs& a) { a.compressor = substituted; });
  ASSERT_FALSE(swapped.has_value());
  // Just the kind and part of the text are compared, unlike the exact errors in the table above.
  EXPECT_EQ(swapped.error().kind(), DatasetError::Kind::Protocol);
  EXPECT_NE(swapped.error().display().find("does not match its address"), std::string::npos)
      << swapped.error().display();
  EXPECT_EQ(store->puts, puts_before);
  EXPECT_EQ(ref(), head_before);
}

// --- add_embedding_layer: what is published --------------------------------------------

TEST_F(EmbeddingLayerTest, AddPublishesLayerOverParent) {
  // Two samples share an anchor on purpose, because duplicates must be kept and not merged. The
  // last anchor is 9, so the half-open coverage ends at 10.
  const std::vector<EmbeddingSample> samples = {
      {5, axis_vector(8, 0)}, {5, axis_vector(8, 0)}, {9, axis_vector(8, 1, -1)}};
  // Read before the layer is added, because the layer's role records the address of the parent's
  // Track.
  const Multihash parent_track = ds->view()->field_tracks.at("img").track;
  const Multihash published = ds->add_embedding_layer(args("emb", samples)).value();
  EXPECT_EQ(published, ref());
  EXPECT_EQ(ds->view()->current_manifest, published);

  const Manifest m = head();
  const TrackEntry e = binding(m, "emb");
  EXPECT_EQ(e.modality, kTag);
  EXPECT_EQ(e.role, "layer-of:" + parent_track.to_base32());
  EXPECT_EQ(e.kind, "continuous");
  EXPECT_EQ(e.coverage, (std::pair<uint64_t, uint64_t>{5, 10}));
  EXPECT_EQ(ds->view()->field_tracks.at("emb"), (FieldTrack{e.address, kTag, FieldIndexEntry::One{lsh}}));

  const RegistryEntry entry = RegistryEntry::decode(m.registry, kTag).value();
  EXPECT_EQ(entry.algorithm, "kelvora.lsh-cosine");
  EXPECT_EQ(entry.spatial_index, std::vector<Multihash>{lsh});
  EXPECT_EQ(entry.vector_compressor, raw);
  // The field pointer below points into this view's schema, so the view is held in a variable to
  // keep it alive while the pointer is in use.
  const std::shared_ptr<const DatasetView> field_pin = ds->view();
  const SchemaField* field = field_pin->schema.field("emb");
  ASSERT_NE(field, nullptr);
  EXPECT_FALSE(field->required);
  EXPECT_EQ(field->kind, (FieldKind{FieldKind::Embedding{8, "kelvora.lsh-cosine", {}, lsh, raw, false, {}}}));

  // Both samples at anchor 5 are written, in sample order.
  const Track track = track_of(e);
  EXPECT_EQ((std::pair{track.t_min, track.t_max}), (std::pair<uint64_t, uint64_t>{5, 10}));
  // A multiset keeps both records at anchor 5; a plain set would hide the loss of one.
  std::multiset<uint64_t> anchors;
  for (const SpatialBucketEntry& b : entries_of(track)) {
    const SpatialBucket bucket = bucket_of(e, b);
    // Eight components of four bytes make a 32-byte code, and the record adds 8 bytes to it.
    EXPECT_EQ(bucket.header.record_size, 40u);
    EXPECT_EQ(bucket.header.vector_compressor_hash, raw);
    for (const BucketRecord& r : bucket.records) anchors.insert(r.time_anchor);
  }
  EXPECT_EQ(anchors, (std::multiset<uint64_t>{5, 5, 9}));
}

TEST_F(EmbeddingLayerTest, EmptyLayerHasInlineEmptyIndexAndUnitCoverage) {
  ASSERT_TRUE(add("emb", {}));
  const TrackEntry e = binding(head(), "emb");
  // An extent cannot be empty, so a layer without samples covers [0, 1) both in its binding and in
  // its Track.
  EXPECT_EQ(e.coverage, (std::pair<uint64_t, uint64_t>{0, 1}));
  const Track track = track_of(e);
  EXPECT_TRUE(entries_of(track).empty());
  EXPECT_EQ((std::pair{track.t_min, track.t_max}), (std::pair<uint64_t, uint64_t>{0, 1}));
}

TEST_F(EmbeddingLayerTest, VersionsAreAssignedAboveTheShapesLargest) {
  // The unversioned layer counts as version 1, so "b" gets 2. After "c" claims 7 explicitly, "d"
  // gets 8: the next version is the largest in use plus one, and the free numbers 3 to 6 are
  // passed over.
  ASSERT_TRUE(add("a", {}));
  ASSERT_TRUE(add("b", {}));
  EXPECT_EQ(ds->view()->field_tracks.at("b").modality, kTag + ".version=2");
  ASSERT_TRUE(add("c", {}, [](EmbeddingLayerArgs& x) { x.version = 7; }));
  EXPECT_EQ(ds->view()->field_tracks.at("c").modality, kTag + ".version=7");
  ASSERT_TRUE(add("d", {}));
  EXPECT_EQ(ds->view()->field_tracks.at("d").modality, kTag + ".version=8");
  // Another shape is counted apart.
  ASSERT_TRUE(add("f", {}, [](EmbeddingLayerArgs& x) { x.bucket_max_bytes = kMiB; }));
  EXPECT_EQ(ds->view()->field_tracks.at("f").modality, "embedding.f32.dim=8.bucketed.bucket_max_bytes=1048576");
}

TEST_F(EmbeddingLayerTest, VersionFourOverVersionsOneAndThree) {
  ASSERT_TRUE(add("a", {}));
  ASSERT_TRUE(add("b", {}, [](EmbeddingLayerArgs& x) { x.version = 3; }));
  // Filling the gap would give version 2; one above the largest gives 4.
  ASSERT_TRUE(add("c", {}));
  EXPECT_EQ(ds->view()->field_tracks.at("c").modality, kTag + ".version=4");
}

// A record takes dim * 4 + 8 bytes. Dim 14 gives 64 bytes, so ten records fit easily in one
// default bucket. Dim 65536 gives 262152 bytes: three records take 786456, while four would take
// 1048608, 32 bytes over 1 MiB, so seven samples split into 3, 3 and 1.
TEST_F(EmbeddingLayerTest, BucketsAreCutAtCapacity) {
  struct Case {
    const char* what;
    uint32_t dim;
    std::optional<uint64_t> bucket_max_bytes;
    size_t samples;
    std::vector<size_t> bucket_sizes;
  };
  const std::vector<Case> cases = {
      {"default 100 MiB, 64-byte records", 14, std::nullopt, 10, {10}},
      {"1 MiB, 262152-byte records hold three", 65536, kMiB, 7, {3, 3, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Multihash index = put_index(lsh_cosine::default_index(c.dim, 1, {}));
    const Multihash codec = put_compressor(raw_compressor(c.dim));
    std::vector<EmbeddingSample> samples;
    // The vectors are identical, so they share one cell and capacity is the sole reason to split
    // them. The anchors run downwards from 100, so input order is not time order and the t_start
    // check below means something.
    for (size_t i = 0; i < c.samples; ++i) samples.push_back({100 - i, axis_vector(c.dim, 0)});
    // The cases add to the same dataset, so each needs a field name of its own.
    const std::string name = "cut" + std::to_string(n++);
    ASSERT_TRUE(add(name, samples, [&](EmbeddingLayerArgs& a) {
      a.dim = c.dim;
      a.spatial_index = index;
      a.compressor = codec;
      a.bucket_max_bytes = c.bucket_max_bytes;
    }));
    const TrackEntry e = binding(head(), name);
    std::vector<size_t> sizes;
    uint64_t previous_start = 0;
    for (const SpatialBucketEntry& b : entries_of(track_of(e))) {
      const SpatialBucket bucket = bucket_of(e, b);
      sizes.push_back(bucket.records.size());
      // Without an explicit limit the default of 100 * 1048576 = 104857600 bytes applies.
      EXPECT_LE(b.byte_size, c.bucket_max_bytes.value_or(104857600));
      EXPECT_GE(b.t_start, previous_start);  // one cell: ordered by t_start
      previous_start = b.t_start;
    }
    // Sorted from large to small, so the expected sizes do not depend on which bucket ends up with
    // the remainder.
    std::sort(sizes.begin(), sizes.end(), std::greater<>());
    EXPECT_EQ(sizes, c.bucket_sizes);
  }
}

TEST_F(EmbeddingLayerTest, RerankSidecarsHoldTheRawVectorsInRecordOrder) {
  std::vector<EmbeddingSample> samples;
  for (uint64_t i = 0; i < 12; ++i) {
    // Sample i points along axis i % 8 and also has 0.25 * i at position (i + 3) % 8. Samples 1
    // and 9 share both positions but hold 1 and 0.25 against -1 and 2.25, so a mix-up between
    // records shows. Multiples of 0.25 are exact in a float, which allows the equality check
    // below.
    std::vector<float> v = axis_vector(8, static_cast<uint32_t>(i), i % 3 == 0 ? -1.0f : 1.0f);
    v[(i + 3) % 8] = 0.25f * static_cast<float>(i);
    // Anchors fall from 1000 in steps of 7. They must be distinct, because by_anchor uses them to
    // find the vector that belongs to a record.
    samples.push_back({1000 - 7 * i, v});
  }
  ASSERT_TRUE(add("emb", samples, [](EmbeddingLayerArgs& a) { a.rerank = true; }));
  const TrackEntry e = binding(head(), "emb");
  std::map<uint64_t, std::vector<float>> by_anchor;
  for (const EmbeddingSample& s : samples) by_anchor[s.anchor] = s.vector;
  size_t seen = 0;
  const std::vector<SpatialBucketEntry> entries = entries_of(track_of(e));
  // More than one bucket is needed to show that each sidecar goes with its own bucket.
  ASSERT_GT(entries.size(), 1u);
  for (const SpatialBucketEntry& b : entries) {
    ASSERT_TRUE(b.rerank_storage_hash.has_value());
    const SpatialBucket bucket = bucket_of(e, b);
    auto tag = ModalityTag::parse(e.modality).value();
    auto got = store->get(ObjectKey::vectors(e.timeline, tag, *b.rerank_storage_hash).to_path(), std::nullopt);
    const VectorStorage vs = VectorStorage::decode(got.value().bytes).value();
    ASSERT_EQ(vs.records.size(), bucket.records.size());
    for (size_t r = 0; r < vs.records.size(); ++r) {
      // The sidecar record is matched by position: record r of the bucket supplies the anchor, and
      // record r of the sidecar must hold that sample's original vector.
      const std::vector<float>& expected = by_anchor.at(bucket.records[r].time_anchor);
      std::vector<float> stored(8);
      // 32 bytes are eight floats. Copying them avoids reading floats through a byte pointer that
      // may not be aligned for them.
      std::memcpy(stored.data(), vs.records[r].data(), 32);
      EXPECT_EQ(stored, expected);
      ++seen;
    }
  }
  // The loop compares just what it finds, so this count is what catches a sample that was never
  // written.
  EXPECT_EQ(seen, samples.size());
}

// --- append_embedding_layer ----------------------------------------------------------

TEST_F(EmbeddingLayerTest, AppendRefusals) {
  const CborValue spec = identity_fixture::valid_spec(8);
  SpatialIndex bound_index = lsh_cosine::default_index(8, 3, {});
  bound_index.params = LshCosineParams{2, {}, std::nullopt};
  // This time the index carries the id of the real spec, so the layer can be created when the same
  // spec is passed with it. The append calls below pass no spec and are refused for that reason.
  bound_index.embedding_spec_id = EmbeddingSpec::decode(cbor::to_canonical_vec(spec).value()).value().spec_id();
  const Multihash bound = put_index(bound_index);
  ASSERT_TRUE(add("spec", {}, [&](EmbeddingLayerArgs& a) {
    a.spatial_index = bound;
    a.embed_spec = cbor::to_canonical_vec(spec).value();
  }));
  ASSERT_TRUE(add("emb", {}));
  const std::vector<EmbeddingSample> two = samples_of({1, 2});
  std::vector<EmbeddingSample> short_one = samples_of({1, 2});
  short_one[1].vector.resize(3);
  const size_t puts_before = store->puts;
  const Multihash head_before = ref();

  struct Case {
    std::string name;
    std::span<const EmbeddingSample> samples;
    DatasetError expected;
  };
  // The first case has no samples and is still refused, so the identity check comes before the
  // early return for an empty batch.
  const std::vector<Case> cases = {
      {"spec",
       {},
       DatasetError::embedding_identity_required("append_embedding_layer", "spec", *bound_index.embedding_spec_id)},
      {"nope", two,
       DatasetError::schema("embedding field `nope` does not exist; create it with add_embedding_layer first")},
      {"s", two, DatasetError::schema("field `s` is scalar not Embedding; cannot append embeddings")},
      {"emb", short_one, DatasetError::schema("sample[1] vector len 3 != declared dim 8")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto appended = ds->append_embedding_layer(c.name, c.samples);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), c.expected) << appended.error().display();
    // Both entry points must give the same error; the variant with a report is not allowed to
    // check less or in another order.
    auto reported = ds->append_embedding_layer_with_report(c.name, c.samples);
    ASSERT_FALSE(reported.has_value());
    EXPECT_EQ(reported.error(), c.expected) << reported.error().display();
  }
  EXPECT_EQ(store->puts, puts_before);
  EXPECT_EQ(ref(), head_before);
}

TEST_F(EmbeddingLayerTest, AppendNamesMissingSpatialIndexBeforeCompressor) {
  // Embedding fields declared at creation: neither binding, and an index
  // without a compressor.
  Schema schema;
  // This field has 4 dimensions while samples_of makes vectors of 8. The expected error is still
  // the missing index, so the bindings are checked before the vector lengths.
  ASSERT_TRUE(schema.add_field(plain_embedding("bare", 4)));
  ASSERT_TRUE(schema.add_field(plain_embedding("indexed", 8, lsh)));
  // The second dataset shares the store but has its own name, so it does not touch the "main"
  // dataset made by SetUp.
  auto created = Dataset::create("other", std::move(schema), store, kNonce, Publisher::core_package());
  ASSERT_TRUE(created.has_value()) << created.error().display();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bare", "field `bare` has no spatial_index binding"},
      {"indexed", "field `indexed` has no compressor binding"},
  };
  for (const auto& [field, text] : cases) {
    auto appended = (*created)->append_embedding_layer(field, samples_of({1}));
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), DatasetError::schema(text));
  }
}

TEST_F(EmbeddingLayerTest, AppendWithNoSamplesReadsAndWritesNothing) {
  ASSERT_TRUE(add("emb", {}));
  const size_t puts_before = store->puts;
  const Multihash head_before = ref();

  // With nothing to append, the plain call succeeds without looking the field up. The report has
  // to state the field's modality, so that variant refuses an unknown name even for an empty
  // batch.
  EXPECT_TRUE(ds->append_embedding_layer("not a field", {}).has_value());
  const EmbeddingAppendReport report = ds->append_embedding_layer_with_report("emb", {}).value();
  EXPECT_EQ(report.modality, kTag);
  EXPECT_EQ(report.manifest, std::nullopt);
  EXPECT_TRUE(report.cells.empty());
  auto unknown = ds->append_embedding_layer_with_report("not a field", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), DatasetError::config("field `not a field` has no FieldTrack"));
  EXPECT_EQ(store->puts, puts_before);
  EXPECT_EQ(ref(), head_before);
}

TEST_F(EmbeddingLayerTest, AppendsGrowTheTrackOneManifestPerCall) {
  ASSERT_TRUE(add("emb", samples_of({10})));
  const Multihash first_track = ds->view()->field_tracks.at("emb").track;

  // Three samples in one cell, one in another: each cell listed once.
  const std::vector<EmbeddingSample> batch = {
      {20, axis_vector(8, 0)}, {21, axis_vector(8, 0)}, {22, axis_vector(8, 0, -1)}, {23, axis_vector(8, 0)}};
  const EmbeddingAppendReport one = ds->append_embedding_layer_with_report("emb", batch).value();
  ASSERT_TRUE(one.manifest.has_value());
  EXPECT_EQ(*one.manifest, ref());
  EXPECT_EQ(one.modality, kTag);
  // Anchors 20, 21 and 23 share a vector and so a cell, while 22 points the opposite way into
  // another. The strict order checked next also rules out listing a cell twice.
  ASSERT_EQ(one.cells.size(), 2u);
  EXPECT_LT(one.cells[0].key, one.cells[1].key);
  EXPECT_EQ(one.cells[0].table, std::nullopt);

  const Manifest after_one = head();
  const TrackEntry grown = binding(after_one, "emb");
  EXPECT_NE(grown.address, first_track);
  EXPECT_EQ(ds->view()->field_tracks.at("emb").track, grown.address);
  // The start comes from the first sample at 10 and the end from the newest anchor, 23, plus one.
  EXPECT_EQ(grown.coverage, (std::pair<uint64_t, uint64_t>{10, 24}));
  // Growing the Track changes its address but must leave the role alone, so it is compared with
  // the binding in the parent manifest.
  EXPECT_EQ(grown.role, binding(fetch::load_manifest(*store, after_one.parents.at(0)).value(), "emb").role);
  // One bucket from the initial add and one for each of the two cells in the batch: an append
  // writes new buckets and leaves the existing ones in place.
  EXPECT_EQ(entries_of(track_of(grown)).size(), 3u);

  ASSERT_TRUE(ds->append_embedding_layer("emb", samples_of({30})));
  const Manifest after_two = head();
  EXPECT_EQ(after_two.parents, std::vector<Multihash>{*one.manifest});
  const TrackEntry again = binding(after_two, "emb");
  EXPECT_EQ(again.coverage, (std::pair<uint64_t, uint64_t>{10, 31}));
  // The second call grew the Track the first wrote: all four buckets.
  EXPECT_EQ(entries_of(track_of(again)).size(), 4u);
}

TEST_F(EmbeddingLayerTest, AppendRefusesMovedRefBeforeStaging) {
  ASSERT_TRUE(add("emb", samples_of({10})));
  // The second handle opens at the same head and then moves the Ref, which leaves ds with an
  // outdated view.
  auto other = Dataset::open("main", std::nullopt, store);
  ASSERT_TRUE(other.has_value()) << other.error().display();
  ASSERT_TRUE((*other)->append_embedding_layer("emb", samples_of({11})));

  const size_t puts_before = store->puts;
  auto refused = ds->append_embedding_layer("emb", samples_of({12}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DatasetError::publish_conflict("main"));
  // The conflict must be noticed before anything is uploaded, or the refused call would leave
  // unreferenced objects behind.
  EXPECT_EQ(store->puts, puts_before);

  auto reopened = Dataset::open("main", std::nullopt, store);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  ASSERT_TRUE((*reopened)->append_embedding_layer("emb", samples_of({12})));
  // Anchors 10, 11 and 12 were written by three separate calls, one bucket each; the refused call
  // adds none.
  EXPECT_EQ(entries_of(track_of(binding(head(), "emb"))).size(), 3u);
}

// --- Publication helpers -------------------------------------------------------------

TEST_F(EmbeddingLayerTest, RebindRefusesStaleBindingMemberByMember) {
  ASSERT_TRUE(add("emb", samples_of({10})));
  const FieldTrack bound = ds->view()->field_tracks.at("emb");
  const Multihash other = Multihash::hash_bytes(as_bytes("another track"));
  const Multihash other_timeline = Multihash::hash_bytes(as_bytes("another timeline"));
  // Starts with the backtick that closes the value quoted just before it in the message.
  const std::string suffix = "` (stale handle? another writer may have advanced this field \u2014 reopen and retry)";
  const std::string prefix = "append_embedding_layer: field `emb`'s active binding has ";
  struct Case {
    const char* what;
    layer::GrownTrack grown;
    std::string expected;
  };
  // The cases go wrong step by step: first the addresses alone, then the modality too, then the
  // timeline as well. The message names one member each time, which fixes the order of comparison
  // as timeline, modality, address.
  const std::vector<Case> cases = {
      {"track address",
       {kTag, ds->view()->timeline, other, other, {10, 11}},
       prefix + "track address `" + bound.track.to_base32() + "` but this append grew `" + other.to_base32() + suffix},
      {"modality before address",
       {kTag + ".version=9", ds->view()->timeline, other, other, {10, 11}},
       prefix + "modality `" + kTag + "` but this append grew `" + kTag + ".version=9" + suffix},
      {"timeline first",
       {kTag + ".version=9", other_timeline, other, other, {10, 11}},
       prefix + "timeline `" + ds->view()->timeline.to_base32() + "` but this append grew `" +
           other_timeline.to_base32() + suffix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LineageHead lineage = ds->lineage_head("append_embedding_layer").value();
    WriteQueue queue("append_embedding_layer");
    ASSERT_TRUE(queue.queue_put(Bytes::copy_from(as_bytes("staged")), QueuedKey::scalar_index()));
    // Taken after an object has been queued, so flushing the queue before the binding is checked
    // would raise the count.
    const size_t puts_before = store->puts;
    auto rebound = layer::rebind_track(*ds, lineage, "emb", c.grown, queue, RegistryPatch::create({}, {}).value(),
                                       "append_embedding_layer");
    ASSERT_FALSE(rebound.has_value());
    EXPECT_EQ(rebound.error(), DatasetError::protocol(c.expected));
    EXPECT_EQ(store->puts, puts_before);
    EXPECT_EQ(ds->view()->field_tracks.at("emb"), bound);
  }
}

TEST_F(EmbeddingLayerTest, FailedFlushLeavesHandleForRetry) {
  ASSERT_TRUE(add("emb", samples_of({10})));
  const Multihash manifest_before = *ds->view()->current_manifest;
  const FieldTrack bound = ds->view()->field_tracks.at("emb");

  // Refuses objects stored beneath the layer's modality, so the append fails while it is writing,
  // after its arguments have been accepted.
  store->refuse_puts_under = "/" + kTag + "/";
  auto failed = ds->append_embedding_layer("emb", samples_of({11}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), DatasetError::Kind::Connector) << failed.error().display();
  // The handle must not move ahead of the store: its manifest and binding stay as they were, which
  // is what allows the retry below on the same handle without reopening.
  EXPECT_EQ(ds->view()->current_manifest, manifest_before);
  EXPECT_EQ(ds->view()->field_tracks.at("emb"), bound);
  EXPECT_EQ(ref(), manifest_before);

  store->refuse_puts_under.clear();
  const EmbeddingAppendReport report = ds->append_embedding_layer_with_report("emb", samples_of({11})).value();
  const Manifest m = head();
  // The new manifest follows directly on the one from before the failure, so the failed attempt
  // left no trace in the lineage.
  EXPECT_EQ(m.parents, std::vector<Multihash>{manifest_before});
  EXPECT_EQ(ds->view()->current_manifest, report.manifest);
  EXPECT_EQ(ds->view()->field_tracks.at("emb").track, binding(m, "emb").address);
  EXPECT_EQ(ds->view()->field_tracks.at("emb").modality, kTag);
}

TEST_F(EmbeddingLayerTest, RegistryUpdatePublishesOnlyThePatch) {
  const Multihash before = *ds->view()->current_manifest;
  const LineageHead lineage = ds->lineage_head("note").value();
  WriteQueue queue("note");
  // No Track refers to this object. It is queued to show that publishing a registry change also
  // writes what is waiting in the queue.
  const Multihash staged = queue.queue_put(Bytes::copy_from(as_bytes("staged")), QueuedKey::scalar_index()).value();
  RegistryEntries upserts{{"com.example.note", CborValue::text("hello")}};
  const Multihash published =
      layer::publish_lineage_update(*ds, lineage, queue, RegistryPatch::create(upserts, {}).value(), "note").value();
  EXPECT_EQ(ref(), published);
  EXPECT_EQ(ds->view()->current_manifest, published);
  const Manifest m = head();
  EXPECT_EQ(m.parents, std::vector<Multihash>{before});
  // The patch inserts one new key and removes none, so the registry grows by exactly one entry
  // over the parent manifest.
  EXPECT_EQ(m.registry.size(), fetch::load_manifest(*store, before).value().registry.size() + 1);
  EXPECT_TRUE(store->get(ObjectKey::scalar_index(staged).to_path(), std::nullopt).has_value());
  // The active bindings must equal the parent's, since a registry update is not allowed to touch
  // the Tracks.
  EXPECT_EQ(m.tracks.as_lineage()->active, fetch::load_manifest(*store, before).value().tracks.as_lineage()->active);
}

}  // namespace embedding_layer_test
}  // namespace kelvora
