/*
 * Exercises the scalar B-tree from its key comparisons up to walks, bulk builds, copy-on-write
 * inserts and batch merges, over pages held in an in-memory store. The fixtures build on one
 * another: TreeStore stores and walks pages, CowTree adds inserts, and MergeTree adds merges. A
 * build, insert or merge hands back pages that are not yet stored, so the helpers put them in the
 * store before anything walks the new reference. Results are judged against a plain sort or filter
 * of the same entries, or against a bulk build of them. Read counts depend on the state of the
 * cache, which a test sets through use_cache.
 */
#include "dataset/scalar_btree/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/cbor.h"
#include "core/multihash_set.h"
#include "core/runtime.h"
#include "support/session_fixture.h"

namespace kelvora {
namespace scalar_btree_tree_test {

using scalar_btree::BatchContext;
using scalar_btree::BuiltPage;
using scalar_btree::BuiltTree;

// Encodes a CBOR integer by hand. Major type 0 holds the value itself and major type 1 holds -1 -
// v, so -20 is written as 19. Adding 1 before negating keeps the smallest int64 from overflowing.
std::vector<uint8_t> int_value(int64_t v) {
  std::vector<uint8_t> out;
  if (v >= 0) {
    cbor::append_head(out, 0, static_cast<uint64_t>(v));
  } else {
    cbor::append_head(out, 1, static_cast<uint64_t>(-(v + 1)));
  }
  return out;
}

std::vector<uint8_t> text_value(std::string_view s) {
  std::vector<uint8_t> out;
  cbor::append_text(out, s);
  return out;
}

// The extent [t, t + 1) is one unit long because an entry whose end equals its start is refused
// when its leaf is encoded. The bucket address is the hash of a single byte, so equal `bucket`
// numbers give equal addresses. Pack offset and size stay unset.
ScalarBTreeLeafEntry make_entry(std::vector<uint8_t> value, uint64_t t, uint8_t bucket = 0) {
  const uint8_t seed[] = {bucket};
  return ScalarBTreeLeafEntry{Bytes::copy_from(ByteView(value)),
                              t,
                              t + 1,
                              Multihash::hash_bytes(ByteView(seed, 1)),
                              std::nullopt,
                              std::nullopt};
}

ScalarBTreeLeafEntry int_entry(int64_t v, uint64_t t = 1) { return make_entry(int_value(v), t); }

// Times count up from 1 in list order, so repeated values still make distinct entries: {30, 30}
// gives one at time 1 and one at time 2.
std::vector<ScalarBTreeLeafEntry> int_entries(std::initializer_list<int64_t> values) {
  std::vector<ScalarBTreeLeafEntry> out;
  uint64_t t = 1;
  for (int64_t v : values) out.push_back(int_entry(v, t++));
  return out;
}

// Yields the key form that pages are compared by, not the CBOR value: eight big-endian bytes with
// the sign bit flipped, as value_of below undoes. 0 becomes 80 00 .. 00 and -1 becomes 7f ff ..
// ff, so comparing bytes gives signed order.
std::vector<uint8_t> int_key(int64_t v) {
  return *scalar_btree::decode_key(kBTreeInt64Algorithm, ByteView(int_value(v)));
}

BTreeParams params(uint32_t leaf, uint32_t internal) { return BTreeParams{1, leaf, internal}; }

// Sorted by key, then the rest of the entry.
std::vector<ScalarBTreeLeafEntry> sorted_by_key(std::vector<ScalarBTreeLeafEntry> entries, std::string_view algorithm) {
  // This restates the entry order apart from the code under test: decoded key, then encoded value,
  // then start, end, bucket, offset and size. The second step matters where two encodings share a
  // key, as the two float zeros do. An unset offset or size sorts before any set one.
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    const auto ka = *scalar_btree::decode_key(algorithm, a.value.view());
    const auto kb = *scalar_btree::decode_key(algorithm, b.value.view());
    if (auto c = scalar_btree::compare_keys(ByteView(ka), ByteView(kb)); c != 0) return c < 0;
    if (auto c = scalar_btree::compare_keys(a.value.view(), b.value.view()); c != 0) return c < 0;
    return std::tie(a.t_start, a.t_end, a.bucket_address, a.pack_offset, a.byte_size) <
           std::tie(b.t_start, b.t_end, b.bucket_address, b.pack_offset, b.byte_size);
  });
  return entries;
}

// A store of pages under one Timeline and modality, with a record of reads.
class TreeStore : public ::testing::Test {
 protected:
  // The source is built from the cache, so it has to be made again after the cache is replaced;
  // otherwise it would go on using the old one. Pages already in the store stay there. A capacity
  // of 0 turns each page load into a read.
  void use_cache(uint64_t capacity) {
    cache = std::make_unique<ObjectCache>(capacity);
    source = std::make_unique<scalar_btree::TreeSource>(make_source());
  }
  // The Timeline hash and the modality are fixed, so a source made later by use_cache looks for
  // pages under the same keys and finds what was stored before.
  scalar_btree::TreeSource make_source() {
    return scalar_btree::TreeSource{*cache, *store, Multihash::hash_bytes(as_bytes(std::string_view("timeline"))),
                                    *ModalityTag::parse("scalar.i64.field=v")};
  }
  // Does not check that the bytes hash to `address`; the callers see to that. The write goes
  // straight to the inner connector.
  void put_bytes(const Multihash& address, ByteView bytes) {
    ASSERT_TRUE(
        store->inner()->put(source->page_key(address), Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  }
  // Takes any page that can be encoded, which lets a test store one that contradicts its children.
  // The address is the true hash of the bytes, so reading it back passes the address check and the
  // fault is left for the tree checks to find.
  Multihash put_page(const ScalarBTreePage& page) {
    auto bytes = ScalarBTreePage::to_canonical_cbor(page);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().display();
    const Multihash address = Multihash::hash_bytes(ByteView(*bytes));
    put_bytes(address, ByteView(*bytes));
    return address;
  }
  void put_pages(const std::vector<BuiltPage>& pages) {
    for (const BuiltPage& p : pages) {
      // A built page has to carry the hash of its own bytes as its address, or a parent that names
      // it would point at nothing.
      EXPECT_EQ(Multihash::hash_bytes(ByteView(p.bytes)), p.address);
      put_bytes(p.address, ByteView(p.bytes));
    }
  }
  BuiltTree build_stored(std::vector<ScalarBTreeLeafEntry> entries, uint32_t leaf, uint32_t internal,
                         std::string_view algorithm = kBTreeInt64Algorithm) {
    auto tree = scalar_btree::build(algorithm, leaf, internal, std::move(entries));
    // A failed build is recorded and an empty tree with zero counts returned, since ASSERT cannot
    // be used in a function with a return value. A walk of such a reference is refused as well.
    if (!tree) {
      ADD_FAILURE() << tree.error().display();
      return BuiltTree{{}, ScalarBTreeReference{Multihash::hash_bytes({}), 0, 0, 0}};
    }
    put_pages(tree->pages);
    return std::move(*tree);
  }
  // With the default operator this is a whole walk, which compares the declared totals; with a
  // predicate it returns the matching entries and leaves the totals alone.
  Result<std::vector<ScalarBTreeLeafEntry>, DatasetError> walk(const ScalarBTreeReference& ref, BTreeParams p,
                                                               uint8_t op = scalar_btree::kNoPredicate, ByteView q = {},
                                                               std::string_view algorithm = kBTreeInt64Algorithm) {
    return scalar_btree::walk(*source, algorithm, p, ref, op, q);
  }
  // Every tree made here must walk whole with its declared counts.
  std::vector<ScalarBTreeLeafEntry> walk_clean(const ScalarBTreeReference& ref, BTreeParams p,
                                               std::string_view algorithm = kBTreeInt64Algorithm) {
    auto all = scalar_btree::walk_future(*source, algorithm, p, ref);
    EXPECT_TRUE(all.has_value()) << all.error().display();
    // After a failed walk the list is empty, so a test that goes on to compare entries or sizes
    // fails too and does not crash.
    return all ? *all : std::vector<ScalarBTreeLeafEntry>{};
  }
  size_t page_reads() const { return store->count("get"); }
  // The whole tree, as a plain walk or as the walk kept whole under its
  // root, called on `runtime` when one is given (a whole walk then reads
  // several pages at once).
  Result<std::vector<ScalarBTreeLeafEntry>, DatasetError> walk_whole(const ScalarBTreeReference& ref, BTreeParams p,
                                                                     std::string_view algorithm, bool kept,
                                                                     Runtime* runtime) {
    // KV_TRY hands an error back from this lambda and otherwise yields the shared list, which the
    // star then copies. Both kinds of walk thus end in the same type and can be compared directly.
    const auto run = [&]() -> Result<std::vector<ScalarBTreeLeafEntry>, DatasetError> {
      if (!kept) return scalar_btree::walk_future(*source, algorithm, p, ref);
      return *KV_TRY(scalar_btree::walk_whole_shared(*source, algorithm, p, ref));
    };
    return runtime != nullptr ? runtime->block_on(run) : run();
  }

  std::shared_ptr<test::RecordingConnector> store =
      std::make_shared<test::RecordingConnector>(MemoryConnector::create());
  std::unique_ptr<ObjectCache> cache = std::make_unique<ObjectCache>();
  // Member initializers run in order of declaration, and make_source uses both `cache` and
  // `store`. This member must therefore stay the last of the three.
  std::unique_ptr<scalar_btree::TreeSource> source = std::make_unique<scalar_btree::TreeSource>(make_source());
};

// ---------------------------------------------------------------------------
// Shared types

TEST(ScalarKeyRangeTest, EachOpAtTheBounds) {
  const auto lo = int_key(10);
  const auto hi = int_key(20);
  const ScalarKeyRange range{ByteView(lo), ByteView(hi)};
  struct Case {
    uint8_t op;
    int64_t q;
    bool expected;
  };
  using namespace scalar_btree;
  // `contains` asks whether a page with keys from 10 to 20 could hold a match, not whether q lies
  // inside it. Lt 11 is true because 10 < 11, and Lt 10 is false because nothing here is below 10.
  // The last three rows use q = 15, well inside the range, so it is the operator alone that makes
  // them false.
  const Case cases[] = {
      {kOpEq, 10, true},  {kOpEq, 20, true},         {kOpEq, 9, false}, {kOpEq, 21, false}, {kOpNe, 15, true},
      {kOpNe, 10, true},  {kOpLt, 10, false},        {kOpLt, 11, true}, {kOpLe, 10, true},  {kOpLe, 9, false},
      {kOpGt, 20, false}, {kOpGt, 19, true},         {kOpGe, 20, true}, {kOpGe, 21, false}, {6, 15, false},
      {254, 15, false},   {kNoPredicate, 15, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << int(c.op) << " q " << c.q);
    EXPECT_EQ(ScalarKeyRange::contains(c.op, range, ByteView(int_key(c.q))), c.expected);
  }
}

TEST(ScalarKeyRangeTest, StringKeysOrderAProperPrefixFirst) {
  // The views point into string literals, which live for the whole program, so no storage has to
  // be held for them.
  const auto bytes = [](std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  // Under Gt "ab": a leaf running from "a" to "ab" cannot match, one to "abc" can.
  EXPECT_FALSE(ScalarKeyRange::contains(scalar_btree::kOpGt, {bytes("a"), bytes("ab")}, bytes("ab")));
  EXPECT_TRUE(ScalarKeyRange::contains(scalar_btree::kOpGt, {bytes("a"), bytes("abc")}, bytes("ab")));
  // For Lt the lower bound decides: "ab" is below "abc", so the leaf may hold a match, while in
  // the next line the bounds start at "abc" and nothing there can be below "ab".
  EXPECT_TRUE(ScalarKeyRange::contains(scalar_btree::kOpLt, {bytes("ab"), bytes("b")}, bytes("abc")));
  EXPECT_FALSE(ScalarKeyRange::contains(scalar_btree::kOpLt, {bytes("abc"), bytes("b")}, bytes("ab")));
  // key_matches judges one key where `contains` judges a span. Gt and Lt are strict, so a key
  // equal to the query does not match.
  EXPECT_TRUE(scalar_btree::key_matches(scalar_btree::kOpGt, bytes("abc"), bytes("ab")));
  EXPECT_FALSE(scalar_btree::key_matches(scalar_btree::kOpGt, bytes("ab"), bytes("ab")));
  EXPECT_TRUE(scalar_btree::key_matches(scalar_btree::kOpLt, bytes("a"), bytes("ab")));
}

TEST(MultihashSetTest, InsertReportsARepeat) {
  MultihashSet set;
  const Multihash a = Multihash::hash_bytes(as_bytes(std::string_view("a")));
  const Multihash b = Multihash::hash_bytes(as_bytes(std::string_view("b")));
  // The return value is the reverse of what a std::set insert reports: true means the hash was
  // there already. A caller that looks for repeats can test it directly.
  EXPECT_FALSE(set.insert(a));
  EXPECT_TRUE(set.insert(a));
  EXPECT_FALSE(set.insert(b));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(b));
}

// ---------------------------------------------------------------------------
// Walks

TEST_F(TreeStore, WalkRefusesZeroCountsEvenWithARoot) {
  const BuiltTree tree = build_stored(int_entries({1, 2, 3}), 4, 4);
  ScalarBTreeReference with_pages = tree.reference;
  // Zeroes one count per round while the root still names a stored, readable leaf, so the refusal
  // must come from the counts and not from a page.
  for (int field = 0; field < 3; ++field) {
    ScalarBTreeReference ref = tree.reference;
    if (field == 0) ref.tree_height = 0;
    if (field == 1) ref.page_count = 0;
    if (field == 2) ref.total_entries = 0;
    auto r = walk(ref, params(4, 4));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DatasetError::protocol("scalar B-tree reference contains a zero count"));
  }
  // The untouched reference walks as it should, which shows that the zeroed count was the cause of
  // the refusals above.
  EXPECT_EQ(walk_clean(with_pages, params(4, 4)).size(), 3u);
}

TEST_F(TreeStore, PredicatesMatchABruteForceFilter) {
  std::vector<ScalarBTreeLeafEntry> entries;
  // Twenty values from -20 to 37 in steps of 3, with the time derived from the value so that the
  // entries stay distinct.
  for (int64_t v = -20; v < 40; v += 3) entries.push_back(int_entry(v, 100 + static_cast<uint64_t>(v + 20)));
  entries.push_back(int_entry(7, 5000));  // a repeated key
  // The 21 entries in leaves of 3 under pairs give a tree several levels deep, so a predicate has
  // subtrees to skip and bounds to get wrong.
  const BuiltTree tree = build_stored(entries, 3, 2);
  const auto ordered = sorted_by_key(entries, kBTreeInt64Algorithm);
  EXPECT_EQ(walk_clean(tree.reference, params(3, 2)), ordered);

  using namespace scalar_btree;
  for (uint8_t op : {kOpEq, kOpNe, kOpLt, kOpLe, kOpGt, kOpGe}) {
    // The queries sit where a bound can be off by one: -21 below all keys, -20 the smallest, 7 the
    // repeated key, 8 in a gap, 37 the largest and 38 above all.
    for (int64_t q : {-21, -20, 7, 8, 37, 38}) {
      SCOPED_TRACE(testing::Message() << "op " << int(op) << " q " << q);
      const auto key = int_key(q);
      std::vector<ScalarBTreeLeafEntry> expected;
      // The filter tests the entries one at a time and uses no page bounds. A subtree wrongly
      // skipped by the walk therefore shows up as a missing entry.
      for (const auto& e : ordered) {
        if (key_matches(op, ByteView(*decode_key(kBTreeInt64Algorithm, e.value.view())), ByteView(key))) {
          expected.push_back(e);
        }
      }
      auto r = walk(tree.reference, params(3, 2), op, ByteView(key));
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, expected);
    }
  }
}

TEST_F(TreeStore, StringPredicatesOrderPrefixesFirst) {
  // Prefix chains and eight-byte keys, repeated, over small pages.
  const std::vector<std::string> texts = {"a", "ab", "abc",     "abcdefgh",  "abcdefgi", "abd",     "b",
                                          "",  "ab", "abcdefg", "abcdefghi", "ba",       "abcdefgh"};
  // Entries are made in the unsorted order of the list. `ab` and `abcdefgh` occur twice and differ
  // in their times, so the comparison also covers repeats that fall on a leaf boundary or within
  // one leaf.
  std::vector<ScalarBTreeLeafEntry> entries;
  uint64_t t = 1;
  for (const auto& s : texts) entries.push_back(make_entry(text_value(s), t++));
  const BuiltTree tree = build_stored(entries, 2, 2, kBTreeStringAlgorithm);
  const auto ordered = sorted_by_key(entries, kBTreeStringAlgorithm);
  EXPECT_EQ(walk_clean(tree.reference, params(2, 2), kBTreeStringAlgorithm), ordered);

  using namespace scalar_btree;
  for (uint8_t op : {kOpEq, kOpNe, kOpLt, kOpLe, kOpGt, kOpGe}) {
    // `ab` and `abcdefgh` are repeated keys, `abcdefg` is held once, `abz` falls in the gap
    // between `abd` and `b`, and `c` lies above all keys.
    for (std::string_view q : {"", "ab", "abcdefgh", "abcdefg", "abz", "c"}) {
      SCOPED_TRACE(testing::Message() << "op " << int(op) << " q '" << q << "'");
      const ByteView qb(reinterpret_cast<const uint8_t*>(q.data()), q.size());
      std::vector<ScalarBTreeLeafEntry> expected;
      for (const auto& e : ordered) {
        if (key_matches(op, ByteView(*decode_key(kBTreeStringAlgorithm, e.value.view())), qb)) expected.push_back(e);
      }
      auto r = walk(tree.reference, params(2, 2), op, qb, kBTreeStringAlgorithm);
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, expected);
    }
  }
}

TEST_F(TreeStore, NeVisitsEveryPageAndEqOnePath) {
  std::vector<ScalarBTreeLeafEntry> entries;
  for (int64_t v = 0; v < 32; ++v) entries.push_back(int_entry(v, static_cast<uint64_t>(v) + 1));
  const BuiltTree tree = build_stored(entries, 2, 2);
  // The 32 entries make 16 leaves, then 8, 4, 2 and 1 pages above them: 31 pages on five levels.
  ASSERT_EQ(tree.reference.tree_height, 5u);
  use_cache(0);  // every page load is a read

  store->clear();
  auto ne = walk(tree.reference, params(2, 2), scalar_btree::kOpNe, ByteView(int_key(5)));
  ASSERT_TRUE(ne.has_value());
  EXPECT_EQ(ne->size(), 31u);
  // Under Ne no page can be ruled out by its bounds, so all 31 pages are read. That 31 entries
  // also match is a coincidence of the sizes: 32 entries less the one equal to 5.
  EXPECT_EQ(page_reads(), tree.reference.page_count);

  store->clear();
  auto eq = walk(tree.reference, params(2, 2), scalar_btree::kOpEq, ByteView(int_key(21)));
  ASSERT_TRUE(eq.has_value());
  ASSERT_EQ(eq->size(), 1u);
  EXPECT_EQ(eq->front(), entries[21]);
  // The keys are distinct, so at each level the bounds of one child hold 21 and the walk costs one
  // read a level, five in all.
  EXPECT_EQ(page_reads(), tree.reference.tree_height);
}

TEST_F(TreeStore, RepeatedWalksAreServedFromTheCache) {
  const BuiltTree tree = build_stored(int_entries({1, 2, 3, 4, 5}), 2, 2);
  // The first walk fills the default cache; the reads it needed are cleared from the record before
  // the second.
  walk_clean(tree.reference, params(2, 2));
  store->clear();
  walk_clean(tree.reference, params(2, 2));
  EXPECT_EQ(page_reads(), 0u);
}

// A whole walk is kept under its root and shared while it is asked for with
// the same algorithm, parameters, counts and modality; any other request
// walks again, so a check the kept walk passed is never skipped.
TEST_F(TreeStore, WholeWalkIsSharedOnlyUnderTheSameRequest) {
  const BuiltTree tree = build_stored(int_entries({1, 2, 3, 4, 5}), 2, 2);
  const auto first = scalar_btree::walk_whole_shared(*source, kBTreeInt64Algorithm, params(2, 2), tree.reference);
  // The result holds a shared pointer to the list, hence the two stars below: one for the result
  // and one for the pointer.
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(**first, walk_clean(tree.reference, params(2, 2)));

  store->clear();
  const auto again = scalar_btree::walk_whole_shared(*source, kBTreeInt64Algorithm, params(2, 2), tree.reference);
  ASSERT_TRUE(again.has_value());
  // The same pointer, not just equal entries: the second request got the kept list without a walk.
  EXPECT_EQ(again->get(), first->get());
  EXPECT_EQ(page_reads(), 0u);

  // The root is the same and its walk is kept, but the page's algorithm does not match the one
  // asked for. Answering by root alone would let this request pass.
  const auto other_algorithm =
      scalar_btree::walk_whole_shared(*source, kBTreeStringAlgorithm, params(2, 2), tree.reference);
  ASSERT_FALSE(other_algorithm.has_value());
  EXPECT_NE(other_algorithm.error().display().find("algorithm"), std::string::npos)
      << other_algorithm.error().display();

  // One entry too many is declared. The kept walk was checked against the right total and says
  // nothing about this one.
  ScalarBTreeReference miscounted = tree.reference;
  ++miscounted.total_entries;
  EXPECT_FALSE(scalar_btree::walk_whole_shared(*source, kBTreeInt64Algorithm, params(2, 2), miscounted).has_value());

  // A fanout is an upper limit, so pages of two entries also satisfy a limit of four. The request
  // succeeds by a new walk, which gives another list with the same entries.
  const auto wider = scalar_btree::walk_whole_shared(*source, kBTreeInt64Algorithm, params(4, 4), tree.reference);
  ASSERT_TRUE(wider.has_value()) << wider.error().display();
  EXPECT_NE(wider->get(), first->get());
  EXPECT_EQ(**wider, **first);
}

TEST_F(TreeStore, WalkRefusesMalformedTrees) {
  // Three leaves under one root: four pages, six entries.
  const BuiltTree tree = build_stored(int_entries({1, 2, 3, 4, 5, 6}), 2, 3);
  ASSERT_EQ(tree.reference.page_count, 4u);
  const ScalarBTreeReference good = tree.reference;
  // A build lists its leaves first, so the front page is the leaf holding 1 and 2.
  const Multihash leaf = tree.pages.front().address;

  // A root naming the same leaf twice.
  const auto k1 = Bytes::copy_from(ByteView(int_key(1)));
  const auto k2 = Bytes::copy_from(ByteView(int_key(2)));
  // The bounds are the true ones of that leaf, so the repeated address is what is wrong with the
  // root built from it.
  const ScalarBTreeInternalEntry twice{k1, k2, leaf};
  const Multihash repeat_root = put_page(
      ScalarBTreePage{std::vector<ScalarBTreeInternalEntry>{twice, twice}, std::string(kBTreeInt64Algorithm), 1});
  // Garbage stored under its own address.
  const std::vector<uint8_t> garbage{0x01, 0x02};
  const Multihash garbage_address = Multihash::hash_bytes(ByteView(garbage));
  // Stored under the hash of its own bytes, it passes the address check and fails in decoding.
  put_bytes(garbage_address, ByteView(garbage));

  struct Case {
    const char* name;
    ScalarBTreeReference ref;
    BTreeParams p;
    std::string_view algorithm;
    std::string message;
  };
  // Starts from the good reference and changes one count, so the other fields cannot be the cause
  // of a refusal.
  auto with = [&](auto change) {
    ScalarBTreeReference r = good;
    change(r);
    return r;
  };
  const std::string garbage_prefix = "decode scalar B-tree page " + garbage_address.display() + ": ";
  // The numbers after a root are page count, entry count and height. The repeated child declares 3
  // pages, 4 entries and height 2, which is what counting the leaf twice would give, so the totals
  // cannot expose it. Too few declared pages stop the walk as it passes the limit, while too many
  // are noticed when it ends. The fanout rows leave the tree alone and lower the limit below its
  // real 2 entries and 3 children.
  const Case cases[] = {
      {"five pages declared, four reached", with([](auto& r) { r.page_count = 5; }), params(2, 3), kBTreeInt64Algorithm,
       "scalar B-tree declared 5 pages but contains 4"},
      {"entry total", with([](auto& r) { r.total_entries = 7; }), params(2, 3), kBTreeInt64Algorithm,
       "scalar B-tree declared 7 entries but contains 6"},
      {"page bound", with([](auto& r) { r.page_count = 3; }), params(2, 3), kBTreeInt64Algorithm,
       "scalar B-tree exceeds its declared page_count"},
      {"repeated child", ScalarBTreeReference{repeat_root, 3, 4, 2}, params(2, 3), kBTreeInt64Algorithm,
       "scalar B-tree repeats a page address"},
      {"leaf where level 1 was expected", ScalarBTreeReference{leaf, 1, 2, 2}, params(2, 3), kBTreeInt64Algorithm,
       "scalar B-tree page level 0 does not match expected 1"},
      {"leaf fanout", good, params(1, 3), kBTreeInt64Algorithm, "scalar B-tree leaf exceeds leaf_fanout"},
      {"internal fanout", good, params(2, 2), kBTreeInt64Algorithm,
       "scalar B-tree internal page exceeds internal_fanout"},
      {"algorithm", good, params(2, 3), kBTreeFloat64Algorithm,
       "scalar B-tree page algorithm `kelvora.btree-int64` does not match `kelvora.btree-float64`"},
      {"undecodable page", ScalarBTreeReference{garbage_address, 1, 1, 1}, params(2, 3), kBTreeInt64Algorithm,
       garbage_prefix},
  };
  Runtime runtime(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every form of a whole walk refuses the tree alike.
    for (const bool kept : {false, true}) {
      for (Runtime* on : {static_cast<Runtime*>(nullptr), &runtime}) {
        SCOPED_TRACE(testing::Message() << (kept ? "kept whole" : "plain") << (on != nullptr ? ", on a runtime" : ""));
        // A new cache for each form, so that none is answered from pages or a kept walk of the
        // form before it.
        use_cache(ObjectCache::kDefaultCapacity);
        auto r = walk_whole(c.ref, c.p, c.algorithm, kept, on);
        ASSERT_FALSE(r.has_value());
        ASSERT_EQ(r.error().kind(), DatasetError::Kind::Protocol);
        // Searched for rather than compared, because the decode error goes on after the prefix
        // with the decoder's own text.
        EXPECT_TRUE(r.error().display().find(c.message) != std::string::npos) << r.error().display();
      }
    }
  }

  // With a predicate the totals are not compared.
  auto ranged = walk(with([](auto& r) { r.page_count = 5; }), params(2, 3), scalar_btree::kOpGe, ByteView(int_key(0)));
  // The same reference with five declared pages was refused above as a whole walk. A range walk
  // may skip pages, so it has no totals to hold against the declared ones.
  ASSERT_TRUE(ranged.has_value()) << ranged.error().display();
  EXPECT_EQ(ranged->size(), 6u);

  // A missing page is the verified read's own failure.
  auto missing = walk(ScalarBTreeReference{Multihash::hash_bytes({}), 1, 1, 1}, params(2, 3));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DatasetError::Kind::Connector);
  EXPECT_NE(missing.error().display().find("GET scalar B-tree page " + source->page_key(Multihash::hash_bytes({}))),
            std::string::npos)
      << missing.error().display();
}

// A whole walk on a runtime reads its pages a window at a time, several at
// once: the entries still come in tree order, each page read once, and a
// page missing deep in the tree is the same read failure.
TEST_F(TreeStore, WholeWalksOnARuntimeMatchTheSequentialWalk) {
  std::vector<ScalarBTreeLeafEntry> entries;
  // 7919 and 450 have no common factor, so v = 0 to 449 gives each key from 0 to 449 once in
  // scattered order, and the second half gives them all again. The time is v, which keeps the
  // pairs apart.
  for (int64_t v = 0; v < 900; ++v) entries.push_back(int_entry((v * 7919) % 450, static_cast<uint64_t>(v)));
  const BuiltTree tree = build_stored(entries, 2, 3);
  // 450 leaves, then 150, 50, 17, 6, 2 and 1 pages: 676 in all.
  ASSERT_GT(tree.reference.page_count, 600u);
  const auto expected = sorted_by_key(entries, kBTreeInt64Algorithm);
  Runtime runtime(4);
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept whole" : "plain");
    // Starts from an empty cache, so the read count below covers the whole tree.
    use_cache(ObjectCache::kDefaultCapacity);
    store->clear();
    auto all = walk_whole(tree.reference, params(2, 3), kBTreeInt64Algorithm, kept, &runtime);
    ASSERT_TRUE(all.has_value()) << all.error().display();
    EXPECT_EQ(*all, expected);
    // Equality rules out both a page read twice by concurrent loads and one left out.
    EXPECT_EQ(page_reads(), tree.reference.page_count);
  }

  // The last leaf (the build lists leaves first) gone: every form fails on
  // the read of it.
  const Multihash lost = tree.pages[entries.size() / 2 - 1].address;
  // Confirms the index arithmetic: 900 entries make leaves 0 to 449, so page 450 must be the first
  // of level 1 and page 449 the last leaf.
  ASSERT_EQ(tree.pages[entries.size() / 2].page->level, 1u);
  ASSERT_TRUE(store->inner()->delete_(source->page_key(lost)).has_value());
  for (const bool kept : {false, true}) {
    for (Runtime* on : {static_cast<Runtime*>(nullptr), &runtime}) {
      // The lost page was read by the walks above, so without a new cache it could still be served
      // and the walk would succeed.
      use_cache(ObjectCache::kDefaultCapacity);
      auto r = walk_whole(tree.reference, params(2, 3), kBTreeInt64Algorithm, kept, on);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), DatasetError::Kind::Connector);
      EXPECT_NE(r.error().display().find("GET scalar B-tree page " + source->page_key(lost)), std::string::npos)
          << r.error().display();
    }
  }
}

// ---------------------------------------------------------------------------
// Bulk build

TEST_F(TreeStore, BuildShapes) {
  struct Case {
    uint32_t leaf;
    uint32_t internal;
    int entries;
    std::vector<uint32_t> levels;  // of the pages, in the order made
    std::vector<size_t> sizes;     // entries per page
  };
  // Pages are filled from the left and the remainder goes in the last one; nothing is evened out.
  // With 7 entries at 2/3 the leaves hold 2, 2, 2 and 1, the four leaves are split 3 and 1, and
  // the root has 2 children. A single entry makes one leaf that is also the root.
  const Case cases[] = {
      {4096, 256, 1, {0}, {1}},
      {4, 4, 5, {0, 0, 1}, {4, 1, 2}},
      {2, 2, 8, {0, 0, 0, 0, 1, 1, 2}, {2, 2, 2, 2, 2, 2, 2}},
      {2, 3, 7, {0, 0, 0, 0, 1, 1, 2}, {2, 2, 2, 1, 3, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.leaf << "/" << c.internal << " with " << c.entries);
    std::vector<ScalarBTreeLeafEntry> entries;
    // Entries are supplied from largest to smallest, so correct pages depend on the build sorting
    // them.
    for (int i = c.entries; i > 0; --i) entries.push_back(int_entry(i, static_cast<uint64_t>(i)));
    const BuiltTree tree = build_stored(entries, c.leaf, c.internal);
    std::vector<uint32_t> levels;
    std::vector<size_t> sizes;
    for (const BuiltPage& p : tree.pages) {
      levels.push_back(p.page->level);
      sizes.push_back(p.page->entries.size());
      // Each page comes both decoded and as bytes, and the two have to agree, since the address is
      // taken from the bytes while later steps use the decoded form.
      EXPECT_EQ(*ScalarBTreePage::to_canonical_cbor(*p.page), p.bytes);
    }
    EXPECT_EQ(levels, c.levels);
    EXPECT_EQ(sizes, c.sizes);
    // The order of the list is part of the contract: leaves first, root last. Other tests take
    // `front()` and `back()` on the strength of it.
    EXPECT_EQ(tree.reference.root, tree.pages.back().address);
    EXPECT_EQ(tree.reference.page_count, c.levels.size());
    EXPECT_EQ(tree.reference.total_entries, static_cast<uint64_t>(c.entries));
    // Levels count up from 0 at the leaves, so the height is the root's level plus one.
    EXPECT_EQ(tree.reference.tree_height, c.levels.back() + 1);
    EXPECT_EQ(walk_clean(tree.reference, params(c.leaf, c.internal)), sorted_by_key(entries, kBTreeInt64Algorithm));
  }
}

TEST_F(TreeStore, BuildOrdersByEverySortFieldWhateverTheInputOrder) {
  // All share one key (the float zeros): only the rest of the entry orders them.
  std::vector<uint8_t> plus_zero{0xf9, 0x00, 0x00};
  // The two zeros differ in their sign bit alone. With equal keys, the encoded bytes decide, and
  // f9 00 00 comes before f9 80 00.
  std::vector<uint8_t> minus_zero{0xf9, 0x80, 0x00};
  auto e = [&](const std::vector<uint8_t>& v, uint64_t s, uint64_t end, uint8_t bucket, std::optional<uint32_t> off,
               std::optional<uint32_t> size) {
    ScalarBTreeLeafEntry x = make_entry(v, s, bucket);
    x.t_end = end;
    x.pack_offset = off;
    x.byte_size = size;
    return x;
  };
  // The arguments are value, start, end, bucket, offset and size. Rows step through the sort
  // fields from the last to the first: an unset offset before offset 0, size 5 before 6, offset 1
  // after offset 0 though its size is smaller, then a later end, then a later start. The negative
  // zero comes last in spite of its early start, because the value outranks the times.
  const std::vector<ScalarBTreeLeafEntry> ordered = {
      e(plus_zero, 1, 2, 0, std::nullopt, std::nullopt),
      e(plus_zero, 1, 2, 0, 0, 5),
      e(plus_zero, 1, 2, 0, 0, 6),
      e(plus_zero, 1, 2, 0, 1, 1),
      e(plus_zero, 1, 3, 0, std::nullopt, std::nullopt),
      e(plus_zero, 2, 3, 0, std::nullopt, std::nullopt),
      e(minus_zero, 1, 2, 0, std::nullopt, std::nullopt),
  };
  // The two bucket addresses in byte order.
  auto a = e(plus_zero, 5, 6, 1, std::nullopt, std::nullopt);
  auto b = e(plus_zero, 5, 6, 2, std::nullopt, std::nullopt);
  // Which of two hashes is smaller cannot be read off the bucket numbers, so the pair is put in
  // order by looking at the addresses.
  if (b.bucket_address < a.bucket_address) std::swap(a, b);
  std::vector<ScalarBTreeLeafEntry> expected = ordered;
  // Position 6 is just before the negative zero: a start of 5 is later than the others of the
  // positive zero, but the value still comes first.
  expected.insert(expected.begin() + 6, {a, b});

  // Inputs already in order, in two sorted runs (as a merge's two sides
  // come), in two runs the second of which is not sorted, and shuffled.
  std::vector<std::vector<ScalarBTreeLeafEntry>> inputs = {expected, {}, {}};
  // Takes the even positions 0, 2, 4, 6, 8 and then the odd ones 1, 3, 5, 7, which leaves two
  // sorted runs one after the other.
  for (size_t first : {size_t{0}, size_t{1}}) {
    for (size_t i = first; i < expected.size(); i += 2) inputs[1].push_back(expected[i]);
  }
  inputs[2] = inputs[1];
  // Swapping the last two turns the second run into positions 1, 3, 7, 5, so it looks sorted until
  // its very end.
  std::swap(inputs[2].back(), inputs[2][inputs[2].size() - 2]);
  // A fixed seed repeats the same sequence of random numbers on each run.
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    inputs.push_back(expected);
    std::shuffle(inputs.back().begin(), inputs.back().end(), rng);
  }

  // One leaf shows the order; small leaves (all with the same bounds) show
  // that any input order gives the same pages.
  std::optional<Multihash> one_leaf;
  std::optional<Multihash> small_leaves;
  for (const std::vector<ScalarBTreeLeafEntry>& input : inputs) {
    // All nine entries fit a leaf of 16, so the walk returns them in exactly the order the leaf
    // holds.
    const BuiltTree tree = build_stored(input, 16, 2, kBTreeFloat64Algorithm);
    if (one_leaf) {
      // A root's address covers the addresses of its children, and so on down. Equal roots
      // therefore mean equal pages throughout the tree. Each round is compared with the one
      // before.
      EXPECT_EQ(tree.reference.root, *one_leaf);
    }
    one_leaf = tree.reference.root;
    EXPECT_EQ(walk_clean(tree.reference, params(16, 2), kBTreeFloat64Algorithm), expected);

    const BuiltTree small = build_stored(input, 3, 2, kBTreeFloat64Algorithm);
    if (small_leaves) {
      EXPECT_EQ(small.reference.root, *small_leaves);
    }
    small_leaves = small.reference.root;
    // Three leaves of three share one pair of key bounds. Just the number of entries is compared
    // here; their full order is settled by the one-leaf tree.
    EXPECT_EQ(walk_clean(small.reference, params(3, 2), kBTreeFloat64Algorithm).size(), expected.size());
  }
}

TEST_F(TreeStore, BuildRefusals) {
  std::vector<ScalarBTreeLeafEntry> bad_key = int_entries({1, 2});
  // A text value among integers: its CBOR type does not fit the int64 algorithm, so it has no key
  // there.
  bad_key.push_back(make_entry(text_value("x"), 9));
  std::vector<ScalarBTreeLeafEntry> long_text{make_entry(text_value(std::string(8193, 'a')), 1)};
  std::vector<ScalarBTreeLeafEntry> bad_extent = int_entries({1, 2});
  // End equal to start is an empty extent. The keys are fine, so the entry gets as far as the
  // encoding of its leaf.
  bad_extent[1].t_end = bad_extent[1].t_start;
  struct Case {
    const char* name;
    std::string_view algorithm;
    uint32_t leaf;
    uint32_t internal;
    std::vector<ScalarBTreeLeafEntry> entries;
    std::string message;
  };
  // The row with the bad key also passes fanouts of 1, so its message shows which check runs
  // first. The two fanout rows have valid keys and each lowers one limit, which proves that both
  // are checked.
  const Case cases[] = {
      {"no entries", kBTreeInt64Algorithm, 4, 4, {}, "cannot build a scalar B-tree with no leaf entries"},
      {"leaf fanout 1", kBTreeInt64Algorithm, 1, 4, int_entries({1}), "scalar B-tree fanouts must be at least two"},
      {"internal fanout 1", kBTreeInt64Algorithm, 4, 1, int_entries({1}), "scalar B-tree fanouts must be at least two"},
      {"a key error comes before the fanouts", kBTreeInt64Algorithm, 1, 1, bad_key,
       "scalar B-tree key: scalar value does not match the page algorithm"},
      {"a string key above 8192 bytes", kBTreeStringAlgorithm, 4, 4, long_text,
       "scalar B-tree key: scalar B-tree string key is 8193 bytes, above the 8192-byte limit"},
      {"an empty time extent", kBTreeInt64Algorithm, 4, 4, bad_extent,
       "encode scalar B-tree leaf: scalar B-tree leaf has an invalid time extent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = scalar_btree::build(c.algorithm, c.leaf, c.internal, c.entries);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DatasetError::protocol(c.message));
  }
}

TEST_F(TreeStore, BuildFillsLeavesToThe64KiBLimit) {
  // Values sized so that `full` entries encode to exactly 65536 bytes.
  const size_t full = 8;
  // Shares `pad` extra bytes among the first eight strings, with the remainder on the first. The
  // prefixes k100 to k108 keep them in order whatever the padding. The ninth entry gets none and
  // is there to need a second leaf. Splitting the padding keeps each string under the 8192-byte
  // key limit.
  auto entries_with_pad = [&](size_t pad, size_t count) {
    std::vector<ScalarBTreeLeafEntry> out;
    for (size_t i = 0; i < count; ++i) {
      std::string s = "k" + std::to_string(100 + i) + std::string(7000, 'x');
      if (i < full) s += std::string(pad / full + (i == 0 ? pad % full : 0), 'y');
      out.push_back(make_entry(text_value(s), i + 1));
    }
    return out;
  };
  auto first = entries_with_pad(0, full);
  // Encodes the eight unpadded entries as a leaf to learn their real size, so the test does not
  // have to know what the page format adds around them.
  const auto base = ScalarBTreePage::to_canonical_cbor(
      ScalarBTreePage{sorted_by_key(first, kBTreeStringAlgorithm), std::string(kBTreeStringAlgorithm), 0});
  ASSERT_TRUE(base.has_value());
  ASSERT_LT(base->size(), 65536u);
  // A padding character adds exactly one byte: strings from 7004 up to 8192 bytes all have a CBOR
  // length written in two bytes, so the heads do not grow.
  const size_t pad = 65536 - base->size();

  struct Case {
    size_t pad;
    std::vector<size_t> sizes;
  };
  // One extra byte changes the split from 8 and 1 to 7 and 2. A page of exactly the limit is
  // allowed.
  const Case cases[] = {
      {pad, {full, 1}},          // exactly 65536 bytes: the leaf holds all eight
      {pad + 1, {full - 1, 2}},  // one byte over: the eighth moves on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pad);
    const BuiltTree tree = build_stored(entries_with_pad(c.pad, full + 1), 4096, 256, kBTreeStringAlgorithm);
    std::vector<size_t> sizes;
    for (const BuiltPage& p : tree.pages) {
      // The root is left out; the sizes compared are those of the leaves.
      if (p.page->level == 0) sizes.push_back(p.page->entries.size());
    }
    EXPECT_EQ(sizes, c.sizes);
    if (c.pad == pad) {
      EXPECT_EQ(tree.pages.front().bytes.size(), 65536u);
    }
    walk_clean(tree.reference, params(4096, 256), kBTreeStringAlgorithm);
  }
}

TEST_F(TreeStore, BuildKeepsLeavesOfOneRepeatedKey) {
  // Many leaves with the same bounds: their parent still lists its children
  // in the order every internal page must have.
  std::vector<ScalarBTreeLeafEntry> entries;
  // 380 entries of key 42 fill 95 leaves, and the 20 of key 43 fill five more.
  for (uint64_t t = 1; t <= 400; ++t) entries.push_back(int_entry(t <= 380 ? 42 : 43, t));
  const BuiltTree tree = build_stored(entries, 4, 4);
  EXPECT_EQ(walk_clean(tree.reference, params(4, 4)).size(), 400u);
  // All 95 leaves have the bounds 42 to 42, so the walk has to go into each child that matches and
  // may not stop at the first.
  auto eq = walk(tree.reference, params(4, 4), scalar_btree::kOpEq, ByteView(int_key(42)));
  ASSERT_TRUE(eq.has_value()) << eq.error().display();
  EXPECT_EQ(eq->size(), 380u);
}

// ---------------------------------------------------------------------------
// Copy-on-write insert

class CowTree : public TreeStore {
 protected:
  // Inserts `entries` into `reference` in one batch and stores the new pages.
  scalar_btree::InsertedTree insert(const ScalarBTreeReference& reference, BTreeParams p,
                                    const std::vector<ScalarBTreeLeafEntry>& entries) {
    // The batch carries the source, algorithm and limits, and starts with its last two members
    // empty; pages made for one insert are found there by the next.
    BatchContext batch{*source, std::string(kBTreeInt64Algorithm), p, {}, {}};
    auto r = scalar_btree::insert_entries(batch, reference, entries);
    if (!r) {
      ADD_FAILURE() << r.error().display();
      return scalar_btree::InsertedTree{reference, {}};
    }
    // The pages returned must all belong to the new tree. One made by an early insert and replaced
    // by a later one of the same batch may not be among them.
    EXPECT_LE(r->pages.size(), r->reference.page_count);
    put_pages(r->pages);
    return std::move(*r);
  }
  // The level-0 page sizes and bounds below a root, left to right.
  std::vector<std::pair<int64_t, int64_t>> leaf_bounds(const ScalarBTreeReference& ref, BTreeParams p) {
    std::vector<std::pair<int64_t, int64_t>> out;
    const scalar_btree::LoadContext ctx{*source, kBTreeInt64Algorithm, p};
    // An explicit stack replaces recursion. It starts with the root at level height - 1, and
    // load_page refuses a page whose level differs from the one expected.
    std::vector<std::pair<Multihash, uint32_t>> stack{{ref.root, ref.tree_height - 1}};
    while (!stack.empty()) {
      auto [a, level] = stack.back();
      stack.pop_back();
      auto page = scalar_btree::load_page(ctx, a, level);
      EXPECT_TRUE(page.has_value());
      if (!page) return out;
      if (const auto* c = (*page)->entries.internal()) {
        // Children are pushed from last to first, so the leftmost is popped first and the leaves
        // come out from left to right.
        for (auto it = c->rbegin(); it != c->rend(); ++it) stack.emplace_back(it->child_address, level - 1);
      } else {
        const auto& l = *(*page)->entries.leaf();
        out.emplace_back(value_of(l.front()), value_of(l.back()));
      }
    }
    return out;
  }
  static int64_t value_of(const ScalarBTreeLeafEntry& e) {
    // Reverses the key form: the bytes are joined with the most significant first, and flipping
    // the top bit restores the sign. 80 00 .. 05 becomes 5.
    const auto k = *scalar_btree::decode_key(kBTreeInt64Algorithm, e.value.view());
    uint64_t u = 0;
    for (uint8_t b : k) u = (u << 8) | b;
    return static_cast<int64_t>(u ^ (uint64_t{1} << 63));
  }
};

TEST_F(CowTree, SingleLeafWithRoomAndFullLeafSplit) {
  struct Case {
    uint32_t leaf;
    uint64_t pages;
    uint32_t height;
    std::vector<std::pair<int64_t, int64_t>> leaves;
  };
  // With room for 8 the leaf is replaced by one of four entries. With room for 3 it is split into
  // three and one, and since the leaf was the root, a new root is added: three pages and height 2.
  const Case cases[] = {
      {8, 1, 1, {{1, 4}}},
      // Four fit by count: a full leaf and what is left.
      {3, 3, 2, {{1, 3}, {4, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    const BuiltTree tree = build_stored(int_entries({1, 2, 3}), c.leaf, 4);
    ASSERT_EQ(tree.reference.page_count, 1u);
    const auto out = insert(tree.reference, params(c.leaf, 4), {int_entry(4, 9)});
    // Pages are named by their content, so a changed tree has another root, and the old one stays
    // valid and readable.
    EXPECT_NE(out.reference.root, tree.reference.root);
    EXPECT_EQ(out.reference.page_count, c.pages);
    EXPECT_EQ(out.reference.tree_height, c.height);
    EXPECT_EQ(out.reference.total_entries, 4u);
    // The sole leaf of the old tree was on the path, so nothing could be kept and the new tree
    // consists of new pages alone.
    EXPECT_EQ(out.pages.size(), c.pages);
    EXPECT_EQ(leaf_bounds(out.reference, params(c.leaf, 4)), c.leaves);
    walk_clean(out.reference, params(c.leaf, 4));
  }
}

TEST_F(CowTree, SplitsAreUnevenAtEveryLevel) {
  // Leaves of two under a root of three children.
  const BuiltTree tree = build_stored(int_entries({10, 20, 30, 40, 50, 60}), 2, 3);
  ASSERT_EQ(tree.reference.tree_height, 2u);
  // 45 joins [30, 40], which splits into a full [30, 40] and [45]; the
  // root's four children become pages of three and one under a new root.
  const auto out = insert(tree.reference, params(2, 3), {int_entry(45, 7)});
  EXPECT_EQ(out.reference.tree_height, 3u);
  // Four leaves, two pages of level 1 and the new root. The count includes the leaves [10, 20] and
  // [50, 60], which were not rewritten.
  EXPECT_EQ(out.reference.page_count, 4u + 1 + 1 + 1);
  EXPECT_EQ(leaf_bounds(out.reference, params(2, 3)),
            (std::vector<std::pair<int64_t, int64_t>>{{10, 20}, {30, 40}, {45, 45}, {50, 60}}));
  const scalar_btree::LoadContext ctx{*source, kBTreeInt64Algorithm, params(2, 3)};
  auto root = scalar_btree::load_page(ctx, out.reference.root, 2);
  ASSERT_TRUE(root.has_value());
  std::vector<size_t> sizes;
  for (const auto& c : *(*root)->entries.internal()) {
    sizes.push_back((*scalar_btree::load_page(ctx, c.child_address, 1))->entries.size());
  }
  // The first page is left full and the second gets the rest, the same rule as for leaves; an even
  // split would give 2 and 2.
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 1}));
  walk_clean(out.reference, params(2, 3));
}

TEST_F(CowTree, ChoosesTheLastChildWhoseKeyMinIsAtMostTheKey) {
  struct Case {
    const char* name;
    std::vector<ScalarBTreeLeafEntry> initial;
    int64_t inserted;
    std::vector<std::pair<int64_t, int64_t>> leaves;
  };
  // In the first row 5 joins [10, 20], and the three entries split into [5, 10] and [20]. In the
  // second, choosing the first child instead would leave a leaf [30, 35] in the result, so the
  // bounds tell the two choices apart.
  const Case cases[] = {
      {"below every key_min: the first child",
       int_entries({10, 20, 30, 40, 50, 60}),
       5,
       {{5, 10}, {20, 20}, {30, 40}, {50, 60}}},
      // Two children start at 30; the later one, [30, 35], takes the entry.
      {"equal to several key_min: the last of them",
       int_entries({30, 30, 30, 35, 40, 45}),
       30,
       {{30, 30}, {30, 30}, {35, 35}, {40, 45}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Up to eight children fit the root, so the split of a leaf does not spread upward and the
    // leaves are all there is to compare.
    const BuiltTree tree = build_stored(c.initial, 2, 8);
    const auto out = insert(tree.reference, params(2, 8), {int_entry(c.inserted, 99)});
    EXPECT_EQ(leaf_bounds(out.reference, params(2, 8)), c.leaves);
    walk_clean(out.reference, params(2, 8));
  }
}

TEST_F(CowTree, InsertsOfOneBatchMeetInOneProducedLeaf) {
  const auto single = build_stored(int_entries({10, 20, 30, 40}), 4, 4);
  // With the cache off, a second load of the old leaf would appear as a second get.
  use_cache(0);
  store->clear();
  // The tree was built with leaves of 4 and is extended with a limit of 8, so both entries fit
  // without a split.
  const auto out = insert(single.reference, params(8, 4), {int_entry(15, 7), int_entry(25, 8)});
  // The old leaf once; the second insert found the first's leaf in memory.
  EXPECT_EQ(store->count("get"), 1u);
  // One page and not two: the leaf made by the first insert was replaced by the second and is
  // dropped from the result.
  ASSERT_EQ(out.pages.size(), 1u);
  EXPECT_EQ(out.reference.page_count, 1u);
  EXPECT_EQ(out.pages.front().page->entries.size(), 6u);
  EXPECT_EQ(walk_clean(out.reference, params(8, 4)).size(), 6u);

  // Under a root: the second leaf and the root are written, the first kept.
  std::vector<ScalarBTreeLeafEntry> ten;
  for (int64_t v = 1; v <= 10; ++v) ten.push_back(int_entry(v * 10, static_cast<uint64_t>(v)));
  // Ten values make a leaf of 10 to 80, a leaf of 90 and 100, and a root.
  const auto two_level = build_stored(ten, 8, 4);
  ASSERT_EQ(two_level.reference.page_count, 3u);
  BatchContext batch{*source, std::string(kBTreeInt64Algorithm), params(8, 4), {}, {}};
  auto r = scalar_btree::insert_entries(batch, two_level.reference, {int_entry(95, 50), int_entry(96, 51)});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The pages have moved into the result, so the batch holds none when the call returns.
  EXPECT_TRUE(batch.produced.empty());
  EXPECT_EQ(r->reference.page_count, 3u);
  ASSERT_EQ(r->pages.size(), 2u);
  for (const BuiltPage& p : r->pages) {
    // The second leaf grows from 2 entries to 4, and the rewritten root still has its 2 children.
    EXPECT_EQ(p.page->entries.size(), p.page->level == 0 ? 4u : 2u);
  }
  put_pages(r->pages);
  EXPECT_EQ(walk_clean(r->reference, params(8, 4)).size(), 12u);
}

TEST_F(CowTree, CorruptChildBoundsAreRefusedBeforeAnythingIsProduced) {
  const BuiltTree tree = build_stored(int_entries({10, 20, 30, 40}), 2, 4);
  const auto& root = *tree.pages.back().page->entries.internal();
  std::vector<ScalarBTreeInternalEntry> lying = root;
  // The second leaf really ends at 40. The false bound of 41 still leaves the root well ordered,
  // so it can be encoded and stored, and only a look at the child reveals it.
  lying[1].key_max = Bytes::copy_from(ByteView(int_key(41)));
  const Multihash bad_root = put_page(ScalarBTreePage{lying, std::string(kBTreeInt64Algorithm), 1});
  BatchContext batch{*source, std::string(kBTreeInt64Algorithm), params(2, 4), {}, {}};
  // 35 is sent to the second child, whose lowest key is 30, so the insert does reach the false
  // bound. A walk that trusted it would misjudge which pages can match.
  auto r = scalar_btree::insert_entries(batch, ScalarBTreeReference{bad_root, 3, 4, 2}, {int_entry(35, 9)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DatasetError::protocol("scalar B-tree child bounds do not match the addressed page"));
  EXPECT_TRUE(batch.produced.empty());
}

// The insert path loads its pages as the walks do: a page at another level,
// one that does not decode, one of another algorithm and one missing from
// the store are each refused before anything is produced.
TEST_F(CowTree, PagesOnTheInsertPathAreHeldToTheWalksChecks) {
  const BuiltTree tree = build_stored(int_entries({10, 20, 30, 40}), 2, 4);
  const Multihash leaf = tree.pages.front().address;
  const std::vector<uint8_t> garbage{0x01, 0x02};
  const Multihash garbage_address = Multihash::hash_bytes(ByteView(garbage));
  put_bytes(garbage_address, ByteView(garbage));
  // The hash of no bytes. None of the stored pages has it, so the read itself fails.
  const Multihash absent = Multihash::hash_bytes({});
  struct Case {
    const char* name;
    Multihash root;
    std::string_view algorithm;
    DatasetError::Kind kind;
    std::string message;
  };
  // Three of the roots exist in the store and break one rule each, which gives a protocol error.
  // The missing one gives a connector error, so a caller can tell a bad tree from a failed read.
  const Case cases[] = {
      {"leaf where level 1 was expected", leaf, kBTreeInt64Algorithm, DatasetError::Kind::Protocol,
       "scalar B-tree page level 0 does not match expected 1"},
      {"undecodable root", garbage_address, kBTreeInt64Algorithm, DatasetError::Kind::Protocol,
       "decode scalar B-tree page " + garbage_address.display() + ": "},
      {"algorithm", tree.reference.root, kBTreeFloat64Algorithm, DatasetError::Kind::Protocol,
       "scalar B-tree page algorithm `kelvora.btree-int64` does not match `kelvora.btree-float64`"},
      {"missing root", absent, kBTreeInt64Algorithm, DatasetError::Kind::Connector,
       "GET scalar B-tree page " + source->page_key(absent)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_cache(0);
    // The batch is made here and not through the insert helper, so that `produced` can be
    // inspected after the failure.
    BatchContext batch{*source, std::string(c.algorithm), params(2, 4), {}, {}};
    auto r = scalar_btree::insert_entries(batch, ScalarBTreeReference{c.root, 3, 4, 2}, {int_entry(35, 9)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
    EXPECT_TRUE(batch.produced.empty());
  }
}

TEST_F(CowTree, AnIdenticalEntryIsKeptTwice) {
  const BuiltTree tree = build_stored(int_entries({1, 2, 3}), 8, 4);
  // Builds the list again and takes the entry of value 2 and time 2, equal in all fields to the
  // one stored. The tree holds a collection with repeats and not a set.
  const ScalarBTreeLeafEntry again = int_entries({1, 2, 3})[1];
  const auto out = insert(tree.reference, params(8, 4), {again});
  const auto all = walk_clean(out.reference, params(8, 4));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1], again);
  EXPECT_EQ(all[2], again);
}

TEST_F(CowTree, RefusesFanoutsBelowTwo) {
  const BuiltTree tree = build_stored(int_entries({1, 2, 3}), 8, 4);
  // The tree was built with valid limits, so the internal fanout of 1 comes from the batch alone.
  // Pages with a single child could not reduce the number of pages from one level to the next.
  BatchContext batch{*source, std::string(kBTreeInt64Algorithm), params(8, 1), {}, {}};
  auto r = scalar_btree::insert_entries(batch, tree.reference, {int_entry(4)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DatasetError::protocol("scalar B-tree fanouts must be at least two"));
}

TEST_F(CowTree, ManyBatchesKeepTheTreeWhole) {
  // Random keys, many repeats, several batches: after each the new tree
  // walks with exactly its declared pages and entries, in key order.
  std::mt19937 rng(42);
  // There are just 61 different values for 340 entries in the end, so keys repeat often and runs
  // of them cross page boundaries.
  std::uniform_int_distribution<int64_t> value(-30, 30);
  std::vector<ScalarBTreeLeafEntry> all;
  uint64_t t = 1;
  for (int i = 0; i < 40; ++i) all.push_back(int_entry(value(rng), t++));
  const BuiltTree tree = build_stored(all, 4, 3);
  ScalarBTreeReference ref = tree.reference;
  for (int round = 0; round < 5; ++round) {
    std::vector<ScalarBTreeLeafEntry> batch;
    for (int i = 0; i < 60; ++i) batch.push_back(int_entry(value(rng), t++));
    // Each round inserts into the reference left by the one before, so damage from an early batch
    // would carry into later ones.
    const auto out = insert(ref, params(4, 3), batch);
    all.insert(all.end(), batch.begin(), batch.end());
    ref = out.reference;
    EXPECT_EQ(ref.total_entries, all.size());
    const auto walked = walk_clean(ref, params(4, 3));
    // Keys alone are compared. For entries with equal keys this test sets no order, since an
    // insert places them by key_min and not by their full sort fields.
    std::vector<int64_t> got;
    for (const auto& e : walked) got.push_back(value_of(e));
    std::vector<int64_t> want;
    for (const auto& e : all) want.push_back(value_of(e));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// ---------------------------------------------------------------------------
// Batch merge

class MergeTree : public CowTree {
 protected:
  // Merges `entries` into `reference` and stores the new pages.
  scalar_btree::InsertedTree merge(const ScalarBTreeReference& reference, BTreeParams p,
                                   std::vector<ScalarBTreeLeafEntry> entries,
                                   std::string_view algorithm = kBTreeInt64Algorithm) {
    // merge_entries takes the source and limits directly, with no batch object, and the entries by
    // value, so a caller that needs them later must copy them first.
    auto r = scalar_btree::merge_entries(*source, algorithm, p, reference, std::move(entries));
    if (!r) {
      ADD_FAILURE() << r.error().display();
      return scalar_btree::InsertedTree{reference, {}};
    }
    // As with an insert, the new pages are a part of the new tree, so there cannot be more of them
    // than it declares.
    EXPECT_LE(r->pages.size(), r->reference.page_count);
    put_pages(r->pages);
    return std::move(*r);
  }
  // The entries a predicate selects, in the full entry order.
  std::vector<ScalarBTreeLeafEntry> selected(const ScalarBTreeReference& ref, BTreeParams p, uint8_t op, ByteView q,
                                             std::string_view algorithm) {
    auto r = walk(ref, p, op, q, algorithm);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    // Two trees with the same entries may cut their pages at different places and give equal keys
    // in a different order. Sorting both sides leaves the question of which entries were selected.
    return r ? sorted_by_key(std::move(*r), algorithm) : std::vector<ScalarBTreeLeafEntry>{};
  }
};

ScalarBTreeLeafEntry packed_entry(std::vector<uint8_t> value, uint64_t t) {
  // A thousand entries share a bucket address, as t / 1000 gives 0 for t up to 999 and then 1.
  // Offsets go up in steps of 16 to match the size, so the fields look as varied as in a real pack
  // and the entries take their full encoded size.
  ScalarBTreeLeafEntry e = make_entry(std::move(value), 1700000000000000000ull + t, static_cast<uint8_t>(t / 1000));
  e.pack_offset = static_cast<uint32_t>(t * 16);
  e.byte_size = 16;
  return e;
}

// A value of `length` bytes of text, distinct per `seed`, its order set by
// its first bytes.
std::vector<uint8_t> long_text(uint32_t seed, size_t length) {
  // Seed 100 gives `3-100` filled up with `w`. The remainder by 97 in front scatters the order,
  // and the full seed after it keeps two texts from being equal, as the fill is a letter and
  // cannot extend the number.
  std::string s = std::to_string(seed % 97) + "-" + std::to_string(seed);
  s.resize(length, static_cast<char>('a' + seed % 26));
  return text_value(s);
}

// Entries appended in sorted, reversed, random, repeated-key and long-string
// batches: after each batch the merged tree holds exactly the entries a bulk
// build of all of them holds, and every predicate selects the same ones.
TEST_F(MergeTree, AppendsAnswerAsABulkBuildOfTheSameEntries) {
  struct Case {
    const char* name;
    std::string_view algorithm;
    BTreeParams params;
    // The value of the i-th entry made.
    std::function<std::vector<uint8_t>(uint32_t)> value;
    uint32_t first;
    uint32_t batch;
  };
  // Both the generator's seed and the list are fixed, so value i is the same whenever a case asks
  // for it.
  std::mt19937 rng(7);
  std::vector<int64_t> noise(2000);
  for (int64_t& v : noise) v = std::uniform_int_distribution<int64_t>(-1000000, 1000000)(rng);
  // The remainder by 4 of a signed number gives -3 to 3, so the repeated keys are seven in all.
  // The reversed row widens i to a signed type before negating it, since an unsigned negation
  // would wrap. The long strings are between 8188 and 8190 bytes, close below the 8192 limit, so
  // their leaves are full by size after a few entries and nowhere near 4096.
  const Case cases[] = {
      {"sorted", kBTreeInt64Algorithm, params(8, 4), [](uint32_t i) { return int_value(i); }, 40, 27},
      {"reverse", kBTreeInt64Algorithm, params(8, 4), [](uint32_t i) { return int_value(-int64_t{i}); }, 40, 27},
      {"random", kBTreeInt64Algorithm, params(8, 4), [&](uint32_t i) { return int_value(noise[i]); }, 40, 27},
      {"random, one entry per batch", kBTreeInt64Algorithm, params(4, 3),
       [&](uint32_t i) { return int_value(noise[i]); }, 30, 1},
      {"repeated keys", kBTreeInt64Algorithm, params(4, 3), [&](uint32_t i) { return int_value(noise[i] % 4); }, 10,
       23},
      {"strings near the key limit", kBTreeStringAlgorithm, params(4096, 256),
       [](uint32_t i) { return long_text(i * 7919 % 1000, 8190 - i % 3); }, 20, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t made = 0;
    // `made` goes on counting from one call to the next, so each entry has its own time and the
    // generators continue where the last batch ended.
    const auto batch = [&](uint32_t n) {
      std::vector<ScalarBTreeLeafEntry> out;
      for (uint32_t i = 0; i < n; ++i, ++made) out.push_back(make_entry(c.value(made), made + 1));
      return out;
    };
    std::vector<ScalarBTreeLeafEntry> all = batch(c.first);
    ScalarBTreeReference ref = build_stored(all, c.params.leaf_fanout, c.params.internal_fanout, c.algorithm).reference;
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      // The copy into `all` has to come before the merge, which moves `added` away.
      std::vector<ScalarBTreeLeafEntry> added = batch(c.batch);
      all.insert(all.end(), added.begin(), added.end());
      ref = merge(ref, c.params, std::move(added), c.algorithm).reference;
      ASSERT_EQ(ref.total_entries, all.size());
      const auto sorted_all = sorted_by_key(all, c.algorithm);
      EXPECT_EQ(sorted_by_key(walk_clean(ref, c.params, c.algorithm), c.algorithm), sorted_all);
      // Built anew from all entries so far and used as the reference answer. Storing it beside the
      // merged tree is harmless, as pages are named by content and equal ones share an address.
      const ScalarBTreeReference bulk =
          build_stored(all, c.params.leaf_fanout, c.params.internal_fanout, c.algorithm).reference;
      // Keys held at both ends, inside, and ones held by no entry.
      std::vector<std::vector<uint8_t>> queries;
      for (size_t at : {size_t{0}, sorted_all.size() / 3, sorted_all.size() - 1}) {
        queries.push_back(*scalar_btree::decode_key(c.algorithm, sorted_all[at].value.view()));
      }
      // `made` is the number of the next entry, so this value belongs to one that has not been
      // created yet. It often falls in a gap between keys or beyond them.
      queries.push_back(*scalar_btree::decode_key(c.algorithm, ByteView(c.value(made + 1))));
      queries.push_back({});
      for (const auto& q : queries) {
        using namespace scalar_btree;
        for (uint8_t op : {kOpEq, kOpNe, kOpLt, kOpLe, kOpGt, kOpGe}) {
          // The empty query is meant for strings, whose keys vary in length. An integer key has
          // eight bytes.
          if (q.empty() && c.algorithm != kBTreeStringAlgorithm) continue;
          SCOPED_TRACE(testing::Message() << "op " << int(op));
          // Both sides go through the same walk and differ in the shape of their trees, so a
          // difference points to pages or bounds the merge got wrong.
          EXPECT_EQ(selected(ref, c.params, op, ByteView(q), c.algorithm),
                    selected(bulk, c.params, op, ByteView(q), c.algorithm));
        }
      }
    }
  }
}

// Ten appends of random values leave about the pages a bulk build of the same
// entries makes: the merge fills pages as the bulk build does.
TEST_F(MergeTree, RandomAppendsStayAsCompactAsABulkBuild) {
  struct Case {
    const char* name;
    BTreeParams params;
    uint32_t first;
    uint32_t batch;
  };
  // The last row starts with 400 entries in 25 leaves and adds 20 at a time, so a batch cannot
  // reach all leaves. This is where a merge that tidies just what it touches could let the tree
  // grow loose.
  const Case cases[] = {
      // Leaves end at the 64-KiB limit (about 1,000 entries), roots at 256.
      {"default fanouts", params(4096, 256), 3000, 3000},
      {"small fanouts, many levels", params(16, 4), 200, 200},
      {"batches smaller than the leaf count", params(16, 4), 400, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(11);
    uint64_t t = 0;
    const auto batch = [&](uint32_t n) {
      std::vector<ScalarBTreeLeafEntry> out;
      // The shift leaves 63 random bits, so the value fits an int64 without turning negative, and
      // repeats are very unlikely.
      for (uint32_t i = 0; i < n; ++i) out.push_back(packed_entry(int_value(static_cast<int64_t>(rng() >> 1)), ++t));
      return out;
    };
    std::vector<ScalarBTreeLeafEntry> all = batch(c.first);
    ScalarBTreeReference ref = build_stored(all, c.params.leaf_fanout, c.params.internal_fanout).reference;
    // Counting from 1 gives nine merges, which with the first build makes ten batches.
    for (int round = 1; round < 10; ++round) {
      std::vector<ScalarBTreeLeafEntry> added = batch(c.batch);
      all.insert(all.end(), added.begin(), added.end());
      ref = merge(ref, c.params, std::move(added)).reference;
    }
    const uint64_t bulk_pages = build_stored(all, c.params.leaf_fanout, c.params.internal_fanout).reference.page_count;
    ASSERT_EQ(ref.total_entries, all.size());
    EXPECT_EQ(walk_clean(ref, c.params).size(), all.size());
    // Pages per entry within 1.5 times the bulk build's.
    EXPECT_LE(ref.page_count * 2, bulk_pages * 3) << ref.page_count << " pages, bulk " << bulk_pages;
  }
}

// A batch reads each page it reaches once and writes each page it replaces
// once: what lands in one place rewrites one path (and at most a neighbour
// a level), whatever the tree holds.
TEST_F(MergeTree, ReachedPagesAreReadOnceAndWrittenOnce) {
  struct Case {
    const char* name;
    uint32_t stored;
    std::vector<int64_t> added;
  };
  // Stored keys are multiples of 10, so 1001 to 1003 fall between 1000 and 1010, inside the leaf
  // of 960 to 1030. That leaf is full with 8 entries and must split. The values from 900001 lie
  // beyond the largest stored key, 49990, and go to the right edge.
  const Case cases[] = {
      {"three values into one leaf of a small tree", 200, {1001, 1002, 1003}},
      {"three values into one leaf of a large tree", 5000, {1001, 1002, 1003}},
      {"past the largest key of a small tree", 200, {900001, 900002, 900003, 900004, 900005, 900006}},
      {"past the largest key of a large tree", 5000, {900001, 900002, 900003, 900004, 900005, 900006}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScalarBTreeLeafEntry> stored;
    for (uint32_t i = 0; i < c.stored; ++i) stored.push_back(int_entry(int64_t{i} * 10, i + 1));
    const ScalarBTreeReference ref = build_stored(stored, 8, 4).reference;
    std::vector<ScalarBTreeLeafEntry> added;
    // The times start above a million, apart from those of the stored entries.
    for (int64_t v : c.added) added.push_back(int_entry(v, 1000000 + static_cast<uint64_t>(v)));
    // Without a cache, reading one page twice shows in the count.
    use_cache(0);
    store->clear();
    const auto out = merge(ref, params(8, 4), added);
    // One path and at most a neighbour a level read; at most two pages a
    // level and a new root written.
    EXPECT_LE(page_reads(), 2u * ref.tree_height);
    EXPECT_LE(out.pages.size(), 2u * ref.tree_height + 1);
    MultihashSet distinct;
    // insert returns true for a repeat, so a page returned twice fails here.
    for (const BuiltPage& p : out.pages) EXPECT_FALSE(distinct.insert(p.address));
    EXPECT_EQ(walk_clean(out.reference, params(8, 4)).size(), c.stored + c.added.size());
  }
}

// A tree grown by single inserts (a leaf split into a full one and one of
// one entry) stays readable, and a batch that reaches its pages packs them
// as a bulk build would.
TEST_F(MergeTree, HealsATreeTheSingleInsertsLeftSparse) {
  // A fixed seed matters here, as the page counts below depend on where the values fall.
  std::mt19937_64 rng(5);
  uint64_t t = 0;
  const auto batch = [&](uint32_t n) {
    std::vector<ScalarBTreeLeafEntry> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(int_entry(static_cast<int64_t>(rng() >> 1), ++t));
    return out;
  };
  std::vector<ScalarBTreeLeafEntry> all = batch(32);
  const BTreeParams p = params(16, 4);
  ScalarBTreeReference ref = build_stored(all, 16, 4).reference;
  std::vector<ScalarBTreeLeafEntry> inserted = batch(600);
  // All 600 go in as one batch, but the insert path places them one by one and splits a full leaf
  // of 16 into 16 and 1.
  ref = insert(ref, p, inserted).reference;
  all.insert(all.end(), inserted.begin(), inserted.end());
  // A bulk build of the 632 entries takes 40 leaves and 14 pages above them, 54 in all, so the
  // inserted tree must have more than 108. This makes sure that there is something to repair
  // before the merge is judged.
  ASSERT_GT(ref.page_count, 2 * build_stored(all, 16, 4).reference.page_count);

  // One entry: read and answered as before.
  std::vector<ScalarBTreeLeafEntry> one = batch(1);
  all.insert(all.end(), one.begin(), one.end());
  // `one` is passed by copy. The merge has to accept the half-empty pages it meets, as a page may
  // hold fewer entries than its fanout.
  ref = merge(ref, p, one).reference;
  EXPECT_EQ(sorted_by_key(walk_clean(ref, p), kBTreeInt64Algorithm), sorted_by_key(all, kBTreeInt64Algorithm));

  // A batch reaching every leaf: as compact as the bulk build.
  std::vector<ScalarBTreeLeafEntry> spread = batch(300);
  all.insert(all.end(), spread.begin(), spread.end());
  ref = merge(ref, p, spread).reference;
  EXPECT_EQ(sorted_by_key(walk_clean(ref, p), kBTreeInt64Algorithm), sorted_by_key(all, kBTreeInt64Algorithm));
  // 933 entries make 79 pages in a bulk build, so at most 118 are allowed after this merge.
  EXPECT_LE(ref.page_count * 2, build_stored(all, 16, 4).reference.page_count * 3);
}

TEST_F(MergeTree, RefusalsBeforeAnythingIsMade) {
  const BuiltTree tree = build_stored(int_entries({10, 20, 30, 40}), 2, 4);
  const auto& root = *tree.pages.back().page->entries.internal();
  std::vector<ScalarBTreeInternalEntry> lying = root;
  // The same false bound as in the insert test: the second leaf ends at 40 while its parent says
  // 41.
  lying[1].key_max = Bytes::copy_from(ByteView(int_key(41)));
  const Multihash bad_bounds = put_page(ScalarBTreePage{lying, std::string(kBTreeInt64Algorithm), 1});
  struct Case {
    const char* name;
    ScalarBTreeReference reference;
    BTreeParams params;
    std::string message;
  };
  // The first two rows declare counts that fit a tree of two leaves and a root, so the refusal has
  // to come from the pages. The last two use the good root and fail on the limits or on the entry
  // count of 0.
  const Case cases[] = {
      {"child bounds",
       {bad_bounds, 3, 4, 2},
       params(2, 4),
       "scalar B-tree child bounds do not match the addressed page"},
      {"a leaf where level 1 was expected",
       {tree.pages.front().address, 3, 4, 2},
       params(2, 4),
       "scalar B-tree page level 0 does not match expected 1"},
      {"fanout below two", tree.reference, params(2, 1), "scalar B-tree fanouts must be at least two"},
      {"zero count", {tree.reference.root, 3, 0, 2}, params(2, 4), "scalar B-tree reference contains a zero count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 15 belongs to the first leaf and 35 to the second, so the merge has to visit both children
    // and cannot miss the one with the false bound.
    auto r = scalar_btree::merge_entries(*source, kBTreeInt64Algorithm, c.params, c.reference,
                                         {int_entry(15, 9), int_entry(35, 9)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DatasetError::protocol(c.message));
  }
}

}  // namespace scalar_btree_tree_test
}  // namespace kelvora
