/*
 * Exercises the building of pager indexes: the choice between inline and paged form, the order of
 * entries in leaves, and the time bounds that leaf pages carry. Helpers make entries whose address
 * is the hash of a small number, so a test can tell after sorting or paging where an entry came
 * from. The size tests first grow a list to an exact encoded length and then cross the bound by
 * one byte. The paged tests go on to decode the produced pages, or compare error texts when a
 * build must fail.
 */
#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "dataset/pager/builds.h"
#include "support/error_text.h"

namespace kelvora::pager {
namespace pager_builds_test {

using test::error_text;

// Hashes the decimal text of i, so the same number gives the same address wherever a test
// recomputes it.
Multihash address_of(uint64_t i) { return Multihash::hash_bytes(as_bytes(std::to_string(i))); }

uint64_t inline_len(const std::vector<FragmentEntry>& entries) {
  return ObjectIndex(TrackEntries(entries)).encoded_len().value();
}

// Fragment entries whose inline index encodes to exactly `target` bytes:
// each byte_size raised from 0 to 100 lengthens its encoding by one byte.
std::vector<FragmentEntry> fragments_of_inline_len(uint64_t target) {
  // Builds n unit-length fragments [i, i + 1) with byte_size 0, leaving that field free to be
  // raised later for fine tuning.
  auto first = [](uint64_t n) {
    std::vector<FragmentEntry> out;
    for (uint64_t i = 0; i < n; ++i) out.push_back(FragmentEntry{i, i + 1, 0, address_of(i), false, std::nullopt});
    return out;
  };
  // The longest list whose length stays 500 bytes or more below the target.
  uint64_t lo = 1;
  // The search relies on the encoded length growing with n. The target must be at least 500, since
  // target - 500 is unsigned and would wrap.
  uint64_t hi = 40000;
  while (lo < hi) {
    // Rounding up keeps the loop moving: with lo = 4 and hi = 5, mid is 5, while rounding down
    // would give 4 and lo = mid would repeat forever.
    const uint64_t mid = lo + (hi - lo + 1) / 2;
    if (inline_len(first(mid)) <= target - 500) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::vector<FragmentEntry> entries = first(lo);
  // The gap is closed one byte per entry, so the list must hold at least this many entries, or the
  // loop below would index past its end.
  const uint64_t missing = target - inline_len(entries);
  for (uint64_t i = 0; i < missing; ++i) entries[i].byte_size = 100;
  return entries;
}

TEST(PagerBuilds, InlineBoundIsInclusive) {
  const auto at_bound = fragments_of_inline_len(INLINE_INDEX_BOUND);
  // The literal pins the bound itself as well as the helper's accuracy; a changed
  // INLINE_INDEX_BOUND fails here before any form is chosen.
  ASSERT_EQ(inline_len(at_bound), 1048576u);
  auto kept = choose_index_form("fragment", at_bound);
  ASSERT_TRUE(kept) << error_text(kept.error());
  EXPECT_EQ(kept->index, ObjectIndex(TrackEntries(at_bound)));
  EXPECT_TRUE(kept->pages.empty());

  const auto over = fragments_of_inline_len(INLINE_INDEX_BOUND + 1);
  ASSERT_EQ(inline_len(over), 1048577u);
  auto paged = choose_index_form("fragment", over);
  ASSERT_TRUE(paged) << error_text(paged.error());
  // The typed lookup yields null for an index of another form, so the assertion below proves that
  // one extra byte switched to paging.
  const auto* ref = paged->index.get<PagedReference>();
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->total_items, over.size());
  EXPECT_EQ(ref->page_count, paged->pages.size());
  EXPECT_EQ(ref->tree_height, 2u);
  for (const PageBody& body : paged->pages) EXPECT_LE(body.bytes.size(), PAGE_BOUND);
}

// Entry i gets address_of(i), which lets a test recover its input position from item_hash.
std::vector<TypedArrayEntry> per_item(const std::vector<uint64_t>& anchors) {
  std::vector<TypedArrayEntry> out;
  for (size_t i = 0; i < anchors.size(); ++i) out.emplace_back(UnbucketedEntry{address_of(i), anchors[i]});
  return out;
}

TEST(PagerBuilds, PerItemListsInlineUnsortedPagedSorted) {
  // Anchors descend in pairs of equal anchors.
  std::vector<uint64_t> anchors;
  // Entries 0 and 1 get 1000000, entries 2 and 3 get 999999, and so on down to 980001, so sorting
  // has to reverse the pairs without swapping within them.
  for (uint64_t i = 0; i < 40000; ++i) anchors.push_back(1000000 - i / 2);
  const auto entries = per_item(anchors);

  // Ten entries stay inline. The expected index is built in the given, descending order, so an
  // inline list that had been sorted would not match.
  const std::vector<TypedArrayEntry> small(entries.begin(), entries.begin() + 10);
  auto kept = build_typed_array_index("sensor.imu", small);
  ASSERT_TRUE(kept) << error_text(kept.error());
  std::vector<UnbucketedEntry> expected;
  for (const auto& e : small) expected.push_back(std::get<UnbucketedEntry>(e));
  EXPECT_EQ(kept->index, ObjectIndex(TrackEntries(expected)));

  auto paged = build_typed_array_index("sensor.imu", entries);
  ASSERT_TRUE(paged) << error_text(paged.error());
  ASSERT_NE(paged->index.get<PagedReference>(), nullptr);
  std::vector<UnbucketedEntry> laid_out;
  for (const PageBody& body : paged->pages) {
    auto page = IndexPage::decode(body.bytes, ObjectKind::Unbucketed);
    ASSERT_TRUE(page) << page.error().display();
    // Pages holding children fail this type match and are skipped. Joining the leaves in page
    // order then gives the laid-out sequence.
    if (const auto* leaf = std::get_if<std::vector<UnbucketedEntry>>(&page->entries)) {
      EXPECT_EQ(page->t_min, leaf->front().time_anchor);
      // The upper bound is exclusive, one past the last anchor.
      EXPECT_EQ(page->t_max, leaf->back().time_anchor + 1);
      laid_out.insert(laid_out.end(), leaf->begin(), leaf->end());
    }
  }
  ASSERT_EQ(laid_out.size(), entries.size());
  // Ascending anchors; of two equal anchors the one given first (odd index
  // i - 1 before i) stays first.
  for (size_t i = 0; i + 1 < laid_out.size(); i += 2) {
    const uint64_t anchor = laid_out[i].time_anchor;
    ASSERT_EQ(laid_out[i + 1].time_anchor, anchor);
    // Inverts the anchor formula: anchor 999999 gives 2, so the pair must be entries 2 and 3, in
    // that order.
    const uint64_t given = 2 * (1000000 - anchor);
    EXPECT_EQ(laid_out[i].item_hash, address_of(given));
    EXPECT_EQ(laid_out[i + 1].item_hash, address_of(given + 1));
    if (i + 2 < laid_out.size()) {
      EXPECT_LT(anchor, laid_out[i + 2].time_anchor);
    }
  }
}

// Two per-item entries are followed by a time batch. With three entries in all, the refusal cannot
// depend on the list being large enough to page.
TEST(PagerBuilds, MixedStorageFormsRefused) {
  std::vector<TypedArrayEntry> mixed = per_item({1, 2});
  mixed.emplace_back(TimeBatchEntry{3, 4, 0, address_of(3)});
  auto built = build_typed_array_index("sensor.imu", mixed);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), DatasetError::Kind::Protocol);
  EXPECT_EQ(error_text(built.error()), "a typed-array index mixes storage forms, which its Track's modality forbids");
}

TEST(PagerBuilds, PerItemLeafEndSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The usual end, last anchor + 1, would wrap to 0 here. It stays at the maximum instead, and the
  // page still encodes because 5 lies below it.
  const auto two = per_item({5, kMax});
  const IndexPage page = pack_leaf_run("sensor.imu", two, 2);
  EXPECT_EQ(page.t_min, 5u);
  EXPECT_EQ(page.t_max, kMax);
  EXPECT_TRUE(page.encode());

  // With a single entry at the maximum, saturation leaves t_min equal to t_max. Packing accepts
  // that, but encoding the page fails.
  const auto lone = per_item({kMax});
  const IndexPage alone = pack_leaf_run("sensor.imu", lone, 1);
  EXPECT_EQ(alone.t_min, kMax);
  EXPECT_EQ(alone.t_max, kMax);
  // The callback packs the requested run of entries on demand, and build_paged must pass on the
  // encoding failure with its own prefix.
  auto built = build_paged("sensor.imu", 1, [&](size_t start, size_t count) -> Result<IndexPage, DatasetError> {
    return pack_leaf_run("sensor.imu", std::span<const TypedArrayEntry>(lone).subspan(start), count);
  });
  ASSERT_FALSE(built);
  EXPECT_EQ(error_text(built.error()), "encoding an index page: " + alone.encode().error().display());
}

SpatialBucketEntry bucket(std::vector<uint8_t> bits, std::optional<uint32_t> table, uint64_t t_start, uint64_t id) {
  return SpatialBucketEntry{SpatialKey::from_bits(bits), t_start, t_start + 1, 10, address_of(id), table, std::nullopt};
}

TEST(PagerBuilds, LeafOrdersPerKind) {
  struct Case {
    const char* name;
    std::vector<SpatialBucketEntry> given;
    std::vector<uint64_t> laid_out;  // bucket ids
  };
  // The rows follow the sort's precedence: spatial key, then table, then start, then input order.
  // A shorter key sorts before those it prefixes, so bits 0, 01, 011 come out as ids 2, 1, 3.
  const std::vector<Case> cases = {
      {"prefix first", {bucket({0, 1}, {}, 0, 1), bucket({0}, {}, 0, 2), bucket({0, 1, 1}, {}, 0, 3)}, {2, 1, 3}},
      {"absent table first", {bucket({1}, 3, 0, 1), bucket({1}, {}, 0, 2)}, {2, 1}},
      {"table by value", {bucket({1}, 7, 0, 1), bucket({1}, 3, 0, 2)}, {2, 1}},
      {"then start", {bucket({1}, 3, 9, 1), bucket({1}, 3, 2, 2)}, {2, 1}},
      {"equal keep input order", {bucket({1}, 3, 2, 1), bucket({1}, 3, 2, 2), bucket({1}, 3, 2, 0)}, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sorted = c.given;
    sort_spatial_leaf_order(sorted);
    std::vector<uint64_t> ids;
    for (const auto& e : sorted) {
      // Maps addresses back to ids by trying 0 to 3. A new case with a larger id would be dropped
      // from the result, so keep ids below 4.
      for (uint64_t id = 0; id < 4; ++id) {
        if (e.bucket_address == address_of(id)) ids.push_back(id);
      }
    }
    EXPECT_EQ(ids, c.laid_out);
  }

  // The fragment starting at 7 moves last. The two starting at 3 are given with ends 4 and 5 and
  // must come out that way round.
  std::vector<FragmentEntry> fragments = {{7, 9, 1, address_of(0), false, std::nullopt},
                                          {3, 4, 1, address_of(1), false, std::nullopt},
                                          {3, 5, 1, address_of(2), false, std::nullopt}};
  sort_fragment_leaf_order(fragments);
  EXPECT_EQ(fragments[0].fragment_address, address_of(1));
  EXPECT_EQ(fragments[1].fragment_address, address_of(2));
  EXPECT_EQ(fragments[2].fragment_address, address_of(0));
  const IndexPage leaf = fragment_leaf_page("video.h264", fragments, 3);
  EXPECT_EQ(leaf.t_min, 3u);
  EXPECT_EQ(leaf.t_max, 9u);

  // After sorting, the batch [2, 30) precedes [8, 20), so the page end must be the largest end,
  // 30, and not the last entry's 20.
  std::vector<TypedArrayEntry> batches = {TimeBatchEntry{8, 20, 0, address_of(0)},
                                          TimeBatchEntry{2, 30, 0, address_of(1)}};
  sort_typed_array_leaf_order(batches);
  const IndexPage batch_leaf = pack_leaf_run("sensor.imu", batches, 2);
  EXPECT_EQ(batch_leaf.t_min, 2u);
  EXPECT_EQ(batch_leaf.t_max, 30u);
  EXPECT_EQ(std::get<std::vector<TimeBatchEntry>>(batch_leaf.entries).front().batch_address, address_of(1));
}

TEST(PagerBuilds, ChildrenOrderedByTimeMin) {
  // Each number becomes a child's lower time bound, with the upper one 10 later. Equal neighbours
  // such as 5, 5 pass; a step back from 7 to 6 is refused.
  auto children = [](std::vector<uint64_t> t_mins) {
    std::vector<IndexChild> out;
    for (uint64_t t : t_mins) out.push_back(IndexChild{std::nullopt, std::nullopt, t, t + 10, 1, address_of(t)});
    return out;
  };
  EXPECT_TRUE(check_typed_array_children_order(children({5, 5, 7})));
  EXPECT_TRUE(check_fragment_children_order(children({5, 5, 7})));
  auto typed = check_typed_array_children_order(children({5, 7, 6}));
  ASSERT_FALSE(typed);
  EXPECT_EQ(error_text(typed.error()), "typed-array children not ordered by child_t_min");
  auto fragment = check_fragment_children_order(children({5, 7, 6}));
  ASSERT_FALSE(fragment);
  EXPECT_EQ(error_text(fragment.error()), "Fragment children not ordered by child_t_min");
}

}  // namespace pager_builds_test
}  // namespace kelvora::pager
