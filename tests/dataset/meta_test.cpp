// Metadata writers and the re-encoding checkpoint record.
#include "dataset/meta.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/open.h"
#include "dataset/reencode/state.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/session/open.h"
#include "protocol/session/publish.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/dataset_fixture.h"
#include "support/publish_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace meta_test {

using test::RecordingConnector;

constexpr std::array<uint8_t, 16> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class MetaTest : public test::DatasetFixture {
 protected:
  void SetUp() override { create(Schema{}, kNonce); }
  // Publishes a child of the Ref's head with its registry patched, as
  // another writer would.
  Multihash patch_registry(RegistryEntries upserts, std::vector<std::string> removals = {}) {
    return test::publish_registry_patch(store, "main", std::move(upserts), std::move(removals));
  }
  // The registry entries whose key is `a` or `b`, in stored order.
  static std::vector<std::pair<std::string, CborValue>> entries(const Manifest& m, std::string_view a,
                                                                std::string_view b) {
    std::vector<std::pair<std::string, CborValue>> out;
    for (const auto& [k, v] : m.registry) {
      if (k == a || k == b) out.emplace_back(k, v);
    }
    return out;
  }
};

using Entries = std::vector<std::pair<std::string, CborValue>>;

TEST_F(MetaTest, PublishesTheKeyAndKeepsTheListingCurrent) {
  const Multihash before = *ds->view()->current_manifest;
  ASSERT_TRUE(meta::set_meta(*ds, "kelvora.owner", CborValue::text("a")).has_value());
  const Multihash first = *ds->view()->current_manifest;
  EXPECT_NE(first, before);
  Manifest m = current();
  EXPECT_EQ(m.writer, Publisher::core_package().writer_string("set_meta"));
  EXPECT_EQ(entries(m, "kelvora.owner", ""), (Entries{{"kelvora.owner", CborValue::text("a")}}));
  EXPECT_EQ(ds->view()->meta_entries, (Entries{{"kelvora.owner", CborValue::text("a")}}));

  // The same value again still publishes; the listing holds the key once.
  ASSERT_TRUE(meta::set_meta(*ds, "kelvora.owner", CborValue::text("a")).has_value());
  EXPECT_NE(*ds->view()->current_manifest, first);
  ASSERT_TRUE(meta::set_meta(*ds, "kelvora.rank", CborValue::integer(3)).has_value());
  ASSERT_TRUE(meta::set_meta(*ds, "kelvora.owner", CborValue::text("b")).has_value());
  // A replaced entry keeps its place.
  const Entries expected = {{"kelvora.owner", CborValue::text("b")}, {"kelvora.rank", CborValue::integer(3)}};
  EXPECT_EQ(ds->view()->meta_entries, expected);
  const Entries handle = ds->view()->meta_entries;
  reopen();
  EXPECT_EQ(entries(current(), "kelvora.owner", "").size(), 1u);
  EXPECT_EQ(ds->view()->meta_entries.size(), handle.size());
}

TEST_F(MetaTest, KeyRefusalsComeBeforeTheRefIsRead) {
  auto structural = [](std::string_view key) {
    return DatasetError::config(text::cat("`", key,
                                          "` is structural Dataset state, not user metadata \u2014 it is rebuilt on "
                                          "every publish and cannot be set directly"));
  };
  auto outside = [](std::string_view key) {
    return DatasetError::config(text::cat("metadata key must start with `kelvora.` (got `", key, "`)"));
  };
  struct Case {
    std::string key;
    DatasetError error;
  };
  const std::vector<Case> cases = {
      {"owner", outside("owner")},
      {"", outside("")},
      {"kelvora", outside("kelvora")},
      {"tessal.description", outside("tessal.description")},
      {"kelvora.schema", structural("kelvora.schema")},
      {"kelvora.tombstones", structural("kelvora.tombstones")},
      {"kelvora.reencode_state", structural("kelvora.reencode_state")},
      {"kelvora.entity_keys", structural("kelvora.entity_keys")},
      {"tessal.schema", outside("tessal.schema")},
      {"tessal.tombstones", outside("tessal.tombstones")},
      {"tessal.reencode_state", outside("tessal.reencode_state")},
      {"tessal.entity_keys", outside("tessal.entity_keys")},
  };
  const Multihash before = *ds->view()->current_manifest;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    store->clear();
    auto got = meta::set_meta(*ds, c.key, CborValue::text("v"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(store->calls().empty());
    EXPECT_EQ(*ds->view()->current_manifest, before);
    EXPECT_TRUE(ds->view()->meta_entries.empty());
  }
}

TEST_F(MetaTest, DescriptionIsSetMetaOnItsKeyAndMovesTheLegacyForm) {
  ASSERT_TRUE(meta::set_description(*ds, "about").has_value());
  const Manifest by_description = current();
  const Entries expected = {{"kelvora.description", CborValue::text("about")}};
  EXPECT_EQ(entries(by_description, "kelvora.description", "tessal.description"), expected);
  EXPECT_EQ(by_description.writer, Publisher::core_package().writer_string("set_meta"));
  EXPECT_EQ(ds->view()->meta_entries, expected);
  ASSERT_TRUE(meta::set_meta(*ds, "kelvora.description", CborValue::text("about")).has_value());
  EXPECT_EQ(entries(current(), "kelvora.description", "tessal.description"), expected);
  EXPECT_EQ(ds->view()->meta_entries, expected);

  // Only the legacy spelling: the write leaves only the product one.
  patch_registry({{"tessal.description", CborValue::text("old")}}, {"kelvora.description"});
  reopen();
  ASSERT_TRUE(meta::set_description(*ds, "new").has_value());
  EXPECT_EQ(entries(current(), "kelvora.description", "tessal.description"),
            (Entries{{"kelvora.description", CborValue::text("new")}}));
  EXPECT_EQ(ds->view()->meta_entries, (Entries{{"kelvora.description", CborValue::text("new")}}));
}

TEST_F(MetaTest, ConflictingPublishLeavesTheHandleAlone) {
  ASSERT_TRUE(meta::set_meta(*ds, "kelvora.owner", CborValue::text("a")).has_value());
  const Multihash before = *ds->view()->current_manifest;
  const Entries listed = ds->view()->meta_entries;
  const Multihash moved = patch_registry({{"kelvora.note", CborValue::text("other writer")}});
  auto got = meta::set_meta(*ds, "kelvora.owner", CborValue::text("b"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), DatasetError::publish_conflict("main"));
  EXPECT_EQ(*ds->view()->current_manifest, before);
  EXPECT_EQ(ds->view()->meta_entries, listed);
  EXPECT_NE(moved, before);
}

// --- The re-encoding checkpoint -------------------------------------------------

CborValue checkpoint(std::vector<std::pair<std::string, CborValue>> replaced = {},
                     std::vector<std::string> dropped = {}) {
  std::vector<std::pair<std::string, CborValue>> pairs = {
      {"items_done", CborValue::integer(10)},
      {"items_total", CborValue::integer(100)},
      {"last_anchor", CborValue::integer(9)},
      {"checkpoint_at", CborValue::integer(1700000000000000000)},
      {"transform_ref", CborValue::bytes(test::hash_of("pca").as_bytes())},
      {"source_modality", CborValue::text("embedding.f32.dim=8")},
      {"target_modality", CborValue::text("embedding.f32.dim=4")},
  };
  CborValue::Map map;
  for (auto& [k, v] : pairs) {
    if (std::ranges::find(dropped, k) != dropped.end()) continue;
    bool swapped = false;
    for (auto& [rk, rv] : replaced) {
      if (rk == k && !swapped) {
        map.emplace_back(CborValue::text(k), rv);
        swapped = true;
      }
    }
    if (!swapped) map.emplace_back(CborValue::text(k), std::move(v));
  }
  for (auto& [rk, rv] : replaced) {
    if (std::ranges::none_of(pairs, [&](const auto& p) { return p.first == rk; })) {
      map.emplace_back(CborValue::text(rk), rv);
    }
  }
  return CborValue::map(std::move(map));
}

TEST(ReencodeStateDecode, ReadsEitherSpellingAndRefusesMalformedRecords) {
  const ReencodeState expected{"embedding.f32.dim=8", "embedding.f32.dim=4", test::hash_of("pca"), 10, 100, 9,
                               1700000000000000000};
  const std::vector<uint8_t> short_ref(32, 7);
  const std::string wrong_length = Multihash::from_bytes(ByteView(short_ref)).error().display();
  CborValue::Map duplicated = *checkpoint().as_map();
  duplicated.emplace_back(CborValue::text("items_done"), CborValue::text("later duplicate"));
  struct Case {
    std::string name;
    RegistryEntries entries;
    std::optional<ReencodeState> state;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"absent", {{"kelvora.owner", CborValue::text("a")}}, std::nullopt, std::nullopt},
      {"product spelling", {{"kelvora.reencode_state", checkpoint()}}, expected, std::nullopt},
      {"legacy spelling", {{"tessal.reencode_state", checkpoint()}}, expected, std::nullopt},
      {"first entry of either spelling wins",
       {{"tessal.reencode_state", checkpoint()}, {"kelvora.reencode_state", CborValue::text("x")}},
       expected,
       std::nullopt},
      {"extra keys and later duplicates ignored",
       {{"kelvora.reencode_state", checkpoint({{"note", CborValue::text("n")}})}},
       expected,
       std::nullopt},
      {"later duplicate", {{"kelvora.reencode_state", CborValue::map(duplicated)}}, expected, std::nullopt},
      {"not a map",
       {{"kelvora.reencode_state", CborValue::array({})}},
       std::nullopt,
       "reencode_state is not a CBOR map"},
      {"negative items_done",
       {{"kelvora.reencode_state", checkpoint({{"items_done", CborValue::integer(-1)}})}},
       std::nullopt,
       "reencode_state `items_done` out of u64 range"},
      {"text last_anchor",
       {{"kelvora.reencode_state", checkpoint({{"last_anchor", CborValue::text("9")}})}},
       std::nullopt,
       "reencode_state missing integer `last_anchor`"},
      {"missing checkpoint_at",
       {{"kelvora.reencode_state", checkpoint({}, {"checkpoint_at"})}},
       std::nullopt,
       "reencode_state missing integer `checkpoint_at`"},
      {"32-byte transform_ref",
       {{"kelvora.reencode_state", checkpoint({{"transform_ref", CborValue::bytes(short_ref)}})}},
       std::nullopt,
       "reencode_state transform_ref: " + wrong_length},
      {"text transform_ref",
       {{"kelvora.reencode_state", checkpoint({{"transform_ref", CborValue::text("pca")}})}},
       std::nullopt,
       "reencode_state missing bytes `transform_ref`"},
      {"missing target_modality",
       {{"kelvora.reencode_state", checkpoint({}, {"target_modality"})}},
       std::nullopt,
       "reencode_state missing text `target_modality`"},
      {"transform_ref checked before the texts",
       {{"kelvora.reencode_state", checkpoint({}, {"transform_ref", "source_modality"})}},
       std::nullopt,
       "reencode_state missing bytes `transform_ref`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReencodeState::decode(c.entries);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), DatasetError::protocol(*c.error));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, c.state);
    }
  }
}

// --- Re-encode field lookups ----------------------------------------------------

TEST(ReencodeLookups, AnswerFromTheHandleAlone) {
  Schema schema;
  const Multihash index = test::hash_of("spatial index");
  const Multihash compressor = test::hash_of("compressor");
  ASSERT_TRUE(
      schema.add_field(SchemaField{"bare", true, FieldKind::Embedding{8, "kelvora.lsh-cosine", {}, {}, {}, false, {}}})
          .has_value());
  ASSERT_TRUE(schema
                  .add_field(SchemaField{
                      "full", true, FieldKind::Embedding{8, "kelvora.lsh-cosine", {}, index, compressor, false, {}}})
                  .has_value());
  ASSERT_TRUE(schema.add_field(SchemaField{"n", true, FieldKind::Scalar{ScalarType::Int}}).has_value());
  Dataset ds(MemoryConnector::create(), RefName::parse("main").value(), schema, test::hash_of("timeline"),
             std::nullopt);
  test::install_edited_view(ds, [&](DatasetView& v) {
    v.field_tracks.insert_or_assign("full", FieldTrack{test::hash_of("track"), "embedding.f32.dim=8", {}});
  });
  const std::vector<CompatibleWithEntry> records = {
      {"embedding.f32.dim=4", "supersedes", "partial", test::hash_of("pca")}};
  test::install_edited_view(ds, [&](DatasetView& v) { v.compatible_with.insert_or_assign("full", records); });

  auto track = reencode::embedding_field_track(*ds.view(), "full");
  ASSERT_TRUE(track.has_value()) << track.error().display();
  EXPECT_EQ(*track, "embedding.f32.dim=8");
  const Multihash indexes[] = {index};
  auto full = reencode::embedding_registry_value(*ds.view(), "full");
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(*full, RegistryEntry::embedding_value("kelvora.lsh-cosine", indexes, compressor, records));

  // Declared but unbound: the Track lookup is a Config error, the registry
  // value is still built, with no index, compressor, records or spec.
  auto unbound = reencode::embedding_field_track(*ds.view(), "bare");
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error(), DatasetError::config("field `bare` has no FieldTrack"));
  auto bare = reencode::embedding_registry_value(*ds.view(), "bare");
  ASSERT_TRUE(bare.has_value()) << bare.error().display();
  ASSERT_TRUE(bare->is_map());
  for (const auto& [k, v] : *bare->as_map()) {
    if (k == CborValue::text("spatial_index")) {
      EXPECT_EQ(v, CborValue::array({}));
    }
    EXPECT_NE(k, CborValue::text("vector_compressor"));
    EXPECT_NE(k, CborValue::text("embed_spec"));
    if (k == CborValue::text("compatible_with")) {
      EXPECT_EQ(v, CborValue::array({}));
    }
  }

  struct Case {
    std::string field;
    DatasetError track, value;
  };
  const std::vector<Case> cases = {
      {"missing", DatasetError::schema("reencode field `missing` does not exist"),
       DatasetError::schema("field `missing` is not an embedding field")},
      {"n", DatasetError::schema("reencode field `n` is not an embedding field"),
       DatasetError::schema("field `n` is not an embedding field")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto t = reencode::embedding_field_track(*ds.view(), c.field);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), c.track);
    auto v = reencode::embedding_registry_value(*ds.view(), c.field);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), c.value);
  }
}

}  // namespace meta_test
}  // namespace kelvora
