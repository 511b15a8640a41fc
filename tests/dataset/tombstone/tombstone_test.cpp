// The tombstone readers: the DAG and page walks over stored tombstone
// objects, and the Dataset's filters with their per-Manifest caches.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/iter/visibility.h"
#include "dataset/tombstone/filters.h"
#include "dataset/tombstone/read.h"
#include "dataset/view.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/tombstone_fixture.h"
#include "support/tombstone_store_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace tombstone_test {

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

// No half-open range of uint64_t can contain this anchor, because its exclusive end would have to
// be 2^64. That sets it apart below: the range [40, kMax) stops one short of it, and a point
// question about it loads the whole set.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();


std::vector<uint64_t> anchors_of(const TombstoneSet& set) { return set.anchors(); }

// Objects are stored under their content hash, so this path is both where the fixtures write and
// what the recorded calls are compared with.
std::string tomb_key(const Multihash& h) { return ObjectKey::tombstones(h).to_path(); }

// Objects are written through raw() and read through `store`. The writes do not show up in the
// recorded calls, so the counts below belong to the reader alone.
class TombstoneReadTest : public test::TombstoneStoreTest {
 protected:

  // The defaults read every anchor for our own Timeline with no cache, so each object has to come
  // from storage and the get counts are exact. Tests pass a cache, filter or Timeline when that is
  // what they vary.
  Result<TombstoneSet, DatasetError> read(const Multihash& head, const AnchorFilter& filter = AnchorFilter::all(),
                                          ObjectCache* cache = nullptr, const Multihash& timeline = own_timeline()) {
    return tombstone_index::read_all(*store, cache, head, timeline, filter);
  }
  // Counts the gets of a single object since the recording was last cleared. Tests that care about
  // one phase call store->clear() just before it.
  size_t gets(const Multihash& h) const { return store->count("get", tomb_key(h)); }
};

// --- DAG walk ------------------------------------------------------------------

TEST_F(TombstoneReadTest, TimelinesDecideWhichObjectsContribute) {
  // Newest first: an index of another Timeline, an index without root, a v2
  // list of another Timeline, a v2 list of ours, a v1 list, an index of ours.
  const TombstoneSummary ours = put_tombstone_tree(raw(), {100, 101});
  // Built oldest first, since a child names its parents by content hash and they must exist before
  // it. Read from the head, the anchors are 200 (theirs), none, 4 (theirs), 3 (ours), 1 and 2 (no
  // Timeline), then 100 and 101 (ours).
  const Multihash own_index = put_tombstone_index(raw(), own_timeline(), ours);
  const Multihash v1 = put_tombstone_list(raw(), {1, 2}, {own_index});
  const Multihash v2_own = put_tombstone_list(raw(), {3}, {v1}, own_timeline());
  const Multihash v2_other = put_tombstone_list(raw(), {4}, {v2_own}, other_timeline());
  // An index without a root adds no anchors but still has to pass the walk on to its parent; if it
  // ended the walk, everything older would vanish from both answers.
  const Multihash rootless = put_tombstone_index(raw(), own_timeline(), std::nullopt, {v2_other});
  const TombstoneSummary theirs = put_tombstone_tree(raw(), {200});
  const Multihash head = put_tombstone_index(raw(), other_timeline(), theirs, {rootless});

  // Objects of the other Timeline lose their own anchors, 200 and 4, but their parents are still
  // followed. The v1 list carries no Timeline and so counts for both sides.
  auto mine = read(head);
  ASSERT_TRUE(mine.has_value()) << mine.error().display();
  EXPECT_EQ(anchors_of(*mine), (std::vector<uint64_t>{1, 2, 3, 100, 101}));
  // The other Timeline's index page was never read for our Timeline.
  EXPECT_EQ(gets(theirs.hash), 0u);

  // The same head seen from the other side: 3, 100 and 101 drop out, 4 and 200 come in, and 1 and
  // 2 stay.
  auto other = read(head, AnchorFilter::all(), nullptr, other_timeline());
  ASSERT_TRUE(other.has_value()) << other.error().display();
  EXPECT_EQ(anchors_of(*other), (std::vector<uint64_t>{1, 2, 4, 200}));
}

// The walk is breadth first with a set of hashes already queued. The head queues a and b and drops
// the repeated a; a queues oldest; b adds nothing, as oldest and a are both known. A depth-first
// walk would have read oldest before b.
TEST_F(TombstoneReadTest, SharedAncestorIsReadOnceAndParentsAfterEverythingQueued) {
  const Multihash oldest = put_tombstone_list(raw(), {1});
  const Multihash a = put_tombstone_list(raw(), {2}, {oldest});
  const Multihash b = put_tombstone_list(raw(), {3}, {oldest, a});
  const Multihash head = put_tombstone_list(raw(), {4}, {a, b, a});
  auto r = read(head);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(anchors_of(*r), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(gets(oldest), 1u);
  EXPECT_EQ(gets(a), 1u);
  // Comparing the full call list checks the order and also that no object is read twice.
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"get " + tomb_key(head), "get " + tomb_key(a),
                                                      "get " + tomb_key(b), "get " + tomb_key(oldest)}));
}

TEST_F(TombstoneReadTest, AThousandObjectsAreReadAndOneMoreIsRefusedWhateverTheFilter) {
  // A chain of lists, each naming the previous one.
  std::vector<Multihash> chain = {put_tombstone_list(raw(), {0})};
  // Element i reaches i + 1 objects, itself included, so chain[999] spans 1000 of them and
  // chain[1000] spans 1001. Each list holds one anchor of its own, which lets the size of the
  // result stand for the number of objects read.
  for (uint64_t i = 1; i < 1001; ++i) chain.push_back(put_tombstone_list(raw(), {i}, {chain.back()}));

  auto thousand = read(chain[999]);
  ASSERT_TRUE(thousand.has_value()) << thousand.error().display();
  EXPECT_EQ(thousand->size(), 1000u);

  // The message names the head the read started from, not the object at which the limit was hit.
  const std::string refused = "protocol: tombstone head DAG exceeds 1000 nodes from " + chain[1000].to_base32();
  // The range [5, 5) can match nothing, yet the read is still refused: the head DAG is walked
  // whatever the filter, and an empty range spares only the index pages.
  for (const AnchorFilter& f : {AnchorFilter::all(), AnchorFilter::range(5, 5)}) {
    auto over = read(chain[1000], f);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().display(), refused);
  }

  // A head naming twenty thousand distinct parents is walked in order: the
  // first of them, missing, ends the read.
  std::vector<Multihash> many;
  // The limit counts objects visited, not hashes waiting in the queue. With 20,000 parents queued
  // the result is a Connector error for the first one, not the Protocol error about 1000 nodes.
  for (int i = 0; i < 20000; ++i) many.push_back(hash_of("missing " + std::to_string(i)));
  const Multihash wide = put_tombstone_list(raw(), {1}, many);
  auto missing = read(wide);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DatasetError::Kind::Connector);
  EXPECT_TRUE(missing.error().display().starts_with("connector: GET tombstone " + many[0].to_base32() + ": "))
      << missing.error().display();
}

// Each expected text carries the base32 hash of the object at fault, so a failure deep in a DAG
// can be traced to one stored object.
TEST_F(TombstoneReadTest, RefusalsNameTheObject) {
  const TombstoneSummary tree = put_tombstone_tree(raw(), {10, 20});
  // The byte 0x01 is valid CBOR for the integer 1, so this object parses but is not a map, and
  // reading its kind is what fails.
  const std::vector<uint8_t> junk = {0x01};
  const Multihash not_a_map = put_tombstone_object(raw(), junk);
  // The kind is known, so decoding gets past the dispatch on kind and fails inside the list
  // decoder, because a v2 list must carry a Timeline.
  const Multihash bad_list = put_tombstone_object(
      raw(), cbor::to_canonical_vec(
                 test::map_of({{"kind", test::text("kelvora.tombstone-list.v2")}, {"anchors", CborValue::array({})}}))
                 .value());
  const Multihash unknown = put_tombstone_object(
      raw(), cbor::to_canonical_vec(test::map_of({{"kind", test::text("kelvora.tombstone-list.v9")}})).value());
  const Multihash missing = hash_of("never stored");
  const Multihash swapped = put_tombstone_list(raw(), {1});
  // Replaces the bytes under an existing key. The junk would fail to decode as well, so getting
  // the hash mismatch instead shows that the content hash is checked before anything is decoded.
  ASSERT_TRUE(raw().put(tomb_key(swapped), Bytes::copy_from(junk), PutPrecondition::none()).has_value());

  struct Case {
    std::string name;
    Multihash head;
    std::string text;
  };
  // A page is a valid tombstone object but not a valid head: pages are reached through an index,
  // so the walk treats their kind as unknown.
  const std::vector<Case> cases = {
      {"page as head", tree.hash,
       "protocol: unknown tombstone object kind `kelvora.tombstone-page.v1` at " + tree.hash.to_base32()},
      {"unknown kind", unknown,
       "protocol: unknown tombstone object kind `kelvora.tombstone-list.v9` at " + unknown.to_base32()},
      {"not a map", not_a_map,
       "protocol: decode tombstone " + not_a_map.to_base32() + ": " + tombstone::read_kind(junk).error().display()},
      {"bad list", bad_list,
       "protocol: decode tombstone list " + bad_list.to_base32() + ": " +
           TombstoneListError::wrong_shape("v2 requires a Timeline multihash").display()},
      {"changed bytes", swapped, "protocol: tombstone " + swapped.to_base32() + ": content hash mismatch"},
  };
  for (const Case& c : cases) {
    auto r = read(c.head);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
  // A missing object is kept out of the table because its text ends with the connector's own
  // error, which is taken here from the same get on the raw store.
  auto absent = read(missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().display(), "connector: GET tombstone " + missing.to_base32() + ": " +
                                          raw().get(tomb_key(missing), std::nullopt).error().display());
}

// --- Page walk -------------------------------------------------------------------

TEST_F(TombstoneReadTest, FiltersReadOnlyThePagesThatCanMatch) {
  // Two leaves, [10, 20] and [30, 40], under one internal page.
  const Multihash left = put_tombstone_page(raw(), 0, std::vector<TombstoneEntry>{{10, 0, {}}, {20, 0, {}}});
  const Multihash right = put_tombstone_page(raw(), 0, std::vector<TombstoneEntry>{{30, 0, {}}, {40, 0, {}}});
  // The fields are min, max, count, level and hash. Min and max are both inclusive, while filter
  // ranges exclude their end, and the page walk uses these bounds to decide whether to fetch a
  // child.
  const TombstoneSummary l{10, 20, 2, 0, left};
  const TombstoneSummary r{30, 40, 2, 0, right};
  const Multihash root = put_tombstone_page(raw(), 1, std::vector<TombstoneSummary>{l, r});
  const Multihash head = put_tombstone_index(raw(), own_timeline(), TombstoneSummary{10, 40, 4, 1, root});

  // These lie inside the root's span of 10 to 40 but in the gap between the leaves, so the root
  // must be read and neither child is.
  const std::vector<uint64_t> between = {21, 25, 29};
  // Candidates are sorted and may repeat. Here 5 and 41 fall outside the tree, 31 falls inside the
  // right leaf without being stored, and 20, given twice, comes back once.
  const std::vector<uint64_t> hits = {5, 20, 20, 31, 40, 41};
  struct Case {
    std::string name;
    AnchorFilter filter;
    std::vector<uint64_t> expected;
    size_t page_gets;  // root, left and right pages read
  };
  // Worked example: [20, 30) reads the root and the left leaf, whose max is 20, but skips the
  // right leaf, whose min of 30 equals the exclusive end. [21, 31) is the mirror image: left ends
  // at 20, below the start, and right begins at 30, below the end.
  const std::vector<Case> cases = {
      {"all", AnchorFilter::all(), {10, 20, 30, 40}, 3},
      {"range inside left", AnchorFilter::range(11, 21), {20}, 2},
      {"range touching right start", AnchorFilter::range(21, 31), {30}, 2},
      {"range ending at right start", AnchorFilter::range(20, 30), {20}, 2},
      {"empty range", AnchorFilter::range(30, 30), {}, 0},
      {"inverted range", AnchorFilter::range(40, 10), {}, 0},
      {"range below", AnchorFilter::range(0, 10), {}, 0},
      {"range to the top", AnchorFilter::range(40, kMax), {40}, 2},
      {"candidates between children", AnchorFilter::anchors(between), {}, 1},
      {"candidates with repeats", AnchorFilter::anchors(hits), {20, 40}, 3},
  };
  for (const Case& c : cases) {
    store->clear();
    auto got = read(head, c.filter);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(anchors_of(*got), c.expected) << c.name;
    // The extra one is the index itself. It is read even for empty and inverted ranges, where no
    // page follows.
    EXPECT_EQ(tomb_gets(), 1 + c.page_gets) << c.name;
  }
}

TEST_F(TombstoneReadTest, CacheServesIndexesAndPagesButListsAreReadAgain) {
  // 300 anchors here plus the single anchor 1000 in the list give the 301 expected below.
  const TombstoneSummary tree = put_tombstone_tree(raw(), span_of(1, 300), 64, 4);
  const Multihash index = put_tombstone_index(raw(), own_timeline(), tree);
  const Multihash head = put_tombstone_list(raw(), {1000}, {index});

  ObjectCache cache;
  auto first = read(head, AnchorFilter::all(), &cache);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->size(), 301u);
  // Clearing between the reads leaves just the second read's calls in the record. They consist of
  // the list at the head; the index and its pages came from the cache.
  store->clear();
  auto again = read(head, AnchorFilter::all(), &cache);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(store->calls(), std::vector<std::string>{"get " + tomb_key(head)});

  // With capacity zero: the same answer, read from storage, nothing kept.
  ObjectCache disabled(0);
  store->clear();
  auto uncached = read(head, AnchorFilter::all(), &disabled);
  ASSERT_TRUE(uncached.has_value());
  EXPECT_EQ(*uncached, *first);
  EXPECT_EQ(disabled.stats().entries, 0u);
  const size_t reads = tomb_gets();
  // More than four means the list, the index and at least three pages, so the doubling below is
  // measured on a tree of several pages.
  EXPECT_GT(reads, 4u);
  // The recording is not cleared before this read. A total of exactly twice the first count shows
  // that nothing was served from the zero-capacity cache.
  ASSERT_TRUE(read(head, AnchorFilter::all(), &disabled).has_value());
  EXPECT_EQ(tomb_gets(), 2 * reads);
}

TEST_F(TombstoneReadTest, PagesMustMatchTheirParentsSummaryAlsoFromTheCache) {
  const Multihash leaf = put_tombstone_page(raw(), 0, std::vector<TombstoneEntry>{{10, 0, {}}, {20, 0, {}}});
  // Here `right` means correct: this is the summary that truly describes the leaf, and each case
  // below changes one of its fields.
  const TombstoneSummary right{10, 20, 2, 0, leaf};
  const Multihash good = put_tombstone_index(raw(), own_timeline(), right);

  struct Case {
    std::string name;
    TombstoneSummary summary;
  };
  // The hash is the true one in every case, so the page is found and passes the content check.
  // What fails is the comparison of its min, max, count or level with what the parent claims.
  const std::vector<Case> cases = {
      {"min", {9, 20, 2, 0, leaf}},
      {"max", {10, 21, 2, 0, leaf}},
      {"count", {10, 20, 3, 0, leaf}},
      {"level", {10, 20, 2, 1, leaf}},
  };
  const std::string text = "protocol: tombstone page " + leaf.to_base32() + " does not match its parent summary";
  for (const Case& c : cases) {
    const Multihash lying = put_tombstone_index(raw(), own_timeline(), c.summary);
    // From storage.
    auto stored = read(lying);
    ASSERT_FALSE(stored.has_value()) << c.name;
    EXPECT_EQ(stored.error().display(), text) << c.name;
    // From the cache, filled by a read through the true summary.
    ObjectCache cache;
    // Reading through the true summary puts the leaf in the cache. The lying index then has to be
    // refused without a get of the leaf, so the comparison must run on each use of a page and not
    // just when it is loaded.
    ASSERT_TRUE(read(good, AnchorFilter::all(), &cache).has_value());
    store->clear();
    auto cached = read(lying, AnchorFilter::all(), &cache);
    ASSERT_FALSE(cached.has_value()) << c.name;
    EXPECT_EQ(cached.error().display(), text) << c.name;
    EXPECT_EQ(gets(leaf), 0u) << c.name;
  }

  // A page whose bytes changed under its key.
  const std::vector<uint8_t> other =
      TombstonePage::validate(0, std::vector<TombstoneEntry>{{10, 0, {}}, {20, 0, {"x"}}})
          .value()
          .to_canonical_cbor()
          .value();
  // The replacement page has the same min 10, max 20, count 2 and level 0 and differs only inside
  // its second entry. It would pass the summary comparison, so the content hash alone can tell it
  // apart. The read below uses no cache and therefore sees the new bytes.
  ASSERT_TRUE(raw().put(tomb_key(leaf), Bytes::copy_from(other), PutPrecondition::none()).has_value());
  auto changed = read(good);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().display(), "protocol: tombstone " + leaf.to_base32() + ": content hash mismatch");
}

// --- Registry head -----------------------------------------------------------------

CborValue head_map(CborValue head) { return test::map_of({{"head", std::move(head)}}); }

TEST(TombstoneRegistryHeadTest, EntryShapes) {
  const Multihash h = hash_of("head");
  // A multihash is 33 bytes, one tag byte and a 32-byte digest. Dropping the last byte gives 32
  // and appending one gives 34, the two lengths next to the valid one; the bad tag keeps the
  // length right so that the tag check is reached.
  std::vector<uint8_t> short_head(h.as_bytes().begin(), h.as_bytes().end() - 1);
  std::vector<uint8_t> long_head(h.as_bytes().begin(), h.as_bytes().end());
  long_head.push_back(0);
  std::vector<uint8_t> bad_tag(h.as_bytes().begin(), h.as_bytes().end());
  bad_tag[0] = 0x1f;

  struct Case {
    std::string name;
    ManifestFields registry;
    std::optional<Multihash> head;
    std::string error;  // empty: no error
  };
  // The message quotes the key that matched. That is why the tag case, stored under the other
  // prefix, spells out its own text instead of using this one.
  const std::string entry = "protocol: tombstone registry entry `kelvora.tombstones` is malformed: ";
  // An absent entry, a bare `tombstones` key without a dot and a map without `head` all mean no
  // tombstones rather than an error. A matching key with a malformed value is an error, unless an
  // earlier match has already settled the answer, as in the case with two entries.
  const std::vector<Case> cases = {
      {"no entry", {{"kelvora.schema", CborValue::integer(1)}}, std::nullopt, ""},
      {"product key", {{"kelvora.tombstones", head_map(CborValue::bytes(h.as_bytes()))}}, h, ""},
      {"legacy key", {{"tessal.tombstones", head_map(CborValue::bytes(h.as_bytes()))}}, h, ""},
      {"first match wins",
       {{"tessal.tombstones", head_map(CborValue::bytes(h.as_bytes()))}, {"kelvora.tombstones", CborValue::integer(1)}},
       h,
       ""},
      {"no dot", {{"tombstones", CborValue::integer(1)}}, std::nullopt, ""},
      {"map without head", {{"kelvora.tombstones", test::map_of({{"tip", CborValue::integer(1)}})}}, std::nullopt, ""},
      {"not a map",
       {{"kelvora.tombstones", CborValue::bytes(h.as_bytes())}},
       std::nullopt,
       entry + "its value is not a CBOR map"},
      {"head is text",
       {{"kelvora.tombstones", head_map(test::text("x"))}},
       std::nullopt,
       entry + "`head` is not a byte string"},
      {"32 bytes",
       {{"kelvora.tombstones", head_map(CborValue::bytes(short_head))}},
       std::nullopt,
       entry + "`head`: wrong multihash length: expected 33, got 32"},
      {"34 bytes",
       {{"kelvora.tombstones", head_map(CborValue::bytes(long_head))}},
       std::nullopt,
       entry + "`head`: wrong multihash length: expected 33, got 34"},
      {"tag",
       {{"tessal.tombstones", head_map(CborValue::bytes(bad_tag))}},
       std::nullopt,
       "protocol: tombstone registry entry `tessal.tombstones` is malformed: `head`: " +
           MultihashError::unknown_algorithm_tag(0x1f).display()},
  };
  for (const Case& c : cases) {
    auto r = tombstone::registry_head(c.registry);
    // An empty error text marks a case that must succeed, which includes those whose head is
    // nullopt.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), DatasetError::Kind::Protocol);
      EXPECT_EQ(r.error().display(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, c.head) << c.name;
  }
}

// --- Dataset filters ---------------------------------------------------------------

class TombstoneFilterTest : public TombstoneReadTest {
 protected:
  // Stores a Manifest whose registry holds `entries`; returns its address.
  Multihash put_manifest(ManifestFields entries, uint64_t salt = 0) {
    Manifest m = test::root({}, std::move(entries)).finish().value();
    // The address is the hash of the encoded bytes, so another salt changes the timestamp and
    // gives a second Manifest with the same registry but its own address.
    m.ts = 1000 + salt;
    const std::vector<uint8_t> bytes = m.encode().value();
    const Multihash address = Multihash::hash_bytes(bytes);
    // EXPECT is used because gtest's ASSERT macros return from the function without a value and do
    // not compile in one that returns an address.
    EXPECT_TRUE(raw()
                    .put(ObjectKey::manifest(address).to_path(), Bytes::copy_from(bytes), PutPrecondition::none())
                    .has_value());
    return address;
  }
  Multihash manifest_with_head(const Multihash& head, uint64_t salt = 0) {
    return put_manifest({{"kelvora.tombstones", head_map(CborValue::bytes(head.as_bytes()))}}, salt);
  }
  // With nullopt the Dataset has no Manifest, the state in which a question that needs one ends in
  // a Config error.
  std::unique_ptr<Dataset> handle(std::optional<Multihash> manifest) {
    return std::make_unique<Dataset>(store, RefName::parse("main").value(), Schema{}, own_timeline(), manifest);
  }
  // Looks at the cell directly, because asking through tombstones() would fill it and spoil the
  // check.
  bool cell_filled(const Dataset& ds) const { return ds.tombstone_caches().cell->get() != nullptr; }
};

// Every filter's answer for the anchors it is asked about.
struct Answers {
  std::vector<uint64_t> all;
  std::vector<uint64_t> in_range;  // [0, 100)
  std::vector<uint64_t> among;     // of {1, 2, 3, 50}
  std::vector<bool> point;         // 1, 2, 3, 50, 2^64 - 1
};

// The order matters: tombstones() loads the full set first, so the three other filters answer from
// it. Their paths before loading are covered by a separate test. KV_TRY returns at the first
// error, so on a bad head this reports the failure of tombstones() and the rest are never asked.
Result<Answers, DatasetError> ask(const Dataset& ds) {
  Answers a;
  a.all = KV_TRY(ds.tombstones())->anchors();
  a.in_range = KV_TRY(ds.tombstones_in_range(0, 100))->anchors();
  const std::vector<uint64_t> candidates = {1, 2, 3, 50};
  a.among = KV_TRY(ds.tombstoned_among(candidates)).anchors();
  for (const uint64_t anchor : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{50}, kMax}) {
    a.point.push_back(KV_TRY(ds.is_tombstoned(anchor)));
  }
  return a;
}

TEST_F(TombstoneFilterTest, EveryFilterOverOneTableOfHeads) {
  // The index is ours and adds 1 and 50, its parent belongs to the other Timeline so 3 is left
  // out, and this v1 list adds 2 and kMax. Starting from the v1 list itself gives just 2 and kMax.
  const Multihash v1 = put_tombstone_list(raw(), {2, kMax});
  const Multihash other = put_tombstone_list(raw(), {3}, {v1}, other_timeline());
  const Multihash index = put_tombstone_index(raw(), own_timeline(), put_tombstone_tree(raw(), {1, 50}), {other});
  const Multihash missing = hash_of("missing head");

  struct Case {
    std::string name;
    ManifestFields registry;
    std::optional<Answers> answers;  // none: every filter fails with `error`
    std::string error;
  };
  // The point answers follow the order 1, 2, 3, 50, kMax. kMax appears in the full set and in its
  // point answer but not in the range answer, as it lies outside [0, 100), nor among the
  // candidates, which do not name it.
  const Answers none{{}, {}, {}, {false, false, false, false, false}};
  const Answers v1_only{{2, kMax}, {2}, {2}, {false, true, false, false, true}};
  const Answers full{{1, 2, 50, kMax}, {1, 2, 50}, {1, 2, 50}, {true, true, false, true, true}};
  const std::string malformed = "protocol: tombstone registry entry `kelvora.tombstones` is malformed: ";
  const std::vector<Case> cases = {
      {"no entry", {}, none, ""},
      {"map without head", {{"kelvora.tombstones", test::map_of({})}}, none, ""},
      {"v1 list", {{"kelvora.tombstones", head_map(CborValue::bytes(v1.as_bytes()))}}, v1_only, ""},
      {"tessal spelling", {{"tessal.tombstones", head_map(CborValue::bytes(index.as_bytes()))}}, full, ""},
      {"not a map",
       {{"kelvora.tombstones", CborValue::integer(7)}},
       std::nullopt,
       malformed + "its value is not a CBOR map"},
      {"short head",
       {{"kelvora.tombstones", head_map(CborValue::bytes(std::vector<uint8_t>(32, 0x1e)))}},
       std::nullopt,
       malformed + "`head`: wrong multihash length: expected 33, got 32"},
      {"unreadable head",
       {{"kelvora.tombstones", head_map(CborValue::bytes(missing.as_bytes()))}},
       std::nullopt,
       "connector: GET tombstone " + missing.to_base32() + ": " +
           raw().get(tomb_key(missing), std::nullopt).error().display()},
  };
  for (const Case& c : cases) {
    auto ds = handle(put_manifest(c.registry));
    // Clearing after the Manifest is stored and before the questions makes the count of zero
    // further down cover all of them.
    store->clear();
    auto got = ask(*ds);
    if (!c.answers) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().display(), c.error) << c.name;
      // Each filter on its own fails the same way.
      const std::vector<uint64_t> none_asked;
      // The range must not be empty, since an empty one succeeds without touching the registry.
      // The empty candidate list does fail, because it loads the whole set.
      auto range = ds->tombstones_in_range(0, 9);
      auto among = ds->tombstoned_among(none_asked);
      auto point = ds->is_tombstoned(4);
      // A filter that succeeded contributes a null pointer, which the ASSERT catches before the
      // text is read through it.
      for (const auto* error :
           {range ? nullptr : &range.error(), among ? nullptr : &among.error(), point ? nullptr : &point.error()}) {
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_EQ(error->display(), c.error) << c.name;
      }
      // A failed load must leave the cell empty, or later callers would be handed a set that was
      // never read.
      EXPECT_FALSE(cell_filled(*ds)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(got->all, c.answers->all) << c.name;
    EXPECT_EQ(got->in_range, c.answers->in_range) << c.name;
    EXPECT_EQ(got->among, c.answers->among) << c.name;
    EXPECT_EQ(got->point, c.answers->point) << c.name;
    // Without a head there is nothing to walk, so the empty answer costs no tombstone reads.
    if (c.answers->all.empty()) {
      EXPECT_EQ(tomb_gets(), 0u) << c.name;
    }
    auto copy = ds->tombstones();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ((*copy)->anchors(), c.answers->all);
  }
}

TEST_F(TombstoneFilterTest, BeforeTheSetIsLoadedQuestionsReadOnlyWhatTheyAsk) {
  const Multihash head = put_tombstone_list(raw(), {7, 9});
  auto ds = handle(manifest_with_head(head));

  // Empty range: nothing read, not even without a Manifest.
  auto unpublished = handle(std::nullopt);
  // [5, 5) is answered before the Manifest is looked up and so succeeds on an unpublished Dataset,
  // while [5, 6) needs the Manifest and fails.
  auto empty = unpublished->tombstones_in_range(5, 5);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->empty());
  auto asked = unpublished->tombstones_in_range(5, 6);
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().kind(), DatasetError::Kind::Config);

  // Range, candidates and points read storage and leave the cell empty.
  store->clear();
  EXPECT_EQ(ds->tombstones_in_range(0, 8).value()->anchors(), std::vector<uint64_t>{7});
  const std::vector<uint64_t> candidates = {9, 9, 10};
  EXPECT_EQ(ds->tombstoned_among(candidates).value().anchors(), std::vector<uint64_t>{9});
  EXPECT_TRUE(ds->is_tombstoned(7).value());
  EXPECT_TRUE(ds->is_tombstoned(7).value());  // from the point cache
  // One get each for the range, the candidates and the first question about 7. The second question
  // about 7 adds none.
  EXPECT_EQ(gets(head), 3u);
  EXPECT_FALSE(cell_filled(*ds));

  // The largest anchor loads the set; then everything is answered from it.
  EXPECT_FALSE(ds->is_tombstoned(kMax).value());
  EXPECT_TRUE(cell_filled(*ds));
  EXPECT_EQ(gets(head), 4u);
  EXPECT_EQ(ds->tombstones_in_range(8, 10).value()->anchors(), std::vector<uint64_t>{9});
  EXPECT_TRUE(ds->is_tombstoned(9).value());
  EXPECT_EQ(ds->tombstoned_among(candidates).value().anchors(), std::vector<uint64_t>{9});
  EXPECT_EQ(gets(head), 4u);
  // The one entry is 7, asked before the set was loaded. Neither kMax nor 9 was recorded, since
  // both were answered from the set.
  EXPECT_EQ(ds->tombstone_caches().points->size(), 1u);

  // Empty candidates load the set too, and report its failure.
  auto fresh = handle(manifest_with_head(head, 1));
  const std::vector<uint64_t> nothing;
  EXPECT_TRUE(fresh->tombstoned_among(nothing).value().empty());
  EXPECT_TRUE(cell_filled(*fresh));
  auto broken = handle(manifest_with_head(hash_of("gone"), 2));
  auto failed = broken->tombstoned_among(nothing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), DatasetError::Kind::Connector);
  EXPECT_FALSE(cell_filled(*broken));
}

// The point cache holds 4096 answers, negative ones included. Asking 0 to 4096 records 4097 of
// them and pushes out 0, the first recorded. No anchor here is kMax, so the full set is never
// loaded to answer in the cache's place.
TEST_F(TombstoneFilterTest, PointCacheForgetsTheOldestOf4097Anchors) {
  const Multihash head = put_tombstone_list(raw(), {0});
  auto ds = handle(manifest_with_head(head));
  for (uint64_t a = 0; a < 4097; ++a) ASSERT_EQ(ds->is_tombstoned(a).value(), a == 0);
  EXPECT_EQ(ds->tombstone_caches().points->size(), 4096u);
  store->clear();
  EXPECT_FALSE(ds->is_tombstoned(4096).value());
  // This hit does not make 1 any younger. If it did, recording 0 again would push out 2 and the
  // last question about 1 would cost no read; eviction follows the order of recording, not of use.
  EXPECT_FALSE(ds->is_tombstoned(1).value());
  EXPECT_EQ(gets(head), 0u);
  EXPECT_TRUE(ds->is_tombstoned(0).value());
  EXPECT_EQ(gets(head), 1u);
  // Recording 0 again forgot 1, the oldest left.
  EXPECT_FALSE(ds->is_tombstoned(1).value());
  EXPECT_EQ(gets(head), 2u);
}

TEST_F(TombstoneFilterTest, ANewManifestBringsNewCaches) {
  const Multihash first = put_tombstone_list(raw(), {1});
  const Multihash second = put_tombstone_list(raw(), {2}, {first});
  auto ds = handle(manifest_with_head(first));
  ASSERT_EQ(ds->tombstones().value()->anchors(), std::vector<uint64_t>{1});
  // Answered from the loaded set {1}. The same anchor must turn true after the switch, so an
  // answer kept from the old Manifest would show.
  ASSERT_FALSE(ds->is_tombstoned(2).value());

  // The second list names the first as its parent, so the expected set is {1, 2}. A cell carried
  // over would still say {1}.
  test::set_current_manifest(*ds, manifest_with_head(second));
  auto after = ask(*ds);
  ASSERT_TRUE(after.has_value()) << after.error().display();
  EXPECT_EQ(after->all, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(after->in_range, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(after->among, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(after->point, (std::vector<bool>{true, true, false, false, false}));
}

TEST_F(TombstoneFilterTest, ConcurrentFirstCallersShareOneLoad) {
  const Multihash head = put_tombstone_index(raw(), own_timeline(), put_tombstone_tree(raw(), span_of(0, 5000)));
  auto ds = handle(manifest_with_head(head));
  // Loading the Manifest beforehand leaves the threads to race on the tombstone load, which is the
  // step under test.
  ASSERT_TRUE(ds->load_current_manifest().has_value());
  store->clear();
  // Sized before the threads start and never resized, so each thread writes its own slot without a
  // lock. The slots are read after the joins.
  std::vector<std::shared_ptr<const TombstoneSet>> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing its variable while the
    // threads run.
    threads.emplace_back([&, i] { seen[i] = ds->tombstones().value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(gets(head), 1u);
  // Comparing shared_ptrs compares addresses, so all eight callers must hold the same set object
  // and not merely equal copies.
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_EQ(seen.front()->size(), 5000u);
}

// --- Visibility predicates -----------------------------------------------------------

TEST(VisibilityTest, TombstonesComeFirstThenTheFilterOrTheAllowedSet) {
  const TombstoneSet tombstones = TombstoneSet::from_unsorted({6, 3});
  const iter::AllowedAnchors allowed = {1, 3, 5};
  const iter::AllowedAnchors only_one = {1};
  const iter::AllowedAnchors nothing;
  const Filter where = Filter::where("score", ScalarOp::Gt, ScalarValue::integer(1));
  const Filter not_where = Filter::negate(where);
  const Filter vector = Filter::vector("emb", {1.0F}, 3);
  WhereMatchMap matches;
  // The map is keyed by the where clause itself. 3 is listed as a match and is also tombstoned, so
  // it shows which of the two rules wins.
  matches[WhereKey::of(std::get<Filter::Where>(where.node()))] = {1, 2, 3};
  const WhereMatchMap no_matches;

  struct Case {
    std::string name;
    std::function<bool(uint64_t)> visible;
    std::vector<uint64_t> expected;  // of 1..6
  };
  // Tombstones 3 and 6 are hidden in every case. Without a match map the clause is not evaluated:
  // a null allowed set admits each live anchor, an empty one admits none. With a map the allowed
  // set is ignored: the clause keeps 1 and 2, its negation 4 and 5. A clause missing from the map
  // matches nothing, so its negation matches everything live. A vector clause excludes nothing.
  const std::vector<Case> cases = {
      {"query, no allowed set", iter::query_visibility(tombstones, nullptr), {1, 2, 4, 5}},
      {"query, allowed set", iter::query_visibility(tombstones, &allowed), {1, 5}},
      {"query, empty allowed set", iter::query_visibility(tombstones, &nothing), {}},
      {"filter, nothing", iter::filter_visibility(tombstones, nullptr, nullptr, where), {1, 2, 4, 5}},
      {"filter, allowed set", iter::filter_visibility(tombstones, &allowed, nullptr, where), {1, 5}},
      {"filter, empty allowed set", iter::filter_visibility(tombstones, &nothing, nullptr, where), {}},
      {"where", iter::filter_visibility(tombstones, nullptr, &matches, where), {1, 2}},
      {"not over one where", iter::filter_visibility(tombstones, nullptr, &matches, not_where), {4, 5}},
      {"matches win over the allowed set", iter::filter_visibility(tombstones, &only_one, &matches, not_where), {4, 5}},
      {"where, empty map", iter::filter_visibility(tombstones, nullptr, &no_matches, where), {}},
      {"not where, empty map", iter::filter_visibility(tombstones, nullptr, &no_matches, not_where), {1, 2, 4, 5}},
      {"vector clause", iter::filter_visibility(tombstones, &nothing, &matches, vector), {1, 2, 4, 5}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> seen;
    // The span 1 to 6 covers both tombstones, the matches and the allowed anchors, and leaves 4,
    // which is in none of those sets.
    for (uint64_t a = 1; a <= 6; ++a) {
      if (c.visible(a)) seen.push_back(a);
    }
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

}  // namespace tombstone_test
}  // namespace kelvora
