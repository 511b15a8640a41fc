/*
 * Checks appends to a stored track index that add replacement pages next to the old ones and leave
 * the old pages as they are. A tree is built, its pages are put into a memory connector, and
 * append_copy_on_write or append_spatial returns new pages together with a new reference or index.
 * The tests put those pages themselves before walking the new tree, because the walk fetches pages
 * from the store by address. Success is judged by comparing the walk before and after: which
 * addresses are shared, where entries landed, and whether the reference's totals match. Refusals
 * cover bad arguments, references that misdeclare their tree, and damaged pages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/pager/copy_on_write.h"
#include "support/error_text.h"

namespace kelvora::pager {
namespace pager_copy_on_write_test {

using test::error_text;

// Gives a repeatable address for a label, so distinct labels stand for distinct objects without
// any payload being stored.
Multihash address_of(const std::string& s) { return Multihash::hash_bytes(as_bytes(s)); }

// t sets the start and t + 1 the end, while n affects the address alone. Two fragments with the
// same t and different n are therefore distinct entries that tie on time.
FragmentEntry fragment(uint64_t t, uint64_t n) {
  return FragmentEntry{t, t + 1, 100, address_of("fragment " + std::to_string(n)), false, std::nullopt};
}

// Starts ascend from first, and the same number feeds the address: fragments(1000, 1200) has
// starts 1000 to 2199.
std::vector<FragmentEntry> fragments(uint64_t first, size_t count) {
  std::vector<FragmentEntry> out;
  for (uint64_t i = 0; i < count; ++i) out.push_back(fragment(first + i, first + i));
  return out;
}

// n shifts the time range as well as the address, and the coverage assertions rely on that:
// bucket("01", 3) spans 103 to 203. The cell text must parse as a base-2 key, since value() is
// taken unchecked.
SpatialBucketEntry bucket(std::string_view cell, uint64_t n) {
  return SpatialBucketEntry{SpatialKey::from_base2(cell).value(),      100 + n,      200 + n,     64,
                            address_of("bucket " + std::to_string(n)), std::nullopt, std::nullopt};
}

// What a reader finds walking a tree from its root.
struct Walk {
  // A set, so a page reached through two parents is counted once, as page_count is expected to
  // count it.
  std::set<std::string> pages;
  // Kept in the root's own order, so prefixes and suffixes can be compared across an append. Empty
  // when the root is a leaf.
  std::vector<Multihash> root_children;
  // Left-to-right leaf contents, filled for fragment leaves alone; other kinds still add to items.
  std::vector<std::vector<FragmentEntry>> leaves;
  uint64_t items = 0;
  // Levels counted with the root as 1, so a lone leaf gives 1.
  uint32_t height = 0;
  // Largest child count met on an internal page; stays 0 when there is none.
  uint32_t widest = 0;
};

struct Store : ::testing::Test {
  // text is moved into modality_text, so the parse and the track must read the member and not the
  // moved-from argument.
  Store(std::string text, ObjectKind kind)
      : kind(kind),
        modality_text(std::move(text)),
        modality(ModalityTag::parse(modality_text).value()),
        track{modality_text, modality, "continuous", {0, 1}, address_of("track"), timeline, TrackKind::Continuous,
              kind} {}

  // Members are initialized in the order declared here, whatever the constructor's list says.
  // timeline and modality_text must stay ahead of modality and track, which are built from them.
  ObjectKind kind;
  std::shared_ptr<MemoryConnector> store = MemoryConnector::create();
  Multihash timeline = address_of("timeline");
  std::string modality_text;
  ModalityTag modality;
  ResolvedTrackEntry track;

  std::string path(const Multihash& address) const {
    return ObjectKey::track_index_page(timeline, modality, address).to_path();
  }
  // ASSERT_TRUE leaves this helper alone: after a failed put the test is marked failed, but the
  // caller keeps running. With no precondition, storing a page again at its address is accepted.
  void put(const std::vector<PageBody>& pages) {
    for (const PageBody& p : pages) {
      ASSERT_TRUE(store->put(path(p.address), Bytes::copy_from(p.bytes), PutPrecondition::none()));
    }
  }
  // Fits an index that came out paged. std::get throws if the builder kept the entries inline.
  PagedReference store_tree(const BuiltIndex& built) {
    put(built.pages);
    return std::get<PagedReference>(built.index.value());
  }
  // Decodes under the fixture's kind. A missing or undecodable page ends the test through value(),
  // so this is meant for pages known to be sound.
  IndexPage page(const Multihash& address) {
    return IndexPage::decode(store->get(path(address), std::nullopt).value().bytes.view(), kind).value();
  }
  // Goes breadth first with the depth carried beside each address, which keeps leaves of equal
  // depth in left-to-right order. Visited pages are not skipped, so a cycle would never end; call
  // it on trees expected to be well formed.
  Walk walk(const PagedReference& reference) {
    Walk w;
    std::deque<std::pair<Multihash, uint32_t>> queue{{reference.root, 1}};
    while (!queue.empty()) {
      auto [address, depth] = queue.front();
      queue.pop_front();
      w.pages.insert(address.to_base32());
      w.height = std::max(w.height, depth);
      const IndexPage p = page(address);
      // The page's content decides between internal and leaf, not its depth. A leaf at an
      // unexpected level is still counted and shows up in the height.
      if (const auto* children = std::get_if<std::vector<IndexChild>>(&p.entries)) {
        w.widest = std::max<uint32_t>(w.widest, static_cast<uint32_t>(children->size()));
        for (const IndexChild& c : *children) {
          if (depth == 1) w.root_children.push_back(c.child_address);
          queue.emplace_back(c.child_address, depth + 1);
        }
      } else {
        w.items += p.size();
        if (const auto* f = std::get_if<std::vector<FragmentEntry>>(&p.entries)) w.leaves.push_back(*f);
      }
    }
    return w;
  }
  // The reference describes exactly the tree a reader walks.
  void expect_exact(const PagedReference& reference) {
    // The pages must already be in the store. Three totals have to match exactly, but fanout is an
    // upper bound, because a tree may keep a declared width that no page reaches any more.
    const Walk w = walk(reference);
    EXPECT_EQ(w.pages.size(), reference.page_count);
    EXPECT_EQ(w.items, reference.total_items);
    EXPECT_EQ(w.height, reference.tree_height);
    EXPECT_LE(w.widest, reference.fanout);
  }
};

struct Fragments : Store {
  Fragments() : Store("video.h264", ObjectKind::Fragment) {}
};
struct Buckets : Store {
  Buckets() : Store("embedding.f32.dim=4.bucketed", ObjectKind::SpatialBucket) {}
};
struct Batches : Store {
  Batches() : Store("sensor.f32.bucket=1000", ObjectKind::TimeBucketedBatch) {}
};

TEST_F(Fragments, LaterEntriesRewriteOnlyTheRightmostPath) {
  // The last stored start is 2199, so the new starts 8000 and 9000 both route to the last leaf.
  const PagedReference old = store_tree(build_fragment_index(track.modality, fragments(1000, 1200)).value());
  const Walk before = walk(old);
  ASSERT_GE(before.root_children.size(), 4u);

  // The new entries are passed out of order, 9000 before 8000; the checks at the end find them
  // sorted.
  auto appended = append_copy_on_write(*store, track, {fragment(9000, 1), fragment(8000, 2)}, old, 256);
  ASSERT_TRUE(appended) << appended.error().display();
  put(appended->pages);
  const PagedReference& next = appended->reference;
  EXPECT_EQ(next.total_items, old.total_items + 2);
  EXPECT_EQ(next.tree_height, 2u);
  expect_exact(next);

  const Walk after = walk(next);
  // Every leaf but the last is shared; the last leaf and the root are new.
  const size_t kept = before.root_children.size() - 1;
  // Also guards the comparison below, where std::equal would read past the end of a shorter second
  // list.
  ASSERT_GE(after.root_children.size(), before.root_children.size());
  EXPECT_TRUE(
      std::equal(before.root_children.begin(), before.root_children.begin() + kept, after.root_children.begin()));
  // One root plus the children after the kept ones. With 5 old children, kept is 4: without a
  // split there are 5 children and 2 pages, and a split in two gives 6 children and 3 pages.
  EXPECT_EQ(appended->pages.size(), 1 + after.root_children.size() - kept);
  // Parents need their children's addresses, so the root comes last in the list.
  EXPECT_EQ(appended->pages.back().address, next.root);
  EXPECT_EQ(after.leaves.back().back(), fragment(9000, 1));
  EXPECT_EQ(after.leaves.back()[after.leaves.back().size() - 2], fragment(8000, 2));
}

TEST_F(Fragments, EarlierEntriesLandInTheFirstChild) {
  const PagedReference old = store_tree(build_fragment_index(track.modality, fragments(1000, 1200)).value());
  const Walk before = walk(old);
  // Start 5 is below 1000, the smallest stored start, so it belongs to the first child.
  auto appended = append_copy_on_write(*store, track, {fragment(5, 7)}, old, 256);
  ASSERT_TRUE(appended) << appended.error().display();
  put(appended->pages);
  expect_exact(appended->reference);
  const Walk after = walk(appended->reference);
  EXPECT_EQ(after.leaves.front().front(), fragment(5, 7));
  // The first child was replaced (split into evened leaves if it overflowed);
  // all its siblings keep their addresses, and no leaf went anywhere else.
  const size_t grown = after.root_children.size() - before.root_children.size();
  EXPECT_TRUE(std::equal(before.root_children.begin() + 1, before.root_children.end(),
                         after.root_children.begin() + 1 + grown));
  // grown + 1 leaves stand in for the first child, and one new root is added: 2 pages without a
  // split, 3 after a split in two.
  EXPECT_EQ(appended->pages.size(), grown + 2);
  if (grown > 0) {
    // An unsigned form of "differs by at most one". Leaf 0 holding one fewer, the same or one more
    // entry gives 0, 1 or 2; with 199 and 200 the subtraction wraps and the added 1 brings it back
    // to 0.
    EXPECT_LE(after.leaves[0].size() - after.leaves[1].size() + 1, 2u);
  }
}

TEST_F(Fragments, SplitLeavesDifferByAtMostOneAndTheRootGrowsALevel) {
  // Entries of one encoded size: equal times, distinct addresses.
  std::vector<FragmentEntry> first;
  // Twenty entries fit one leaf. Such a tree has height 1 and declares fanout 0, as it has no
  // internal page.
  for (uint64_t i = 0; i < 20; ++i) first.push_back(fragment(500, i));
  const PagedReference old = store_tree(build_fragment_index(track.modality, first).value());
  ASSERT_EQ(old.tree_height, 1u);
  ASSERT_EQ(old.fanout, 0u);

  std::vector<FragmentEntry> added;
  // The starts all tie at 500, so arrival order is what places old entries before new ones. 480
  // additions bring the total to 500.
  for (uint64_t i = 20; i < 500; ++i) added.push_back(fragment(500, i));
  auto appended = append_copy_on_write(*store, track, added, old, 256);
  ASSERT_TRUE(appended) << appended.error().display();
  put(appended->pages);
  const PagedReference& next = appended->reference;
  EXPECT_EQ(next.tree_height, 2u);
  EXPECT_EQ(next.total_items, 500u);
  expect_exact(next);
  const Walk after = walk(next);
  ASSERT_GE(after.leaves.size(), 2u);
  // The declared fanout is expected to be the width the root reached, not the limit of 256 passed
  // in. The page count is those leaves plus the root.
  EXPECT_EQ(next.fanout, after.leaves.size());
  EXPECT_EQ(next.page_count, after.leaves.size() + 1);
  size_t fewest = SIZE_MAX, most = 0;
  for (const auto& leaf : after.leaves) {
    fewest = std::min(fewest, leaf.size());
    most = std::max(most, leaf.size());
  }
  EXPECT_LE(most - fewest, 1u);
  // Old entries stay ahead of new ones with the same start.
  EXPECT_EQ(after.leaves.front().front(), fragment(500, 0));
  EXPECT_EQ(after.leaves.back().back(), fragment(500, 499));
}

TEST_F(Fragments, NarrowWriteFanoutAddsLevelsAboveTheOldRoot) {
  const PagedReference old = store_tree(build_fragment_index(track.modality, fragments(1000, 1200)).value());
  const size_t children = walk(old).root_children.size();
  // With at most two children per new internal page, the leaves of this tree, at least 4 in the
  // first test, cannot hang under one new root. The height must therefore pass 2.
  auto appended = append_copy_on_write(*store, track, {fragment(9000, 1)}, old, 2);
  ASSERT_TRUE(appended) << appended.error().display();
  put(appended->pages);
  EXPECT_GT(appended->reference.tree_height, 2u);
  EXPECT_EQ(appended->reference.fanout, children);  // the old, wider root is gone, its declared width stays
  expect_exact(appended->reference);
}

TEST_F(Fragments, RefusalsBeforeAnyPageIsRead) {
  // Nothing is stored at this address. If a page were fetched before the arguments were checked, a
  // missing-page error would replace the expected one.
  const Multihash absent = address_of("absent root");
  struct Case {
    std::string name;
    std::vector<FragmentEntry> entries;
    PagedReference reference;
    uint32_t fanout;
    DatasetError error;
  };
  // A reference's braces read root, page_count, total_items, tree_height, fanout. The fanout after
  // them is the write limit, a separate value with its own check.
  const std::vector<Case> cases = {
      {"no entries",
       {},
       {absent, 3, 10, 2, 2},
       256,
       DatasetError::config("copy-on-write index append requires at least one new entry")},
      {"write fanout 1",
       {fragment(1, 1)},
       {absent, 3, 10, 2, 2},
       1,
       DatasetError::config("index fanout must be at least 2, got 1")},
      {"page_count 0",
       {fragment(1, 1)},
       {absent, 0, 10, 2, 2},
       256,
       DatasetError::protocol("a paged index declares tree_height=2 page_count=0")},
      {"tree_height 0",
       {fragment(1, 1)},
       {absent, 3, 10, 0, 2},
       256,
       DatasetError::protocol("a paged index declares tree_height=0 page_count=3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto appended = append_copy_on_write(*store, track, c.entries, c.reference, c.fanout);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), c.error);
  }
}

TEST_F(Fragments, MalformedTreesAreRefused) {
  // The stored pages stay intact while copies of this reference are altered, so those errors come
  // from comparing a declaration with what is read.
  const PagedReference old = store_tree(build_fragment_index(track.modality, fragments(1000, 1200)).value());
  const size_t children = walk(old).root_children.size();
  const std::string root = old.root.to_base32();

  PagedReference narrow = old;
  // One below the root's real width, so reading the root is enough to break the limit.
  narrow.fanout = static_cast<uint32_t>(children - 1);
  auto wide = append_copy_on_write(*store, track, {fragment(1, 1)}, narrow, 256);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), DatasetError::protocol("internal index page " + root + " has " + std::to_string(children) +
                                                 " children over declared fanout=" + std::to_string(children - 1)));

  // Height 3 puts internal pages on the second level, where the leaves are. page_count is raised
  // as well, so the declared count leaves room for a longer path and the level check is what
  // answers.
  PagedReference tall = old;
  tall.tree_height = 3;
  tall.page_count = 100;
  auto deep = append_copy_on_write(*store, track, {fragment(1, 1)}, tall, 256);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(error_text(deep.error()).ends_with(" is Leaf before the declared leaf level")) << error_text(deep.error());

  PagedReference flat = old;
  // Height 1 declares the root to be a leaf, while the stored root holds children.
  flat.tree_height = 1;
  auto shallow = append_copy_on_write(*store, track, {fragment(1, 1)}, flat, 256);
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error(), DatasetError::protocol("expected Fragment leaf at declared leaf level"));

  // A page object over the read ceiling is refused before it is hashed.
  const Multihash large = address_of("large");
  // One byte over the ceiling. These bytes do not hash to the address either, so a hash check made
  // first would give a different message.
  ASSERT_TRUE(store->put(path(large), Bytes(std::vector<uint8_t>(1048577, 0)), PutPrecondition::none()));
  auto oversized = append_copy_on_write(*store, track, {fragment(1, 1)}, {large, 1, 1, 1, 0}, 256);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error(), DatasetError::protocol("index page " + large.to_base32() +
                                                      " is larger than the 1048576-byte read ceiling"));

  // A walk is bounded by the pages the reference declares.
  PagedReference few = old;
  // The two-level tree loses its root and one leaf to the append, and 2 pages cannot be taken from
  // a declared 1.
  few.page_count = 1;
  auto counted = append_copy_on_write(*store, track, {fragment(1, 1)}, few, 256);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error(),
            DatasetError::protocol("copy-on-write page accounting cannot replace 2 pages in a tree of 1"));
}

// The descent reads the path the new entries are routed along; a tree it
// cannot read as declared is refused, naming the page where the damage is
// one page's, and nothing is produced.
TEST_F(Fragments, DamagedChildrenAreRefused) {
  const PagedReference old = store_tree(build_fragment_index(track.modality, fragments(1000, 1200)).value());
  const std::vector<Multihash> children = walk(old).root_children;
  ASSERT_GE(children.size(), 2u);
  // Takes an owned copy, because the cases overwrite and delete these objects while the originals
  // must remain available.
  const auto bytes_at = [&](const Multihash& page) {
    return store->get(path(page), std::nullopt).value().bytes.to_vec();
  };
  // The new entry sorts first: it is routed to the first child.
  const Multihash first = children[0];
  const Multihash second = children[1];
  // Swaps the first two children and encodes the root again under its new hash. The object matches
  // its address, so the order of the children is the one thing wrong with it.
  IndexPage reversed_root = page(old.root);
  auto& listed = std::get<std::vector<IndexChild>>(reversed_root.entries);
  std::swap(listed[0], listed[1]);
  const std::vector<uint8_t> reversed_bytes = reversed_root.encode().value();
  const Multihash reversed = Multihash::hash_bytes(ByteView(reversed_bytes.data(), reversed_bytes.size()));
  ASSERT_TRUE(store->put(path(reversed), Bytes::copy_from(reversed_bytes), PutPrecondition::none()));
  // Originals of the pages the cases disturb. They are written back at the start of each case, so
  // damage from one does not reach the next.
  const std::map<Multihash, std::vector<uint8_t>> stored = {
      {old.root, bytes_at(old.root)}, {first, bytes_at(first)}, {second, bytes_at(second)}};

  struct Case {
    std::string name;
    PagedReference reference;
    // Store these bytes under the page, or lose it when none.
    std::optional<Multihash> page;
    std::optional<std::vector<uint8_t>> bytes;
    // Empty: the append succeeds. Else the refusal's text, or a page it names.
    std::string message;
    std::optional<Multihash> named;
  };
  PagedReference few = old;
  few.page_count = 1;
  PagedReference out_of_order = old;
  out_of_order.root = reversed;
  // In the cases that store another page's bytes, those bytes are a well-formed page. Their hash
  // disagrees with the address they sit under, and the error has to name that address.
  const std::vector<Case> cases = {
      {"the declared tree", old, std::nullopt, std::nullopt, "", std::nullopt},
      {"a missing page", old, first, std::nullopt, "", first},
      {"a page with another page's bytes", old, first, stored.at(second), "", first},
      {"a cycle: a child stored with its parent's bytes", old, first, stored.at(old.root), "", first},
      {"an out-of-order child", out_of_order, std::nullopt, std::nullopt,
       "Fragment children not ordered by child_t_min", std::nullopt},
      {"a page past the declared page budget", few, std::nullopt, std::nullopt,
       "copy-on-write page accounting cannot replace 2 pages in a tree of 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [address, bytes] : stored) {
      ASSERT_TRUE(store->put(path(address), Bytes::copy_from(bytes), PutPrecondition::none()));
    }
    if (c.page) {
      if (c.bytes) {
        ASSERT_TRUE(store->put(path(*c.page), Bytes::copy_from(*c.bytes), PutPrecondition::none()));
      } else {
        ASSERT_TRUE(store->delete_(path(*c.page)).has_value());
      }
    }
    auto appended = append_copy_on_write(*store, track, {fragment(1, 1)}, c.reference, 256);
    // A case that touches a page must fail even when its message is empty. The first case has
    // neither a page nor a message, and it alone reaches the success checks.
    if (c.page || !c.message.empty()) {
      ASSERT_FALSE(appended);
      if (!c.message.empty()) {
        EXPECT_EQ(error_text(appended.error()), c.message);
      }
      if (c.named) {
        EXPECT_NE(error_text(appended.error()).find(c.named->to_base32()), std::string::npos)
            << error_text(appended.error());
      }
      continue;
    }
    ASSERT_TRUE(appended) << appended.error().display();
    put(appended->pages);
    EXPECT_EQ(appended->reference.total_items, old.total_items + 1);
    expect_exact(appended->reference);
  }
}

TEST_F(Batches, TypedArrayLeavesKeepOneStorageForm) {
  const std::vector<TypedArrayEntry> batches = {TimeBatchEntry{0, 10, 0, address_of("batch")}};
  // The callback's first argument goes unused: with a single batch there is one run, and it starts
  // at the front of the list.
  const BuiltIndex built = build_paged(track.modality, 1, [&](size_t, size_t n) -> Result<IndexPage, DatasetError> {
                             return pack_leaf_run(track.modality, batches, n);
                           }).value();
  const PagedReference reference = store_tree(built);
  const ResolvedTrackEntry& typed = track;
  // The tree holds a TimeBatchEntry, and an UnbucketedEntry is accepted by the compiler as well,
  // so the mix has to be caught at run time.
  auto mixed = append_copy_on_write(*store, typed, {UnbucketedEntry{address_of("item"), 20}}, reference, 256);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(),
            DatasetError::protocol("a typed-array index mixes storage forms, which its Track's modality forbids"));
  auto more = append_copy_on_write(*store, typed, {TimeBatchEntry{20, 30, 0, address_of("next")}}, reference, 256);
  ASSERT_TRUE(more) << more.error().display();
  // The one leaf is replaced by a leaf holding both batches: items go from 1 to 2 and page_count
  // stays 1.
  EXPECT_EQ(more->reference.total_items, 2u);
  EXPECT_EQ(more->reference.page_count, 1u);
}

// --- SpatialBucket appends -------------------------------------------------

TEST_F(Buckets, InlineIndexStaysInlineOrBecomesPaged) {
  const ObjectIndex small(TrackEntries(std::vector{bucket("10", 1), bucket("0", 2)}));
  // Buckets 1 and 2 cover 101 to 202; bucket 3 ends at 203 and moves the end there. The result is
  // in key order, a prefix before its extensions: 0, 01, 10.
  auto grown = append_spatial(*store, track, small, {101, 202}, {bucket("01", 3)});
  ASSERT_TRUE(grown) << grown.error().display();
  EXPECT_EQ(grown->index, ObjectIndex(TrackEntries(std::vector{bucket("0", 2), bucket("01", 3), bucket("10", 1)})));
  EXPECT_EQ(grown->coverage, (ResolvedTrackEntry::Coverage{101, 203}));
  EXPECT_TRUE(grown->pages.empty());

  // An empty inline list contributes no coverage.
  const ObjectIndex empty(TrackEntries(std::vector<SpatialBucketEntry>{}));
  // The coverage {0, 1} passed in is dropped, leaving the new bucket's own 150 to 250.
  EXPECT_EQ(append_spatial(*store, track, empty, {0, 1}, {bucket("1", 50)}).value().coverage,
            (ResolvedTrackEntry::Coverage{150, 250}));

  // Just under the inline bound, then over it.
  std::vector<SpatialBucketEntry> many;
  for (uint64_t i = 0; i < 1000; ++i) many.push_back(bucket(i % 2 ? "0110" : "1001", i));
  // Estimates the bytes per entry from 1000 samples, rounded up by the + 1: a total of 150500
  // bytes would give 151. The assertion below confirms that fit entries really stay within the
  // bound.
  const uint64_t per_entry = ObjectIndex(TrackEntries{many}).encoded_len().value() / 1000 + 1;
  const uint64_t fit = INLINE_INDEX_BOUND / per_entry;
  for (uint64_t i = 1000; i < fit; ++i) many.push_back(bucket(i % 2 ? "0110" : "1001", i));
  const ObjectIndex near(TrackEntries{many});
  ASSERT_LE(near.encoded_len().value(), INLINE_INDEX_BOUND);
  // Numbers 0 to fit - 1 are present, hence the coverage of 100 to 200 + fit - 1.
  auto still = append_spatial(*store, track, near, {100, 200 + fit - 1}, {bucket("11", fit)});
  ASSERT_TRUE(still) << still.error().display();
  EXPECT_NE(still->index.get<TrackEntries>(), nullptr);
  EXPECT_TRUE(still->pages.empty());
  // One more entry fits in the slack the rounding left, but a tenth more does not, so the same
  // inline list now turns into pages.
  std::vector<SpatialBucketEntry> more;
  for (uint64_t i = fit; i < fit + fit / 10; ++i) more.push_back(bucket("11", i));
  auto paged = append_spatial(*store, track, near, {100, 200 + fit - 1}, more);
  ASSERT_TRUE(paged) << paged.error().display();
  const auto* reference = paged->index.get<PagedReference>();
  ASSERT_NE(reference, nullptr);
  EXPECT_EQ(reference->total_items, fit + fit / 10);
  // There was no tree before, so the pages returned are the whole tree.
  EXPECT_EQ(reference->page_count, paged->pages.size());
  EXPECT_EQ(paged->coverage, (ResolvedTrackEntry::Coverage{100, 200 + fit + fit / 10 - 1}));
}

TEST_F(Buckets, PagedIndexGrowsCopyOnWriteAndRefusesUnpartitionedPages) {
  std::vector<SpatialBucketEntry> many;
  // Fills cells 00, 01 and 11 in turn and leaves 10 free. Numbers up to 39999 give the coverage
  // 100 to 40199 used below.
  for (uint64_t i = 0; i < 40000; ++i) many.push_back(bucket(i % 3 == 0 ? "00" : i % 3 == 1 ? "01" : "11", i));
  const BuiltIndex built = build_spatial_bucket_index(track.modality, many).value();
  ASSERT_FALSE(built.pages.empty());
  const PagedReference old = store_tree(built);
  ASSERT_GE(old.tree_height, 2u);
  // Bucket 50000 spans 50100 to 50200, so the end moves and the start stays. Its cell sorts
  // between 01 and 11, inside the existing key range.
  auto grown = append_spatial(*store, track, ObjectIndex(old), {100, 40199}, {bucket("10", 50000)});
  ASSERT_TRUE(grown) << grown.error().display();
  const auto& next = std::get<PagedReference>(grown->index.value());
  put(grown->pages);
  EXPECT_EQ(next.total_items, 40001u);
  EXPECT_EQ(grown->coverage, (ResolvedTrackEntry::Coverage{100, 50200}));
  // The path from the root to one leaf, which may split once.
  EXPECT_GE(grown->pages.size(), old.tree_height);
  EXPECT_LE(grown->pages.size(), old.tree_height + 1);
  expect_exact(next);

  // A root whose children overlap is refused as needing conversion.
  IndexPage root = page(old.root);
  auto& children = std::get<std::vector<IndexChild>>(root.entries);
  ASSERT_GE(children.size(), 2u);
  // Exchanging the outer children makes the key ranges run backwards. The root is then stored
  // under its new hash, so the partition rule is what refuses it.
  std::swap(children.front(), children.back());
  const std::vector<uint8_t> bytes = root.encode().value();
  const Multihash swapped = Multihash::hash_bytes(ByteView(bytes));
  put({PageBody{swapped, bytes}});
  PagedReference bad = old;
  bad.root = swapped;
  auto refused = append_spatial(*store, track, ObjectIndex(bad), {0, 1}, {bucket("10", 1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            DatasetError::config("spatial page ranges overlap out of order; convert the old directory explicitly"));

  // The list is empty yet still typed as fragments, so the kind is judged by the type held and not
  // by looking at an entry.
  auto wrong =
      append_spatial(*store, track, ObjectIndex(TrackEntries(std::vector<FragmentEntry>{})), {0, 1}, {bucket("10", 1)});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), DatasetError::protocol("spatial append requires a SpatialBucket index"));
  // Appending nothing is an error here, not a successful no-op.
  EXPECT_EQ(append_spatial(*store, track, ObjectIndex(old), {0, 1}, {}).error(),
            DatasetError::config("spatial append requires entries"));
}

}  // namespace pager_copy_on_write_test
}  // namespace kelvora::pager
