// Metadata writers.
#include "dataset/meta.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "dataset/dataset.h"
#include "dataset/fetch.h"
#include "dataset/open.h"
#include "dataset/text.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/session/open.h"
#include "protocol/session/publish.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"

namespace kelvora {
namespace {

using test::RecordingConnector;

constexpr std::array<uint8_t, 16> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class MetaTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingConnector> store = std::make_shared<RecordingConnector>(MemoryConnector::create());
  std::unique_ptr<Dataset> ds;

  void SetUp() override {
    auto made = Dataset::create("main", Schema{}, store, kNonce, Publisher::core_package());
    ASSERT_TRUE(made.has_value()) << made.error().display();
    ds = std::move(*made);
  }
  // Publishes a child of the Ref's head with its registry patched, as
  // another writer would.
  Multihash patch_registry(RegistryEntries upserts, std::vector<std::string> removals = {}) {
    auto opened = verbs::open(store, "main", std::make_shared<ObjectCache>()).value();
    const Multihash head = *opened.session->current_manifest();
    const VerifiedParent parent = Manifest::verify_address(opened.manifest, head).value();
    auto builder = LineageBuilder::from_parent(parent, "test", 7).value();
    builder = std::move(builder)
                  .apply_registry_patch(RegistryPatch::create(std::move(upserts), std::move(removals)).value())
                  .value();
    return verbs::publish(*opened.session, "main", std::move(builder).finish().value()).value();
  }
  // Moves the handle onto the Ref's head.
  void reopen() {
    auto opened = Dataset::open("main", std::nullopt, store);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ds = std::move(*opened);
  }
  Manifest current() { return fetch::load_manifest(*store, *ds->current_manifest).value(); }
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
  const Multihash before = *ds->current_manifest;
  ASSERT_TRUE(meta::set_meta_py(*ds, "kelvora.owner", "a").has_value());
  const Multihash first = *ds->current_manifest;
  EXPECT_NE(first, before);
  Manifest m = current();
  EXPECT_EQ(m.writer, Publisher::core_package().writer_string("set_meta"));
  EXPECT_EQ(entries(m, "kelvora.owner", ""), (Entries{{"kelvora.owner", CborValue::text("a")}}));
  EXPECT_EQ(ds->meta_entries, (Entries{{"kelvora.owner", CborValue::text("a")}}));

  // The same value again still publishes; the listing holds the key once.
  ASSERT_TRUE(meta::set_meta(*ds, "kelvora.owner", CborValue::text("a")).has_value());
  EXPECT_NE(*ds->current_manifest, first);
  ASSERT_TRUE(meta::set_meta(*ds, "kelvora.rank", CborValue::integer(3)).has_value());
  ASSERT_TRUE(meta::set_meta(*ds, "kelvora.owner", CborValue::text("b")).has_value());
  const Entries expected = {{"kelvora.rank", CborValue::integer(3)}, {"kelvora.owner", CborValue::text("b")}};
  EXPECT_EQ(ds->meta_entries, expected);
  const Entries handle = ds->meta_entries;
  reopen();
  EXPECT_EQ(entries(current(), "kelvora.owner", "").size(), 1u);
  EXPECT_EQ(ds->meta_entries.size(), handle.size());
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
  const Multihash before = *ds->current_manifest;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    store->clear();
    auto got = meta::set_meta_py(*ds, c.key, "v");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(store->calls().empty());
    EXPECT_EQ(*ds->current_manifest, before);
    EXPECT_TRUE(ds->meta_entries.empty());
  }
}

TEST_F(MetaTest, DescriptionIsSetMetaOnItsKeyAndMovesTheLegacyForm) {
  ASSERT_TRUE(meta::set_description(*ds, "about").has_value());
  const Manifest by_description = current();
  const Entries expected = {{"kelvora.description", CborValue::text("about")}};
  EXPECT_EQ(entries(by_description, "kelvora.description", "tessal.description"), expected);
  EXPECT_EQ(by_description.writer, Publisher::core_package().writer_string("set_meta"));
  EXPECT_EQ(ds->meta_entries, expected);
  ASSERT_TRUE(meta::set_meta_py(*ds, "kelvora.description", "about").has_value());
  EXPECT_EQ(entries(current(), "kelvora.description", "tessal.description"), expected);
  EXPECT_EQ(ds->meta_entries, expected);

  // Only the legacy spelling: the write leaves only the product one.
  patch_registry({{"tessal.description", CborValue::text("old")}}, {"kelvora.description"});
  reopen();
  ASSERT_TRUE(meta::set_description(*ds, "new").has_value());
  EXPECT_EQ(entries(current(), "kelvora.description", "tessal.description"),
            (Entries{{"kelvora.description", CborValue::text("new")}}));
  EXPECT_EQ(ds->meta_entries, (Entries{{"kelvora.description", CborValue::text("new")}}));
}

TEST_F(MetaTest, ConflictingPublishLeavesTheHandleAlone) {
  ASSERT_TRUE(meta::set_meta_py(*ds, "kelvora.owner", "a").has_value());
  const Multihash before = *ds->current_manifest;
  const Entries listed = ds->meta_entries;
  const Multihash moved = patch_registry({{"kelvora.note", CborValue::text("other writer")}});
  auto got = meta::set_meta_py(*ds, "kelvora.owner", "b");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), DatasetError::publish_conflict("main"));
  EXPECT_EQ(*ds->current_manifest, before);
  EXPECT_EQ(ds->meta_entries, listed);
  EXPECT_NE(moved, before);
}

}  // namespace
}  // namespace kelvora
