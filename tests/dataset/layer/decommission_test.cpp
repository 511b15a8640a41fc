// Decommissioning a field against a memory store: the registry change per
// kind of entry, the Schema rewrite under its canonical key, the published
// child and the handle, and refusals that publish nothing.
#include "dataset/layer/decommission.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/layer/publish.h"
#include "dataset/kinds/scalar/layer.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/registry_patch.h"
#include "support/dataset_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace decommission_test {

// Retires fields from a small dataset, in which a scalar layer `score` sits over an image field
// `img`, and compares the Manifest the Ref then names with the handle's own view. The fixture
// tests share one store and one handle, and a test that needs other registry contents publishes
// them as a new head through that handle before it decommissions. The last test needs neither
// store nor handle: it passes hand-built registries straight to `layer::retire_index_binding` and
// checks the upsert, removal or error that comes back.
constexpr std::array<uint8_t, 16> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// The registry key that the entry of the `score` layer is stored under. It carries the field name,
// so layering `score` again lands on the same key.
constexpr std::string_view kScore = "scalar.i64.field=score";

CborValue text(std::string_view s) { return CborValue::text(std::string(s)); }
// Hashes the label into a well-formed address with no object stored behind it. Equal labels give
// equal values, so `address("vc")` in an input entry matches `address("vc")` in the expected one.
CborValue address(std::string_view s) {
  return CborValue::bytes(ByteView(Multihash::hash_bytes(as_bytes(s)).as_bytes()));
}
// Takes the pairs by value so that their values can be moved out. Pairs are added in the order
// given, with no check for a repeated key.
CborValue map(std::vector<std::pair<std::string, CborValue>> pairs) {
  CborValue::Map m;
  for (auto& [k, v] : pairs) m.emplace_back(CborValue::text(k), std::move(v));
  return CborValue::map(std::move(m));
}

// The entries of `registry` under `key`.
std::vector<CborValue> values_of(const RegistryEntries& registry, std::string_view key) {
  // A registry is a list of pairs, so a key can be missing or repeated. Returning every match lets
  // a test assert the number of entries as well as their content.
  std::vector<CborValue> out;
  for (const auto& [k, v] : registry) {
    if (k == key) out.push_back(v);
  }
  return out;
}

class DecommissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds = test::create_dataset(store, test::schema_of({{"img", true, FieldKind::Image{"jpeg", {}, {}}}}), kNonce);
    ASSERT_NE(ds, nullptr);
    const std::vector<ScalarLayerSample> samples = {{3, ScalarValue::integer(1)}, {5, ScalarValue::integer(2)}};
    // Layering publishes the registry entry with the `scalar_index_hash` that later tests read
    // back, and makes `img` the source whose binding must outlive its own retirement.
    auto layered = ds->add_scalar_layer("score", "img", ScalarType::Int, samples);
    ASSERT_TRUE(layered.has_value()) << layered.error().display();
  }

  // A new store holding the fixture.
  void reset() {
    // The store has to be replaced first, because SetUp creates the dataset in whatever `store`
    // points to. SetUp then replaces the old handle too.
    store = MemoryConnector::create();
    SetUp();
  }

  // Read from the store and not from the handle, so a test can tell what was published from what
  // the view claims.
  Multihash ref() { return test::ref_head(*store).value(); }
  Manifest head() { return test::head_manifest(*store); }
  std::vector<std::string> active_fields(const Manifest& m) {
    std::vector<std::string> out;
    for (const TrackEntry& e : m.tracks.as_lineage()->active) out.push_back(e.field);
    return out;
  }
  // Publishes the head with `upserts` and `removals` applied to its registry.
  void patch_registry(RegistryEntries upserts, std::vector<std::string> removals = {}) {
    // Publishing goes through `ds`, on the head read just before, so the handle moves along with
    // the Ref. If the Ref moved without it, the following decommission would be refused as a
    // publish conflict.
    const LineageHead lineage = ds->lineage_head("fixture").value();
    WriteQueue queue("fixture");
    auto published = layer::publish_lineage_update(
        *ds, lineage, queue, RegistryPatch::create(std::move(upserts), std::move(removals)).value(), "fixture");
    ASSERT_TRUE(published.has_value()) << published.error().display();
  }

  std::shared_ptr<Connector> store = MemoryConnector::create();
  std::unique_ptr<Dataset> ds;
};

TEST_F(DecommissionTest, BuiltInModalityWithoutEntryChangesOnlyTheSchema) {
  // Gives `img` a compatibility entry, so that the check below for its absence has something to
  // detect.
  test::install_edited_view(*ds, [&](DatasetView& v) {
    v.compatible_with["img"] = {CompatibleWithEntry{"image.png", "supersedes", "partial", std::nullopt}};
  });
  // Both are captured before the call, which moves the Ref to a child of this Manifest.
  const Manifest before = head();
  const Multihash before_address = ref();
  // Precondition of the case: a built-in modality needs no registry entry, so there is nothing to
  // upsert or remove for it.
  ASSERT_TRUE(values_of(before.registry, "image.jpeg").empty());

  ASSERT_TRUE(ds->decommission_modality("img").has_value());

  const Manifest after = head();
  EXPECT_EQ(*ds->view()->current_manifest, ref());
  EXPECT_EQ(after.parents, std::vector<Multihash>{before_address});
  EXPECT_EQ(active_fields(after), std::vector<std::string>{"score"});
  // The retired binding is kept as provenance of the layer over it.
  ASSERT_EQ(after.tracks.as_lineage()->lineage.size(), 1u);
  EXPECT_EQ(after.tracks.as_lineage()->lineage[0].field, "img");

  // Only the Schema's value differs.
  ASSERT_EQ(after.registry.size(), before.registry.size());
  // Entries are compared by position, so a changed key order fails as well. The size assertion
  // above keeps the index within both registries.
  for (size_t i = 0; i < after.registry.size(); ++i) {
    EXPECT_EQ(after.registry[i].first, before.registry[i].first);
    if (after.registry[i].first != "kelvora.schema") {
      EXPECT_EQ(after.registry[i].second, before.registry[i].second);
    }
  }
  // Comparing the whole list also proves that the old Schema was replaced and not left beside the
  // new one.
  EXPECT_EQ(values_of(after.registry, "kelvora.schema"), std::vector<CborValue>{ds->view()->schema.to_cbor()});
  EXPECT_EQ(ds->view()->schema.field("img"), nullptr);
  EXPECT_NE(ds->view()->schema.field("score"), nullptr);
  EXPECT_FALSE(ds->view()->field_tracks.contains("img"));
  EXPECT_FALSE(ds->view()->compatible_with.contains("img"));

  // The published state opens, without the field.
  auto reopened = Dataset::open("main", std::nullopt, store);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ((*reopened)->view()->schema, ds->view()->schema);
  EXPECT_FALSE((*reopened)->view()->field_tracks.contains("img"));
  EXPECT_TRUE((*reopened)->view()->field_tracks.contains("score"));
}

TEST_F(DecommissionTest, IndexBindingLeavesTheEntry) {
  const CborValue declaration = map({{"kind", text("event")}, {"object_kind", text("scalar-bucket")}});
  struct Case {
    std::string name;
    // Keys added to the layer's {scalar_index_hash} entry first.
    std::vector<std::pair<std::string, CborValue>> extra;
    // The entry left; none when it is removed.
    std::optional<CborValue> left;
  };
  const Case cases[] = {
      {"emptied and removed", {}, std::nullopt},
      // A pending HotShard goes with the index binding.
      {"pending hot shard dropped", {{"hot_shard", address("pending")}}, std::nullopt},
      {"keeps vector_compressor", {{"vector_compressor", address("vc")}}, map({{"vector_compressor", address("vc")}})},
      {"keeps kind", {{"kind", text("event")}, {"object_kind", text("scalar-bucket")}}, declaration},
  };
  // Each case retires `score`, so each needs a fresh fixture to retire it from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Starts from the hash the layer really published, then adds the case's keys. The upsert
    // replaces the fixture's entry under the same key.
    std::vector<std::pair<std::string, CborValue>> entry = {
        {"scalar_index_hash", *values_of(head().registry, kScore).at(0).find("scalar_index_hash")}};
    entry.insert(entry.end(), c.extra.begin(), c.extra.end());
    RegistryEntries upserts;
    upserts.emplace_back(std::string(kScore), map(entry));
    patch_registry(std::move(upserts));

    ASSERT_TRUE(ds->decommission_modality("score").has_value());
    const Manifest after = head();
    EXPECT_EQ(active_fields(after), std::vector<std::string>{"img"});
    // Nothing is layered over `score`, so its retired binding is not kept, unlike that of `img` in
    // the test above.
    EXPECT_TRUE(after.tracks.as_lineage()->lineage.empty());
    const std::vector<CborValue> left = values_of(after.registry, kScore);
    if (c.left) {
      EXPECT_EQ(left, std::vector<CborValue>{*c.left});
    } else {
      EXPECT_TRUE(left.empty());
    }
    EXPECT_FALSE(ds->view()->field_tracks.contains("score"));
    // With its entry gone the name can be layered again; a kept entry still
    // holds the modality.
    const std::vector<ScalarLayerSample> samples = {{4, ScalarValue::integer(7)}};
    auto again = ds->add_scalar_layer("score", "img", ScalarType::Int, samples);
    // The first two cases leave no entry and must layer again. The last two leave one, such as the
    // map with only `vector_compressor`, and must be refused.
    EXPECT_EQ(again.has_value(), !c.left.has_value());
  }
}

TEST_F(DecommissionTest, SchemaRewrittenUnderItsCanonicalKey) {
  // A field bound but not declared still goes; the Schema stays as it is.
  Schema undeclared = ds->view()->schema;
  // Only the declaration goes; the track stays bound, which is what lets the decommission below
  // find the field.
  ASSERT_TRUE(undeclared.remove_field("score"));
  test::replace_schema(*ds, undeclared);
  ASSERT_TRUE(ds->decommission_modality("score").has_value());
  EXPECT_EQ(values_of(head().registry, "kelvora.schema"), std::vector<CborValue>{undeclared.to_cbor()});
  EXPECT_EQ(active_fields(head()), std::vector<std::string>{"img"});

  // A Schema stored under the legacy key moves to the canonical one.
  reset();
  RegistryEntries legacy;
  legacy.emplace_back("tessal.schema", ds->view()->schema.to_cbor());
  // The legacy key is added and the canonical one removed in a single publish, so no head in
  // between lacks a Schema.
  patch_registry(std::move(legacy), {"kelvora.schema"});
  ASSERT_TRUE(ds->decommission_modality("score").has_value());
  const Manifest after = head();
  EXPECT_TRUE(values_of(after.registry, "tessal.schema").empty());
  EXPECT_EQ(values_of(after.registry, "kelvora.schema"), std::vector<CborValue>{ds->view()->schema.to_cbor()});
  EXPECT_EQ(ds->view()->schema.field("score"), nullptr);
}

TEST_F(DecommissionTest, RefusalsPublishNothing) {
  // Retires `score` once, so that the first case below is a repeated call.
  ASSERT_TRUE(ds->decommission_modality("score").has_value());
  const Multihash published = ref();
  const Schema schema = ds->view()->schema;
  struct Case {
    std::string field;
    std::string text;
  };
  const Case cases[] = {
      // The second call for one field.
      {"score", "field `score` not found; cannot decommission"},
      {"nope", "field `nope` not found; cannot decommission"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto r = ds->decommission_modality(c.field);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DatasetError::Kind::Schema);
    // Matches a part of the text, so wording around the message does not matter.
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
  }

  // A handle whose Ref moved on is refused by the lineage head.
  auto other = Dataset::open("main", std::nullopt, store).value();
  ASSERT_TRUE(other->decommission_modality("img").has_value());
  auto stale = ds->decommission_modality("img");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), DatasetError::Kind::PublishConflict) << stale.error().display();
  // Compared with the handle's view, because the Ref now names the child published by `other`. A
  // refused call must leave the handle on its last state, `img` included.
  EXPECT_EQ(*ds->view()->current_manifest, published);
  EXPECT_EQ(ds->view()->schema, schema);
  EXPECT_TRUE(ds->view()->field_tracks.contains("img"));
}

TEST(RetireIndexBinding, PerRegistryEntry) {
  const ModalityTag builtin = ModalityTag::parse("embedding.f32.dim=4").value();
  const ModalityTag user = ModalityTag::parse("com.example.lab.lidar.pcd").value();
  // Every key here belongs to the index binding, the pending hot shard included, so retiring it
  // empties the entry and the entry is removed.
  const CborValue index_only = map({{"algorithm", text("kelvora.lsh-cosine")},
                                    {"spatial_index", CborValue::array({address("si")})},
                                    {"hot_shard", address("pending")}});
  const CborValue with_compressor =
      map({{"spatial_index", CborValue::array({address("si")})}, {"vector_compressor", address("vc")}});
  const CborValue declared = map({{"kind", text("event")}, {"object_kind", text("unbucketed")}});
  // Dropping `graph_index` must leave exactly `declared`, which a user-defined modality still
  // needs in order to resolve.
  const CborValue declared_indexed =
      map({{"kind", text("event")}, {"graph_index", address("g")}, {"object_kind", text("unbucketed")}});
  // Has `kind` but no `object_kind`, so what would remain is an incomplete declaration and the
  // call must refuse.
  const CborValue half = map({{"kind", text("event")}, {"graph_index", address("g")}});
  struct Case {
    std::string name;
    // Points at one of the two tags above, which outlive the table.
    const ModalityTag* tag;
    std::vector<CborValue> entries;
    // No row expects both an upsert and a removal. A built-in tag without an entry expects
    // neither.
    std::optional<CborValue> upsert;
    bool remove;
    std::optional<DatasetError::Kind> error;
    // The display text of a Protocol error, else the debug text.
    std::string text;
  };
  // Two entries under one key are refused either way, but the error differs: unequal ones count as
  // 2 distinct bindings, equal ones as 2 occurrences of a repeated key.
  const Case cases[] = {
      {"built-in, no entry", &builtin, {}, std::nullopt, false, std::nullopt, ""},
      {"user-defined, no entry",
       &user,
       {},
       std::nullopt,
       false,
       DatasetError::Kind::Protocol,
       "protocol: decommission_modality: `com.example.lab.lidar.pcd` is user-defined but the parent registry has no "
       "entry for "
       "it, so the Manifest that decoded against this registry and the registry itself disagree"},
      {"index binding only", &builtin, {index_only}, std::nullopt, true, std::nullopt, ""},
      {"keeps vector_compressor",
       &builtin,
       {with_compressor},
       map({{"vector_compressor", address("vc")}}),
       false,
       std::nullopt,
       ""},
      {"user-defined keeps its declaration", &user, {declared_indexed}, declared, false, std::nullopt, ""},
      {"user-defined without object_kind",
       &user,
       {half},
       std::nullopt,
       false,
       DatasetError::Kind::Protocol,
       "protocol: decommission_modality: `com.example.lab.lidar.pcd` is user-defined and its registry entry carries no "
       "complete `kind`/`object_kind` declaration, so removing the index binding would leave a modality nothing can "
       "resolve"},
      {"not a map",
       &builtin,
       {text("x")},
       std::nullopt,
       false,
       DatasetError::Kind::Protocol,
       "protocol: decommission_modality: the registry entry for `embedding.f32.dim=4` is not a map, so its index "
       "binding "
       "cannot be removed without discarding whatever it is"},
      {"differing entries",
       &builtin,
       {index_only, with_compressor},
       std::nullopt,
       false,
       DatasetError::Kind::AmbiguousIndexBinding,
       "AmbiguousIndexBinding { field: \"f\", modality: \"embedding.f32.dim=4\", distinct: 2 }"},
      {"repeated entry",
       &builtin,
       {index_only, index_only},
       std::nullopt,
       false,
       DatasetError::Kind::RepeatedRegistryKey,
       "RepeatedRegistryKey { phase: \"decommission_modality\", key: \"embedding.f32.dim=4\", occurrences: 2 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryEntries registry;
    // An unrelated entry comes first, so the lookup has to select by key and not by position.
    registry.emplace_back("kelvora.schema", map({}));
    for (const CborValue& v : c.entries) registry.emplace_back(std::string(c.tag->text()), v);
    // The field name and the phase passed here reappear in the expected error texts.
    auto r = layer::retire_index_binding(registry, "f", *c.tag, "decommission_modality");
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error) << r.error().display();
      const std::string shown = *c.error == DatasetError::Kind::Protocol ? r.error().display() : r.error().debug();
      EXPECT_EQ(shown, c.text);
      // An error result holds no upsert or removal to compare.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->upsert, c.upsert);
    EXPECT_EQ(r->remove, c.remove);
  }
}

}  // namespace decommission_test
}  // namespace kelvora
