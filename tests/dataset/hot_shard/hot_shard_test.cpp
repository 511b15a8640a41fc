// Hot appends end to end on a memory store: resolution of the v1 buffer for
// queries, append_hot and flush_hot, and the write-out and publication of
// each call (buffers written, folded into the cold Tracks, or refused).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/hot_shard/append.h"
#include "dataset/hot_shard/resolve.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/vector/spatial_bucket.h"
#include "support/embedding_identity_fixture.h"
#include "support/session_fixture.h"
#include "support/dataset_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace hot_shard_test {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::array<uint8_t, 16> kNonce = {4, 4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1};
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr const char* kAlgorithm = "kelvora.lsh-cosine";

SchemaField embedding_field(std::string name, uint32_t dim = 2) {
  return test::embedding_field(std::move(name), dim, kAlgorithm, false);
}
SchemaField scalar_field(std::string name) { return test::scalar_field(std::move(name), ScalarType::Int, false); }
SchemaField image_field(std::string name) { return test::image_field(std::move(name), "png", false); }
SchemaField text_field(std::string name) { return test::text_field(std::move(name), false); }

SampleValue vec(std::vector<float> v, std::string algorithm = kAlgorithm) {
  return SampleValue::Embedding{std::move(algorithm), std::move(v)};
}
SampleValue num(int64_t v) { return SampleValue::Scalar{ScalarValue::integer(v)}; }

Sample at(std::optional<uint64_t> anchor, std::vector<std::pair<std::string, SampleValue>> fields) {
  Sample s;
  s.anchor = anchor;
  for (auto& [name, value] : fields) s.fields.emplace(name, std::move(value));
  return s;
}

std::vector<uint8_t> f32_bytes(std::vector<float> v) {
  std::vector<uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// The count of a call, or its error's display.
std::string outcome(const Result<uint64_t, DatasetError>& r) { return r ? std::to_string(*r) : r.error().display(); }

std::string flushed(Dataset& ds) {
  auto r = ds.flush_hot();
  return r ? std::string("ok") : r.error().display();
}

class HotShardTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryConnector> memory = MemoryConnector::create();
  std::shared_ptr<test::RecordingConnector> store = std::make_shared<test::RecordingConnector>(memory);
  int made_ = 0;

  std::unique_ptr<Dataset> make(std::vector<SchemaField> fields, Schema schema = Schema()) {
    for (auto& f : fields) EXPECT_TRUE(schema.add_field(std::move(f)).has_value());
    return test::create_dataset(store, std::move(schema), kNonce, "ds" + std::to_string(made_++));
  }

  static std::shared_ptr<const Manifest> manifest_of(const Dataset& ds) {
    return ds.load_current_manifest().value().manifest;
  }
  static const std::string& modality_of(const Dataset& ds, const std::string& field) {
    return ds.view()->field_tracks.at(field).modality;
  }
  static ModalityTag tag_of(const Dataset& ds, const std::string& field) {
    return ds.view()->field_tracks.at(field).modality.parsed().value();
  }
  // The `hot_shard` the registry entry of the field's modality names.
  static std::optional<Multihash> hot_ref(const Dataset& ds, const std::string& field) {
    const RegistryMatch found = Registry::find(RegistryView(manifest_of(ds)->registry), modality_of(ds, field));
    EXPECT_TRUE(found.is_one());
    if (!found.is_one()) return std::nullopt;
    const auto values = hot_shard::registry_hot_shard_values(*found.value().as_map());
    EXPECT_LE(values.size(), 1u);
    if (values.empty() || values[0]->is_null()) return std::nullopt;
    return Multihash::from_bytes(*values[0]->as_bytes()).value();
  }
  static HotShard shard_of(const Dataset& ds, const std::string& field) {
    auto shard = hot_shard::resolve_registry_entry(*ds.view(), *manifest_of(ds), tag_of(ds, field));
    EXPECT_TRUE(shard.has_value()) << shard.error().display();
    EXPECT_TRUE(shard->has_value());
    return **shard;
  }
  static std::shared_ptr<const Track> track_of(const Dataset& ds, const std::string& field) {
    return test::field_track(ds, field);
  }
  // The Ref's head as the store has it.
  Multihash ref_head(const Dataset& ds) {
    auto reopened = Dataset::open(ds.view()->name_text(), std::nullopt, store);
    EXPECT_TRUE(reopened.has_value()) << reopened.error().display();
    return *(*reopened)->view()->current_manifest;
  }

  // The payloads of the records of an embedding field's cold Track at
  // `anchor`, as its buckets hold them.
  std::vector<std::vector<uint8_t>> payloads_at(const Dataset& ds, const std::string& field, uint64_t anchor) {
    std::vector<std::vector<uint8_t>> out;
    const auto track = track_of(ds, field);
    const auto* entries = track->object_index.get<TrackEntries>();
    const auto* buckets = entries != nullptr ? entries->get<std::vector<SpatialBucketEntry>>() : nullptr;
    EXPECT_NE(buckets, nullptr);
    if (buckets == nullptr) return out;
    const ModalityTag tag = ModalityTag::parse(modality_of(ds, field)).value();
    for (const SpatialBucketEntry& e : *buckets) {
      const std::string key =
          ObjectKey::spatial_bucket(ds.view()->timeline, tag, e.spatial_key, e.bucket_address).to_path();
      auto bytes = memory->get(key, std::nullopt);
      EXPECT_TRUE(bytes.has_value()) << key;
      auto bucket = SpatialBucket::decode(bytes->bytes);
      EXPECT_TRUE(bucket.has_value());
      for (const BucketRecord& r : bucket->records) {
        if (r.time_anchor == anchor) out.emplace_back(r.payload.view().begin(), r.payload.view().end());
      }
    }
    return out;
  }
  size_t records_at(const Dataset& ds, const std::string& field, uint64_t anchor) {
    return payloads_at(ds, field, anchor).size();
  }

  // Stores `bytes` under the hot-shard key of `address` and publishes a
  // Manifest whose registry entry for the field's modality names `address`.
  void plant(Dataset& ds, const std::string& field, const std::vector<uint8_t>& bytes,
             std::optional<Multihash> address = std::nullopt) {
    const Multihash named = address.value_or(Multihash::hash_bytes(bytes));
    const ModalityTag tag = ModalityTag::parse(modality_of(ds, field)).value();
    ASSERT_TRUE(memory
                    ->put(ObjectKey::hot_shard(ds.view()->timeline, tag, named).to_path(), Bytes::copy_from(bytes),
                          PutPrecondition::none())
                    .has_value());
    const RegistryMatch found = Registry::find(RegistryView(manifest_of(ds)->registry), tag.text());
    ASSERT_TRUE(found.is_one());
    RegistryEntries upserts;
    upserts.emplace_back(tag.text(), RegistryEntry::insert_hot_shard(found.value(), named));
    RegistryPatch patch = RegistryPatch::upserts(std::move(upserts)).value();
    WriteQueue queue("test");
    auto done = ds.commit_staged("test", &patch, queue, std::nullopt);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
};

// --- Resolution for queries -----------------------------------------------------

TEST_F(HotShardTest, ResolutionForQueries) {
  auto ds = make({embedding_field("e", 4)});
  ds->configure_hot_shard(100, 3600);
  const std::string modality = modality_of(*ds, "e");

  {
    SCOPED_TRACE("no buffer: no candidates and no read");
    const auto manifest = manifest_of(*ds);
    store->clear();
    auto none = hot_shard::load_for_query(*ds->view(), *manifest, tag_of(*ds, "e"), 4);
    ASSERT_TRUE(none.has_value()) << none.error().display();
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(store->calls().empty());
  }
  {
    SCOPED_TRACE("anchor 4 twice: two candidates, hot address, span [4, 5)");
    ASSERT_EQ(
        outcome(ds->append_hot(nullptr, {at(4, {{"e", vec({1, 2, 3, 4})}}), at(4, {{"e", vec({5, 6, 7, 8})}})}, false)),
        "2");
    auto got = hot_shard::load_for_query(*ds->view(), *manifest_of(*ds), tag_of(*ds, "e"), 4);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->size(), 2u);
    const std::vector<std::vector<uint8_t>> payloads = {f32_bytes({1, 2, 3, 4}), f32_bytes({5, 6, 7, 8})};
    for (size_t i = 0; i < 2; ++i) {
      const ResolvedRecord& r = (*got)[i];
      EXPECT_EQ(r.anchor, 4u);
      EXPECT_EQ(std::vector<uint8_t>(r.payload.view().begin(), r.payload.view().end()), payloads[i]);
      EXPECT_EQ(r.entry->bucket_address, Multihash::hash_bytes(ByteView()));
      EXPECT_EQ(r.entry->t_start, 4u);
      EXPECT_EQ(r.entry->t_end, 5u);
      EXPECT_EQ(r.record_index, 0u);
      EXPECT_FALSE(r.vs_reference.has_value());
      EXPECT_FALSE(r.entry->table_id.has_value());
    }
  }
  {
    SCOPED_TRACE("dim 8 against 16-byte items");
    auto got = hot_shard::load_for_query(*ds->view(), *manifest_of(*ds), tag_of(*ds, "e"), 8);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(),
              "protocol: hot shard record at anchor 4 holds 16 bytes, but the field declares dim 8 (32 bytes); "
              "refusing to score a record whose length disagrees with the Schema");
  }
  {
    SCOPED_TRACE("an item at the maximum anchor: its span saturates");
    const std::vector<uint8_t> bytes =
        hot_shard::encode_v1(ds->view()->field_tracks.at("e").track, 1, 100, 30, {{kMax, f32_bytes({1, 1, 1, 1})}});
    plant(*ds, "e", bytes);
    auto got = hot_shard::load_for_query(*ds->view(), *manifest_of(*ds), tag_of(*ds, "e"), 4);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].entry->t_start, kMax);
    EXPECT_EQ((*got)[0].entry->t_end, kMax);
  }
  {
    SCOPED_TRACE("a paged Manifest is refused, with or without a buffer");
    Manifest paged = *manifest_of(*ds);
    paged.tracks = ManifestTracks::paged(PagedTracksRoot{Multihash::hash_bytes(ByteView()), 0, 0, 0, 0, {}});
    std::erase_if(paged.registry, [&](const RegistryItem& item) { return item.first == modality; });
    auto got = hot_shard::load_for_query(*ds->view(), paged, tag_of(*ds, "e"), 4);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(),
              "not yet implemented (planned for Phase 1.2): merging the HotShard buffer against a paged-form "
              "Manifest \u2014 the cold Tracks it would be merged with are behind Index Pages no reader walks yet, so "
              "the buffer alone would be returned as the whole result");
  }
  {
    SCOPED_TRACE("no registry entry for the modality");
    Manifest bare = *manifest_of(*ds);
    std::erase_if(bare.registry, [&](const RegistryItem& item) { return item.first == modality; });
    auto got = hot_shard::load_for_query(*ds->view(), bare, tag_of(*ds, "e"), 4);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().display(),
                StartsWith("protocol: resolve HotShard registry entry for `" + modality + "`: "));
  }
}

// The buffer is read verified against the registry's address: substituted
// bytes never reach a query or a flush.
TEST_F(HotShardTest, SubstitutedOrMissingBufferIsRefused) {
  auto ds = make({embedding_field("e")});
  const std::string modality = modality_of(*ds, "e");
  const Multihash track = ds->view()->field_tracks.at("e").track;
  const std::vector<uint8_t> genuine = hot_shard::encode_v1(track, 1, 100, 30, {{3, f32_bytes({1, 0})}});
  const std::vector<uint8_t> forged = hot_shard::encode_v1(track, 1, 100, 30, {{3, f32_bytes({9, 9})}});
  plant(*ds, "e", forged, Multihash::hash_bytes(genuine));
  const Multihash before = *ds->view()->current_manifest;

  auto query = hot_shard::load_for_query(*ds->view(), *manifest_of(*ds), tag_of(*ds, "e"), 2);
  ASSERT_FALSE(query.has_value());
  EXPECT_THAT(query.error().display(), StartsWith("protocol: hot-shard at "));
  EXPECT_THAT(query.error().display(), HasSubstr("does not match its address"));
  auto flushed = ds->flush_hot();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().display(), query.error().display());
  EXPECT_EQ(*ds->view()->current_manifest, before);

  ASSERT_TRUE(memory
                  ->delete_(ObjectKey::hot_shard(ds->view()->timeline, ModalityTag::parse(modality).value(),
                                                 Multihash::hash_bytes(genuine))
                                .to_path())
                  .has_value());
  auto missing = hot_shard::load_for_query(*ds->view(), *manifest_of(*ds), tag_of(*ds, "e"), 2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().display(), StartsWith("connector: GET hot-shard: "));
}

// --- append_hot and flush_hot ---------------------------------------------------

// Refusals, in the order the steps run. Each leaves the handle and the Ref
// where they were.
TEST_F(HotShardTest, AppendAndFlushRefusals) {
  using Call = std::function<Result<uint64_t, DatasetError>(Dataset&)>;
  auto append = [](std::vector<Sample> samples) -> Call {
    return [samples](Dataset& ds) { return ds.append_hot(nullptr, samples, false); };
  };
  auto flush = [](Dataset& ds) -> Result<uint64_t, DatasetError> {
    KV_TRY(ds.flush_hot());
    return 0;
  };
  struct Case {
    const char* name;
    std::vector<SchemaField> fields;
    std::function<void(Dataset&)> setup;
    Call call;
    std::string error;
  };
  const float nan = std::nanf("");
  const std::vector<Case> cases = {
      {"staged cold writes block flush_hot",
       {embedding_field("e")},
       [](Dataset& ds) {
         ASSERT_TRUE(ds.append({at(1, {{"e", vec({1, 0})}})}, {.commit = false}));
       },
       flush,
       "config: commit staged cold writes before append_hot/flush_hot"},
      {"hot field without a binding, scalar included",
       {embedding_field("e"), scalar_field("n")},
       [](Dataset& ds) { test::unbind_field(ds, "n"); },
       append({at(1, {{"e", vec({1, 0})}})}),
       "config: embedding field `n` has no track \u2014 open first"},
      {"two scalar fields on one modality, even for flush_hot",
       {scalar_field("a"), scalar_field("b")},
       [](Dataset& ds) { test::set_bound_modality(ds, "b", ds.view()->field_tracks.at("a").modality); },
       flush,
       ""},
      {"no hot field, even for flush_hot",
       {image_field("cam")},
       nullptr,
       flush,
       "schema mismatch: hot append requires an embedding or scalar field"},
      {"sample without an anchor",
       {embedding_field("e")},
       nullptr,
       append({at(std::nullopt, {{"e", vec({1, 0})}})}),
       "config: hot append requires an explicit time_anchor per sample (v1)"},
      {"image value for a declared image field",
       {embedding_field("e"), image_field("cam")},
       nullptr,
       append({at(1, {{"cam", SampleValue::Image{{1, 2}}}})}),
       "not yet implemented (planned for 0016 HotShard v1): hot payloads support embeddings and typed scalars/text; "
       "media, arrays and legacy Text are not hot field kinds"},
      {"text value",
       {embedding_field("e"), text_field("t")},
       nullptr,
       append({at(1, {{"t", SampleValue::Text{"hi"}}})}),
       "not yet implemented (planned for 0016 HotShard v1): hot payloads support embeddings and typed scalars/text; "
       "media, arrays and legacy Text are not hot field kinds"},
      {"legacy spec_id with two embedding fields",
       {embedding_field("e"), embedding_field("f")},
       nullptr,
       [](Dataset& ds) {
         return ds.append_hot_with_spec_id({at(1, {{"e", vec({1, 0})}})}, Multihash::hash_bytes(ByteView()));
       },
       "config: the legacy single HotShard identity is ambiguous for multiple embedding fields; use "
       "append_hot_with_embedding_specs"},
      {"3 values for dim 4",
       {embedding_field("e", 4)},
       nullptr,
       append({at(1, {{"e", vec({1, 2, 3})}})}),
       "schema mismatch: hot append: embedding field `e` is declared dim 4, but a sample carries 3 values"},
      {"another algorithm",
       {embedding_field("e")},
       nullptr,
       append({at(1, {{"e", vec({1, 0}, "kelvora.ivf-cosine")}})}),
       "schema mismatch: hot append: embedding field `e` is declared algorithm `kelvora.lsh-cosine`, but a sample "
       "carries `kelvora.ivf-cosine`"},
      {"non-finite component",
       {embedding_field("e")},
       nullptr,
       append({at(1, {{"e", vec({1, 0})}}), at(2, {{"e", vec({0, nan})}})}),
       "schema mismatch: field `e` sample 1: vector component 1 is not finite"},
      {"embedding at the maximum anchor",
       {embedding_field("e")},
       nullptr,
       append({at(kMax, {{"e", vec({1, 0})}})}),
       "schema mismatch: sample 0 time_anchor is u64::MAX and cannot form a non-empty extent"},
      {"scalar below the cold extent",
       {scalar_field("n")},
       [](Dataset& ds) {
         std::vector<Sample> cold;
         for (uint64_t a = 0; a < 10; ++a) cold.push_back(at(a, {{"n", num(1)}}));
         ASSERT_TRUE(ds.append(std::move(cold)).has_value());
       },
       append({at(9, {{"n", num(1)}})}),
       "schema mismatch: typed hot append is append-only beyond the cold Track extent; it is not a scalar upsert"},
      {"scalar at the maximum anchor",
       {scalar_field("n")},
       nullptr,
       append({at(kMax, {{"n", num(1)}})}),
       "schema mismatch: typed hot append is append-only beyond the cold Track extent; it is not a scalar upsert"},
      {"scalar value changed at a buffered anchor",
       {scalar_field("n")},
       [](Dataset& ds) { ASSERT_EQ(outcome(ds.append_hot(nullptr, {at(10, {{"n", num(1)}})}, false)), "1"); },
       append({at(10, {{"n", num(2)}})}),
       "protocol: conflicting typed hot values for one anchor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = make(c.fields);
    if (c.setup) c.setup(*ds);
    const std::optional<Multihash> before = ds->view()->current_manifest;
    const FieldTrackMap bindings = ds->view()->field_tracks;
    auto r = c.call(*ds);
    ASSERT_FALSE(r.has_value());
    if (std::string(c.name).starts_with("two scalar")) {
      EXPECT_THAT(r.error().display(), HasSubstr("HotShard fields `a` and `b` share modality `"));
      EXPECT_THAT(r.error().display(),
                  HasSubstr("`; the registry is addressed by modality and cannot keep their buffers field-qualified"));
    } else {
      EXPECT_EQ(r.error().display(), c.error);
    }
    EXPECT_EQ(ds->view()->current_manifest, before);
    EXPECT_EQ(ds->view()->field_tracks, bindings);
    EXPECT_EQ(ref_head(*ds), *before);
  }
}

// What append_hot buffers and when a buffer is due.
TEST_F(HotShardTest, AppendAndFlushOutcomes) {
  {
    SCOPED_TRACE("empty append publishes nothing past the TTL; flush_hot folds");
    auto ds = make({embedding_field("e")});
    ds->configure_hot_shard(100, 3600);
    ASSERT_EQ(outcome(ds->append_hot(nullptr, {at(1, {{"e", vec({1, 0})}})}, false)), "1");
    ds->configure_hot_shard(100, 0);
    const Multihash before = *ds->view()->current_manifest;
    EXPECT_EQ(outcome(ds->append_hot(nullptr, {}, false)), "0");
    EXPECT_EQ(*ds->view()->current_manifest, before);
    ASSERT_EQ(flushed(*ds), "ok");
    EXPECT_NE(*ds->view()->current_manifest, before);
    EXPECT_FALSE(hot_ref(*ds, "e").has_value());
    EXPECT_EQ(records_at(*ds, "e", 1), 1u);
  }
  {
    SCOPED_TRACE("flush_hot with no buffer publishes nothing");
    auto ds = make({embedding_field("e"), scalar_field("n")});
    const Multihash before = *ds->view()->current_manifest;
    ASSERT_EQ(flushed(*ds), "ok");
    EXPECT_EQ(*ds->view()->current_manifest, before);
    EXPECT_EQ(ref_head(*ds), before);
  }
  {
    SCOPED_TRACE("threshold 0 reads as 1: every append folds at once");
    auto ds = make({embedding_field("e")});
    ds->configure_hot_shard(0, 3600);
    EXPECT_EQ(ds->hot_shard_policy().flush_threshold, 1u);
    for (uint64_t a : {5, 6}) {
      ASSERT_EQ(outcome(ds->append_hot(nullptr, {at(a, {{"e", vec({1, 0})}})}, false)), "1");
      EXPECT_FALSE(hot_ref(*ds, "e").has_value());
      EXPECT_EQ(records_at(*ds, "e", a), 1u);
    }
  }
  {
    SCOPED_TRACE("TTL 0: a non-empty buffer is due at once");
    auto ds = make({embedding_field("e")});
    ds->configure_hot_shard(10000, 0);
    ASSERT_EQ(outcome(ds->append_hot(nullptr, {at(8, {{"e", vec({1, 0})}})}, false)), "1");
    EXPECT_FALSE(hot_ref(*ds, "e").has_value());
    EXPECT_EQ(records_at(*ds, "e", 8), 1u);
  }
  {
    SCOPED_TRACE("the other namespace spelling of the algorithm; anchor 5 twice keeps two items");
    auto ds = make({embedding_field("e")});
    ASSERT_EQ(outcome(ds->append_hot(
                  nullptr, {at(5, {{"e", vec({1, 0}, "tessal.lsh-cosine")}}), at(5, {{"e", vec({0, 1})}})}, false)),
              "2");
    const HotShard shard = shard_of(*ds, "e");
    ASSERT_EQ(shard.items.size(), 2u);
    EXPECT_EQ(shard.items[0], (HotShardItem{5, f32_bytes({1, 0})}));
    EXPECT_EQ(shard.items[1], (HotShardItem{5, f32_bytes({0, 1})}));
    EXPECT_EQ(shard.parent_track, ds->view()->field_tracks.at("e").track);
  }
  {
    SCOPED_TRACE("scalar: beyond the cold extent; a repeated equal value is kept once");
    auto ds = make({scalar_field("n")});
    std::vector<Sample> cold;
    for (uint64_t a = 0; a < 10; ++a) cold.push_back(at(a, {{"n", num(7)}}));
    ASSERT_TRUE(ds->append(std::move(cold)).has_value());
    ASSERT_EQ(outcome(ds->append_hot(nullptr, {at(10, {{"n", num(1)}}), at(11, {{"n", num(2)}})}, false)), "2");
    ASSERT_EQ(outcome(ds->append_hot(nullptr, {at(10, {{"n", num(1)}})}, false)), "1");
    auto values = hot_shard::typed_values_by_anchor(*ds, "n");
    ASSERT_TRUE(values.has_value()) << values.error().display();
    ASSERT_TRUE(values->has_value());
    EXPECT_EQ(**values,
              (std::map<uint64_t, ScalarValue>{{10, ScalarValue::integer(1)}, {11, ScalarValue::integer(2)}}));
  }
  {
    SCOPED_TRACE("field-qualified identities pick one of two embedding fields");
    Schema schema;
    for (auto f : {embedding_field("e"), embedding_field("f")}) ASSERT_TRUE(schema.add_field(std::move(f)));
    auto spec = EmbeddingSpec::from_value(identity_fixture::valid_spec(2));
    ASSERT_TRUE(spec.has_value());
    const Multihash id = spec->spec_id();
    ASSERT_TRUE(schema.attach_embed_spec("e", std::move(*spec)).has_value());
    auto ds = make({}, std::move(schema));
    ASSERT_NE(ds, nullptr);
    auto legacy = ds->append_hot_with_spec_id({at(1, {{"e", vec({1, 0})}})}, id);
    ASSERT_FALSE(legacy.has_value());
    EXPECT_THAT(legacy.error().display(), HasSubstr("ambiguous"));
    auto qualified = ds->append_hot_with_embedding_specs({at(1, {{"e", vec({1, 0})}})}, IdentityMap{{"e", id}});
    ASSERT_TRUE(qualified.has_value()) << qualified.error().display();
    EXPECT_EQ(shard_of(*ds, "e").items.size(), 1u);
    // The fold hands the bound identity on to the cold append.
    ASSERT_EQ(flushed(*ds), "ok");
    EXPECT_EQ(records_at(*ds, "e", 1), 1u);
  }
}

// --- Write-out and publication --------------------------------------------------

TEST_F(HotShardTest, EmbeddingBufferPublishesOnlyTheRegistryChange) {
  auto ds = make({embedding_field("e", 1), scalar_field("n")});
  const auto parent = manifest_of(*ds);
  ASSERT_EQ(outcome(ds->append_hot(nullptr, {at(300, {{"e", vec({1})}}), at(3, {{"e", vec({2})}})}, false)), "2");
  const auto child = manifest_of(*ds);
  const std::string modality = modality_of(*ds, "e");

  EXPECT_EQ(child->tracks.as_lineage()->active, parent->tracks.as_lineage()->active);
  ASSERT_EQ(child->registry.size(), parent->registry.size());
  for (size_t i = 0; i < parent->registry.size(); ++i) {
    if (parent->registry[i].first == modality) continue;
    EXPECT_EQ(child->registry[i], parent->registry[i]) << parent->registry[i].first;
  }

  // The object: six entries in their fixed order, items sorted by anchor.
  const Multihash address = hot_ref(*ds, "e").value();
  const HotShard shard = shard_of(*ds, "e");
  std::vector<uint8_t> expected = {0xa6, 0x67, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0x01, 0x6c};
  for (char c : std::string("parent_track")) expected.push_back(static_cast<uint8_t>(c));
  expected.insert(expected.end(), {0x58, 0x21});
  const ByteView track = ds->view()->field_tracks.at("e").track.as_bytes();
  expected.insert(expected.end(), track.begin(), track.end());
  expected.push_back(0x6c);
  for (char c : std::string("published_at")) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0x1b);
  for (int s = 56; s >= 0; s -= 8) expected.push_back(static_cast<uint8_t>(shard.published_at >> s));
  expected.push_back(0x6f);
  for (char c : std::string("flush_threshold")) expected.push_back(static_cast<uint8_t>(c));
  expected.insert(expected.end(), {0x19, 0x27, 0x10, 0x6b});
  for (char c : std::string("ttl_seconds")) expected.push_back(static_cast<uint8_t>(c));
  expected.insert(expected.end(), {0x18, 30, 0x65, 'i', 't', 'e', 'm', 's', 0x82});
  expected.insert(expected.end(), {0x82, 0x03, 0x44, 0x00, 0x00, 0x00, 0x40});
  expected.insert(expected.end(), {0x82, 0x19, 0x01, 0x2c, 0x44, 0x00, 0x00, 0x80, 0x3f});
  const std::string key =
      ObjectKey::hot_shard(ds->view()->timeline, ModalityTag::parse(modality).value(), address).to_path();
  auto stored = memory->get(key, std::nullopt);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::vector<uint8_t>(stored->bytes.view().begin(), stored->bytes.view().end()), expected);
  EXPECT_EQ(address, Multihash::hash_bytes(expected));
}

TEST_F(HotShardTest, ScalarBufferRebindsToAnOverlayThroughTheCommit) {
  auto ds = make({scalar_field("n")});
  const Multihash cold = ds->view()->field_tracks.at("n").track;
  ASSERT_EQ(outcome(ds->append_hot(nullptr, {at(4, {{"n", num(40)}})}, false)), "1");
  const auto overlay = track_of(*ds, "n");
  const auto* joined = overlay->object_index.get<ObjectIndex::HotOverlay>();
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->base_track, cold);
  EXPECT_EQ(joined->hot_shard, hot_ref(*ds, "n").value());
  EXPECT_EQ(overlay->t_max, 5u);
  const auto& active = manifest_of(*ds)->tracks.as_lineage()->active;
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].address, ds->view()->field_tracks.at("n").track);

  // A second append grows the same overlay's buffer over the same base.
  ASSERT_EQ(outcome(ds->append_hot(nullptr, {at(9, {{"n", num(90)}})}, false)), "1");
  const auto grown = track_of(*ds, "n");
  EXPECT_EQ(grown->object_index.get<ObjectIndex::HotOverlay>()->base_track, cold);
  EXPECT_EQ(grown->t_max, 10u);
  auto values = hot_shard::typed_values_by_anchor(*ds, "n");
  ASSERT_TRUE(values.has_value() && values->has_value());
  EXPECT_EQ((*values)->size(), 2u);
}

// Folds: one cold-append batch per due embedding field (one Sample per
// anchor) and one for the due scalar fields together.
TEST_F(HotShardTest, FoldsIntoTheColdTracks) {
  {
    SCOPED_TRACE("three items at distinct anchors");
    auto ds = make({embedding_field("e")});
    ASSERT_EQ(outcome(ds->append_hot(
                  nullptr, {at(30, {{"e", vec({1, 0})}}), at(10, {{"e", vec({0, 1})}}), at(20, {{"e", vec({1, 1})}})},
                  false)),
              "3");
    ASSERT_EQ(flushed(*ds), "ok");
    EXPECT_FALSE(hot_ref(*ds, "e").has_value());
    const auto track = track_of(*ds, "e");
    EXPECT_EQ(std::make_pair(track->t_min, track->t_max), std::make_pair(uint64_t{10}, uint64_t{31}));
    for (uint64_t a : {10, 20, 30}) EXPECT_EQ(records_at(*ds, "e", a), 1u);
  }
  {
    // A buffer holding an anchor twice folds to one record there, the later
    // item's, whether both came in one append or the later one came after.
    struct Repeat {
      const char* name;
      std::vector<std::vector<Sample>> appends;
    };
    const std::vector<Repeat> repeats = {
        {"anchor 7 twice in one append",
         {{at(7, {{"e", vec({1, 0})}}), at(3, {{"e", vec({1, 1})}}), at(7, {{"e", vec({0, 1})}})}}},
        {"anchor 7 again in a later append",
         {{at(7, {{"e", vec({1, 0})}}), at(3, {{"e", vec({1, 1})}})}, {at(7, {{"e", vec({0, 1})}})}}},
        {"anchor 7 three times over two appends",
         {{at(7, {{"e", vec({1, 0})}}), at(7, {{"e", vec({1, 1})}})},
          {at(3, {{"e", vec({1, 1})}}), at(7, {{"e", vec({0, 1})}})}}},
    };
    for (const Repeat& r : repeats) {
      SCOPED_TRACE(r.name);
      auto ds = make({embedding_field("e")});
      for (const std::vector<Sample>& samples : r.appends) {
        ASSERT_EQ(outcome(ds->append_hot(nullptr, samples, false)), std::to_string(samples.size()));
      }
      ASSERT_EQ(flushed(*ds), "ok");
      EXPECT_EQ(payloads_at(*ds, "e", 7), (std::vector<std::vector<uint8_t>>{f32_bytes({0, 1})}));
      EXPECT_EQ(records_at(*ds, "e", 3), 1u);
      const auto track = track_of(*ds, "e");
      EXPECT_EQ(std::make_pair(track->t_min, track->t_max), std::make_pair(uint64_t{3}, uint64_t{8}));
    }
  }
  {
    SCOPED_TRACE("two embedding fields and a scalar field at different anchors");
    auto ds = make({embedding_field("e"), embedding_field("f"), scalar_field("n")});
    ASSERT_EQ(outcome(ds->append_hot(
                  nullptr, {at(1, {{"e", vec({1, 0})}}), at(2, {{"f", vec({0, 1})}}), at(3, {{"n", num(3)}})}, false)),
              "3");
    const Multihash before = *ds->view()->current_manifest;
    ASSERT_EQ(flushed(*ds), "ok");
    EXPECT_NE(*ds->view()->current_manifest, before);
    for (const char* f : {"e", "f", "n"}) EXPECT_FALSE(hot_ref(*ds, f).has_value()) << f;
    EXPECT_EQ(records_at(*ds, "e", 1), 1u);
    EXPECT_EQ(records_at(*ds, "f", 2), 1u);
    EXPECT_EQ(track_of(*ds, "n")->object_index.get<ObjectIndex::HotOverlay>(), nullptr);
    EXPECT_EQ(track_of(*ds, "n")->t_max, 4u);
    EXPECT_TRUE(ds->staged().tracks.empty());
    EXPECT_EQ(ref_head(*ds), *ds->view()->current_manifest);
  }
  {
    SCOPED_TRACE("two scalar fields at one anchor fold in one Sample");
    auto ds = make({scalar_field("a"), scalar_field("b")});
    ASSERT_EQ(outcome(ds->append_hot(nullptr, {at(6, {{"a", num(1)}, {"b", num(2)}})}, false)), "1");
    ASSERT_EQ(flushed(*ds), "ok");
    for (const char* f : {"a", "b"}) {
      SCOPED_TRACE(f);
      EXPECT_FALSE(hot_ref(*ds, f).has_value());
      const auto track = track_of(*ds, f);
      EXPECT_EQ(track->object_index.get<ObjectIndex::HotOverlay>(), nullptr);
      EXPECT_EQ(std::make_pair(track->t_min, track->t_max), std::make_pair(uint64_t{6}, uint64_t{7}));
    }
  }
}

// A field holds one value per anchor whichever path writes it. A write
// where the field holds a value in its cold Track is refused before any put,
// and so is a cold write where the hot buffer holds one; a value sent to the
// buffer again replaces the buffered one.
TEST_F(HotShardTest, OneValuePerAnchorOnEveryWritePath) {
  enum class Held { No, Cold, Hot };
  enum class Path { Append, EntityAppend, AppendHot, Flush };
  const std::vector<float> fresh = {0, -1};
  // The anchor each state sends to: 9 is free, 1 cold, 5 buffered.
  const auto target = [](Held held) { return held == Held::No ? 9 : held == Held::Cold ? 1 : 5; };
  const auto refusal = [](uint64_t anchor) {
    return "schema mismatch: append_many: sample 0 time_anchor " + std::to_string(anchor) +
           " already holds a value of field `e`; a field holds one value per anchor, so append at a new anchor";
  };
  struct Case {
    const char* name;
    Path path;
    Held held;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"append, new anchor", Path::Append, Held::No, false},
      {"append, cold anchor", Path::Append, Held::Cold, true},
      {"append, buffered anchor", Path::Append, Held::Hot, true},
      {"entity append, new anchor", Path::EntityAppend, Held::No, false},
      {"entity append, cold anchor", Path::EntityAppend, Held::Cold, true},
      {"entity append, buffered anchor", Path::EntityAppend, Held::Hot, true},
      {"append_hot, new anchor", Path::AppendHot, Held::No, false},
      {"append_hot, cold anchor", Path::AppendHot, Held::Cold, true},
      {"append_hot, buffered anchor", Path::AppendHot, Held::Hot, false},
      {"flush of a buffer, new anchor", Path::Flush, Held::No, false},
      {"flush of a buffer, cold anchor", Path::Flush, Held::Cold, true},
      {"flush of a buffer, anchor buffered twice", Path::Flush, Held::Hot, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = make({embedding_field("e"), scalar_field("n")});
    ds->configure_hot_shard(1000, 3600);
    ASSERT_EQ(outcome(ds->append({at(1, {{"e", vec({1, 0})}, {"n", num(1)}}), at(2, {{"e", vec({0, 1})}})})), "2");
    ASSERT_EQ(outcome(ds->append_hot(nullptr, {at(5, {{"e", vec({1, 0})}})}, false)), "1");
    const uint64_t anchor = target(c.held);
    if (c.path == Path::Flush) {
      // A buffer that already holds the value sent, as an older writer may
      // have left it.
      std::vector<hot_shard::HotItem> items = {{5, f32_bytes({1, 0})}, {anchor, f32_bytes(fresh)}};
      plant(*ds, "e", hot_shard::encode_v1(ds->view()->field_tracks.at("e").track, 1, 1000, 3600, items));
    }
    const Multihash before = *ds->view()->current_manifest;
    store->clear();

    Result<uint64_t, DatasetError> r = 0;
    switch (c.path) {
      case Path::Append: r = ds->append({at(anchor, {{"e", vec(fresh)}})}); break;
      case Path::EntityAppend:
        r = ds->append({at(anchor, {{"e", vec(fresh)}})}, {.origin = AppendOrigin::Entity});
        break;
      case Path::AppendHot: r = ds->append_hot(nullptr, {at(anchor, {{"e", vec(fresh)}})}, false); break;
      case Path::Flush:
        if (auto done = ds->flush_hot(); !done) r = std::unexpected(done.error());
        break;
    }
    if (c.refused) {
      EXPECT_FALSE(r.has_value()) << "accepted";
      if (r.has_value()) continue;
      EXPECT_EQ(r.error().display(), refusal(anchor));
      EXPECT_EQ(store->count("put"), 0u);
      EXPECT_EQ(*ds->view()->current_manifest, before);
      // A refused flush leaves its buffer in place.
      if (c.path == Path::Flush) continue;
      // The value held before is the only one the anchor gets.
      ASSERT_EQ(flushed(*ds), "ok");
      EXPECT_EQ(payloads_at(*ds, "e", anchor), (std::vector<std::vector<uint8_t>>{f32_bytes({1, 0})}));
      continue;
    }
    EXPECT_TRUE(r.has_value()) << r.error().display();
    if (!r.has_value()) continue;
    ASSERT_EQ(flushed(*ds), "ok");
    EXPECT_EQ(payloads_at(*ds, "e", anchor), (std::vector<std::vector<uint8_t>>{f32_bytes(fresh)}));
    EXPECT_EQ(payloads_at(*ds, "e", 1), (std::vector<std::vector<uint8_t>>{f32_bytes({1, 0})}));
  }
}

TEST_F(HotShardTest, BadPayloadLeavesTheBuffer) {
  auto ds = make({embedding_field("e")});
  const std::vector<uint8_t> bytes = hot_shard::encode_v1(ds->view()->field_tracks.at("e").track, 1, 100, 30,
                                                          {{1, f32_bytes({1, 0})}, {3, std::vector<uint8_t>(12, 0)}});
  plant(*ds, "e", bytes);
  const Multihash before = *ds->view()->current_manifest;
  auto flushed = ds->flush_hot();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().display(),
            "protocol: hot shard record at anchor 3 holds 12 bytes, but field `e` declares dim 2 (8 bytes)");
  EXPECT_EQ(*ds->view()->current_manifest, before);
  EXPECT_EQ(ref_head(*ds), before);
  EXPECT_EQ(hot_ref(*ds, "e"), Multihash::hash_bytes(bytes));
}

}  // namespace hot_shard_test
}  // namespace kelvora
