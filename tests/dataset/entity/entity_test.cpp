// Entity keys over datasets made by Dataset::create on a memory store and on
// a directory store: enabling, the four writes with their revision tokens,
// anchor allocation, tombstoning of replaced anchors, and the lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/constant.h"
#include "dataset/dataset.h"
#include "dataset/entity/entity.h"
#include "dataset/sample.h"
#include "dataset/tombstone/filters.h"
#include "dataset/tombstone/read.h"
#include "dataset/tombstone/index_update.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/registry_patch.h"
#include "support/dataset_fixture.h"

namespace kelvora {
namespace entity_test {

namespace fsys = std::filesystem;

constexpr std::array<uint8_t, 16> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::string kConflict = "config: entity revision conflict: key existence, live state or expected token differs";

Sample sample_n(int64_t n) {
  Sample s;
  s.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(n)});
  return s;
}

EntityKey key(std::string s) { return EntityKey::text(std::move(s)); }

template <class T>
std::string error_of(const Result<T, DatasetError>& r) {
  return r.has_value() ? std::string("<ok>") : r.error().display();
}

// A dataset with scalar fields `n` (int) and `label` (string) and a Global
// Constant `calib`, on the store the parameter names.
class EntityTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "memory") {
      store = MemoryConnector::create();
    } else {
      std::string tmpl = (fsys::temp_directory_path() / "kelvora-entity-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir = tmpl;
      store = FsConnector::open_root(dir).value();
    }
    ds = test::create_dataset(store, schema(), kNonce);
    ASSERT_NE(ds, nullptr);
    const std::vector<uint8_t> calib = {'x'};
    ASSERT_TRUE(constant::add_global_constant(*ds, "calib", "title.text", calib).has_value());
  }
  void TearDown() override {
    if (!dir.empty()) fsys::remove_all(dir);
  }

  static Schema schema() {
    return test::schema_of(
        {test::scalar_field("n", ScalarType::Int, false), test::scalar_field("label", ScalarType::String, false)});
  }

  void enable(EntityKeyKind kind = EntityKeyKind::String) {
    auto enabled = ds->enable_entity_keys(kind);
    ASSERT_TRUE(enabled.has_value()) << enabled.error().display();
  }
  EntityKeyEntry create(const std::string& k, int64_t n) {
    auto made = ds->create_entity(key(k), sample_n(n), {});
    EXPECT_TRUE(made.has_value()) << error_of(made);
    return made.value_or(EntityKeyEntry{key(k)});
  }
  std::optional<EntityLookup> get(const EntityKey& k) {
    auto found = ds->get_entity(k);
    EXPECT_TRUE(found.has_value()) << error_of(found);
    return found.value_or(std::nullopt);
  }
  // The entries the tombstone head of the current Manifest's registry
  // holds in its root page (one leaf page per entity write).
  std::vector<TombstoneEntry> head_page_entries() {
    const auto manifest = ds->load_current_manifest().value().manifest;
    const auto head = tombstone::registry_head(manifest->registry).value();
    if (!head) return {};
    const Bytes root_bytes = tombstone_index::load_object(*store, *head).value();
    const TombstoneIndex root = TombstoneIndex::decode(ByteView(root_bytes)).value();
    EXPECT_EQ(root.timeline(), ds->view()->timeline);
    const auto page = tombstone_index::read_page(*store, *root.root()).value();
    const auto* entries = page.page->body().entries();
    return entries != nullptr ? *entries : std::vector<TombstoneEntry>{};
  }

  std::shared_ptr<Connector> store;
  std::string dir;
  std::unique_ptr<Dataset> ds;
};

INSTANTIATE_TEST_SUITE_P(Stores, EntityTest, ::testing::Values("memory", "fs"));

// The transitions of one key, each token used once: create, supersede,
// delete, a reused token, restore.
TEST_P(EntityTest, RevisionTokensDriveEveryTransition) {
  enable();
  const EntityKeyEntry first = create("a", 1);
  EXPECT_FALSE(first.deleted);
  EXPECT_NE(first.entity_id, first.revision);

  auto superseded = ds->supersede_entity(key("a"), sample_n(2), first.revision, {});
  ASSERT_TRUE(superseded.has_value()) << error_of(superseded);
  EXPECT_EQ(superseded->entity_id, first.entity_id);
  EXPECT_NE(superseded->revision, first.revision);
  EXPECT_GT(superseded->anchor, first.anchor);
  // The replaced anchor is tombstoned with its reason; the new one is live.
  EXPECT_TRUE(ds->is_tombstoned(first.anchor).value());
  EXPECT_FALSE(ds->is_tombstoned(superseded->anchor).value());
  const std::vector<TombstoneEntry> replaced = head_page_entries();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].anchor, first.anchor);
  EXPECT_EQ(replaced[0].reason, std::optional<std::string>("entity revision"));
  EXPECT_GT(replaced[0].deleted_at, uint64_t{1600000000000});

  // A spent token is refused, so is supersede or delete with a token that
  // differs in its last byte.
  EXPECT_EQ(error_of(ds->supersede_entity(key("a"), sample_n(3), first.revision, {})), kConflict);
  auto off_by_one = superseded->revision;
  off_by_one[15] ^= 1;
  EXPECT_EQ(error_of(ds->supersede_entity(key("a"), sample_n(3), off_by_one, {})), kConflict);
  EXPECT_EQ(error_of(entity::write_entity(*ds, {key("a"), std::nullopt, off_by_one, true, {}})), kConflict);

  auto deleted = entity::write_entity(*ds, {key("a"), std::nullopt, superseded->revision, true, {}});
  ASSERT_TRUE(deleted.has_value()) << error_of(deleted);
  EXPECT_TRUE(deleted->deleted);
  EXPECT_EQ(deleted->anchor, superseded->anchor);
  EXPECT_EQ(deleted->entity_id, first.entity_id);
  EXPECT_TRUE(ds->is_tombstoned(superseded->anchor).value());

  // A deleted key stays used: no create, no second delete, no supersede.
  EXPECT_EQ(error_of(ds->create_entity(key("a"), sample_n(4), {})), kConflict);
  EXPECT_EQ(error_of(entity::write_entity(*ds, {key("a"), std::nullopt, deleted->revision, true, {}})), kConflict);
  EXPECT_EQ(error_of(ds->supersede_entity(key("a"), sample_n(4), deleted->revision, {})), kConflict);

  // Restore: same identity, a new anchor, nothing more tombstoned.
  const uint64_t tombstones_before = ds->tombstones().value()->anchors().size();
  auto restored = ds->upsert_entity(key("a"), sample_n(5), deleted->revision, {});
  ASSERT_TRUE(restored.has_value()) << error_of(restored);
  EXPECT_FALSE(restored->deleted);
  EXPECT_EQ(restored->entity_id, first.entity_id);
  EXPECT_GT(restored->anchor, deleted->anchor);
  EXPECT_EQ(ds->tombstones().value()->anchors().size(), tombstones_before);

  // Upsert with the live token replaces; without one it cannot touch a used
  // key, but creates a new one.
  auto replaced_again = ds->upsert_entity(key("a"), sample_n(6), restored->revision, {});
  ASSERT_TRUE(replaced_again.has_value()) << error_of(replaced_again);
  EXPECT_TRUE(ds->is_tombstoned(restored->anchor).value());
  EXPECT_EQ(error_of(ds->upsert_entity(key("a"), sample_n(7), std::nullopt, {})), kConflict);
  auto fresh = ds->upsert_entity(key("b"), sample_n(7), std::nullopt, {});
  ASSERT_TRUE(fresh.has_value()) << error_of(fresh);
  EXPECT_NE(fresh->entity_id, first.entity_id);
}

// Requests refused before anything is written: the Ref stays where it was.
TEST_P(EntityTest, RefusedWritesPublishNothing) {
  struct Case {
    const char* name;
    std::function<Result<EntityKeyEntry, DatasetError>(Dataset&)> call;
    std::string error;
  };
  const std::array<uint8_t, 16> zero{};
  Sample anchored = sample_n(1);
  anchored.anchor = 5;
  Sample constant_only;
  constant_only.fields.emplace("calib", SampleValue::Scalar{ScalarValue::integer(1)});
  Sample undeclared_only;
  undeclared_only.fields.emplace("zzz", SampleValue::Scalar{ScalarValue::integer(1)});
  const std::vector<Case> cases = {
      {"supersede of a key never written",
       [&](Dataset& d) { return d.supersede_entity(key("new"), sample_n(1), zero, {}); }, kConflict},
      {"upsert naming a token for a key never written",
       [&](Dataset& d) { return d.upsert_entity(key("new"), sample_n(1), zero, {}); }, kConflict},
      {"delete of a key never written",
       [&](Dataset& d) {
         return entity::write_entity(d, {key("new"), std::nullopt, zero, true, {}});
       },
       kConflict},
      {"create of a live key", [&](Dataset& d) { return d.create_entity(key("live"), sample_n(1), {}); }, kConflict},
      {"int key on a string namespace",
       [&](Dataset& d) { return d.create_entity(EntityKey::integer(7), sample_n(1), {}); },
       "config: entity key kind mismatch"},
      {"4097-byte key", [&](Dataset& d) { return d.create_entity(key(std::string(4097, 'k')), sample_n(1), {}); },
       "config: invalid entity-key index: key exceeds 4096 bytes"},
      {"sample with an anchor", [&](Dataset& d) { return d.create_entity(key("new"), anchored, {}); },
       "config: entity operations allocate physical anchors; omit time_anchor"},
      {"constant fields only", [&](Dataset& d) { return d.create_entity(key("new"), constant_only, {}); },
       "config: an entity Sample needs at least one non-constant stored field"},
      {"undeclared fields only", [&](Dataset& d) { return d.create_entity(key("new"), undeclared_only, {}); },
       "config: an entity Sample needs at least one non-constant stored field"},
  };
  enable();
  create("live", 1);
  const auto before = ds->view()->current_manifest;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.call(*ds)), c.error);
    EXPECT_EQ(ds->view()->current_manifest, before);
    EXPECT_TRUE(ds->staged().tracks.empty());
  }
  // The longest key that is accepted.
  EXPECT_TRUE(ds->create_entity(key(std::string(4096, 'k')), sample_n(1), {}).has_value());
}

// The namespace's own life: writes and lookups before it exists, enabling
// twice, another kind, and the preconditions every write shares.
TEST_P(EntityTest, EnablingAndPreconditions) {
  EXPECT_EQ(error_of(ds->create_entity(key("a"), sample_n(1), {})), "config: entity keys are not enabled");
  EXPECT_EQ(error_of(ds->get_entity(key("a"))), "config: entity keys are not enabled");

  // Work staged by an uncommitted append blocks enabling.
  Sample staged = sample_n(1);
  staged.anchor = 10;
  ASSERT_TRUE(ds->append({staged}, {.commit = false}).has_value());
  EXPECT_EQ(error_of(ds->enable_entity_keys(EntityKeyKind::Int)),
            "config: commit staged writes before entity operations");
  ASSERT_TRUE(ds->commit().has_value());

  enable(EntityKeyKind::Int);
  const auto enabled_at = ds->view()->current_manifest;
  enable(EntityKeyKind::Int);
  EXPECT_EQ(ds->view()->current_manifest, enabled_at);
  EXPECT_EQ(error_of(ds->enable_entity_keys(EntityKeyKind::Bytes)), "config: entity key kind is immutable");
  EXPECT_EQ(error_of(ds->get_entity(key("a"))), "config: entity key kind mismatch");
  // Plain appends are refused on a keyed dataset; the extreme int keys work.
  EXPECT_EQ(error_of(ds->append({sample_n(1)})), "config: keyed Dataset: use entity operations instead of append");
  for (int64_t k : {INT64_MIN, INT64_MAX, int64_t{0}}) {
    auto made = ds->create_entity(EntityKey::integer(k), sample_n(k), {});
    ASSERT_TRUE(made.has_value()) << error_of(made);
    EXPECT_EQ(made->key, EntityKey::integer(k));
  }
}

// A pending HotShard buffer blocks enabling until a flush folds it.
TEST_P(EntityTest, PendingHotShardBlocksEnabling) {
  ds->configure_hot_shard(1000, 3600);
  Sample hot = sample_n(1);
  hot.anchor = 3;
  auto appended = ds->append_hot(nullptr, {hot}, false);
  ASSERT_TRUE(appended.has_value()) << error_of(appended);
  EXPECT_EQ(error_of(ds->enable_entity_keys(EntityKeyKind::String)),
            "config: flush HotShards before enabling or writing entity keys");
  ASSERT_TRUE(ds->flush_hot().has_value());
  enable();
}

// New anchors pass both the index's anchors and every stored Track's
// coverage.
TEST_P(EntityTest, AnchorsFollowCoverageAndIndex) {
  enable();
  // The Tracks a new dataset starts with cover [0, 1); the Global
  // Constant's Track covers everything and does not count.
  EXPECT_EQ(create("first", 1).anchor, 1u);
  EXPECT_EQ(create("second", 2).anchor, 2u);

  // On another dataset whose stored coverage ends at 1000.
  auto other = Dataset::create("other", schema(), store, kNonce, Publisher::core_package()).value();
  Sample at_999 = sample_n(9);
  at_999.anchor = 999;
  ASSERT_TRUE(other->append({at_999}).has_value());
  ASSERT_TRUE(other->enable_entity_keys(EntityKeyKind::String).has_value());
  EXPECT_EQ(other->create_entity(key("x"), sample_n(1), {}).value().anchor, 1000u);
  EXPECT_EQ(other->create_entity(key("y"), sample_n(1), {}).value().anchor, 1001u);
}

// The lookups that need no row read: a key never created and a deleted one.
TEST_P(EntityTest, LookupOfMissingAndDeletedKeys) {
  enable();
  EXPECT_FALSE(get(key("none")).has_value());
  const EntityKeyEntry made = create("k", 1);
  auto gone = entity::write_entity(*ds, {key("k"), std::nullopt, made.revision, true, {}});
  ASSERT_TRUE(gone.has_value()) << error_of(gone);
  const std::optional<EntityLookup> found = get(key("k"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->entry, *gone);
  EXPECT_TRUE(found->entry.deleted);
  EXPECT_FALSE(found->sample.has_value());
}

// Keys of mixed lengths, created out of key order: each is found with its
// own Sample, a second create of each is refused, and keys between them are
// absent.
TEST_P(EntityTest, EveryKeyIsFoundAmongKeysOfMixedLengths) {
  enable();
  const std::vector<std::string> keys = {
      "b", "", "ab", "a", std::string(24, 'a'), std::string(23, 'z'), std::string(300, 'k'), "aa", "ba"};
  for (size_t i = 0; i < keys.size(); ++i) create(keys[i], static_cast<int64_t>(i));
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i].size());
    const std::optional<EntityLookup> found = get(key(keys[i]));
    ASSERT_TRUE(found && found->sample);
    EXPECT_EQ(found->entry.key, key(keys[i]));
    ASSERT_EQ(found->sample->fields.size(), 1u);
    EXPECT_EQ(found->sample->fields[0].second.get<CellValue::Scalar>()->value,
              ScalarValue::integer(static_cast<int64_t>(i)));
    EXPECT_EQ(error_of(ds->create_entity(key(keys[i]), sample_n(99), {})), kConflict);
  }
  for (const std::string& absent :
       std::vector<std::string>{"0", "abc", "bb", std::string(24, 'b'), std::string(301, 'k')}) {
    EXPECT_FALSE(get(key(absent)).has_value()) << absent.size();
  }
}

// A live lookup reads the one row at the entity's anchor: every field it
// carries, in name order, and only the newest revision's values.
TEST_P(EntityTest, LookupReadsTheLiveSample) {
  enable();
  Sample two_fields = sample_n(42);
  two_fields.fields.emplace("label", SampleValue::Scalar{ScalarValue::string("hello")});
  const EntityKeyEntry made = ds->create_entity(key("k"), two_fields, {}).value();
  create("other", 7);

  const std::optional<EntityLookup> live = get(key("k"));
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->entry, made);
  ASSERT_TRUE(live->sample.has_value());
  EXPECT_EQ(live->sample->anchor, made.anchor);
  ASSERT_EQ(live->sample->fields.size(), 2u);
  EXPECT_EQ(live->sample->fields[0].first, "label");
  EXPECT_EQ(live->sample->fields[0].second.get<CellValue::Scalar>()->value, ScalarValue::string("hello"));
  EXPECT_EQ(live->sample->fields[1].first, "n");
  EXPECT_EQ(live->sample->fields[1].second.get<CellValue::Scalar>()->value, ScalarValue::integer(42));

  ASSERT_TRUE(ds->supersede_entity(key("k"), sample_n(43), made.revision, {}).has_value());
  const std::optional<EntityLookup> replaced = get(key("k"));
  ASSERT_TRUE(replaced && replaced->sample);
  ASSERT_EQ(replaced->sample->fields.size(), 1u);
  EXPECT_EQ(replaced->sample->fields[0].second.get<CellValue::Scalar>()->value, ScalarValue::integer(43));
}

// Tombstones recorded under the legacy registry key move to the product key
// on the next replacing write, and the earlier tombstones stay in force.
TEST_P(EntityTest, LegacyTombstoneEntryMovesToTheProductKey) {
  enable();
  const EntityKeyEntry made = create("a", 1);
  // An earlier deletion of anchor 0, bound under the legacy key.
  auto [objects, old_head] = tombstone_index::update_paged({TombstoneEntry{0, 1, std::string("old")}}, *store,
                                                           ds->view()->timeline, std::nullopt, 1)
                                 .value();
  for (auto& [address, bytes] : objects) {
    ASSERT_TRUE(store->put(ObjectKey::tombstones(address).to_path(), Bytes(std::move(bytes)), {}).has_value());
  }
  const auto manifest = ds->load_current_manifest().value().manifest;
  const Multihash index = Registry::entity_key_index(RegistryView(manifest->registry)).value().value();
  CborValue::Map head;
  head.emplace_back(CborValue::text("head"), CborValue::bytes(old_head.as_bytes()));
  WriteQueue none("entity");
  ASSERT_TRUE(
      ds->commit_entity(RegistryPatch::upserts({{"tessal.tombstones", CborValue::map(head)}}).value(), none, index)
          .has_value());
  ASSERT_TRUE(ds->is_tombstoned(0).value());

  ASSERT_TRUE(ds->supersede_entity(key("a"), sample_n(2), made.revision, {}).has_value());
  const auto after = ds->load_current_manifest().value().manifest;
  std::vector<std::string> keys;
  for (const auto& [k, v] : after->registry) {
    if (k.ends_with(".tombstones")) keys.push_back(k);
  }
  EXPECT_EQ(keys, std::vector<std::string>{"kelvora.tombstones"});
  EXPECT_TRUE(ds->is_tombstoned(0).value());
  EXPECT_TRUE(ds->is_tombstoned(made.anchor).value());
}

// Replaced anchors accumulate in one paged index: past the 1,000 entries a
// single page or list may hold, every replaced anchor still reads as
// tombstoned and the live one does not.
TEST_P(EntityTest, ManySupersedesKeepTombstoneReadsWorking) {
  if (std::string(GetParam()) != "memory") GTEST_SKIP() << "one store is enough for the long chain";
  enable();
  EntityKeyEntry current = create("k", 0);
  std::vector<uint64_t> replaced;
  for (int64_t i = 1; i <= 1100; ++i) {
    replaced.push_back(current.anchor);
    auto next = ds->supersede_entity(key("k"), sample_n(i), current.revision, {});
    ASSERT_TRUE(next.has_value()) << "supersede " << i << ": " << next.error().display();
    current = *next;
  }
  for (uint64_t anchor : {replaced.front(), replaced[500], replaced[999], replaced[1000], replaced.back()}) {
    auto dead = ds->is_tombstoned(anchor);
    ASSERT_TRUE(dead.has_value()) << dead.error().display();
    EXPECT_TRUE(*dead) << anchor;
  }
  EXPECT_FALSE(ds->is_tombstoned(current.anchor).value());
  auto reopened = Dataset::open("main", std::nullopt, store).value();
  const auto tombstones = reopened->tombstones();
  ASSERT_TRUE(tombstones.has_value()) << tombstones.error().display();
  EXPECT_EQ((*tombstones)->size(), replaced.size());
  const std::optional<EntityLookup> live = reopened->get_entity(key("k")).value();
  ASSERT_TRUE(live && live->sample);
  EXPECT_EQ(live->sample->fields.at(0).second.get<CellValue::Scalar>()->value, ScalarValue::integer(1100));
}

// A write through a second handle moves the Ref: the first handle's next
// write is a publish conflict and publishes nothing.
TEST_P(EntityTest, SecondHandleWriteIsAPublishConflict) {
  enable();
  const EntityKeyEntry made = create("a", 1);
  auto second = Dataset::open("main", std::nullopt, store).value();
  ASSERT_TRUE(second->supersede_entity(key("a"), sample_n(2), made.revision, {}).has_value());
  const auto moved_to = second->view()->current_manifest;

  auto stale = ds->supersede_entity(key("a"), sample_n(3), made.revision, {});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), DatasetError::Kind::PublishConflict) << stale.error().display();
  auto reopened = Dataset::open("main", std::nullopt, store).value();
  EXPECT_EQ(reopened->view()->current_manifest, moved_to);
}

}  // namespace entity_test
}  // namespace kelvora

namespace kelvora {
namespace entity_test {

// Inserting keys one by one gives the order a full sort by canonical key
// bytes gives: lengths in the CBOR head first, then bytes, a proper prefix
// first; integers by their encoding, not their value.
TEST(EntityKeyOrder, InsertionMatchesTheFullSort) {
  const std::vector<std::vector<EntityKey>> groups = {
      {EntityKey::bytes({'b'}), EntityKey::bytes({}), EntityKey::bytes({'a', 'b'}), EntityKey::bytes({'a'}),
       EntityKey::bytes(std::vector<uint8_t>(24, 'a')), EntityKey::bytes(std::vector<uint8_t>(23, 'z'))},
      {EntityKey::integer(-1), EntityKey::integer(0), EntityKey::integer(23), EntityKey::integer(24),
       EntityKey::integer(-25), EntityKey::integer(INT64_MIN), EntityKey::integer(INT64_MAX), EntityKey::integer(255)},
  };
  for (const auto& keys : groups) {
    std::vector<EntityKeyEntry> inserted;
    std::vector<EntityKeyEntry> sorted;
    for (const EntityKey& k : keys) {
      ASSERT_TRUE(entity::insert_in_key_order(inserted, EntityKeyEntry{k}).has_value());
      sorted.push_back(EntityKeyEntry{k});
    }
    ASSERT_TRUE(entity::sort_validated_keys(sorted).has_value());
    EXPECT_EQ(inserted, sorted);
    for (size_t i = 1; i < sorted.size(); ++i) {
      EXPECT_LT(sorted[i - 1].key.canonical_bytes().value(), sorted[i].key.canonical_bytes().value());
    }
  }
}

}  // namespace entity_test
}  // namespace kelvora
