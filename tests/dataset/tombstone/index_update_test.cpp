// The paged tombstone update: how new entries are grouped into pages, which
// pages are rewritten or shared with the previous index, how the new root
// names its parents, and the refusals of the page checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/tombstone/read.h"
#include "dataset/tombstone/index_update.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/tombstone_fixture.h"
#include "support/tombstone_store_fixture.h"

namespace kelvora {
namespace index_update_test {

using test::hash_of;
using test::put_tombstone_index;
using test::put_tombstone_list;
using test::put_tombstone_object;
using test::put_tombstone_page;
using test::put_tombstone_tree;
using test::other_timeline;
using test::own_timeline;
using test::RecordingConnector;
using test::span_of;

constexpr uint64_t kNow = 1'700'000'000'000;


std::vector<TombstoneEntry> entries_of(const std::vector<uint64_t>& anchors, std::optional<std::string> reason = {}) {
  std::vector<TombstoneEntry> v;
  for (const uint64_t a : anchors) v.push_back({a, kNow, reason});
  return v;
}

// What a case's setup left in the store: the head to update and, for an
// index head, the parents that index names.
struct Prior {
  std::optional<Multihash> head;
  std::vector<Multihash> head_parents;
};

// The page tree under a root summary, read back from the store.
struct Tree {
  // Items per page, level by level from the top.
  std::vector<std::vector<size_t>> levels;
  std::vector<TombstoneEntry> entries;
};

void collect(Connector& store, const TombstoneSummary& summary, size_t depth, Tree& out) {
  auto loaded = tombstone_index::read_page(store, summary);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  if (out.levels.size() <= depth) out.levels.resize(depth + 1);
  const TombstonePageBody& body = loaded->page->body();
  if (const auto* entries = body.entries()) {
    out.levels[depth].push_back(entries->size());
    out.entries.insert(out.entries.end(), entries->begin(), entries->end());
    return;
  }
  out.levels[depth].push_back(body.children()->size());
  for (const TombstoneSummary& child : *body.children()) collect(store, child, depth + 1, out);
}

class TombstoneUpdateTest : public test::TombstoneStoreTest {
 protected:

  Result<tombstone_index::PagedUpdate, DatasetError> update(std::vector<TombstoneEntry> entries,
                                                            const std::optional<Multihash>& head) {
    return tombstone_index::update_paged(std::move(entries), *store, own_timeline(), head, kNow);
  }

  // Checks every produced object: ascending distinct addresses, bytes that
  // hash to them, pages that decode (and so pass the page rules), and one
  // index root, the head. Then stores them and returns the decoded root.
  TombstoneIndex check_and_store(const tombstone_index::PagedUpdate& update) {
    std::optional<TombstoneIndex> root;
    for (size_t i = 0; i < update.objects.size(); ++i) {
      const auto& [hash, bytes] = update.objects[i];
      if (i > 0) {
        EXPECT_LT(update.objects[i - 1].first, hash);
      }
      EXPECT_EQ(Multihash::hash_bytes(bytes.view()), hash);
      const std::string kind = tombstone::read_kind(bytes.view()).value();
      if (kind == kTombstonePageKind) {
        auto page = TombstonePage::decode(bytes.view());
        EXPECT_TRUE(page.has_value()) << page.error().display();
        EXPECT_EQ(page->to_canonical_cbor().value(), bytes.to_vec());
      } else {
        EXPECT_EQ(kind, kTombstoneIndexKind);
        EXPECT_EQ(hash, update.head);
        root = TombstoneIndex::decode(bytes.view()).value();
      }
      EXPECT_TRUE(raw().put(ObjectKey::tombstones(hash).to_path(), bytes, PutPrecondition::none()).has_value());
    }
    EXPECT_TRUE(root.has_value());
    return *root;
  }
};

// --- The update's cases -----------------------------------------------------------

TEST_F(TombstoneUpdateTest, EdgeCases) {
  enum class Parents { None, Head, Inherited };
  struct Case {
    std::string name;
    std::function<Prior(Connector&)> setup;
    std::vector<TombstoneEntry> entries;
    // Entries in the new index, and some that it must hold exactly.
    size_t count;
    std::vector<TombstoneEntry> holds;
    // Items per page from the top level down; lower levels unchecked.
    std::vector<std::vector<size_t>> levels;
    Parents parents;
    // Tombstone objects read and produced.
    size_t reads;
    size_t produced;
  };
  const auto none = [](Connector&) { return Prior{}; };
  const auto own_index_over = [](std::vector<uint64_t> anchors) {
    return [anchors](Connector& s) {
      return Prior{put_tombstone_index(s, own_timeline(), put_tombstone_tree(s, anchors)), {}};
    };
  };
  const std::string reason256(256, 'r');
  const std::string reason_utf8 = std::string(254, 'r') + "\xc3\xa9";  // 256 bytes, 255 characters
  const std::vector<Case> cases = {
      {"first deletion", none, {{42, kNow, "gone"}}, 1, {{42, kNow, "gone"}}, {{1}}, Parents::None, 0, 2},
      {"129 anchors", none, entries_of(span_of(1, 129)), 129, {}, {{2}, {65, 64}}, Parents::None, 0, 4},
      {"300 anchors", none, entries_of(span_of(1, 300)), 300, {}, {{3}, {100, 100, 100}}, Parents::None, 0, 5},
      {"anchor already held",
       own_index_over({10, 20, 30}),
       {{20, kNow, "again"}},
       3,
       {{10, 5, std::nullopt}, {20, kNow, "again"}, {30, 5, std::nullopt}},
       {{3}},
       Parents::Inherited,
       2,
       2},
      {"one anchor twice",
       none,
       {{7, kNow, "first"}, {3, kNow, std::nullopt}, {7, kNow, "second"}},
       2,
       {{7, kNow, "first"}},
       {{2}},
       Parents::None,
       0,
       2},
      {"one anchor twice, in order",
       none,
       {{3, kNow, std::nullopt}, {7, kNow, "first"}, {7, kNow, "second"}},
       2,
       {{7, kNow, "first"}},
       {{2}},
       Parents::None,
       0,
       2},
      {"full leaf gains one",
       own_index_over(span_of(2, 128, 2)),
       {{3, kNow, std::nullopt}},
       129,
       {{3, kNow, std::nullopt}, {256, 5, std::nullopt}},
       {{2}, {65, 64}},
       Parents::Inherited,
       2,
       4},
      {"full parent gains one",
       own_index_over(span_of(2, 128 * 128, 2)),
       {{3, kNow, std::nullopt}},
       128 * 128 + 1,
       {{3, kNow, std::nullopt}},
       {{2}, {65, 64}},
       Parents::Inherited,
       3,
       6},
      {"routing below, between and above children",
       [](Connector& s) {
         // Leaves {10, 11, 12} and {130, 131} under one root.
         return Prior{put_tombstone_index(s, own_timeline(), put_tombstone_tree(s, {10, 11, 12, 130, 131}, 3)), {}};
       },
       {{1, kNow, std::nullopt}, {129, kNow, std::nullopt}, {500, kNow, std::nullopt}},
       8,
       {{1, kNow, std::nullopt}, {129, kNow, std::nullopt}, {500, kNow, std::nullopt}},
       {{2}, {4, 4}},
       Parents::Inherited,
       4,
       4},
      {"list head",
       [](Connector& s) {
         return Prior{put_tombstone_list(s, {1, 2, 3}), {}};
       },
       {{9, kNow, std::nullopt}},
       1,
       {{9, kNow, std::nullopt}},
       {{1}},
       Parents::Head,
       1,
       2},
      {"another Timeline's head",
       [](Connector& s) {
         return Prior{put_tombstone_index(s, other_timeline(), put_tombstone_tree(s, {1, 2, 3})), {}};
       },
       {{2, kNow, std::nullopt}},
       1,
       {{2, kNow, std::nullopt}},
       {{1}},
       Parents::Head,
       1,
       2},
      {"parents inherited",
       [](Connector& s) {
         const Multihash p = put_tombstone_list(s, {1});
         const Multihash q = put_tombstone_list(s, {2});
         return Prior{put_tombstone_index(s, own_timeline(), put_tombstone_tree(s, {5}), {p, q}), {p, q}};
       },
       {{6, kNow, std::nullopt}},
       2,
       {{5, 5, std::nullopt}, {6, kNow, std::nullopt}},
       {{2}},
       Parents::Inherited,
       2,
       2},
      {"rootless index of our Timeline",
       [](Connector& s) {
         const Multihash p = put_tombstone_list(s, {1});
         return Prior{put_tombstone_index(s, own_timeline(), std::nullopt, {p}), {p}};
       },
       {{6, kNow, std::nullopt}},
       1,
       {},
       {{1}},
       Parents::Inherited,
       1,
       2},
      {"reason of 256 bytes", none, {{1, kNow, reason256}}, 1, {{1, kNow, reason256}}, {{1}}, Parents::None, 0, 2},
      {"reason of 256 UTF-8 bytes",
       none,
       {{1, kNow, reason_utf8}},
       1,
       {{1, kNow, reason_utf8}},
       {{1}},
       Parents::None,
       0,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<RecordingConnector>(MemoryConnector::create());
    const Prior prior = c.setup(raw());
    auto result = update(c.entries, prior.head);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(tomb_gets(), c.reads);
    EXPECT_EQ(result->objects.size(), c.produced);
    EXPECT_EQ(store->count("put", ""), 0u);

    const TombstoneIndex index = check_and_store(*result);
    EXPECT_EQ(index.timeline(), own_timeline());
    EXPECT_EQ(index.issued_at(), kNow);
    std::vector<Multihash> parents;
    if (c.parents == Parents::Head) parents = {*prior.head};
    if (c.parents == Parents::Inherited) parents = prior.head_parents;
    std::sort(parents.begin(), parents.end());
    EXPECT_EQ(index.parents(), parents);

    ASSERT_TRUE(index.root().has_value());
    EXPECT_EQ(index.root()->count, c.count);
    Tree tree;
    collect(raw(), *index.root(), 0, tree);
    ASSERT_GE(tree.levels.size(), c.levels.size());
    for (size_t l = 0; l < c.levels.size(); ++l) EXPECT_EQ(tree.levels[l], c.levels[l]) << "level " << l;
    EXPECT_EQ(tree.levels.size() - 1, index.root()->level);
    EXPECT_EQ(tree.entries.size(), c.count);
    for (const TombstoneEntry& e : c.holds) {
      EXPECT_NE(std::find(tree.entries.begin(), tree.entries.end(), e), tree.entries.end()) << e.anchor;
    }
  }
}

TEST_F(TombstoneUpdateTest, RefusalsProduceNothing) {
  struct Case {
    std::string name;
    std::function<std::optional<Multihash>(Connector&)> setup;
    std::vector<TombstoneEntry> entries;
    std::string error;
  };
  const auto none = [](Connector&) { return std::optional<Multihash>(); };
  const std::string reason257(257, 'r');
  const std::vector<Case> cases = {
      {"reason of 257 bytes",
       none,
       {{1, kNow, std::nullopt}, {2, kNow, reason257}},
       "protocol: tombstone index: tombstone reason exceeds 256 UTF-8 bytes"},
      {"reason of 257 bytes into an index",
       [](Connector& s) { return std::optional(put_tombstone_index(s, own_timeline(), put_tombstone_tree(s, {1}))); },
       {{2, kNow, reason257}},
       "protocol: tombstone index: tombstone reason exceeds 256 UTF-8 bytes"},
      {"reason that is not UTF-8",
       none,
       {{1, kNow, std::string("caf\xe9")}},
       "protocol: tombstone index: CBOR error: "},
      {"no entries, no head", none, {}, "config: paged tombstone update requires at least one entry"},
      {"no entries on a list head",
       [](Connector& s) { return std::optional(put_tombstone_list(s, {1})); },
       {},
       "config: paged tombstone update requires at least one entry"},
      {"no entries on another Timeline's index",
       [](Connector& s) { return std::optional(put_tombstone_index(s, other_timeline(), put_tombstone_tree(s, {1}))); },
       {},
       "config: paged tombstone update requires at least one entry"},
      {"head is a page",
       [](Connector& s) {
         return std::optional(put_tombstone_page(s, 0, std::vector<TombstoneEntry>{{1, 5, std::nullopt}}));
       },
       {{1, kNow, std::nullopt}},
       "protocol: unknown tombstone head kind `kelvora.tombstone-page.v1`"},
      {"head is not a map",
       [](Connector& s) { return std::optional(put_tombstone_object(s, {0x01})); },
       {{1, kNow, std::nullopt}},
       "protocol: decode tombstone head: "},
      {"page disagrees with its summary",
       [](Connector& s) {
         TombstoneSummary root = put_tombstone_tree(s, {1, 2});
         root.max = 3;
         return std::optional(put_tombstone_index(s, own_timeline(), root));
       },
       {{1, kNow, std::nullopt}},
       "protocol: tombstone page "},
      {"stored counts that overflow",
       [](Connector& s) {
         // The first child is never read; its stored count leaves no room
         // for the second child to grow.
         const TombstoneSummary unread{1, 1, std::numeric_limits<uint64_t>::max() - 1, 0, hash_of("unread")};
         const TombstoneSummary leaf = put_tombstone_tree(s, {5});
         const Multihash page = put_tombstone_page(s, 1, std::vector<TombstoneSummary>{unread, leaf});
         const TombstoneSummary root{1, 5, std::numeric_limits<uint64_t>::max(), 1, page};
         return std::optional(put_tombstone_index(s, own_timeline(), root));
       },
       {{6, kNow, std::nullopt}},
       "protocol: tombstone index: tombstone page child counts overflow u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<RecordingConnector>(MemoryConnector::create());
    const std::optional<Multihash> head = c.setup(raw());
    auto result = update(c.entries, head);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display().substr(0, c.error.size()), c.error);
    EXPECT_EQ(store->count("put", ""), 0u);
  }
  // A missing head names the connector's refusal.
  const Multihash missing = hash_of("missing");
  auto gone = update(entries_of({1}), missing);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display().rfind("connector: GET tombstone " + missing.to_base32() + ": ", 0), 0u);
}

// --- Copy-on-write ------------------------------------------------------------------

TEST_F(TombstoneUpdateTest, UntouchedPagesAreSharedByAddress) {
  // Three levels: 32 anchors in leaves of 2 under level-1 pages of 4.
  const std::vector<uint64_t> anchors = span_of(10, 32, 10);
  const TombstoneSummary old_root = put_tombstone_tree(raw(), anchors, 2, 4);
  ASSERT_EQ(old_root.level, 2);
  const Multihash old_head = put_tombstone_index(raw(), own_timeline(), old_root);
  const auto old_top = tombstone_index::read_page(raw(), old_root).value();
  const auto& old_children = *old_top.page->body().children();

  // 95 sits between two leaves of the second level-1 page.
  auto result = update({{95, kNow, "x"}}, old_head);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The index, the root page, one level-1 page and one leaf are read and
  // rewritten; nothing else is.
  EXPECT_EQ(tomb_gets(), 4u);
  EXPECT_EQ(result->objects.size(), 4u);
  const TombstoneIndex index = check_and_store(*result);

  const auto new_top = tombstone_index::read_page(raw(), *index.root()).value();
  const auto& new_children = *new_top.page->body().children();
  ASSERT_EQ(new_children.size(), old_children.size());
  for (size_t i = 0; i < old_children.size(); ++i) {
    if (i == 1) {
      EXPECT_NE(new_children[i].hash, old_children[i].hash);
      EXPECT_EQ(new_children[i].count, old_children[i].count + 1);
    } else {
      EXPECT_EQ(new_children[i], old_children[i]) << i;
    }
  }
  // Inside the rewritten level-1 page only the leaf that took 95 changed.
  const auto old_mid = tombstone_index::read_page(raw(), old_children[1]).value();
  const auto new_mid = tombstone_index::read_page(raw(), new_children[1]).value();
  const auto& before = *old_mid.page->body().children();
  const auto& after = *new_mid.page->body().children();
  ASSERT_EQ(after.size(), before.size());
  size_t changed = 0;
  for (size_t i = 0; i < before.size(); ++i) changed += before[i] == after[i] ? 0 : 1;
  EXPECT_EQ(changed, 1u);

  // The readers see every old anchor and the new one under the new head.
  auto read = tombstone_index::read_all(raw(), nullptr, result->head, own_timeline(), AnchorFilter::all());
  ASSERT_TRUE(read.has_value()) << read.error().display();
  std::vector<uint64_t> expected = anchors;
  expected.insert(std::lower_bound(expected.begin(), expected.end(), 95), 95);
  EXPECT_EQ(read->anchors(), expected);
}

TEST_F(TombstoneUpdateTest, SuccessiveUpdatesKeepOneIndexAndGrowBalanced) {
  // Two thousand single deletions on one Timeline over a list: each new
  // index replaces the last, names only the list, and the tree stays valid.
  const Multihash list = put_tombstone_list(raw(), {0});
  std::optional<Multihash> head = list;
  for (uint64_t i = 1; i <= 2000; ++i) {
    // Anchors interleave from both ends so inserts land all over the tree.
    const uint64_t anchor = i % 2 == 0 ? i : 1'000'000 - i;
    auto result = update({{anchor, kNow, std::nullopt}}, head);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    for (const auto& [hash, bytes] : result->objects) {
      ASSERT_TRUE(raw().put(ObjectKey::tombstones(hash).to_path(), bytes, PutPrecondition::none()).has_value());
    }
    head = result->head;
  }
  const TombstoneIndex index =
      TombstoneIndex::decode(tombstone_index::load_object(raw(), *head).value().view()).value();
  EXPECT_EQ(index.parents(), std::vector<Multihash>{list});
  Tree tree;
  collect(raw(), *index.root(), 0, tree);
  EXPECT_EQ(tree.entries.size(), 2000u);
  // Below the root every page holds at least half of what a page can.
  ASSERT_GE(tree.levels.size(), 2u);
  for (size_t l = 1; l < tree.levels.size(); ++l) {
    for (const size_t n : tree.levels[l]) EXPECT_GE(n, 64u) << "level " << l;
  }
  auto read = tombstone_index::read_all(raw(), nullptr, *head, own_timeline(), AnchorFilter::all());
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->size(), 2001u);
}

// --- Pages and grouping ---------------------------------------------------------------

TEST(TombstoneChunkTest, GroupsAreBalanced) {
  const std::vector<std::pair<size_t, std::vector<size_t>>> cases = {
      {0, {}},
      {1, {1}},
      {128, {128}},
      {129, {65, 64}},
      {256, {128, 128}},
      {257, {86, 86, 85}},
      {300, {100, 100, 100}},
      {16385, {}},
  };
  for (const auto& [n, sizes] : cases) {
    SCOPED_TRACE(n);
    const auto bounds = tombstone_index::chunk_bounds(n);
    size_t next = 0;
    std::vector<size_t> got;
    for (const auto& [begin, end] : bounds) {
      EXPECT_EQ(begin, next);
      got.push_back(end - begin);
      next = end;
    }
    EXPECT_EQ(next, n);
    EXPECT_EQ(bounds.size(), (n + 127) / 128);
    if (!sizes.empty() || n == 0) {
      EXPECT_EQ(got, sizes);
    }
    for (const size_t g : got) EXPECT_TRUE(g <= 128 && (bounds.size() == 1 || g >= 64)) << g;
  }
}

TEST(TombstoneEncodeTest, PageChecksNameTheFirstBrokenRule) {
  const auto child = [](uint64_t min, uint64_t max, uint64_t count = 1, uint8_t level = 0) {
    return TombstoneSummary{min, max, count, level, hash_of("child")};
  };
  const std::vector<TombstoneEntry> too_many = entries_of(span_of(1, 129));
  struct Case {
    std::string name;
    uint8_t level;
    TombstonePageBody body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty leaf", 0, std::vector<TombstoneEntry>{}, "leaf entry count outside 1..=128"},
      {"129 entries", 0, too_many, "leaf entry count outside 1..=128"},
      {"long reason before order", 0, std::vector<TombstoneEntry>{{2, 1, std::nullopt}, {1, 1, std::string(257, 'r')}},
       "tombstone reason exceeds 256 UTF-8 bytes"},
      {"repeated anchor", 0, std::vector<TombstoneEntry>{{1, 1, std::nullopt}, {1, 2, std::nullopt}},
       "tombstone leaf entries must be strictly anchor-sorted"},
      {"internal at level zero", 0, std::vector<TombstoneSummary>{child(1, 1), child(2, 2)},
       "internal page has level zero"},
      {"one child", 1, std::vector<TombstoneSummary>{child(1, 1)}, "internal child count outside 2..=128"},
      {"empty child", 1, std::vector<TombstoneSummary>{child(1, 1, 0), child(2, 2)},
       "tombstone page child summary is empty or inverted"},
      {"inverted child", 1, std::vector<TombstoneSummary>{child(1, 1), child(3, 2)},
       "tombstone page child summary is empty or inverted"},
      {"child two levels down", 2, std::vector<TombstoneSummary>{child(1, 1), child(2, 2)},
       "tombstone page child level does not match its parent"},
      {"overlapping children", 1, std::vector<TombstoneSummary>{child(1, 5), child(5, 6)},
       "tombstone page child summaries overlap or are out of order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tombstone_index::ObjectMap objects;
    auto r = tombstone_index::encode_page(c.level, c.body, objects);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "protocol: tombstone index: " + c.error);
    EXPECT_TRUE(objects.empty());
  }
}

TEST(TombstoneEncodeTest, BuildTreeStopsAtTheTopLevel) {
  tombstone_index::ObjectMap objects;
  auto empty = tombstone_index::build_tree({}, objects);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "protocol: tombstone tree produced no root");

  const std::vector<TombstoneSummary> top = {{1, 1, 1, 255, hash_of("a")}, {2, 2, 1, 255, hash_of("b")}};
  auto over = tombstone_index::build_tree(top, objects);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "protocol: tombstone tree level overflow");
  EXPECT_TRUE(objects.empty());

  // One level below the limit still gets its top page.
  const std::vector<TombstoneSummary> below = {{1, 1, 1, 254, hash_of("a")}, {2, 2, 1, 254, hash_of("b")}};
  auto root = tombstone_index::build_tree(below, objects);
  ASSERT_TRUE(root.has_value()) << root.error().display();
  EXPECT_EQ(root->level, 255);
  EXPECT_EQ(root->count, 2u);
  EXPECT_EQ(objects.size(), 1u);
}

}  // namespace index_update_test
}  // namespace kelvora
