// Creating a dataset and adding fields to it, against a memory store.
#include "dataset/dataset.h"
#include "dataset/kinds/embedding/claims.h"
#include "dataset/view.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/address.h"
#include "core/object_key.h"
#include "dataset/evolve.h"
#include "dataset/fetch/verified.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/genesis.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/session/open.h"
#include "protocol/session/publish.h"
#include "protocol/vector/lsh_cosine.h"
#include "protocol/vector/spatial_index.h"
#include "support/embedding_identity_fixture.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/test_bytes.h"
#include "support/dataset_fixture.h"
#include "support/publish_fixture.h"
#include "support/forwarding_connector.h"
#include "support/view_edits.h"

namespace kelvora {
namespace create_test {

using test::b3sum_hex;
using test::RecordingConnector;
using test::image_field;
using test::scalar_field;
using test::schema_of;
using test::to_hex;

// A constant nonce makes the Timeline predictable: a test can put the same nonce in a Genesis,
// take its address and compare it with the handle's Timeline.
constexpr std::array<uint8_t, 16> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The modality that a Point geometry field is bound to. It carries no field name, so several
// geometry fields of one dataset share this tag and its single registry declaration.
constexpr std::string_view kPoint = "ai.morvane.spatial.geometry.point";
// The tag expected for a VideoItem field with codec "h264". The version is part of the tag, so it
// is also part of the registry key.
constexpr std::string_view kH264 = "ai.morvane.media.video_item.h264.version=1";

// A store that runs a hook once, right after the first call of `op`.
class HookedConnector final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;

  // Arms the hook, replacing any earlier one. The name must equal a string that one of the
  // overrides below passes to fire(), "head" or "flush"; with another name the hook stays armed
  // and does not run.
  void hook_after(std::string op, std::function<void()> fn) {
    op_ = std::move(op);
    hook_ = std::move(fn);
  }
  // The inner call completes before the hook runs, so the caller gets the state from before the
  // hook's changes. A ref that the hook creates is still reported as absent to the caller that
  // triggered it.
  Result<ObjectHead, ConnectorError> head(std::string_view path) override {
    auto r = inner_->head(path);
    fire("head");
    return r;
  }
  // The hook runs once the inner flush has returned but before the caller continues, which places
  // its writes between the caller's flush and its next store call.
  ConnectorResult flush() override {
    auto r = inner_->flush();
    fire("flush");
    return r;
  }

 private:
  void fire(std::string_view op) {
    if (op != op_ || !hook_) return;
    // The hook is cleared before it is called, not after. A hook may use this same connector, as
    // when a second handle publishes and flushes through it, and that nested call must find
    // nothing armed or it would recurse.
    auto fn = std::exchange(hook_, nullptr);
    fn();
  }
  std::string op_;
  // Empty means disarmed, either because hook_after() has not been called or because the hook has
  // already run.
  std::function<void()> hook_;
};

// Sets just the shape; the rest of the descriptor keeps its defaults. Two declarations built here
// therefore differ in shape alone, which the registry tests use to get a matching {3} and a
// differing {4}.
TypedArrayDeclaration dense(std::vector<uint64_t> shape) {
  DenseArrayDescriptor d;
  d.shape = std::move(shape);
  return d;
}

// Optional by default, because a required geometry field is refused both at create and when added
// later. Passing true is how the refusal tests provoke that.
SchemaField geometry(std::string name, bool required = false) {
  return SchemaField{std::move(name), required, FieldKind::Geometry{GeometryFamily::Point}};
}
// Optional by default for the same reason as geometry(): the items are published through their own
// API, so the schema may not demand them.
SchemaField video_item(std::string name, bool required = false) {
  return SchemaField{std::move(name), required, FieldKind::VideoItem{"h264"}};
}
// The track kind is derived from the object kind: a Constant object gets a Constant track and
// anything else an Event track. The value() call requires the combination to be valid, so this
// helper cannot build a field whose kinds are rejected by ArrayFieldKind::create.
SchemaField array(std::string name, std::vector<uint64_t> shape = {3}, ObjectKind object = ObjectKind::Unbucketed) {
  const TrackKind track = object == ObjectKind::Constant ? TrackKind::Constant : TrackKind::Event;
  return SchemaField{std::move(name), true,
                     FieldKind::Array{ArrayFieldKind::create(dense(std::move(shape)), track, object).value()}};
}
// Without lsh_bits the bin width is left to create, which gives 20 bits for the 8-dim cosine field
// checked below. A spatial_index is the address of a pre-trained index that must already be
// stored; without one an LSH field gets a fresh index.
SchemaField embedding(std::string name, uint32_t dim = 8, std::string algorithm = "kelvora.lsh-cosine",
                      std::optional<uint32_t> lsh_bits = {}, std::optional<Multihash> spatial_index = {}) {
  return SchemaField{std::move(name), true,
                     FieldKind::Embedding{dim, std::move(algorithm), lsh_bits, spatial_index, {}, false, {}}};
}


// The typed-array modality of `array(…)`.
std::string array_modality(std::vector<uint64_t> shape = {3}) {
  // Fixed to Event and Unbucketed, so the tag matches array() only when that is called with its
  // default object kind.
  return dense(std::move(shape)).modality_tag(TrackKind::Event, ObjectKind::Unbucketed).value().to_string();
}

// The active entries of a Manifest by field.
std::map<std::string, TrackEntryView> active_entries(const Manifest& m) {
  // emplace() keeps the first entry seen for a name, so the map's size counts distinct fields, not
  // entries. Entries without a field would share the empty key.
  std::map<std::string, TrackEntryView> out;
  auto it = Manifest::visible_entries(std::make_shared<const Manifest>(m));
  while (auto item = it->next()) out.emplace(std::string(item->view.field.value_or("")), item->view);
  return out;
}

// Canonical bytes: registry values read back in canonical key order.
std::vector<uint8_t> canon(const CborValue& v) { return cbor::to_canonical_vec(v).value(); }

// Counts by walking the whole registry, because it is a sequence of pairs in which a key could
// occur twice. A lookup by key would return a value without revealing the duplicate.
size_t key_count(RegistryView registry, std::string_view key) {
  size_t n = 0;
  for (const auto& [k, v] : registry) n += k == key ? 1 : 0;
  return n;
}

// Dataset calls go through the recording store, whose counts the tests assert on, while setup and
// direct checks mostly use store->inner() and so stay out of those counts. clear() empties the
// call record but leaves the stored objects in place. GoogleTest builds a new fixture, and with it
// an empty store, for each test.
class CreateTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingConnector> store = std::make_shared<RecordingConnector>(MemoryConnector::create());

  // Hands back the raw Result, for tests that inspect a refusal or create under a name of their
  // own.
  Result<std::unique_ptr<Dataset>, DatasetError> create(Schema schema, std::string name = "main") {
    return Dataset::create(std::move(name), std::move(schema), store, kNonce, Publisher::core_package());
  }
  // For tests that need a dataset to start from. Callers compare the pointer with nullptr before
  // using it.
  std::unique_ptr<Dataset> created(Schema schema, std::string name = "main") {
    return test::create_dataset(store, std::move(schema), kNonce, std::move(name));
  }
  // Reads the ref from the inner store, independently of what a handle believes its current
  // Manifest to be. It is empty when the ref does not exist.
  std::optional<Multihash> ref(std::string_view name = "main") { return test::ref_head(*store->inner(), name); }
  Manifest manifest_at(const Multihash& address) { return fetch::load_manifest(*store, address).value(); }
  // Stores a SpatialIndex object; returns its address.
  Multihash put_spatial_index(const SpatialIndex& index) {
    auto encoded = index.to_canonical_cbor();
    // ASSERT_ macros return without a value, so they cannot be used in a function that returns an
    // address. A failed encoding is recorded as a test failure here and the function goes on with
    // empty bytes.
    if (!encoded) ADD_FAILURE() << encoded.error().display();
    const std::vector<uint8_t> bytes = encoded.value_or(std::vector<uint8_t>{});
    // The address is the hash of the exact bytes stored, which is what create checks a pre-trained
    // index against.
    const Multihash address = Multihash::hash_bytes(bytes);
    EXPECT_TRUE(store->inner()
                    ->put(ObjectKey::spatial_index(address).to_path(), Bytes::copy_from(bytes), PutPrecondition::none())
                    .has_value());
    return address;
  }
  // Publishes a child of the handle's Manifest with its registry patched,
  // and moves the handle onto it.
  void patch_registry(Dataset& ds, RegistryEntries upserts, std::vector<std::string> removals = {}) {
    // The patch is published on top of the ref's head, so the handle must be at that head to begin
    // with. ASSERT_ leaves only this helper when it fails; the calling test still carries on.
    ASSERT_EQ(ref(ds.view()->name_text()), ds.view()->current_manifest);
    const Multihash published =
        test::publish_registry_patch(store, ds.view()->name_text(), std::move(upserts), std::move(removals));
    // Without this step the handle would stay on the Manifest before the patch while the ref had
    // moved on, and the next add would not start from the patched registry.
    test::set_current_manifest(ds, published);
  }
};

// --- Create --------------------------------------------------------------------------

TEST_F(CreateTest, RefusalsWriteNothing) {
  // One valid 8-dim cosine index serves several cases: stored correctly, it is refused for a field
  // with another algorithm or another dim, and its bytes are reused below under an address that is
  // not their hash.
  const SpatialIndex lsh8 = lsh_cosine::default_index(8, 20, {});
  const Multihash trained8 = put_spatial_index(lsh8);
  // The bytes of one index stored under another's address.
  const Multihash misplaced = test::hash_of("misplaced index");
  ASSERT_TRUE(store->inner()
                  ->put(ObjectKey::spatial_index(misplaced).to_path(),
                        Bytes::copy_from(lsh8.to_canonical_cbor().value()), PutPrecondition::none())
                  .has_value());
  const Multihash missing = test::hash_of("no such index");
  // The field is named "e" throughout and sets no bit width, so a case differs from an acceptable
  // one just by the address, algorithm or dim it passes.
  auto pretrained = [](const Multihash& address, std::string algorithm = "kelvora.lsh-cosine", uint32_t dim = 8) {
    return embedding("e", dim, std::move(algorithm), std::nullopt, address);
  };
  // The connector error names the path it could not find, so the expected text of the
  // missing-index case has to be built from the same path.
  const std::string spatial_key = ObjectKey::spatial_index(missing).to_path();

  struct Case {
    std::string name;
    std::string ds_name;
    std::vector<SchemaField> fields;
    std::string text;
  };
  // Texts are compared whole, so a case with two faults also fixes which check comes first. In the
  // last case the index's own address and algorithm agree with the field, so the check goes on to
  // the dims and reports 8 against 4.
  const std::vector<Case> cases = {
      {"empty name", "", {}, "config: dataset name must not be empty"},
      // The required VideoItem field is refused before the name is looked at.
      {"required video item",
       "Not A Ref",
       {video_item("clip", true)},
       "schema mismatch: Item-internal field `clip` must be optional: publish through its dedicated Item API"},
      {"required geometry",
       "main",
       {geometry("g", true)},
       "schema mismatch: Item-internal field `g` must be optional: publish through its dedicated Item API"},
      {"snapshot tag", "tags/spring", {}, "config: snapshot tag: refs/tags/ is reserved for create-only snapshot tags"},
      {"upper case",
       "Main",
       {},
       "config: dataset name `Main` is not a valid ref name: lowercase ASCII `/`-separated segments of [a-z0-9_@-], "
       "each 1-64 chars (spec/0002 \u00a710)"},
      {"constant",
       "main",
       {SchemaField{"k", true, FieldKind::Constant{"com.example.lab.calib"}}},
       "schema mismatch: field `k` is a Global Constant (`com.example.lab.calib`) and cannot be declared at create "
       "time: its single value must be written with the Track. Create the dataset first, then call `add_constant`."},
      {"constant typed array",
       "main",
       {array("a", {3}, ObjectKind::Constant)},
       "schema mismatch: field `a` is a Constant typed array and cannot be provisioned empty; write its value "
       "atomically with the field"},
      {"L2 with 32-bit bins",
       "main",
       {embedding("e", 8, "kelvora.lsh-l2", 32)},
       "schema mismatch: L2 requires raw vectors, rerank=false and 64-bit bins"},
      {"IVF without a trained index",
       "main",
       {embedding("e", 8, "kelvora.ivf-cosine")},
       "config: field `e`: algorithm `kelvora.ivf-cosine` requires a pre-trained `spatial_index` hash; use "
       "kl.train_and_publish_ivf_centroids (or imi_centroids) and reference its hash in add_embedding"},
      {"trained index missing",
       "main",
       {pretrained(missing)},
       "connector: GET pre-trained SpatialIndex `" + missing.to_base32() +
           "`: " + ConnectorError::not_found(spatial_key).display()},
      {"trained index of another algorithm",
       "main",
       {pretrained(trained8, "kelvora.imi-cosine")},
       "schema mismatch: pre-trained SpatialIndex address/algorithm/metric mismatch"},
      {"trained index under another address",
       "main",
       {pretrained(misplaced)},
       "schema mismatch: pre-trained SpatialIndex address/algorithm/metric mismatch"},
      {"trained index of another dim",
       "main",
       {pretrained(trained8, "kelvora.lsh-cosine", 4)},
       "schema mismatch: field `e`: pre-trained SpatialIndex dim 8 != schema dim 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the calls recorded by earlier cases, so the put count below covers this create alone.
    // The indexes stored above remain available.
    store->clear();
    auto ds = create(schema_of(c.fields), c.ds_name);
    ASSERT_FALSE(ds.has_value());
    EXPECT_EQ(ds.error().display(), c.text);
    // No put of any sort is allowed, not merely no ref: a refusal must come before the first
    // object is written, or objects that no Manifest refers to would be left in the store.
    EXPECT_EQ(store->count("put"), 0u);
  }
  // Checked once after the loop, for the name "main" that most of the cases use.
  EXPECT_FALSE(ref().has_value());
}

// A pre-trained index is decoded before its address is checked: bytes that
// do not decode are refused as such wherever they are stored.
TEST_F(CreateTest, PretrainedIndexBytesThatDoNotDecode) {
  const Bytes junk = Bytes::copy_from(std::string_view("not a SpatialIndex"));
  // The reason is taken from the decoder itself, so the test pins the prefix added by create
  // without depending on the decoder's wording.
  const std::string decode_error = SpatialIndex::decode(junk.view()).error().display();
  struct Case {
    std::string name;
    Multihash address;
  };
  const std::vector<Case> cases = {
      {"under their own address", Multihash::hash_bytes(junk.view())},
      {"under another address", test::hash_of("claimed index")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The put precondition is none and the bytes go straight to the inner store, so nothing
    // compares them with the address they are filed under.
    ASSERT_TRUE(
        store->inner()->put(ObjectKey::spatial_index(c.address).to_path(), junk, PutPrecondition::none()).has_value());
    store->clear();
    auto ds = create(schema_of({embedding("e", 8, "kelvora.lsh-cosine", std::nullopt, c.address)}));
    ASSERT_FALSE(ds.has_value());
    EXPECT_EQ(ds.error().display(), "protocol: decode pre-trained SpatialIndex: " + decode_error);
    EXPECT_EQ(store->count("put"), 0u);
  }
}

TEST_F(CreateTest, TrainedIndexIdentityMustAgreeWithTheSchema) {
  const EmbeddingSpec spec = EmbeddingSpec::from_value(identity_fixture::valid_spec(8)).value();
  SpatialIndex plain = lsh_cosine::default_index(8, 20, {});
  // The variants are copied in sequence, so the order of edits matters: `other` and `legacy` are
  // taken from `bound` after it has received its identity, and each then changes one thing.
  SpatialIndex bound = plain;
  bound.params = LshCosineParams{2, {}, std::nullopt};
  bound.embedding_spec_id = spec.spec_id();
  SpatialIndex other = bound;
  other.embedding_spec_id = test::hash_of("another space");
  // The legacy spelling of the field's algorithm is the same algorithm.
  SpatialIndex legacy = bound;
  legacy.algorithm = "tessal.lsh-cosine";

  struct Case {
    std::string name;
    SpatialIndex index;
    bool with_spec;
    // An empty error means that create must succeed.
    std::optional<DatasetError> error;
  };
  const std::vector<Case> cases = {
      {"spec, index without", plain, true,
       DatasetError::embedding_identity_required("create pre-trained index", "e", spec.spec_id())},
      {"index with, no spec", bound, false,
       DatasetError::unexpected_embedding_identity("create pre-trained index", "e", spec.spec_id())},
      {"different identities", other, true,
       DatasetError::embedding_identity_mismatch("create", "e", spec.spec_id(), *other.embedding_spec_id)},
      {"same identity, legacy algorithm spelling", legacy, true, std::nullopt},
  };
  // Gives each case its own dataset name, d0 to d3, so that a ref left by a successful case cannot
  // make a later one fail as already existing.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Multihash address = put_spatial_index(c.index);
    Schema schema = schema_of({embedding("e", 8, "kelvora.lsh-cosine", std::nullopt, address)});
    // The index and the schema carry their identities separately. Leaving the spec off here while
    // the index has one produces the "index with, no spec" refusal.
    if (c.with_spec) {
      ASSERT_TRUE(schema.attach_embed_spec("e", spec).has_value());
    }
    store->clear();
    auto ds = create(std::move(schema), "d" + std::to_string(n++));
    if (c.error) {
      ASSERT_FALSE(ds.has_value());
      // Compares error values, not just texts, so the operation name, the field and both spec ids
      // have to agree.
      EXPECT_EQ(ds.error(), *c.error);
      EXPECT_EQ(store->count("put"), 0u);
      continue;
    }
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
    // The trained index is used as stored, not written again.
    EXPECT_EQ(store->count("put", "spatial-index/"), 0u);
    // The field must be bound to exactly the address given in the schema, even though that index
    // spells its algorithm differently from the field.
    EXPECT_EQ((*ds)->view()->field_tracks.at("e").index, FieldIndexEntry(FieldIndexEntry::One{address}));
  }
}

TEST_F(CreateTest, FreshIndexCarriesTheSchemasIdentity) {
  const EmbeddingSpec spec = EmbeddingSpec::from_value(identity_fixture::valid_spec(8)).value();
  // One cosine and one L2 field share the same spec, so both ways of building a fresh index are
  // checked for carrying the identity over.
  Schema schema = schema_of({embedding("e"), embedding("l", 8, "kelvora.lsh-l2")});
  ASSERT_TRUE(schema.attach_embed_spec("e", spec).has_value());
  ASSERT_TRUE(schema.attach_embed_spec("l", spec).has_value());
  auto ds = created(std::move(schema));
  ASSERT_NE(ds, nullptr);
  const Manifest m = manifest_at(*ds->view()->current_manifest);
  for (const std::string field : {"e", "l"}) {
    SCOPED_TRACE(field);
    // view() returns a shared pointer to the view. Holding it in a local keeps the view alive for
    // as long as the `bound` reference into it is used; a reference taken from a temporary pointer
    // could dangle.
    const std::shared_ptr<const DatasetView> bound_pin = ds->view();
    const FieldTrack& bound = bound_pin->field_tracks.at(field);
    // The spec id is part of the modality tag, placed directly before ".bucketed".
    EXPECT_NE(bound.modality.text().find(".spec=" + spec.spec_id().to_base32() + ".bucketed"), std::string::npos)
        << bound.modality.text();
    const Multihash address = std::get<FieldIndexEntry::One>(bound.index.variant()).index;
    auto got = store->inner()->get(ObjectKey::spatial_index(address).to_path(), std::nullopt).value();
    // The identity must agree in three places: the modality tag above, the stored index object
    // here, and the registry entry read below.
    EXPECT_EQ(SpatialIndex::decode(got.bytes).value().embedding_spec_id, spec.spec_id());
    auto entry = RegistryEntry::decode(m.registry, bound.modality);
    ASSERT_TRUE(entry.has_value()) << entry.error().display();
    // A fresh field is registered with one index, the same address its binding holds.
    EXPECT_EQ(entry->spatial_index, std::vector<Multihash>{address});
    EXPECT_EQ(entry->embed_spec, spec);
  }
}

TEST_F(CreateTest, EmptySchemaPublishesGenesisAndSchemaOnly) {
  auto ds = created(Schema{});
  ASSERT_NE(ds, nullptr);
  // Setting the nonce is enough to reproduce the Genesis that create wrote, so its address must
  // equal the handle's Timeline.
  Genesis genesis;
  genesis.nonce = kNonce;
  const Multihash timeline = genesis.address().value();
  EXPECT_EQ(ds->view()->timeline, timeline);
  EXPECT_TRUE(store->inner()->head(ObjectKey::genesis(timeline).to_path()).has_value());

  ASSERT_EQ(ref(), ds->view()->current_manifest);
  const Manifest m = manifest_at(*ds->view()->current_manifest);
  // The first Manifest is the root of its history, so it has no parent, and its Timeline list
  // holds just the one founded here.
  EXPECT_TRUE(m.parents.empty());
  EXPECT_EQ(m.timelines, std::vector<Multihash>{timeline});
  EXPECT_EQ(m.writer, Publisher::core_package().writer_string("create"));
  // Even an empty schema is recorded: the one registry entry is the Schema itself, so a reader can
  // tell "no fields" from "no schema".
  ASSERT_EQ(m.registry.size(), 1u);
  EXPECT_EQ(m.registry[0].first, "kelvora.schema");
  EXPECT_EQ(Schema::decode(m.registry[0].second).value(), Schema{});
  EXPECT_TRUE(active_entries(m).empty());
  EXPECT_TRUE(ds->view()->field_tracks.empty());
}

TEST_F(CreateTest, PythonEntryNamesThePythonPackage) {
  // This overload takes no nonce, unlike the one used by the fixture. The publisher passed in must
  // reach both the handle and the writer string of the Manifest.
  auto first = Dataset::create("py/a", Schema{}, store, Publisher::python_package());
  auto second = Dataset::create("py/b", Schema{}, store, Publisher::python_package());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ((*first)->publisher(), Publisher::python_package());
  EXPECT_EQ(manifest_at(*(*first)->view()->current_manifest).writer,
            Publisher::python_package().writer_string("create"));
  // Each draws its own nonce, so each founds its own Timeline.
  EXPECT_NE((*first)->view()->timeline, (*second)->view()->timeline);
}

TEST_F(CreateTest, FirstManifestBindsEveryProvisionedField) {
  // Ten fields of different kinds, nine of which get a Track at create; the text field "notes"
  // does not. The two geometry fields are there to share one modality.
  const Schema schema = schema_of({image_field("cam"), SchemaField{"mic", true, FieldKind::Audio{"opus", {}, {}}},
                                   SchemaField{"vid", true, FieldKind::Video{"h264", {}, {}}},
                                   SchemaField{"notes", true, FieldKind::Text{}}, scalar_field("speed", ScalarType::Float),
                                   embedding("emb"), geometry("g1"), geometry("g2"), video_item("clip"), array("arr")});
  auto ds = created(schema);
  ASSERT_NE(ds, nullptr);
  const Manifest m = manifest_at(*ds->view()->current_manifest);
  const auto entries = active_entries(m);

  struct Expect {
    std::string field, modality, kind;
  };
  const std::vector<Expect> expected = {
      {"arr", array_modality(), "event"},         {"cam", "image.jpeg", "continuous"},
      {"clip", std::string(kH264), "continuous"}, {"emb", "embedding.f32.dim=8.bucketed", "continuous"},
      {"g1", std::string(kPoint), "event"},       {"g2", std::string(kPoint), "event"},
      {"mic", "audio.opus", "continuous"},        {"speed", "scalar.f64.field=speed", "event"},
      {"vid", "video.h264", "continuous"},
  };
  // The size check and the lookup by name together make the match exact: nine entries, each of
  // them expected, which also rules out an entry for "notes".
  ASSERT_EQ(entries.size(), expected.size());
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.field);
    // Stops before at(), which would throw for a missing field and hide which one was absent.
    ASSERT_TRUE(entries.contains(e.field));
    const TrackEntryView& v = entries.at(e.field);
    EXPECT_EQ(v.modality, e.modality);
    EXPECT_EQ(v.kind, e.kind);
    EXPECT_EQ(v.role, "base");
    // The coverage of a Track that has just been provisioned. A field added later starts with the
    // same pair.
    EXPECT_EQ(v.coverage, (std::pair<uint64_t, uint64_t>{0, 1}));
    EXPECT_EQ(*v.timeline, ds->view()->timeline);
    // The handle and the Manifest have to name the same Track address, as the handle's bindings
    // are not read back from the store here.
    EXPECT_EQ(ds->view()->field_tracks.at(e.field).track, *v.address);
    // Every bound Track is stored under its Track key.
    const ObjectKey key = ObjectKey::track(ds->view()->timeline, ModalityTag::parse(e.modality).value(), *v.address);
    EXPECT_TRUE(store->inner()->head(key.to_path()).has_value()) << key.to_path();
  }
  EXPECT_FALSE(ds->view()->field_tracks.contains("notes"));

  // The handle's bindings are the ones a reader recovers from the Manifest
  // (for the fields that have a Track: a text field has none yet).
  Schema bound_fields;
  for (const SchemaField& f : schema.fields()) {
    if (f.name != "notes") {
      ASSERT_TRUE(bound_fields.add_field(f).has_value());
    }
  }
  auto recovered = Dataset::recover_bindings(bound_fields, m);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().display();
  EXPECT_EQ(recovered->bindings, ds->view()->field_tracks);
  EXPECT_EQ(recovered->timeline, ds->view()->timeline);

  // Registry: the Schema, the scalar index, the embedding registration, one
  // declaration per item modality, the typed-array registration.
  EXPECT_EQ(Schema::decode(Registry::find(m.registry, "kelvora.schema").value()).value(), schema);
  const Multihash scalar_index =
      std::get<FieldIndexEntry::One>(ds->view()->field_tracks.at("speed").index.variant()).index;
  // Both sides are reduced to canonical bytes, so the comparison does not depend on the order of
  // map keys in memory.
  EXPECT_EQ(canon(Registry::find(m.registry, "scalar.f64.field=speed").value()),
            canon(test::map_of({{"scalar_index_hash", CborValue::bytes(scalar_index.as_bytes())}})));
  EXPECT_TRUE(store->inner()->head(ObjectKey::scalar_index(scalar_index).to_path()).has_value());
  // g1 and g2 both map to this modality, and the declaration must still be written once, not once
  // per field.
  EXPECT_EQ(key_count(m.registry, kPoint), 1u);
  EXPECT_EQ(TrackTypeRegistry::read_entries(m.registry, kPoint).value(),
            (TrackTypes{TrackKind::Event, ObjectKind::GeometryItem}));
  EXPECT_EQ(TrackTypeRegistry::read_entries(m.registry, kH264).value(),
            (TrackTypes{TrackKind::Continuous, ObjectKind::VideoItem}));
  EXPECT_EQ(canon(Registry::find(m.registry, array_modality()).value()),
            canon(RegistryEntry::typed_array_value(dense({3})).value()));
  const Multihash si = std::get<FieldIndexEntry::One>(ds->view()->field_tracks.at("emb").index.variant()).index;
  // embedding_value() takes a list of index addresses, hence a one-element array for a field with
  // a single index.
  const Multihash sis[] = {si};
  EXPECT_EQ(canon(Registry::find(m.registry, "embedding.f32.dim=8.bucketed").value()),
            canon(RegistryEntry::embedding_value("kelvora.lsh-cosine", sis, std::nullopt, {})));
}

TEST_F(CreateTest, EmbeddingVersionsAndTheLshSeed) {
  // The dataset name contains a slash on purpose: the whole name, not just its last segment, goes
  // into the seeds checked below.
  auto ds =
      created(schema_of({embedding("a"), embedding("b"), embedding("c"), embedding("l2", 8, "kelvora.lsh-l2", 64)}),
              "lab/run-1");
  ASSERT_NE(ds, nullptr);
  // Fields are provisioned in name order: a keeps the plain tag.
  EXPECT_EQ(ds->view()->field_tracks.at("a").modality, "embedding.f32.dim=8.bucketed");
  EXPECT_EQ(ds->view()->field_tracks.at("b").modality, "embedding.f32.dim=8.bucketed.version=2");
  EXPECT_EQ(ds->view()->field_tracks.at("c").modality, "embedding.f32.dim=8.bucketed.version=3");
  // The L2 field has the same dim but a different shape of tag, because of "metric=l2". It is
  // numbered apart from the cosine fields and so keeps its plain tag.
  EXPECT_EQ(ds->view()->field_tracks.at("l2").modality, "embedding.f32.dim=8.metric=l2.bucketed");

  auto index_of = [&](std::string_view field) {
    const Multihash address =
        std::get<FieldIndexEntry::One>(ds->view()->field_tracks.at(std::string(field)).index.variant()).index;
    auto got = store->inner()->get(ObjectKey::spatial_index(address).to_path(), std::nullopt).value();
    // Confirms that the object is stored under the hash of its own bytes before its contents are
    // relied on.
    EXPECT_EQ(Multihash::hash_bytes(got.bytes), address);
    return SpatialIndex::decode(got.bytes).value();
  };
  const SpatialIndex a = index_of("a");
  EXPECT_EQ(a.algorithm, "kelvora.lsh-cosine");
  // No bit width was requested for this field, so this is the value create picks. The L2 field
  // below asked for 64 and must get it.
  EXPECT_EQ(a.bits, 20u);
  EXPECT_EQ(a.dim, 8u);
  ASSERT_NE(a.params.lsh_cosine(), nullptr);
  // The seed is the hash of the dataset name, a slash and the field name, here "lab/run-1/a". It
  // is reproducible from the names alone, yet fields a and b get different seeds although they
  // have the same dim and algorithm.
  EXPECT_EQ(to_hex(a.params.lsh_cosine()->seed), b3sum_hex(as_bytes(std::string_view("lab/run-1/a"))));
  const SpatialIndex b = index_of("b");
  EXPECT_EQ(to_hex(b.params.lsh_cosine()->seed), b3sum_hex(as_bytes(std::string_view("lab/run-1/b"))));
  const SpatialIndex l = index_of("l2");
  EXPECT_EQ(l.metric, "l2");
  EXPECT_EQ(l.bits, 64u);
  ASSERT_NE(l.params.lsh_l2(), nullptr);
  EXPECT_EQ(to_hex(l.params.lsh_l2()->seed), b3sum_hex(as_bytes(std::string_view("lab/run-1/l2"))));
}

TEST(CreateClaims, VersionParameterAndClaims) {
  const std::string base = "embedding.f32.dim=4.bucketed";
  struct Case {
    std::string tag;
    // Empty together with ok means that the tag has no version parameter, which is not an error.
    // When ok is false the value is not looked at.
    std::optional<uint32_t> version;
    bool ok;
  };
  // The limits are those of a 32-bit unsigned integer: 4294967295 is accepted, and one more is
  // refused instead of wrapping round to 0. A leading plus sign is accepted, while a minus sign or
  // trailing characters are not.
  const std::vector<Case> cases = {
      {base, std::nullopt, true},
      {base + ".version=7", 7, true},
      {base + ".version=+7", 7, true},
      {base + ".version=4294967295", 4294967295u, true},
      {base + ".version=4294967296", std::nullopt, false},
      {base + ".version=-1", std::nullopt, false},
      {base + ".version=7x", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    auto v = create::version_param(c.tag);
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.version);
    } else {
      // The 9 is the length of ".version=", so substr() leaves just the value: a tag ending in
      // ".version=7x" gives "7x".
      EXPECT_EQ(v.error().display(), "schema mismatch: modality `" + c.tag +
                                         "`: `version=" + c.tag.substr(base.size() + 9) +
                                         "` is not an unsigned integer (spec/0017 \u00a72.1)");
    }
  }

  // The claims build on one another, so their order matters. Version 5 is taken first, the plain
  // tag is still free for y, and z, asking for the plain tag again, is moved to 5 + 1 = 6.
  create::EmbeddingClaims claims;
  EXPECT_EQ(claims.claim(base + ".version=5", "x").value(), base + ".version=5");
  EXPECT_EQ(claims.claim(base, "y").value(), base);
  // The next free version is above the highest of the same shape.
  EXPECT_EQ(claims.claim(base, "z").value(), base + ".version=6");
  // A plain tag that is taken gets a new version, but an explicit version that is taken is
  // refused, since renumbering it would silently ignore what the caller asked for.
  auto twice = claims.claim(base + ".version=5", "w");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().display(),
            "schema mismatch: modality `" + base +
                ".version=5` (explicitly versioned) is already claimed by field `x`; layer objects are addressed by "
                "modality alone (issue #9), so the two fields would silently share storage. Pass a different "
                "`version=N`, or omit the version to auto-assign the next free one (spec/0017 \u00a72.1).");

  // With the highest version taken, the plain tag can still be claimed once because it needs no
  // number. The next claim would need 4294967296, which does not fit in 32 bits, so it is refused.
  create::EmbeddingClaims full;
  ASSERT_TRUE(full.claim(base + ".version=4294967295", "x").has_value());
  ASSERT_TRUE(full.claim(base, "y").has_value());
  auto none = full.claim(base, "z");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "schema mismatch: modality `" + base +
                                        "`: version 4294967295 is the maximum, so no free version remains for a new "
                                        "field of this shape");
}

TEST_F(CreateTest, ExistingRefIsLeftUntouched) {
  auto first = created(schema_of({image_field("cam")}));
  ASSERT_NE(first, nullptr);
  // The first create did write objects, so its calls are dropped before the second one is
  // measured.
  store->clear();
  // A different schema under the same name: the refusal rests on the ref alone and does not depend
  // on what the two datasets contain.
  auto again = create(schema_of({scalar_field("x")}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(),
            "config: create: ref `main` already exists. Use `Dataset::open` to re-anchor an existing Space; creating "
            "over it would discard its history");
  EXPECT_EQ(store->count("put"), 0u);
  EXPECT_EQ(ref(), first->view()->current_manifest);
}

TEST_F(CreateTest, RefCreatedBetweenTheCheckAndThePublish) {
  auto hooked = std::make_shared<HookedConnector>(MemoryConnector::create());
  // Just an address, with no Manifest stored behind it. That is enough here, since the test looks
  // at whether the ref's bytes survive.
  const Multihash other = test::hash_of("someone else's manifest");
  const std::string ref_path = ObjectKey::ref(RefName::parse("main").value()).to_path();
  // The first head() returns "absent" to create, and the ref appears right after it. The early
  // existence check has then passed, so only the publish itself can still notice the other ref.
  hooked->hook_after("head", [&] {
    ASSERT_TRUE(hooked->put(ref_path, Bytes::copy_from(other.as_bytes()), PutPrecondition::create_only()).has_value());
  });
  auto ds = Dataset::create("main", schema_of({image_field("cam")}), hooked, kNonce, Publisher::core_package());
  ASSERT_FALSE(ds.has_value());
  // This text differs from the one for a ref that exists beforehand, which shows that the refusal
  // came from the publish and not from the early check.
  EXPECT_EQ(ds.error().display(), "connector: publish manifest: ref already exists: main");
  auto got = hooked->get(ref_path, std::nullopt);
  ASSERT_TRUE(got.has_value());
  // The ref stores the raw address bytes. They must still be the other writer's, as an
  // unconditional put would have replaced them.
  EXPECT_EQ(Multihash::from_bytes(got->bytes).value(), other);
}

// --- Adding a field ------------------------------------------------------------------

TEST_F(CreateTest, AddImageFieldPublishesOneBaseBinding) {
  auto ds = created(schema_of({scalar_field("x")}));
  ASSERT_NE(ds, nullptr);
  // Copied out before the add, because the handle's current Manifest changes once the add
  // succeeds.
  const Multihash parent = *ds->view()->current_manifest;
  ASSERT_TRUE(evolve::add_field_and_publish(*ds, image_field("frame")).has_value());

  // A successful add moves the ref and the handle together; the next line rules out that both
  // simply stayed where they were.
  ASSERT_EQ(ref(), ds->view()->current_manifest);
  ASSERT_NE(*ds->view()->current_manifest, parent);
  const Manifest m = manifest_at(*ds->view()->current_manifest);
  EXPECT_EQ(m.parents, std::vector<Multihash>{parent});
  EXPECT_EQ(m.writer, Publisher::core_package().writer_string("add_field"));
  const Schema expected = schema_of({scalar_field("x"), image_field("frame")});
  EXPECT_EQ(Schema::decode(Registry::find(m.registry, "kelvora.schema").value()).value(), expected);
  EXPECT_EQ(ds->view()->schema, expected);

  const auto entries = active_entries(m);
  // The new Manifest still shows the binding for x: an add extends what the parent holds and does
  // not replace it.
  ASSERT_EQ(entries.size(), 2u);
  const TrackEntryView& frame = entries.at("frame");
  EXPECT_EQ(frame.modality, "image.jpeg");
  EXPECT_EQ(frame.role, "base");
  EXPECT_EQ(frame.kind, "continuous");
  EXPECT_EQ(frame.coverage, (std::pair<uint64_t, uint64_t>{0, 1}));
  // An image field has no index object, so its binding is the Track address and the modality with
  // an empty index entry.
  EXPECT_EQ(ds->view()->field_tracks.at("frame"), (FieldTrack{*frame.address, "image.jpeg", FieldIndexEntry::None{}}));
  EXPECT_TRUE(
      store->inner()
          ->head(
              ObjectKey::track(ds->view()->timeline, ModalityTag::parse("image.jpeg").value(), *frame.address).to_path())
          .has_value());
  // The registry differs from the parent's only in the Schema.
  const Manifest before = manifest_at(parent);
  // An image modality adds no registry entry of its own, so the count is unchanged and the scalar
  // entry for x must be carried over as it was.
  EXPECT_EQ(m.registry.size(), before.registry.size());
  EXPECT_EQ(Registry::find(m.registry, "scalar.i64.field=x").value(),
            Registry::find(before.registry, "scalar.i64.field=x").value());
}

TEST_F(CreateTest, AddFieldRefusalsLeaveHandleAndStoreAsTheyWere) {
  auto ds = created(schema_of({scalar_field("x")}));
  ASSERT_NE(ds, nullptr);
  // Head and schema are copied out now, so that each case can be compared with the state before
  // any of the attempts.
  const Multihash head = *ds->view()->current_manifest;
  const Schema schema = ds->view()->schema;

  struct Case {
    std::string name;
    SchemaField field;
    // Left empty for the scalar name "a.b", where the test checks that the error is of the Schema
    // kind and leaves the wording open. A dot separates the parts of a modality tag, so such a
    // name cannot appear in one.
    std::string text;
    // Whether the Ref is read before the refusal.
    bool reads_ref;
  };
  const std::vector<Case> cases = {
      {"name already declared", image_field("x"), "schema mismatch: add_field: field `x` already exists", false},
      {"required geometry", geometry("g", true),
       "schema mismatch: Item-internal field `g` must be optional: publish through its dedicated Item API", false},
      {"required video item", video_item("v", true),
       "schema mismatch: Item-internal field `v` must be optional: publish through its dedicated Item API", false},
      {"scalar name the tag cannot carry", scalar_field("a.b"), "", false},
      {"audio", SchemaField{"mic", false, FieldKind::Audio{"opus", {}, {}}},
       "not yet implemented (planned for schema-evolution): add_field for Audio/Text (no Track planted yet)", true},
      {"text", SchemaField{"notes", false, FieldKind::Text{}},
       "not yet implemented (planned for schema-evolution): add_field for Audio/Text (no Track planted yet)", true},
      {"embedding", embedding("e"),
       "not yet implemented (planned for schema-evolution): add_field for Embedding (needs a SpatialIndex) \u2014 "
       "declare embeddings at create time",
       true},
      {"constant", SchemaField{"k", false, FieldKind::Constant{"com.example.lab.calib"}},
       "schema mismatch: field `k` is a Global Constant (`com.example.lab.calib`): use `add_constant`, which writes "
       "its value and Track atomically. A Constant Track cannot be provisioned empty.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->clear();
    auto added = evolve::add_field_and_publish(*ds, c.field);
    ASSERT_FALSE(added.has_value());
    if (c.text.empty()) {
      EXPECT_EQ(added.error().kind(), DatasetError::Kind::Schema) << added.error().display();
    } else {
      EXPECT_EQ(added.error().display(), c.text);
    }
    // Separates the refusals that need nothing beyond the handle's schema and the field itself
    // from those that come after the ref has been read. Both directions are checked: an unexpected
    // read fails as much as a missing one.
    EXPECT_EQ(store->count("get", "refs/") > 0, c.reads_ref);
    EXPECT_EQ(store->count("put"), 0u);
    EXPECT_EQ(ds->view()->current_manifest, head);
    EXPECT_EQ(ds->view()->schema, schema);
    // The one binding is that of x, so a refused field has left no trace in the handle.
    EXPECT_EQ(ds->view()->field_tracks.size(), 1u);
  }
  EXPECT_EQ(ref(), head);
}

TEST_F(CreateTest, AddFieldReconcilesTheParentRegistry) {
  const CborValue geometry_decl = RegistryEntry::type_declaration(nullptr, TrackKind::Event, ObjectKind::GeometryItem);
  const CborValue video_decl = RegistryEntry::type_declaration(nullptr, TrackKind::Continuous, ObjectKind::VideoItem);
  // A map that holds a value but no type declaration. It stands for a key that is present and yet
  // says nothing about its track and object kind.
  const CborValue no_decl = test::map_of({{"note", test::text("hand-written")}});
  const std::string arr = array_modality();

  struct Case {
    std::string name;
    SchemaField field;
    // Placed in the parent's registry before the add, so the add meets a key that it would
    // otherwise write itself.
    RegistryItem existing;
    // Empty: the add succeeds and keeps the existing value.
    std::string text;
  };
  // Typed arrays and items accept a key that already holds the same declaration, since several
  // fields may share one modality. A scalar key contains the field's name and belongs to that
  // field alone, so its presence is refused whatever its value, here an empty map.
  const std::vector<Case> cases = {
      {"identical typed array", array("a"), {arr, RegistryEntry::typed_array_value(dense({3})).value()}, ""},
      {"differing typed array",
       array("a"),
       {arr, RegistryEntry::typed_array_value(dense({4})).value()},
       "protocol: add_field: typed-array registry key `" + arr + "` already has a different declaration"},
      {"scalar key present",
       scalar_field("y"),
       {"scalar.i64.field=y", test::map_of({})},
       DatasetError::registry_key_already_present("add_field", "scalar.i64.field=y").display()},
      {"geometry declared event/geometry-item", geometry("g"), {std::string(kPoint), geometry_decl}, ""},
      {"geometry declared continuous/video-item",
       geometry("g"),
       {std::string(kPoint), video_decl},
       "schema mismatch: add_field: VideoItem modality `" + std::string(kPoint) +
           "` is registered as continuous/video-item, expected event/geometry-item"},
      {"geometry key without a declaration",
       geometry("g"),
       {std::string(kPoint), no_decl},
       "schema mismatch: add_field: VideoItem modality key `" + std::string(kPoint) +
           "` has no VideoItem type declaration"},
      {"video item declared continuous/video-item", video_item("v"), {std::string(kH264), video_decl}, ""},
      {"video item declared event/geometry-item",
       video_item("v"),
       {std::string(kH264), geometry_decl},
       "schema mismatch: add_field: VideoItem modality `" + std::string(kH264) +
           "` is registered as event/geometry-item, expected continuous/video-item"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names r0, r1 and so on keep the cases apart: each starts from its own ref and registry,
    // untouched by the patches of the others.
    auto ds = created(schema_of({scalar_field("x")}), "r" + std::to_string(n++));
    ASSERT_NE(ds, nullptr);
    patch_registry(*ds, {c.existing});
    const Multihash head = *ds->view()->current_manifest;
    // Placed after the patch, whose own writes must not count towards the refused add.
    store->clear();
    auto added = evolve::add_field_and_publish(*ds, c.field);
    if (!c.text.empty()) {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().display(), c.text);
      EXPECT_EQ(store->count("put"), 0u);
      EXPECT_EQ(ds->view()->current_manifest, head);
      continue;
    }
    ASSERT_TRUE(added.has_value()) << added.error().display();
    const Manifest m = manifest_at(*ds->view()->current_manifest);
    // Accepting an existing declaration means reusing it: the key must not be appended a second
    // time, and its bytes must be unchanged.
    EXPECT_EQ(key_count(m.registry, c.existing.first), 1u);
    EXPECT_EQ(canon(Registry::find(m.registry, c.existing.first).value()), canon(c.existing.second));
    EXPECT_TRUE(active_entries(m).contains(c.field.name));
  }
}

TEST_F(CreateTest, AddFieldMovesALegacySchemaKey) {
  auto ds = created(schema_of({scalar_field("x")}));
  ASSERT_NE(ds, nullptr);
  // Leaves the parent with its schema under the legacy key alone, by writing that key and removing
  // the current one in the same patch.
  patch_registry(*ds, {{"tessal.schema", ds->view()->schema.to_cbor()}}, {"kelvora.schema"});
  // A geometry field is used because it also needs a type declaration, so the move of the schema
  // key and a new registry entry have to succeed in one publish.
  ASSERT_TRUE(evolve::add_field_and_publish(*ds, geometry("g")).has_value());
  const Manifest m = manifest_at(*ds->view()->current_manifest);
  // The legacy key must go away in the same Manifest that gains the current one; otherwise two
  // schemas, one without g, would stand side by side.
  EXPECT_EQ(key_count(m.registry, "tessal.schema"), 0u);
  EXPECT_EQ(Schema::decode(Registry::find(m.registry, "kelvora.schema").value()).value(),
            schema_of({scalar_field("x"), geometry("g")}));
  EXPECT_EQ(TrackTypeRegistry::read_entries(m.registry, kPoint).value(),
            (TrackTypes{TrackKind::Event, ObjectKind::GeometryItem}));
}

TEST_F(CreateTest, AnotherHandlePublishingMidwayWins) {
  auto hooked = std::make_shared<HookedConnector>(MemoryConnector::create());
  auto ds = Dataset::create("main", schema_of({scalar_field("x")}), hooked, kNonce, Publisher::core_package());
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  Dataset& first = **ds;
  // A second handle on the same ref and store, built from the first one's state so that both start
  // at the same head. The constructor does not receive the field bindings, so they are copied in
  // separately on the next statement.
  Dataset second(hooked, RefName::parse("main").value(), first.view()->schema, first.view()->timeline,
                 first.view()->current_manifest);
  test::set_field_bindings(second, first.view()->field_tracks);
  const Multihash head = *first.view()->current_manifest;

  // The other handle publishes after this one read the Ref and flushed its
  // objects, before it publishes.
  hooked->hook_after("flush", [&] { ASSERT_TRUE(evolve::add_field_and_publish(second, image_field("cam")).has_value()); });
  auto added = evolve::add_field_and_publish(first, image_field("frame"));
  ASSERT_FALSE(added.has_value());
  // The first handle built its Manifest on a head that is no longer current. It must report a
  // conflict instead of moving the ref, which would drop the other handle's field.
  EXPECT_EQ(added.error(), DatasetError::publish_conflict("main"));
  // The losing handle keeps its old head, schema and bindings: they may change only after the
  // publish has succeeded.
  EXPECT_EQ(first.view()->current_manifest, head);
  EXPECT_EQ(first.view()->schema.field("frame"), nullptr);
  EXPECT_FALSE(first.view()->field_tracks.contains("frame"));
  EXPECT_NE(second.view()->current_manifest, head);
  // Opens the dataset again with an empty object cache, so the answer comes from the store and not
  // from the state of either handle.
  auto opened = verbs::open(hooked, "main", std::make_shared<ObjectCache>()).value();
  EXPECT_EQ(opened.session->current_manifest(), second.view()->current_manifest);
}

}  // namespace create_test
}  // namespace kelvora
