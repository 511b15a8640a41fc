// Delete by tombstone over datasets made by Dataset::create on a memory store
// and a directory store: the refusals (before any read, after reading the
// head, from the index update and from the store), the published index and
// registry entry, repeated anchors, the legacy key, and the handle's reads
// afterwards.
#include "dataset/tombstone/delete.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dataset/tombstone/filters.h"
#include "dataset/tombstone/read.h"
#include "dataset/tombstone/set.h"
#include "dataset/view.h"
#include "protocol/scalar/tombstone_index.h"
#include "protocol/track/entity_keys.h"
#include "support/publish_fixture.h"
#include "support/ref_store_fixture.h"

namespace kelvora {
namespace delete_test {

using test::Backend;
using test::outcome;

class DeleteTest : public test::RefStoreTest {
 public:
  Multihash remove(std::vector<uint64_t> anchors, std::optional<std::string> reason = std::nullopt) {
    auto done = tombstone::delete_anchors(*ds, anchors, reason);
    EXPECT_TRUE(done.has_value()) << outcome(done);
    return done ? *done : test::hash_of("failed delete");
  }
  // Publishes the registry edit elsewhere and reopens the handle on it.
  void publish_registry(RegistryEntries upserts) {
    test::publish_registry_patch(store, "ds", std::move(upserts));
    ds = test::open_dataset(store, "ds");
    ASSERT_NE(ds, nullptr);
  }
  // The tombstone index the Manifest at `at` names.
  TombstoneIndex index_at(const Multihash& at) {
    const Manifest m = fetch::load_manifest(*inner, at).value();
    const Multihash head = tombstone::registry_head(m.registry).value().value();
    return TombstoneIndex::decode(ByteView(tombstone_index::load_object(*inner, head).value())).value();
  }
  // The entries of a one-page index.
  std::vector<TombstoneEntry> entries_at(const Multihash& at) {
    const TombstoneIndex index = index_at(at);
    const auto page = tombstone_index::read_page(*inner, *index.root()).value();
    return *page.page->body().entries();
  }
  std::vector<uint64_t> tombstoned() { return ds->tombstones().value()->anchors(); }
};

INSTANTIATE_TEST_SUITE_P(Stores, DeleteTest, ::testing::Values(Backend::Memory, Backend::Fs), test::backend_name);

// Every refusal leaves the Ref, the handle and the store as they were; the
// two checks on the arguments and the handle read nothing either.
TEST_P(DeleteTest, RefusalsWriteNothing) {
  const std::string injected = test::FailingStore::failure().display();
  const std::vector<uint64_t> one = {1};
  struct Case {
    const char* name;
    std::function<std::string(DeleteTest&)> run;
    std::string expected;
    bool reads = true;
    // Puts tried (and refused by the store).
    size_t puts = 0;
  };
  const std::vector<Case> cases = {
      {"no anchors", [](DeleteTest& t) { return outcome(tombstone::delete_anchors(*t.ds, {}, std::nullopt)); },
       "config: delete requires at least one anchor", false},
      {"unpublished",
       [&](DeleteTest& t) {
         auto handle = test::handle_on(t.store, t.ds->view()->schema, t.ds->view()->timeline, std::nullopt);
         return outcome(tombstone::delete_anchors(*handle, one, std::nullopt));
       },
       "config: cannot delete from a Dataset that hasn't published a Manifest yet", false},
      {"keyed",
       [&](DeleteTest& t) {
         EXPECT_EQ(outcome(t.ds->enable_entity_keys(EntityKeyKind::String)), "<ok>");
         t.store->clear();
         return outcome(tombstone::delete_anchors(*t.ds, one, std::nullopt));
       },
       "config: keyed Dataset requires delete_entity, not anchor-only delete"},
      {"entry not a map",
       [&](DeleteTest& t) {
         t.publish_registry({{"kelvora.tombstones", CborValue::text("x")}});
         t.store->clear();
         return outcome(tombstone::delete_anchors(*t.ds, one, std::nullopt));
       },
       "protocol: tombstone registry entry `kelvora.tombstones` is malformed: its value is not a CBOR map"},
      {"head not an address",
       [&](DeleteTest& t) {
         t.publish_registry({{"kelvora.tombstones", test::map_of({{"head", CborValue::text("x")}})}});
         t.store->clear();
         return outcome(tombstone::delete_anchors(*t.ds, one, std::nullopt));
       },
       "protocol: tombstone registry entry `kelvora.tombstones` is malformed: `head` is not a byte string"},
      {"reason of 257 bytes",
       [&](DeleteTest& t) { return outcome(tombstone::delete_anchors(*t.ds, one, std::string(257, 'r'))); },
       "protocol: tombstone index: tombstone reason exceeds 256 UTF-8 bytes"},
      {"tombstone put answered CasFailed",
       [&](DeleteTest& t) {
         t.store->create_only_cas_fails = true;
         return outcome(tombstone::delete_anchors(*t.ds, one, std::nullopt));
       },
       "connector: unexpected CasFailed on tombstone If-None-Match: *", true, 1},
      {"tombstone put fails",
       [&](DeleteTest& t) {
         t.faults->op = "put";
         t.faults->prefix = "tombstones/";
         return outcome(tombstone::delete_anchors(*t.ds, one, std::nullopt));
       },
       "connector: PUT tombstone: " + injected, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    store->clear();
    const auto before = ds->view();
    EXPECT_EQ(c.run(*this), c.expected);
    const Multihash tip = *ds->view()->current_manifest;
    EXPECT_EQ(ref("ds"), tip);
    EXPECT_EQ(store->count("put"), c.puts);
    if (!c.reads) {
      EXPECT_EQ(store->calls(), std::vector<std::string>{});
      EXPECT_EQ(ds->view(), before);
    }
  }

  // A failed flush comes after the objects are stored: the Ref stays.
  TearDown();
  SetUp();
  const Multihash tip = *ds->view()->current_manifest;
  faults->op = "flush";
  EXPECT_EQ(outcome(tombstone::delete_anchors(*ds, one, std::nullopt)), "connector: flush before publish: " + injected);
  EXPECT_EQ(ref("ds"), tip);
  EXPECT_EQ(ds->view()->current_manifest, tip);
}

// The first delete publishes a child that differs only in the registry
// entry, naming a parentless index of every given anchor; the handle reads
// them as tombstoned at once.
TEST_P(DeleteTest, FirstDeletePublishesAParentlessIndex) {
  const Multihash parent = *ds->view()->current_manifest;
  const Manifest before = fetch::load_manifest(*inner, parent).value();
  const Multihash published = remove({5, 3, 5}, "gdpr");
  EXPECT_EQ(ref("ds"), published);
  EXPECT_EQ(ds->view()->current_manifest, published);

  const Manifest after = fetch::load_manifest(*inner, published).value();
  EXPECT_EQ(after.parents, std::vector<Multihash>{parent});
  EXPECT_EQ(after.tracks, before.tracks);
  EXPECT_EQ(after.timelines, before.timelines);
  EXPECT_EQ(after.writer, ds->publisher().writer_string("delete"));
  const TombstoneIndex index = index_at(published);
  EXPECT_TRUE(index.parents().empty());
  EXPECT_EQ(index.timeline(), ds->view()->timeline);
  const std::vector<TombstoneEntry> entries = entries_at(published);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].anchor, 3u);
  EXPECT_EQ(entries[1].anchor, 5u);
  EXPECT_EQ(entries[0].reason, std::optional<std::string>("gdpr"));
  EXPECT_EQ(entries[0].deleted_at, index.issued_at());
  EXPECT_EQ(entries[1].deleted_at, index.issued_at());
  EXPECT_EQ(tombstoned(), (std::vector<uint64_t>{3, 5}));
  // Another handle on the Ref sees them too.
  EXPECT_EQ(test::open_dataset(store, "ds")->tombstones().value()->anchors(), (std::vector<uint64_t>{3, 5}));
}

// A second delete of the same anchor still publishes, and the index keeps
// one entry for it, the later one; earlier anchors stay deleted.
TEST_P(DeleteTest, RepeatedDeletesKeepOneEntryPerAnchor) {
  const Multihash first = remove({3, 8}, "first");
  const uint64_t first_at = entries_at(first)[0].deleted_at;
  const Multihash second = remove({3}, "second");
  EXPECT_NE(second, first);
  EXPECT_EQ(ref("ds"), second);
  const std::vector<TombstoneEntry> entries = entries_at(second);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].anchor, 3u);
  EXPECT_EQ(entries[0].reason, std::optional<std::string>("second"));
  EXPECT_GE(entries[0].deleted_at, first_at);
  EXPECT_EQ(entries[1].reason, std::optional<std::string>("first"));
  EXPECT_EQ(tombstoned(), (std::vector<uint64_t>{3, 8}));
}

// A parent keeping its tombstones under the legacy key: the child holds the
// product key only, and the deletions behind the old head stay.
TEST_P(DeleteTest, LegacyKeyMovesAndEarlierDeletionsStay) {
  const Multihash list = test::put_tombstone_list(*inner, {1});
  publish_registry({{"tessal.tombstones", test::map_of({{"head", CborValue::bytes(list.as_bytes())}})}});
  ASSERT_EQ(tombstoned(), std::vector<uint64_t>{1});

  const Multihash published = remove({2});
  const Manifest after = fetch::load_manifest(*inner, published).value();
  size_t product = 0;
  for (const auto& [key, value] : after.registry) {
    EXPECT_NE(key, "tessal.tombstones");
    product += key == "kelvora.tombstones";
  }
  EXPECT_EQ(product, 1u);
  EXPECT_EQ(tombstoned(), (std::vector<uint64_t>{1, 2}));
}

}  // namespace delete_test
}  // namespace kelvora
