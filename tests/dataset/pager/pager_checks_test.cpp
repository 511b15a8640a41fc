/*
 * Table-driven tests of the checks that guard paged indexes and VideoItem updates: a page's level
 * against the declared height, page and item counts after a copy-on-write update, convergence of
 * index levels, removal of an old tuple, and the time extent that remains. Rows give inputs next
 * to either an expected value or an exact error text, and one loop per table runs them. Many rows
 * sit at the top of the integer range, where a sum that wrapped would look like a valid small
 * number.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "dataset/pager/checks.h"
#include "support/error_text.h"

namespace kelvora::pager {
namespace pager_checks_test {

using test::error_text;

Multihash address_of(uint64_t i) { return Multihash::hash_bytes(as_bytes(std::to_string(i))); }

// The root is fixed to address_of(0), so a result carrying another root shows that it was
// replaced.
PagedReference reference(uint64_t pages, uint64_t items, uint32_t height, uint32_t fanout) {
  return PagedReference{address_of(0), pages, items, height, fanout};
}

TEST(PagerChecks, LevelRule) {
  const Multihash page = address_of(7);
  const std::string name = "index page " + page.to_base32();
  struct Case {
    uint32_t height;
    uint32_t above;
    PageKind kind;
    std::string message;  // empty: accepted
  };
  // A page's level is above + 1. A leaf must sit exactly at the declared height and an internal
  // page before it: with height 2, a leaf under one page is at level 2 and passes, while a leaf at
  // the root is at level 1 and fails. Adding 1 to the largest above value would wrap to 0, so that
  // row expects an overflow error; one less reaches the maximum height and passes.
  const std::vector<Case> cases = {
      {1, 0, PageKind::Leaf, ""},
      {1, 0, PageKind::Internal, name + " is internal at the track's declared leaf level 1"},
      {2, 0, PageKind::Internal, ""},
      {2, 0, PageKind::Leaf, name + " is a leaf at level 1, before the track's declared tree_height=2"},
      {2, 1, PageKind::Leaf, ""},
      {2, 2, PageKind::Leaf, name + " is at level 3, beyond the track's declared tree_height=2"},
      {2, 2, PageKind::Internal, name + " is at level 3, beyond the track's declared tree_height=2"},
      {std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(), PageKind::Leaf,
       "paged track depth overflowed u32"},
      {std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max() - 1, PageKind::Leaf, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + "/" + std::to_string(c.above));
    // The page count, item count and fanout stay the same for all rows, so the outcome turns on
    // height, above and kind.
    auto checked = check_page_level(reference(3, 3, c.height, 2), c.above, c.kind, page);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << error_text(checked.error());
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind(), DatasetError::Kind::Protocol);
      EXPECT_EQ(error_text(checked.error()), c.message);
    }
  }
}

TEST(PagerChecks, PageAndItemAccounting) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    PagedReference old;
    uint64_t replaced, added, removed_items, added_items;
    uint32_t widest;
    // Empty when the update must be refused, in which case message holds the expected text.
    std::optional<PagedReference> expected;
    std::string message;
  };
  const Multihash root = address_of(9);
  // New counts are old - removed + added: the first row gives 2 - 2 + 1 = 1 page and 4 - 0 + 1 = 5
  // items. The fanout is the larger of the old one and the widest new page, so 10 leaves 150 alone
  // and 200 raises it. Replacing too many pages and overflowing the page count share one message.
  // When pages and items are both out of range, the page error is the one reported.
  const std::vector<Case> cases = {
      {"replace all", reference(2, 4, 2, 150), 2, 1, 0, 1, 10, PagedReference{root, 1, 5, 3, 150}, ""},
      {"wider page raises fanout", reference(2, 4, 2, 150), 1, 2, 1, 1, 200, PagedReference{root, 3, 4, 3, 200}, ""},
      {"more pages replaced than held", reference(2, 4, 2, 150), 3, 1, 0, 0, 1, std::nullopt,
       "copy-on-write page accounting cannot replace 3 pages in a tree of 2"},
      {"page count overflows", reference(kMax, 4, 2, 150), 0, 1, 0, 0, 1, std::nullopt,
       "copy-on-write page accounting cannot replace 0 pages in a tree of 18446744073709551615"},
      {"more items removed than held", reference(2, 4, 2, 150), 1, 1, 5, 1, 1, std::nullopt,
       "paged index total_items out of range: 4 - 5 + 1"},
      {"items overflow", reference(2, kMax, 2, 150), 1, 1, 0, 1, 1, std::nullopt,
       "paged index total_items out of range: 18446744073709551615 - 0 + 1"},
      {"page check first", reference(2, 4, 2, 150), 3, 1, 5, 1, 1, std::nullopt,
       "copy-on-write page accounting cannot replace 3 pages in a tree of 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new height is passed as 3 while the old references have 2, so the expected value shows
    // it comes from the argument.
    auto next = copy_on_write_reference(c.old, root, c.replaced, c.added, c.removed_items, c.added_items, 3, c.widest);
    if (c.expected) {
      ASSERT_TRUE(next) << error_text(next.error());
      EXPECT_EQ(*next, *c.expected);
      // The page arithmetic called on its own must agree with the count in the full reference.
      EXPECT_EQ(replace_page_count(c.old, c.replaced, c.added).value(), c.expected->page_count);
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(error_text(next.error()), c.message);
    }
  }
}

TEST(PagerChecks, LevelConvergesAndChildCountOverflow) {
  EXPECT_TRUE(check_level_converges(3, 2));
  // A level must produce strictly fewer pages than it has: 2 above 3 passes, while an equal 3 or a
  // larger 4 would never shrink to one root.
  for (uint64_t produced : {3u, 4u}) {
    auto failed = check_level_converges(3, produced);
    ASSERT_FALSE(failed);
    EXPECT_EQ(error_text(failed.error()), "an index level of 3 pages produced " + std::to_string(produced) +
                                        " above it; the build is not converging and would never reach a single root");
  }
  EXPECT_EQ(error_text(child_count_overflow_error()), "Index Page child item count overflowed");
}

// Builds the key from the bytes of "item-" and the number, so different times give different keys.
ItemKey item_key(uint64_t t) {
  const std::string key = "item-" + std::to_string(t);
  return ItemKey(key.begin(), key.end());
}

// All varying fields derive from t, so two calls with the same t compare equal. The replacement
// tests need this to find the old tuple.
VideoItemKeyEntry key_entry(uint64_t t) { return VideoItemKeyEntry{item_key(t), t, 5, address_of(t)}; }
// The duration can be set apart from the rest, to make a tuple that differs in that field alone.
VideoItemEntry time_entry(uint64_t t, uint64_t duration = 5) {
  return VideoItemEntry{item_key(t), t, duration, address_of(t)};
}

TEST(PagerChecks, TupleReplacement) {
  struct Case {
    const char* name;
    std::vector<uint64_t> entries;
    std::optional<uint64_t> old;
    std::vector<uint64_t> after;
    std::string key_message;
  };
  // The calls take the old tuple and remove it in place; adding a new one is not part of them.
  // Without an old tuple the list stays as it is. Otherwise exactly one match is required, and
  // with none or two the call fails and leaves the list untouched.
  const std::vector<Case> cases = {
      {"no old tuple", {1, 2}, std::nullopt, {1, 2}, ""},
      {"one match removed in order", {1, 2, 3}, 2, {1, 3}, ""},
      {"absent", {1, 3}, 2, {1, 3}, "VideoItem key replacement expected one old tuple, found 0"},
      {"twice", {2, 1, 2}, 2, {2, 1, 2}, "VideoItem key replacement expected one old tuple, found 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VideoItemKeyEntry> keys;
    std::vector<VideoItemEntry> times;
    for (uint64_t t : c.entries) {
      keys.push_back(key_entry(t));
      times.push_back(time_entry(t));
    }
    // Both lists are built from the same numbers, so one row checks the key form and the time form
    // together.
    auto by_key = video_item::replace_key_tuple(keys, c.old ? std::optional(key_entry(*c.old)) : std::nullopt);
    auto by_time = video_item::replace_time_tuple(times, c.old ? std::optional(time_entry(*c.old)) : std::nullopt);
    if (c.key_message.empty()) {
      EXPECT_TRUE(by_key);
      EXPECT_TRUE(by_time);
    } else {
      ASSERT_FALSE(by_key);
      ASSERT_FALSE(by_time);
      EXPECT_EQ(error_text(by_key.error()), c.key_message);
      // The two messages differ in one word. The first "key" in the text is that word, so
      // replacing the first match is enough.
      std::string time_message = c.key_message;
      time_message.replace(time_message.find("key"), 3, "time");
      EXPECT_EQ(error_text(by_time.error()), time_message);
    }
    // Compared after failures too, which proves that a refused replacement changed neither the
    // contents nor the order.
    std::vector<uint64_t> key_after;
    std::vector<uint64_t> time_after;
    for (const auto& e : keys) key_after.push_back(e.t_start);
    for (const auto& e : times) time_after.push_back(e.t_start);
    EXPECT_EQ(key_after, c.after);
    EXPECT_EQ(time_after, c.after);
  }
  // A tuple differing in one field only is not the old tuple.
  std::vector<VideoItemEntry> times = {time_entry(1)};
  // Same key, start and address but duration 6 instead of 5: the match covers the whole tuple, so
  // nothing is removed.
  EXPECT_FALSE(video_item::replace_time_tuple(times, time_entry(1, 6)));
  EXPECT_EQ(times.size(), 1u);
}

TEST(PagerChecks, ExtentOfWhatAnUpdateLeaves) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<VideoItemEntry> entries;
    std::optional<video_item::Extent> extent;
    // Compared in failing rows alone; where an extent is expected, the value is a filler.
    DatasetError::Kind kind;
    std::string message;
  };
  // The extent runs from the first entry's start to the last entry's end, not the latest end: 10 +
  // 100 = 110 is passed over for 20 + 3 = 23. An end of exactly the maximum, kMax - 3 + 3, is
  // accepted, and one more is an overflow. An empty list is reported as a Config error, unlike the
  // overflow, which is Protocol.
  const std::vector<Case> cases = {
      {"single", {time_entry(10)}, video_item::Extent{10, 15}, DatasetError::Kind::Protocol, ""},
      {"last entry ends it",
       {time_entry(10, 100), time_entry(20, 3)},
       video_item::Extent{10, 23},
       DatasetError::Kind::Protocol,
       ""},
      {"empty", {}, std::nullopt, DatasetError::Kind::Config, "a VideoItem update cannot leave the Track empty"},
      {"end overflows",
       {time_entry(kMax - 2, 3)},
       std::nullopt,
       DatasetError::Kind::Protocol,
       "VideoItem time entry extent overflowed"},
      {"end at the top",
       {time_entry(kMax - 3, 3)},
       video_item::Extent{kMax - 3, kMax},
       DatasetError::Kind::Protocol,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto extent = video_item::check_not_emptied(c.entries);
    if (c.extent) {
      ASSERT_TRUE(extent) << error_text(extent.error());
      EXPECT_EQ(*extent, *c.extent);
    } else {
      ASSERT_FALSE(extent);
      EXPECT_EQ(extent.error().kind(), c.kind);
      EXPECT_EQ(error_text(extent.error()), c.message);
    }
  }
}

}  // namespace pager_checks_test
}  // namespace kelvora::pager
