#include "dataset/ingest_checkpoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/memory.h"
#include "core/cbor.h"
#include "core/cbor_reader.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/tags.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/session/snapshot_tag.h"
#include "protocol/track/video_item.h"
#include "support/embedding_identity_fixture.h"
#include "support/forwarding_connector.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace ingest_checkpoint_test {

using test::hash_of;

constexpr uint64_t kMiB4 = 4194304;
constexpr uint64_t kMiB32 = 33554432;
const std::string kClip = "embedding.f32.dim=4.bucketed";
constexpr std::string_view kIvf = "kelvora.ivf-cosine";

// The text of a Config error; anything else shows as itself.
std::string config_text(const DatasetError& e) {
  if (const auto* c = e.get<DatasetError::Config>()) return c->text();
  return "not Config: " + e.debug();
}
template <class T>
std::string config_text(const Result<T, DatasetError>& r) {
  return r ? std::string("succeeded") : config_text(r.error());
}

std::vector<uint8_t> vec(const Multihash& h) { return std::vector<uint8_t>(h.as_bytes().begin(), h.as_bytes().end()); }

CborValue map_of(std::vector<std::pair<std::string, CborValue>> pairs) { return test::map_of(std::move(pairs)); }

// A dataset written by hand into a memory store: Tracks, a Schema, one
// Manifest and the Ref "main".
class Fixture {
 public:
  std::shared_ptr<test::RecordingConnector> store =
      std::make_shared<test::RecordingConnector>(MemoryConnector::create());
  Multihash timeline = hash_of("timeline");
  Schema schema;
  ManifestFields registry;
  std::vector<TrackEntry> bindings;
  std::vector<Multihash> timelines{hash_of("timeline")};

  void put(std::string_view path, ByteView bytes) const {
    ASSERT_TRUE(store->inner()->put(path, Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  }
  std::optional<std::vector<uint8_t>> read(std::string_view path) const {
    auto r = store->inner()->get(path, std::nullopt);
    if (!r) return std::nullopt;
    return r->bytes.to_vec();
  }
  std::string track_key(const TrackEntry& e) const {
    return ObjectKey::track(e.timeline, ModalityTag::parse(e.modality).value(), e.address).to_path();
  }

  // Binds `field` to the Track at `address` (stored as `bytes` when given).
  TrackEntry bind(std::string field, std::string modality, const Multihash& address,
                  std::optional<std::vector<uint8_t>> bytes, std::string kind = "event", uint64_t t_max = 10) {
    TrackEntry e = TrackEntry::create(timeline, std::move(field), std::move(modality), address)
                       .value()
                       .with_kind(kind, 0, t_max)
                       .value();
    if (bytes) put(track_key(e), *bytes);
    bindings.push_back(e);
    return e;
  }
  TrackEntry bind_stored(std::string field, std::string modality, std::vector<uint8_t> bytes,
                         std::string kind = "event", uint64_t t_max = 10) {
    const Multihash address = Multihash::hash_bytes(bytes);
    return bind(std::move(field), std::move(modality), address, std::move(bytes), std::move(kind), t_max);
  }

  // A scalar Track with one entry of `value_len` value bytes.
  std::vector<uint8_t> scalar_track(const std::string& modality, size_t value_len) const {
    std::vector<ScalarBucketEntry> entries{
        ScalarBucketEntry{Bytes(std::vector<uint8_t>(value_len, 'v')), 0, 1, hash_of("bucket"), {}, {}}};
    Track t{modality, timeline, 0, 10, ObjectIndex(TrackEntries(std::move(entries))), std::nullopt};
    return t.encode_with_init_segment(ObjectKind::ScalarBucket).value();
  }
  // A scalar Track of exactly `size` bytes (at least 64 KiB and some).
  std::vector<uint8_t> scalar_track_of_size(const std::string& modality, uint64_t size) const {
    const size_t probe = 70000;
    const uint64_t overhead = scalar_track(modality, probe).size() - probe;
    auto bytes = scalar_track(modality, static_cast<size_t>(size - overhead));
    EXPECT_EQ(bytes.size(), size);
    return bytes;
  }

  void add_field(SchemaField field) { ASSERT_TRUE(schema.add_field(std::move(field)).has_value()); }

  TrackEntry scalar(const std::string& name, ScalarValueType type = ScalarType::Int) {
    add_field(SchemaField{name, true, FieldKind::Scalar{type}});
    const std::string modality = scalar::field_modality(type, name);
    return bind_stored(name, modality, scalar_track(modality, 8));
  }
  TrackEntry video(const std::string& name, const std::string& codec = "h264") {
    add_field(SchemaField{name, true, FieldKind::VideoItem{codec}});
    const std::string modality = video_item::modality_for_codec("h264");
    KeyedTrack keyed{modality, timeline, 0, 1, std::vector<VideoItemEntry>{}, std::vector<VideoItemKeyEntry>{}};
    registry.emplace_back(modality,
                          RegistryEntry::type_declaration(nullptr, TrackKind::Continuous, ObjectKind::VideoItem));
    return bind_stored(name, modality, Track::encode_keyed(keyed, TrackKind::Continuous, ObjectKind::VideoItem).value(),
                       "continuous", 1);
  }
  // An IVF-cosine embedding field of dimension 4 over SpatialIndex "ivf".
  TrackEntry embedding(const std::string& name, FieldKind::Embedding kind = ivf_kind(), CborValue entry = ivf_entry()) {
    add_field(SchemaField{name, true, std::move(kind)});
    registry.emplace_back(kClip, std::move(entry));
    Track t{kClip, timeline, 0, 10, ObjectIndex(TrackEntries(std::vector<SpatialBucketEntry>{})), std::nullopt};
    return bind_stored(name, kClip, t.encode_with_init_segment(ObjectKind::SpatialBucket).value(), "continuous");
  }
  static FieldKind::Embedding ivf_kind() { return {4, std::string(kIvf), {}, hash_of("ivf"), {}, false, {}}; }
  static CborValue ivf_entry() {
    const std::vector<Multihash> index{hash_of("ivf")};
    return RegistryEntry::embedding_value(std::string(kIvf), index, std::nullopt, {});
  }

  // The Manifest of the bindings (with the Schema in its registry), stored.
  Manifest manifest() const {
    ManifestFields r = registry;
    r.emplace_back("kelvora.schema", schema.to_cbor());
    return test::root(bindings, std::move(r), timelines).finish().value();
  }
  Multihash store_manifest(const Manifest& m) const {
    auto bytes = m.encode().value();
    return store_manifest_bytes(bytes);
  }
  Multihash store_manifest_bytes(ByteView bytes) const {
    const Multihash address = Multihash::hash_bytes(bytes);
    put(ObjectKey::manifest(address).to_path(), bytes);
    return address;
  }
  void set_ref(const Multihash& head) const {
    put(ObjectKey::ref(RefName::parse("main").value()).to_path(), head.as_bytes());
  }
  Multihash ref() const {
    auto bytes = read(ObjectKey::ref(RefName::parse("main").value()).to_path());
    return Multihash::from_bytes(bytes.value()).value();
  }
  // Publishes the bindings and returns a handle on "main" at the new head.
  std::unique_ptr<Dataset> publish() {
    head = store_manifest(manifest());
    set_ref(head);
    return handle(head);
  }
  std::unique_ptr<Dataset> handle(const Multihash& at) const {
    return std::make_unique<Dataset>(store, RefName::parse("main").value(), schema, timeline, at);
  }

  Multihash head = hash_of("unpublished");
};

// A source of two scalar fields and a VideoItem field.
std::unique_ptr<Dataset> base_source(Fixture& f) {
  f.scalar("count");
  f.scalar("label", ScalarType::Categorical);
  f.video("camera");
  return f.publish();
}

// ---------------------------------------------------------------------------
// The plan record

IngestCheckpointPlan sample_plan() {
  return IngestCheckpointPlan{
      .format = IngestCheckpointFormat::Indexed,
      .storage_scope = "scope/a",
      .target_ref = "main",
      .archive_tag = "before-checkpoint",
      .source_manifest = hash_of("source"),
      .candidate_manifest = test::root({test::fresh("camera", "t")}).finish().value().encode().value()};
}

TEST(IngestCheckpointPlanCodec, SixItemsRoundTripWithStableBytes) {
  for (IngestCheckpointFormat format : {IngestCheckpointFormat::Base, IngestCheckpointFormat::Indexed}) {
    IngestCheckpointPlan p = sample_plan();
    p.format = format;
    const std::vector<uint8_t> bytes = p.to_canonical_bytes().value();
    // The wire form: a six-item array of four texts and two byte strings.
    const CborValue value = cbor::from_canonical_slice(bytes).value();
    const CborValue::Array& items = *value.as_array();
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(*items[0].as_text(),
              format == IngestCheckpointFormat::Base ? "ingest-checkpoint/1" : "ingest-checkpoint/2");
    EXPECT_EQ(*items[1].as_text(), "scope/a");
    EXPECT_EQ(*items[2].as_text(), "main");
    EXPECT_EQ(*items[3].as_text(), "before-checkpoint");
    EXPECT_EQ(*items[4].as_bytes(), vec(p.source_manifest));
    EXPECT_EQ(*items[5].as_bytes(), p.candidate_manifest);

    auto decoded = IngestCheckpointPlan::decode(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(decoded->plan, p);
    EXPECT_EQ(decoded->plan.indexed(), format == IngestCheckpointFormat::Indexed);
    EXPECT_EQ(decoded->candidate->encode().value(), p.candidate_manifest);
    EXPECT_EQ(decoded->plan.to_canonical_bytes().value(), bytes);
  }
}

// The plan as an array value, with item `i` replaced or items appended.
std::vector<uint8_t> plan_bytes_with(std::optional<std::pair<size_t, CborValue>> replace,
                                     std::vector<CborValue> append = {}) {
  CborValue value = cbor::from_canonical_slice(sample_plan().to_canonical_bytes().value()).value();
  CborValue::Array items = *value.as_array();
  if (replace) items[replace->first] = std::move(replace->second);
  for (auto& v : append) items.push_back(std::move(v));
  return cbor::to_canonical_vec(CborValue::array(std::move(items))).value();
}

// A valid plan whose scope pads the whole encoding to exactly `size` bytes.
std::vector<uint8_t> plan_of_size(uint64_t size) {
  IngestCheckpointPlan p = sample_plan();
  p.storage_scope = std::string(70000, 's');
  const uint64_t overhead = p.to_canonical_bytes().value().size() - 70000;
  p.storage_scope.assign(static_cast<size_t>(size - overhead), 's');
  auto bytes = p.to_canonical_bytes().value();
  EXPECT_EQ(bytes.size(), size);
  return bytes;
}

TEST(IngestCheckpointPlanCodec, DecodeRefusals) {
  std::vector<uint8_t> trailing = sample_plan().to_canonical_bytes().value();
  trailing.push_back(0);
  std::vector<uint8_t> source32 = vec(hash_of("s"));
  source32.pop_back();
  std::vector<uint8_t> wrong_tag = vec(hash_of("s"));
  wrong_tag[0] = 0x1f;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string text;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"exactly 4 MiB", plan_of_size(kMiB4), ""},
      {"one byte over 4 MiB", plan_of_size(kMiB4 + 1), "checkpoint plan exceeds 4 MiB"},
      {"not CBOR", {0x86, 0x61}, cbor::decode_item(std::vector<uint8_t>{0x86, 0x61}).error().display()},
      {"trailing byte", trailing, "trailing checkpoint bytes"},
      {"a map", cbor::to_canonical_vec(map_of({{"a", CborValue::integer(1)}})).value(),
       "checkpoint plan must be array"},
      {"seven items", plan_bytes_with(std::nullopt, {CborValue::text("x")}), "invalid checkpoint plan shape"},
      {"five items",
       cbor::to_canonical_vec(CborValue::array({CborValue::text("a"), CborValue::text("b"), CborValue::text("c"),
                                                CborValue::text("d"), CborValue::bytes(vec(hash_of("s")))}))
           .value(),
       "invalid checkpoint plan shape"},
      {"integer scope", plan_bytes_with(std::pair(size_t{1}, CborValue::integer(7))), "invalid checkpoint plan shape"},
      {"text source", plan_bytes_with(std::pair(size_t{4}, CborValue::text("s"))), "invalid checkpoint plan shape"},
      {"unknown format", plan_bytes_with(std::pair(size_t{0}, CborValue::text("ingest-checkpoint/3"))),
       "invalid checkpoint version/scope"},
      {"empty scope", plan_bytes_with(std::pair(size_t{1}, CborValue::text(""))), "invalid checkpoint version/scope"},
      {"bad archive tag", plan_bytes_with(std::pair(size_t{3}, CborValue::text("Bad Tag"))),
       snapshot_tag::tag_ref_name("Bad Tag").error().display()},
      {"bad ref name", plan_bytes_with(std::pair(size_t{2}, CborValue::text("Main"))),
       ref_name::validate("Main").error().display()},
      {"32-byte source", plan_bytes_with(std::pair(size_t{4}, CborValue::bytes(source32))),
       "invalid source hash length"},
      {"unknown source tag", plan_bytes_with(std::pair(size_t{4}, CborValue::bytes(wrong_tag))),
       MultihashError::unknown_algorithm_tag(0x1f).display()},
      {"candidate not a Manifest", plan_bytes_with(std::pair(size_t{5}, CborValue::bytes(std::vector<uint8_t>{0xa0}))),
       Manifest::decode(std::vector<uint8_t>{0xa0}).error().display()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = IngestCheckpointPlan::decode(c.bytes);
    if (c.text.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(config_text(r.error()), c.text);
    }
  }
  // The bad archive tag is named before the bad ref name.
  auto both = plan_bytes_with(std::pair(size_t{3}, CborValue::text("Bad Tag")));
  CborValue v = cbor::from_canonical_slice(both).value();
  (*v.as_array())[2] = CborValue::text("Main");
  EXPECT_EQ(config_text(IngestCheckpointPlan::decode(cbor::to_canonical_vec(v).value()).error()),
            snapshot_tag::tag_ref_name("Bad Tag").error().display());
}

// ---------------------------------------------------------------------------
// Planning

TEST(IngestCheckpointPlanning, BaseAndIndexedPlansOfAScalarAndVideoItemSource) {
  Fixture f;
  auto ds = base_source(f);
  f.store->clear();
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed);
    auto plan = indexed ? ds->plan_indexed_ingest_checkpoint("scope", "archive")
                        : ds->plan_ingest_checkpoint("scope", "archive");
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    EXPECT_EQ(plan->indexed(), indexed);
    EXPECT_EQ(plan->storage_scope, "scope");
    EXPECT_EQ(plan->target_ref, "main");
    EXPECT_EQ(plan->archive_tag, "archive");
    EXPECT_EQ(plan->source_manifest, f.head);
    const Manifest candidate = Manifest::decode(plan->candidate_manifest).value();
    EXPECT_EQ(candidate.writer, ds->publisher().writer_string("ingest-checkpoint"));
    EXPECT_GT(candidate.ts, 0u);
    EXPECT_EQ(candidate.tracks.as_lineage()->active, f.manifest().tracks.as_lineage()->active);
    EXPECT_EQ(candidate.parents, indexed ? std::vector<Multihash>{f.head} : std::vector<Multihash>{});
  }
  // Planning reads only.
  EXPECT_EQ(f.store->count("put"), 0u);
  EXPECT_EQ(f.store->count("delete"), 0u);
  EXPECT_EQ(f.ref(), f.head);
}

TEST(IngestCheckpointPlanning, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, std::unique_ptr<Dataset>&)> setup;
    std::string scope, tag;
    bool indexed;
    std::string text;
  };
  auto stage = [](Fixture&, std::unique_ptr<Dataset>& ds) {
    ds->staged().tracks.emplace(
        "count", StagedTrack{"count", hash_of("t"), hash_of("timeline"), "scalar.i64.field=count", "event", {0, 1}});
  };
  auto drop_ref = [](Fixture& f, std::unique_ptr<Dataset>&) {
    ASSERT_TRUE(f.store->inner()->delete_(ObjectKey::ref(RefName::parse("main").value()).to_path()).has_value());
  };
  const std::string bad_tag_text = snapshot_tag::tag_ref_name("Bad Tag").error().display();
  const std::vector<Case> cases = {
      {"staged work before the scope", stage, "", "archive", false,
       "checkpoint requires a fresh handle without staged writes"},
      {"empty scope before the tag", nullptr, "", "Bad Tag", false, "checkpoint requires a storage scope"},
      {"bad tag before the Ref read", drop_ref, "scope", "Bad Tag", true, bad_tag_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto ds = base_source(f);
    if (c.setup) c.setup(f, ds);
    f.store->clear();
    auto plan =
        c.indexed ? ds->plan_indexed_ingest_checkpoint(c.scope, c.tag) : ds->plan_ingest_checkpoint(c.scope, c.tag);
    EXPECT_EQ(config_text(plan), c.text);
    EXPECT_TRUE(f.store->calls().empty());
  }
  // The Ref is read after those checks, under the planning operation text.
  Fixture f;
  auto ds = base_source(f);
  f.set_ref(f.store_manifest(test::root({test::fresh("camera", "x")}).finish().value()));
  auto moved = ds->plan_ingest_checkpoint("scope", "archive");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), DatasetError::publish_conflict("main"));
  Fixture none;
  none.scalar("count");
  auto unpublished = none.handle(hash_of("x"));
  test::set_current_manifest(*unpublished, std::nullopt);
  EXPECT_EQ(config_text(unpublished->plan_ingest_checkpoint("scope", "archive")),
            "plan_ingest_checkpoint: this Dataset has published no Manifest, so there is no lineage to continue");
}

// A source built by `build`, planned in the given form.
struct SourceCase {
  const char* name;
  std::function<void(Fixture&)> build;
  bool indexed;
  std::string text;  // empty: planned
};

void run_source_cases(const std::vector<SourceCase>& cases) {
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.build(f);
    auto ds = f.publish();
    auto plan = c.indexed ? ds->plan_indexed_ingest_checkpoint("scope", "archive")
                          : ds->plan_ingest_checkpoint("scope", "archive");
    if (c.text.empty()) {
      EXPECT_TRUE(plan.has_value()) << plan.error().display();
    } else {
      EXPECT_EQ(config_text(plan), c.text);
    }
  }
}

TEST(IngestCheckpointPlanning, SchemaAgreement) {
  const std::string one_timeline = "checkpoint requires one timeline and exact Schema/active agreement";
  run_source_cases({
      {"two Timelines",
       [](Fixture& f) {
         f.scalar("count");
         f.timelines.push_back(hash_of("other timeline"));
       },
       false, one_timeline},
      {"one Schema field more than active bindings",
       [](Fixture& f) {
         f.scalar("count");
         f.add_field(SchemaField{"extra", true, FieldKind::Scalar{ScalarType::Int}});
       },
       false, one_timeline},
      {"a binding the Schema does not name",
       [](Fixture& f) {
         f.add_field(SchemaField{"declared", true, FieldKind::Scalar{ScalarType::Int}});
         const std::string modality = scalar::field_modality(ScalarType::Int, "undeclared");
         f.bind_stored("undeclared", modality, f.scalar_track(modality, 8));
       },
       false, "missing Schema field undeclared"},
      {"categorical label under its own modality", [](Fixture& f) { f.scalar("label", ScalarType::Categorical); },
       false, ""},
      {"categorical label under a string modality",
       [](Fixture& f) {
         f.add_field(SchemaField{"label", true, FieldKind::Scalar{ScalarType::Categorical}});
         const std::string modality = "scalar.str.field=label";
         f.bind_stored("label", modality, f.scalar_track(modality, 8));
       },
       false, "scalar Schema/Track mismatch"},
      {"VideoItem codec", [](Fixture& f) { f.video("camera", "h265"); }, true, "VideoItem Schema/Track codec mismatch"},
  });
}

TEST(IngestCheckpointPlanning, BaseFormLoadsEveryBoundTrack) {
  Fixture f;
  f.add_field(SchemaField{"count", true, FieldKind::Scalar{ScalarType::Int}});
  f.bind("count", scalar::field_modality(ScalarType::Int, "count"), hash_of("absent"), std::nullopt);
  auto ds = f.publish();
  auto plan = ds->plan_ingest_checkpoint("scope", "archive");
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind(), DatasetError::Kind::Connector) << plan.error().debug();
}

TEST(IngestCheckpointPlanning, ARepeatedPlanReadsNoTrackAgain) {
  Fixture f;
  // Names and modalities sort apart, so the bindings come in another order
  // than the Schema keeps its fields.
  f.scalar("zeta", ScalarType::Float);
  f.scalar("alpha", ScalarType::Int);
  f.scalar("label", ScalarType::Categorical);
  auto ds = f.publish();
  auto track_reads = [&] {
    size_t n = 0;
    for (const std::string& call : f.store->calls()) n += call.find(".field=") != std::string::npos ? 1 : 0;
    return n;
  };
  f.store->clear();
  auto first = ds->plan_ingest_checkpoint("scope", "archive");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_GE(track_reads(), 3u);
  f.store->clear();
  auto second = ds->plan_ingest_checkpoint("scope", "archive");
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(track_reads(), 0u);
  EXPECT_EQ(Manifest::decode(second->candidate_manifest).value().tracks.as_lineage()->active,
            Manifest::decode(first->candidate_manifest).value().tracks.as_lineage()->active);
}

TEST(IngestCheckpointPlanning, EmbeddingFields) {
  const std::string mismatch = "embedding Schema/registry mismatch for clip";
  auto with_kind = [](auto edit) {
    return [edit](Fixture& f) {
      FieldKind::Embedding kind = Fixture::ivf_kind();
      edit(kind);
      f.embedding("clip", kind);
    };
  };
  run_source_cases({
      {"base form: refused by the eligibility rules first", [](Fixture& f) { f.embedding("clip"); }, false,
       "unsupported ingest checkpoint: unclassified modality " + kClip},
      {"indexed form: agrees with the registry", [](Fixture& f) { f.embedding("clip"); }, true, ""},
      {"namespace prefix of the algorithm does not count",
       with_kind([](FieldKind::Embedding& k) { k.algorithm = "tessal.ivf-cosine"; }), true, ""},
      {"another algorithm", with_kind([](FieldKind::Embedding& k) { k.algorithm = "kelvora.lsh-cosine"; }), true,
       mismatch},
      {"another spatial index", with_kind([](FieldKind::Embedding& k) { k.spatial_index = hash_of("other"); }), true,
       mismatch},
      {"no spatial index in the Schema", with_kind([](FieldKind::Embedding& k) { k.spatial_index.reset(); }), true,
       mismatch},
      {"a compressor on one side only", with_kind([](FieldKind::Embedding& k) { k.compressor = hash_of("pq"); }), true,
       mismatch},
      {"another dimension", with_kind([](FieldKind::Embedding& k) { k.dim = 8; }), true, mismatch},
      {"a spec on one side only",
       [](Fixture& f) {
         f.embedding("clip");
         const EmbeddingSpec spec = EmbeddingSpec::from_value(identity_fixture::valid_spec(4)).value();
         ASSERT_TRUE(f.schema.attach_embed_spec("clip", spec).has_value());
       },
       true, mismatch},
  });
}

// ---------------------------------------------------------------------------
// The indexed root walk

// Scalar fields f0, f1, ... whose Tracks have the given sizes.
std::function<void(Fixture&)> roots_of_sizes(std::vector<uint64_t> sizes) {
  return [sizes](Fixture& f) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string name = "f" + std::to_string(i);
      f.add_field(SchemaField{name, true, FieldKind::Scalar{ScalarType::Int}});
      const std::string modality = scalar::field_modality(ScalarType::Int, name);
      f.bind_stored(name, modality, f.scalar_track_of_size(modality, sizes[i]));
    }
  };
}

std::string budget(uint64_t root, uint64_t total) {
  return "indexed checkpoint root budget exceeded: root=" + std::to_string(root) + ", total=" + std::to_string(total) +
         "; explicit conversion required";
}

TEST(IngestCheckpointRootWalk, Bounds) {
  // The last of nine roots brings the total to exactly 32 MiB, or one more.
  const uint64_t small = 100000;
  std::vector<uint64_t> exact(7, kMiB4);
  exact.push_back(kMiB4 - small);
  exact.push_back(small);
  std::vector<uint64_t> over = exact;
  over[7] += 1;
  run_source_cases({
      {"a root of exactly 4 MiB", roots_of_sizes({kMiB4}), true, ""},
      {"a root of 4 MiB and one byte", roots_of_sizes({kMiB4 + 1}), true, budget(kMiB4 + 1, kMiB4 + 1)},
      {"roots totalling exactly 32 MiB", roots_of_sizes(exact), true, ""},
      {"roots totalling 32 MiB and one byte", roots_of_sizes(over), true, budget(small, kMiB32 + 1)},
      {"a root of 0 bytes",
       [](Fixture& f) {
         f.add_field(SchemaField{"count", true, FieldKind::Scalar{ScalarType::Int}});
         f.bind("count", scalar::field_modality(ScalarType::Int, "count"), hash_of("empty"), std::vector<uint8_t>{});
       },
       true, budget(0, 0)},
      {"a root the store does not hold",
       [](Fixture& f) {
         f.add_field(SchemaField{"count", true, FieldKind::Scalar{ScalarType::Int}});
         f.bind("count", scalar::field_modality(ScalarType::Int, "count"), hash_of("absent"), std::nullopt);
       },
       true, "indexed checkpoint needs a known root length for admission"},
      {"a root whose bytes do not hash to the binding",
       [](Fixture& f) {
         f.add_field(SchemaField{"count", true, FieldKind::Scalar{ScalarType::Int}});
         const std::string modality = scalar::field_modality(ScalarType::Int, "count");
         f.bind("count", modality, hash_of("claimed"), f.scalar_track(modality, 8));
       },
       true, "indexed checkpoint root length/hash mismatch"},
      {"a scalar Track with a paged index",
       [](Fixture& f) {
         f.add_field(SchemaField{"count", true, FieldKind::Scalar{ScalarType::Int}});
         const std::string modality = scalar::field_modality(ScalarType::Int, "count");
         Track t{modality, f.timeline, 0, 10, ObjectIndex(PagedReference{hash_of("page"), 1, 1, 1, 2}), std::nullopt};
         f.bind_stored("count", modality, t.encode_with_init_segment(ObjectKind::ScalarBucket).value());
       },
       true, "indexed checkpoint refuses unclassified Track storage"},
  });
}

// A store whose head reports one byte less than the object holds.
class ShortHead final : public Connector {
 public:
  explicit ShortHead(ConnectorHandle inner) : inner_(std::move(inner)) {}
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body, const PutPrecondition& p) override {
    return inner_->put(path, std::move(body), p);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    return inner_->get(path, range);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override {
    auto h = inner_->head(path);
    if (h && h->size && path.find("/track/") != std::string_view::npos) *h->size -= 1;
    return h;
  }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }

 private:
  ConnectorHandle inner_;
};

TEST(IngestCheckpointRootWalk, LengthDisagreeingWithTheHeadIsAMismatch) {
  Fixture f;
  f.scalar("count");
  auto ds = f.publish();
  test::replace_connector(*ds, std::make_shared<ShortHead>(f.store));
  EXPECT_EQ(config_text(ds->plan_indexed_ingest_checkpoint("scope", "archive")),
            "indexed checkpoint root length/hash mismatch");
}

// A store whose GETs of Track objects fail; their HEADs answer.
class FailingRootGet final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    if (path.find("/track/") != std::string_view::npos) return std::unexpected(ConnectorError::transient("down"));
    return inner_->get(path, range);
  }
};

TEST(IngestCheckpointRootWalk, AFailedRootGetIsTheStoresErrorAsItIs) {
  Fixture f;
  f.scalar("count");
  auto ds = f.publish();
  test::replace_connector(*ds, std::make_shared<FailingRootGet>(f.store));
  auto plan = ds->plan_indexed_ingest_checkpoint("scope", "archive");
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind(), DatasetError::Kind::Connector);
  EXPECT_EQ(plan.error().display(), "connector: " + ConnectorError::transient("down").display());
}

TEST(IngestCheckpointRootWalk, ReadsEachRootOnceAfterItsHead) {
  Fixture f;
  f.scalar("a");
  f.scalar("b");
  f.video("camera");
  auto ds = f.publish();
  f.store->clear();
  ASSERT_TRUE(ds->plan_indexed_ingest_checkpoint("scope", "archive").has_value());
  std::vector<std::string> walk;
  for (const std::string& call : f.store->calls()) {
    if (call.find("/track/") != std::string::npos) walk.push_back(call);
  }
  std::vector<std::string> expected;
  const Manifest published = f.manifest();
  for (const TrackEntry& e : published.tracks.as_lineage()->active) {
    expected.push_back("head " + f.track_key(e));
    expected.push_back("get " + f.track_key(e));
  }
  EXPECT_EQ(walk, expected);
}

TEST(IngestCheckpointPlanning, APlanOverTheReaderLimitIsStillPlanned) {
  Fixture f;
  auto ds = base_source(f);
  auto plan = ds->plan_ingest_checkpoint(std::string(kMiB4, 's'), "archive");
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  const auto bytes = plan->to_canonical_bytes().value();
  EXPECT_GT(bytes.size(), kMiB4);
  EXPECT_EQ(config_text(IngestCheckpointPlan::decode(bytes).error()), "checkpoint plan exceeds 4 MiB");
}

// ---------------------------------------------------------------------------
// Forms other than Lineage

// `m` with its tracks replaced by a Paged root, as stored bytes.
std::vector<uint8_t> paged_bytes(const Manifest& m) {
  CborValue value = m.to_value().value();
  for (auto& [k, v] : *value.as_map()) {
    if (*k.as_text() == "tracks") {
      v = map_of({{"form", CborValue::text("paged")},
                  {"root", CborValue::bytes(vec(hash_of("root")))},
                  {"page_count", CborValue::integer(1)},
                  {"total_items", CborValue::integer(1)},
                  {"tree_height", CborValue::integer(1)},
                  {"fanout", CborValue::integer(2)}});
    }
  }
  return cbor::to_canonical_vec(value).value();
}

// `m` with its tracks replaced by a Legacy array of its active bindings.
std::vector<uint8_t> legacy_bytes(const Manifest& m) {
  CborValue value = m.to_value().value();
  CborValue::Array entries;
  for (const TrackEntry& e : m.tracks.as_lineage()->active) {
    entries.push_back(map_of(
        {{"address", CborValue::bytes(vec(e.address))},
         {"timeline", CborValue::bytes(vec(e.timeline))},
         {"modality", CborValue::text(e.modality)},
         {"kind", CborValue::text(e.kind)},
         {"role", CborValue::text(e.role)},
         {"coverage", CborValue::array({CborValue::integer(e.coverage.first), CborValue::integer(e.coverage.second)})},
         {"field", CborValue::text(e.field)}}));
  }
  for (auto& [k, v] : *value.as_map()) {
    if (*k.as_text() == "tracks") v = CborValue::array(std::move(entries));
  }
  return cbor::to_canonical_vec(value).value();
}

TEST(IngestCheckpointForms, OnlyLineageSourcesAreMeasuredOrDerived) {
  Fixture f;
  f.scalar("count");
  const Manifest lineage = f.manifest();
  for (const auto& [name, bytes] :
       {std::pair("paged", paged_bytes(lineage)), std::pair("legacy", legacy_bytes(lineage))}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Manifest::decode(bytes).has_value()) << Manifest::decode(bytes).error().display();
    auto ds = f.handle(f.store_manifest_bytes(bytes));
    EXPECT_EQ(config_text(ds->ingest_lineage_usage()), "usage requires Lineage-v1");
    for (bool indexed : {false, true}) {
      EXPECT_EQ(config_text(ingest_checkpoint::derive_candidate(*ds, "w", 1, indexed)),
                "checkpoint requires Lineage-v1");
    }
  }
  auto ds = f.handle(f.store_manifest(lineage));
  auto usage = ds->ingest_lineage_usage();
  ASSERT_TRUE(usage.has_value()) << usage.error().display();
  EXPECT_EQ(usage->container_bytes, lineage::container_len(*lineage.tracks.as_lineage()));
  EXPECT_EQ(usage->limit, 1048576u);
}

// ---------------------------------------------------------------------------
// Snapshot tags

TEST(IngestCheckpointTags, CreateTagOutcomes) {
  Fixture f;
  auto ds = base_source(f);
  const std::string path = snapshot_tag::tag_ref_name("archive").value();

  ASSERT_TRUE(tags::create_tag(*ds->view(), "archive").has_value());
  EXPECT_EQ(SnapshotTag::decode(f.read(path).value()).value(), f.head);
  // Again for the same Manifest: accepted, the tag is not rewritten.
  ASSERT_TRUE(tags::create_tag(*ds->view(), "archive").has_value());

  auto other = f.handle(f.store_manifest(test::root({test::fresh("camera", "x")}).finish().value()));
  EXPECT_EQ(config_text(tags::create_tag(*other->view(), "archive")), "tag `archive` already names a different Manifest");
  EXPECT_EQ(SnapshotTag::decode(f.read(path).value()).value(), f.head);

  EXPECT_EQ(config_text(tags::create_tag(*ds->view(), "Bad Tag")), snapshot_tag::tag_ref_name("Bad Tag").error().display());
  auto unpublished = f.handle(f.head);
  test::set_current_manifest(*unpublished, std::nullopt);
  EXPECT_EQ(config_text(tags::create_tag(*unpublished->view(), "fresh")), "tag requires a published Manifest");
  // No tag for a Manifest the store does not hold.
  auto missing = f.handle(hash_of("missing manifest"));
  EXPECT_FALSE(tags::create_tag(*missing->view(), "fresh").has_value());
  EXPECT_FALSE(f.read(snapshot_tag::tag_ref_name("fresh").value()).has_value());

  f.put(snapshot_tag::tag_ref_name("garbled").value(), std::vector<uint8_t>{1, 2, 3});
  auto garbled = tags::create_tag(*ds->view(), "garbled");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().kind(), DatasetError::Kind::Protocol);

  f.store->create_only_cas_fails = true;
  auto cas = tags::create_tag(*ds->view(), "cas");
  ASSERT_FALSE(cas.has_value());
  EXPECT_EQ(cas.error(), DatasetError::connector("unexpected CAS failure creating tag"));
}

// ---------------------------------------------------------------------------
// Application

DecodedIngestCheckpointPlan decoded(const IngestCheckpointPlan& plan) {
  return IngestCheckpointPlan::decode(plan.to_canonical_bytes().value()).value();
}

TEST(IngestCheckpointApply, AppliedThenConfirmed) {
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed);
    Fixture f;
    auto planner = base_source(f);
    const auto plan = decoded(indexed ? planner->plan_indexed_ingest_checkpoint("scope", "archive").value()
                                      : planner->plan_ingest_checkpoint("scope", "archive").value());
    const Multihash candidate = Multihash::hash_bytes(plan.plan.candidate_manifest);

    auto ds = f.handle(f.head);
    auto first = ds->apply_ingest_checkpoint(plan, "scope");
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(*first, candidate);
    EXPECT_EQ(f.ref(), candidate);
    EXPECT_EQ(ds->view()->current_manifest, candidate);
    EXPECT_EQ(f.read(ObjectKey::manifest(candidate).to_path()), plan.plan.candidate_manifest);
    EXPECT_EQ(SnapshotTag::decode(f.read(snapshot_tag::tag_ref_name("archive").value()).value()).value(), f.head);

    // Again, on the handle that applied it and on a fresh one: confirmed,
    // nothing written.
    auto fresh = f.handle(candidate);
    for (Dataset* handle : {ds.get(), fresh.get()}) {
      f.store->clear();
      auto again = handle->apply_ingest_checkpoint(plan, "scope");
      ASSERT_TRUE(again.has_value()) << again.error().display();
      EXPECT_EQ(*again, candidate);
      EXPECT_EQ(f.store->count("put"), 0u);
    }
  }
}

TEST(IngestCheckpointApply, ScopeOrRefMismatchBeforeAnyRead) {
  Fixture f;
  auto ds = base_source(f);
  const auto plan = decoded(ds->plan_ingest_checkpoint("scope", "archive").value());
  f.store->clear();
  EXPECT_EQ(config_text(ds->apply_ingest_checkpoint(plan, "other scope")), "checkpoint target scope/Ref mismatch");
  auto elsewhere = std::make_unique<Dataset>(f.store, RefName::parse("other").value(), f.schema, f.timeline, f.head);
  EXPECT_EQ(config_text(elsewhere->apply_ingest_checkpoint(plan, "scope")), "checkpoint target scope/Ref mismatch");
  ds->staged().tracks.emplace(
      "count", StagedTrack{"count", hash_of("t"), f.timeline, "scalar.i64.field=count", "event", {0, 1}});
  EXPECT_EQ(config_text(ds->apply_ingest_checkpoint(plan, "other scope")),
            "checkpoint requires a fresh handle without staged writes");
  EXPECT_TRUE(f.store->calls().empty());
}

// A plan whose candidate is `bytes` in place of the planned one.
DecodedIngestCheckpointPlan with_candidate(const IngestCheckpointPlan& plan, std::vector<uint8_t> bytes) {
  IngestCheckpointPlan p = plan;
  p.candidate_manifest = std::move(bytes);
  return decoded(p);
}

TEST(IngestCheckpointApply, CandidateChecks) {
  Fixture f;
  auto ds = base_source(f);
  const IngestCheckpointPlan plan = ds->plan_ingest_checkpoint("scope", "archive").value();
  Manifest candidate = Manifest::decode(plan.candidate_manifest).value();

  // Another writer text and timestamp: re-derived with them, accepted.
  {
    Fixture g;
    auto source = base_source(g);
    const auto derived =
        ingest_checkpoint::derive_candidate(*source, "someone else operation=ingest-checkpoint", 5, false);
    ASSERT_TRUE(derived.has_value()) << derived.error().display();
    IngestCheckpointPlan p = plan;
    p.candidate_manifest = derived->candidate_bytes;
    auto applied = g.handle(g.head)->apply_ingest_checkpoint(decoded(p), "scope");
    ASSERT_TRUE(applied.has_value()) << applied.error().display();
    EXPECT_EQ(g.ref(), derived->candidate);
  }

  // A candidate that differs in anything else: refused, nothing written.
  Manifest extra = candidate;
  extra.registry.emplace_back("kelvora.extra", CborValue::text("x"));
  Manifest fewer =
      test::root({test::fresh("count", "t", scalar::field_modality(ScalarType::Int, "count"), "timeline", "event")},
                 {{"kelvora.schema", f.schema.to_cbor()}})
          .finish()
          .value();
  fewer.writer = candidate.writer;
  fewer.ts = candidate.ts;
  for (const Manifest* m : {&extra, &fewer}) {
    f.store->clear();
    auto r = ds->apply_ingest_checkpoint(with_candidate(plan, m->encode().value()), "scope");
    EXPECT_EQ(config_text(r), "checkpoint candidate differs from validated source transform");
    EXPECT_EQ(f.store->count("put"), 0u);
    EXPECT_EQ(f.ref(), f.head);
  }

  // A Paged candidate is refused by its form before it is compared.
  f.store->clear();
  EXPECT_EQ(config_text(ds->apply_ingest_checkpoint(with_candidate(plan, paged_bytes(candidate)), "scope")),
            "checkpoint candidate must be Lineage-v1");
  EXPECT_EQ(f.store->count("put"), 0u);

  // The head is neither the source nor the candidate.
  const Multihash elsewhere = f.store_manifest(test::root({test::fresh("camera", "x")}).finish().value());
  f.set_ref(elsewhere);
  auto moved = f.handle(elsewhere)->apply_ingest_checkpoint(decoded(plan), "scope");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), DatasetError::publish_conflict("main"));
}

TEST(IngestCheckpointApply, ArchiveTag) {
  Fixture f;
  auto ds = base_source(f);
  const auto plan = decoded(ds->plan_ingest_checkpoint("scope", "archive").value());
  const Multihash candidate = Multihash::hash_bytes(plan.plan.candidate_manifest);
  const std::string tag_path = snapshot_tag::tag_ref_name("archive").value();
  const Multihash other = f.store_manifest(test::root({test::fresh("camera", "x")}).finish().value());

  // A tag naming another Manifest stops application before the Ref moves.
  f.put(tag_path, SnapshotTag::to_canonical_cbor(other).value());
  EXPECT_EQ(config_text(ds->apply_ingest_checkpoint(plan, "scope")),
            "tag `archive` already names a different Manifest");
  EXPECT_EQ(f.ref(), f.head);
  EXPECT_FALSE(f.read(ObjectKey::manifest(candidate).to_path()).has_value());

  // One naming the source (left by an interrupted application) is accepted.
  f.put(tag_path, SnapshotTag::to_canonical_cbor(f.head).value());
  ASSERT_TRUE(ds->apply_ingest_checkpoint(plan, "scope").has_value());
  EXPECT_EQ(f.ref(), candidate);

  // After the move: a replaced tag is a mismatch, a deleted one a read failure.
  f.put(tag_path, SnapshotTag::to_canonical_cbor(other).value());
  EXPECT_EQ(config_text(ds->apply_ingest_checkpoint(plan, "scope")), "checkpoint archive tag mismatch");
  ASSERT_TRUE(f.store->inner()->delete_(tag_path).has_value());
  auto deleted = ds->apply_ingest_checkpoint(plan, "scope");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), DatasetError::connector(ConnectorError::not_found(tag_path).display()));
  f.put(tag_path, std::vector<uint8_t>{1, 2, 3});
  auto garbled = ds->apply_ingest_checkpoint(plan, "scope");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().kind(), DatasetError::Kind::Config);
  EXPECT_EQ(f.ref(), candidate);
}

}  // namespace ingest_checkpoint_test
}  // namespace kelvora
