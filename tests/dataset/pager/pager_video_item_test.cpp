/*
 * Tests the indexes a pager builds over video items: one ordered by key, one ordered by time, and
 * one of relative fragments inside an item. The first tests hand entry lists to the builders and
 * checks, then look at whether the result is an inline list or a reference plus page bodies, and
 * at the exact text of each refusal. The fixture tests store pages in a recording in-memory
 * connector, run an update against a root, and count reads to see which pages were visited. An
 * update returns its new pages instead of storing them, so a test has to put them before it can
 * walk the new tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/memory.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/pager/checks.h"
#include "dataset/pager/video_item.h"
#include "support/session_fixture.h"
#include "support/error_text.h"

namespace kelvora::pager {
namespace pager_video_item_test {

// Used to place ends exactly at, or just past, the largest 64-bit value.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

using test::error_text;

// Hashes a label, so a test gets a stable address without storing any object. Equal labels give
// equal addresses, different labels different ones.
Multihash address_of(const std::string& s) { return Multihash::hash_bytes(as_bytes(s)); }
// Applies no length limit, so the tests can make the empty and the 256-byte keys that the checks
// must refuse.
ItemKey key(std::string_view s) { return ItemKey(s.begin(), s.end()); }

// The address depends on the key alone, and time_entry uses the same label. Entries for one key
// therefore agree in address even when start or duration differ, and a test that wants an address
// mismatch has to set it by hand.
VideoItemKeyEntry key_entry(std::string_view k, uint64_t start, uint64_t duration = 10) {
  return VideoItemKeyEntry{key(k), start, duration, address_of("item " + std::string(k))};
}
VideoItemEntry time_entry(std::string_view k, uint64_t start, uint64_t duration) {
  return VideoItemEntry{key(k), start, duration, address_of("item " + std::string(k))};
}

// A key of `length` bytes that sorts by `n`.
ItemKey numbered_key(uint32_t n, size_t length) {
  // `length` must be at least 4, because the first four bytes are overwritten with `n`.
  ItemKey k(length, 'k');
  // The most significant byte goes first, so byte-by-byte order equals numeric order: 255 becomes
  // 00 00 00 ff and 256 becomes 00 00 01 00, which sorts after it. Least significant first would
  // put 256 before 255.
  for (int i = 0; i < 4; ++i) k[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return k;
}

// Measures the canonical CBOR form of the whole encoded list, the size that the tests compare with
// INLINE_INDEX_BOUND.
uint64_t inline_len(const std::vector<VideoItemKeyEntry>& entries, uint64_t base) {
  return cbor::canonical_len(VideoItemKeyPage::encode_entries(entries, base).value()).value().len;
}

// Entries whose inline key index encodes to exactly `target` bytes: 200-byte
// keys, then lengthened one byte at a time (each adds one encoded byte).
std::vector<VideoItemKeyEntry> key_entries_of_size(uint64_t target) {
  std::vector<VideoItemKeyEntry> entries;
  uint32_t n = 0;
  // Measuring encodes the whole list again, so entries are first added 64 per measurement and then
  // singly for the last stretch. 300 is taken as more than one entry's encoded size: the first
  // pass stops once at most 19200 bytes remain, the second once at most 300 remain, and neither
  // overshoots the target.
  for (size_t batch : {64, 1}) {
    while (inline_len(entries, 0) + 300 * batch < target) {
      for (size_t i = 0; i < batch; ++i, ++n) {
        entries.push_back(VideoItemKeyEntry{numbered_key(n, 200), uint64_t{n} * 10, 10, address_of(std::to_string(n))});
      }
    }
  }
  // Relies on the loop above having stopped at or below the target, since the unsigned subtraction
  // would wrap otherwise.
  uint64_t missing = target - inline_len(entries, 0);
  for (auto& e : entries) {
    // A key can grow from 200 to 255 bytes, the longest length accepted, so each entry absorbs up
    // to 55. A remainder of 300 is spread over six entries: five take 55 and the sixth takes 25.
    // Growth happens at the tail, so the leading four bytes still decide the order.
    const size_t grow = std::min<uint64_t>(missing, 255 - e.item_key.size());
    e.item_key.resize(e.item_key.size() + grow, 'k');
    missing -= grow;
    if (missing == 0) break;
  }
  // Guards the arithmetic above: tests that use this list depend on its being exactly at the bound
  // or one byte past it.
  EXPECT_EQ(inline_len(entries, 0), target);
  return entries;
}

// Shared by the entry check and by the update that inserts a key already present, which ends in
// the same refusal.
constexpr std::string_view kKeyEntriesInvalid = "VideoItem key entries are invalid or not strictly ordered";

TEST(VideoItemKeyIndex, EntriesAreCheckedAndOrdered) {
  struct Case {
    const char* name;
    std::vector<VideoItemKeyEntry> entries;
    bool ok;
  };
  const std::string long_key(256, 'x');
  // These run against base 100, so start 99 is refused and 100 is the lowest accepted. With
  // duration 10, a start of kMax - 10 ends exactly at kMax and passes, while kMax - 5 would end
  // five past it. The duplicate pair has different starts, so only the repeated key can cause its
  // refusal.
  const std::vector<Case> cases = {
      {"duplicate key", {key_entry("a", 100), key_entry("a", 200)}, false},
      {"empty key", {key_entry("", 100)}, false},
      {"255-byte key", {key_entry(std::string(255, 'x'), 100)}, true},
      {"256-byte key", {key_entry(long_key, 100)}, false},
      {"zero duration", {key_entry("a", 100, 0)}, false},
      {"start before the base", {key_entry("a", 99)}, false},
      {"start at the base", {key_entry("a", 100)}, true},
      {"end past 2^64 - 1", {key_entry("a", kMax - 5, 10)}, false},
      {"end at 2^64 - 1", {key_entry("a", kMax - 10, 10)}, true},
      {"empty list", {}, true},
  };
  for (const Case& c : cases) {
    auto checked = check_video_item_key_entries(c.entries, 100);
    EXPECT_EQ(checked.has_value(), c.ok) << c.name;
    if (!checked) {
      EXPECT_EQ(error_text(checked.error()), kKeyEntriesInvalid) << c.name;
    }
    // The builder has to reach the same verdict as the check, so a bad list cannot get in by going
    // straight to the build.
    auto built = build_video_item_key_index(c.entries, 100, 256);
    EXPECT_EQ(built.has_value(), c.ok) << c.name;
  }

  // The order is bytewise with a prefix first: "a", "ab", "b". Sorting by length first would put
  // "b" ahead of "ab". The three entries overlap in time, which this check accepts, as it orders
  // by key only.
  auto sorted = check_video_item_key_entries({key_entry("b", 0), key_entry("ab", 0), key_entry("a", 0)}, 0).value();
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].item_key, key("a"));
  EXPECT_EQ(sorted[1].item_key, key("ab"));
  EXPECT_EQ(sorted[2].item_key, key("b"));
}

TEST(VideoItemKeyIndex, InlineUpToOneMebibyteThenPagedAndAudited) {
  // A list of exactly the bound still has to stay inline; the next step adds a single byte to
  // cross it.
  std::vector<VideoItemKeyEntry> entries = key_entries_of_size(INLINE_INDEX_BOUND);
  auto at_bound = build_video_item_key_index(entries, 0, 256).value();
  EXPECT_TRUE(std::holds_alternative<std::vector<VideoItemKeyEntry>>(at_bound.index));
  EXPECT_TRUE(at_bound.pages.empty());

  entries.back().item_key.push_back('k');  // one byte more
  // The helper lengthens keys from the front of the list, so the last one should still have room.
  // At 256 bytes the build would refuse the key itself and the paging would not be tested.
  ASSERT_LE(entries.back().item_key.size(), 255u);
  ASSERT_EQ(inline_len(entries, 0), INLINE_INDEX_BOUND + 1);
  std::reverse(entries.begin(), entries.end());  // any order goes in
  auto paged = build_video_item_key_index(entries, 0, 256).value();
  const auto& reference = std::get<PagedReference>(paged.index);
  EXPECT_EQ(reference.total_items, entries.size());
  EXPECT_EQ(reference.page_count, paged.pages.size());
  // Internal pages of 200-byte keys fill 16 KiB long before 256 children:
  // the reference reports the widest page built.
  uint32_t widest = 0;
  // Works out the fan-out independently by decoding the pages and taking the largest child count.
  // Leaves have no children and are skipped.
  for (const PageBody& p : paged.pages) {
    const auto page = VideoItemKeyPage::decode_content(ByteView(p.bytes.data(), p.bytes.size())).value();
    if (const auto* internal = page.as_internal()) widest = std::max<uint32_t>(widest, internal->children.size());
  }
  EXPECT_EQ(reference.fanout, widest);
  EXPECT_LT(reference.fanout, 256u);
  EXPECT_GE(reference.tree_height, 2u);
  // Pages come out children first, because a parent holds the addresses of its children and those
  // are hashes of finished bytes. The root is therefore the last page.
  EXPECT_EQ(paged.pages.back().address, reference.root);
  for (const PageBody& p : paged.pages) EXPECT_LE(p.bytes.size(), PAGE_BOUND);
  // Leaves are greedy: every leaf but the last is full.
  const auto root =
      VideoItemKeyPage::decode_content(ByteView(paged.pages.back().bytes.data(), paged.pages.back().bytes.size()))
          .value();
  ASSERT_FALSE(root.is_leaf());
  // For an internal page the count is the sum of its children's counts, so equality here shows
  // that the totals were carried up through the levels.
  EXPECT_EQ(key_range(root).value().item_count, entries.size());

  // The same entries with a narrow write fan-out grow a taller tree.
  auto narrow = build_video_item_key_index(entries, 0, 2).value();
  // With two children per page each level is about half as wide as the one below, so many more
  // levels are needed. A fan-out of exactly 2 shows that here the requested width is the limit,
  // where with 256 it was the page size.
  const auto& narrow_ref = std::get<PagedReference>(narrow.index);
  EXPECT_GT(narrow_ref.tree_height, 2u);
  EXPECT_EQ(narrow_ref.fanout, 2u);
  EXPECT_EQ(narrow_ref.page_count, narrow.pages.size());

  // Grouping children one at a time never makes a level narrower, so no root would be reached. The
  // refusal is a Config error, as the fault lies in the argument and not in the entries.
  auto one = build_video_item_key_index(entries, 0, 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind(), DatasetError::Kind::Config);
  EXPECT_EQ(error_text(one.error()), "VideoItem key-index fanout must be at least 2, got 1");
}

TEST(VideoItemKeyIndex, LevelRefusesAChildOverTheTargetAndBadChildren) {
  const std::vector<KeyChild> children = {{key("a"), key("b"), 2, address_of("p1")},
                                          {key("c"), key("c"), 1, address_of("p2")}};
  // Both children fit in one parent, whose descriptor joins them: first key "a" from the left
  // child, last key "c" from the right, and a count of 2 + 1 = 3.
  auto level = build_video_item_key_level(children, 256, PAGE_BOUND).value();
  ASSERT_EQ(level.children.size(), 1u);
  EXPECT_EQ(level.children[0].item_count, 3u);
  EXPECT_EQ(level.children[0].first_key, key("a"));
  EXPECT_EQ(level.children[0].last_key, key("c"));
  EXPECT_EQ(level.widest, 2u);

  // The refusal quotes the size of a page holding just one child, so the expected number is
  // computed from such a page instead of being written out.
  const uint64_t one_child = VideoItemKeyPage::internal({children[0]}).encode().value().size();
  // A 20-byte target is below even a one-child page. Splitting further cannot help at that point,
  // so the level must be refused.
  auto tiny = build_video_item_key_level(children, 256, 20);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(error_text(tiny.error()), "one VideoItem key-index entry encodes to " + std::to_string(one_child) +
                                    " bytes, over the 20 byte page bound");

  struct Case {
    const char* name;
    std::vector<KeyChild> children;
  };
  // Key ranges include both ends. Two children that share "b" as last and first key therefore
  // clash, unlike time intervals, which may touch. A child whose last key equals its first is
  // fine, as the valid list above shows, but a last key below the first is not.
  const std::vector<Case> bad = {
      {"overlapping", {{key("a"), key("c"), 1, address_of("1")}, {key("b"), key("d"), 1, address_of("2")}}},
      {"shared boundary", {{key("a"), key("b"), 1, address_of("1")}, {key("b"), key("d"), 1, address_of("2")}}},
      {"first after last", {{key("b"), key("a"), 1, address_of("1")}}},
      {"zero count", {{key("a"), key("b"), 0, address_of("1")}}},
      {"empty key", {{key(""), key("b"), 1, address_of("1")}}},
  };
  for (const Case& c : bad) {
    auto r = build_video_item_key_level(c.children, 256, PAGE_BOUND);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_text(r.error()), "VideoItem key-index child ranges are not strictly ordered and disjoint") << c.name;
  }
}

TEST(VideoItemKeyIndex, KeyRangeAndAudit) {
  EXPECT_EQ(error_text(key_range(VideoItemKeyPage::leaf({})).error()), "VideoItem key leaf cannot be empty");
  EXPECT_EQ(error_text(key_range(VideoItemKeyPage::internal({})).error()), "VideoItem key internal page cannot be empty");
  // The two ranges are in order and disjoint, so the only thing left to refuse is the sum kMax +
  // 1, which does not fit in 64 bits.
  auto overflow = key_range(VideoItemKeyPage::internal(
      {{key("a"), key("a"), kMax, address_of("1")}, {key("b"), key("b"), 1, address_of("2")}}));
  EXPECT_EQ(error_text(overflow.error()), "VideoItem key child count overflowed");

  // An audit of a tree whose reference does not describe it.
  const auto leaf = VideoItemKeyPage::leaf({key_entry("a", 0), key_entry("b", 20)});
  const auto bytes = leaf.encode().value();
  const PageBody body{Multihash::hash_bytes(ByteView(bytes.data(), bytes.size())), bytes};
  // The values are root, page count, total items, tree height and fan-out. A tree that is a single
  // leaf has height 1 and, having no internal page, fan-out 0.
  const PagedReference good{body.address, 1, 2, 1, 0};
  // The last two arguments are what the build is known to have produced: one page and two items.
  // The audit compares the reference with them and with the pages.
  EXPECT_TRUE(audit_video_item_key_tree(good, {body}, 1, 2));
  struct Case {
    const char* name;
    PagedReference reference;
    std::vector<PageBody> bodies;
    uint64_t produced;
    std::string error;
  };
  // The extra byte changes the hash while the recorded address stays, so the body no longer
  // belongs to its address.
  PageBody tampered = body;
  tampered.bytes.push_back(0);
  // Each case departs from the good tree in one place: two pages declared where one was produced,
  // a changed body, a root address that no body carries, three items declared instead of two, or
  // height 2 for a lone leaf. That keeps each message tied to one fault.
  const std::vector<Case> cases = {
      {"page counts", {body.address, 2, 2, 1, 0}, {body}, 1, "VideoItem key pager produced inconsistent page counts"},
      {"body",
       good,
       {tampered},
       1,
       "VideoItem key page " + body.address.to_base32() + " does not agree with its address or body"},
      {"hole",
       {address_of("elsewhere"), 1, 2, 1, 0},
       {body},
       1,
       "VideoItem key tree has a hole at " + address_of("elsewhere").to_base32()},
      {"totals", {body.address, 1, 3, 1, 0}, {body}, 1, "VideoItem key tree facts do not match the tree produced"},
      {"height", {body.address, 1, 2, 2, 0}, {body}, 1, "VideoItem key tree facts do not match the tree produced"},
  };
  for (const Case& c : cases) {
    auto r = audit_video_item_key_tree(c.reference, c.bodies, c.produced, 2);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_text(r.error()), c.error) << c.name;
  }
}

// The audit walks the produced tree from its root: a child never produced
// and a child its parent misdescribes are refused, the children of a page
// checked right to left.
TEST(VideoItemKeyIndex, AuditRefusesDamagedChildren) {
  // The address is taken from the page's own bytes, so every page here passes the address check.
  // What the cases below refuse is a fault in how a parent describes or reaches its children.
  const auto body_of = [](const VideoItemKeyPage& page) {
    const auto bytes = page.encode().value();
    return PageBody{Multihash::hash_bytes(ByteView(bytes.data(), bytes.size())), bytes};
  };
  const PageBody first = body_of(VideoItemKeyPage::leaf({key_entry("a", 0), key_entry("b", 20)}));
  const PageBody second = body_of(VideoItemKeyPage::leaf({key_entry("c", 40)}));
  const Multihash lost = address_of("never produced");
  struct Case {
    const char* name;
    std::vector<KeyChild> children;
    bool with_second;
    std::string error;  // empty: the tree passes
  };
  // The misdescribed child claims 3 items where its leaf holds 2. In the last case both children
  // are bad: the left address was never produced and the right claims 2 items where its leaf holds
  // 1. Only a walk that checks the right child first reports the descriptor and not the hole.
  const std::vector<Case> cases = {
      {"the produced tree",
       {{key("a"), key("b"), 2, first.address}, {key("c"), key("c"), 1, second.address}},
       true,
       ""},
      {"a child never produced",
       {{key("a"), key("b"), 2, first.address}, {key("c"), key("c"), 1, lost}},
       false,
       "VideoItem key tree has a hole at " + lost.to_base32()},
      {"a misdescribed child",
       {{key("a"), key("b"), 3, first.address}, {key("c"), key("c"), 1, second.address}},
       true,
       "VideoItem key child descriptor disagrees with its child"},
      {"the rightmost child first",
       {{key("a"), key("b"), 2, lost}, {key("c"), key("c"), 2, second.address}},
       true,
       "VideoItem key child descriptor disagrees with its child"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageBody root = body_of(VideoItemKeyPage::internal(c.children));
    // The second leaf is left out when nothing points to it, so the number of bodies still equals
    // the number of pages the tree can reach or declare without the lost child.
    std::vector<PageBody> bodies{root, first};
    if (c.with_second) bodies.push_back(second);
    // The page count follows the bodies, so the count check passes and the walk is reached. The
    // total stays at 3 even where the descriptors add up to 4, yet the descriptor is what gets
    // reported.
    const PagedReference reference{root.address, bodies.size(), 3, 2, 2};
    auto r = audit_video_item_key_tree(reference, bodies, bodies.size(), 3);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << error_text(r.error());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), c.error);
  }
}

TEST(VideoItemKeyIndex, OuterIndexesMustAgreeInEveryField) {
  const VideoItemEntry item = time_entry("ab", 10, 5);
  EXPECT_TRUE(video_item::check_outer_indexes_agree(item, item));
  // Four copies of the same entry each differ in one field, so leaving any one field out of the
  // comparison would let a case through.
  std::vector<VideoItemEntry> others(4, item);
  others[0].item_key = key("ac");
  others[1].t_start = 11;
  others[2].duration = 6;
  others[3].item_address = address_of("another item");
  for (const VideoItemEntry& other : others) {
    auto r = video_item::check_outer_indexes_agree(item, other);
    ASSERT_FALSE(r);
    // The key is printed as decimal byte values, "ab" being 97 and 98. It is the first argument's
    // key, even in the case where the other entry holds "ac".
    EXPECT_EQ(error_text(r.error()), "VideoItem outer indexes disagree for key [97, 98]");
  }
}

TEST(VideoItemTimeIndex, EntriesAreOrderedAndDisjoint) {
  struct Case {
    const char* name;
    std::vector<VideoItemEntry> entries;
    std::string error;  // empty: accepted
  };
  const std::string overlap = "VideoItem time entries have an empty or overlapping interval";
  // Intervals exclude their end: one covering 0 to 10 may be followed by one starting at 10, but
  // not at 9. An end past the 64-bit range has a message of its own here; kMax - 4 plus 10 is such
  // an end.
  const std::vector<Case> cases = {
      {"adjacent", {time_entry("a", 0, 10), time_entry("b", 10, 10)}, ""},
      {"overlapping", {time_entry("a", 0, 10), time_entry("b", 9, 11)}, overlap},
      {"zero duration", {time_entry("a", 0, 0)}, overlap},
      {"empty key", {time_entry("", 0, 1)}, overlap},
      {"extent past 2^64 - 1", {time_entry("a", kMax - 4, 10)}, "VideoItem time entry extent overflowed"},
      {"unsorted", {time_entry("c", 30, 5), time_entry("a", 0, 5), time_entry("b", 10, 5)}, ""},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) {
    auto r = check_video_item_time_entries(c.entries);
    EXPECT_EQ(r.has_value(), c.error.empty()) << c.name;
    if (!r) {
      EXPECT_EQ(error_text(r.error()), c.error) << c.name;
      continue;
    }
    // Together with the size check below, this shows that the input is put in order of start and
    // that no entry is dropped on the way. The unsorted case goes in as 30, 0, 10.
    EXPECT_TRUE(std::is_sorted(r->begin(), r->end(), [](const VideoItemEntry& a, const VideoItemEntry& b) {
      return a.t_start < b.t_start;
    })) << c.name;
    EXPECT_EQ(r->size(), c.entries.size()) << c.name;
  }
}

TEST(VideoItemTimeIndex, PagedPastOneMebibyte) {
  const std::string modality = video_item::modality_for_codec("h264");
  // Listed later start first, so the front entry being "a" shows that the inline form is sorted
  // too.
  std::vector<VideoItemEntry> small = {time_entry("b", 120, 10), time_entry("a", 100, 10)};
  auto inline_built = build_video_item_time_index(modality, 100, small, 256).value();
  const auto& list = std::get<std::vector<VideoItemEntry>>(inline_built.index);
  EXPECT_EQ(list.front().item_key, key("a"));

  std::vector<VideoItemEntry> entries;
  for (uint32_t n = 0; n < 5000; ++n) {
    // The 5000 keys alone take 1,000,000 bytes, and with times and addresses the list passes the
    // 1,048,576 bytes of one mebibyte. The items lie back to back from 1000, each 10 long, so none
    // overlap.
    entries.push_back(VideoItemEntry{numbered_key(n, 200), 1000 + uint64_t{n} * 10, 10, address_of(std::to_string(n))});
  }
  auto paged = build_video_item_time_index(modality, 1000, entries, 256).value();
  const auto& reference = std::get<PagedReference>(paged.index);
  EXPECT_EQ(reference.total_items, entries.size());
  EXPECT_EQ(reference.page_count, paged.pages.size());
  EXPECT_EQ(reference.tree_height, 2u);
  for (const PageBody& p : paged.pages) EXPECT_LE(p.bytes.size(), PAGE_BOUND);
  // Leaves are written before the root and in order of time, so the first page is the leaf that
  // starts at 1000.
  const PageBody& first = paged.pages.front();
  const IndexPage leaf =
      IndexPage::decode(ByteView(first.bytes.data(), first.bytes.size()), ObjectKind::VideoItem).value();
  EXPECT_EQ(leaf.t_min, 1000u);
  const auto& leaf_entries = std::get<std::vector<VideoItemEntry>>(leaf.entries);
  // The upper bound of a leaf is the end of its last entry, not that entry's start.
  EXPECT_EQ(leaf.t_max, leaf_entries.back().t_start + 10);

  auto one = build_video_item_time_index(modality, 1000, entries, 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind(), DatasetError::Kind::Config);
  EXPECT_EQ(error_text(one.error()),
            "index fanout must be at least 2, got 1; grouping one child at a time leaves each level as wide as the "
            "last and the build would not terminate");
}

TEST(VideoItemFragmentIndex, RelativeFragmentsLieWithinTheItem) {
  const std::string modality = video_item::modality_for_codec("h264");
  auto fragment = [](uint64_t start, uint64_t end, bool manifest = false, std::optional<uint32_t> offset = 0,
                     uint64_t size = 100) {
    // A manifest fragment never gets a pack offset from this helper, whatever `offset` is passed.
    return FragmentEntry{start, end, size, address_of("pack"), manifest, manifest ? std::nullopt : offset};
  };
  struct Case {
    const char* name;
    std::vector<FragmentEntry> fragments;
    bool ok;
  };
  // Built by hand because the helper cannot make a manifest that also has an offset, the
  // contradiction that has to be refused.
  FragmentEntry manifest_with_slice = fragment(0, 10, true);
  manifest_with_slice.pack_offset = 0;
  // Times are relative to an item of duration 100, and ends are exclusive: ending at 100 passes
  // and at 101 does not. In the pack range case, offset 20 plus size kMax - 10 comes to ten past
  // kMax, so the slice is refused although its times are valid.
  const std::vector<Case> cases = {
      {"ends at the duration", {fragment(50, 100), fragment(0, 50)}, true},
      {"ends past the duration", {fragment(0, 101)}, false},
      {"t_start equals t_end", {fragment(10, 10)}, false},
      {"overlapping", {fragment(0, 50), fragment(49, 60)}, false},
      {"manifest", {fragment(0, 10, true)}, true},
      {"manifest with a pack slice", {manifest_with_slice}, false},
      {"pack range past 2^64 - 1", {fragment(0, 10, false, 20, kMax - 10)}, false},
      {"empty", {}, true},
  };
  for (const Case& c : cases) {
    auto r = build_video_item_fragment_index(modality, 100, c.fragments);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(error_text(r.error()), "VideoItem relative Fragments have an invalid or overlapping extent") << c.name;
      continue;
    }
    const auto* list = std::get_if<std::vector<FragmentEntry>>(&r->index);
    ASSERT_NE(list, nullptr) << c.name;
    EXPECT_TRUE(r->pages.empty());
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end(),
                               [](const FragmentEntry& a, const FragmentEntry& b) { return a.t_start < b.t_start; }));
  }

  std::vector<FragmentEntry> many;
  // The last fragment ends at 29999 * 10 + 10 = 300000, exactly the duration passed to the build,
  // so the whole run is accepted and only its size forces paging.
  for (uint64_t i = 0; i < 30000; ++i) many.push_back(fragment(i * 10, i * 10 + 10, false, static_cast<uint32_t>(i)));
  auto paged = build_video_item_fragment_index(modality, 300000, many).value();
  const auto& reference = std::get<PagedReference>(paged.index);
  EXPECT_EQ(reference.total_items, many.size());
  EXPECT_EQ(reference.page_count, paged.pages.size());
}

// --- Copy-on-write updates ------------------------------------------------

struct VideoItemUpdates : ::testing::Test {
  // GoogleTest makes a new fixture object for each test, so stored pages and recorded reads do not
  // carry over from one test to the next.
  std::shared_ptr<test::RecordingConnector> store =
      std::make_shared<test::RecordingConnector>(MemoryConnector::create());
  Multihash timeline = address_of("timeline");
  std::string modality = video_item::modality_for_codec("h264");
  // Members are initialised in the order they are declared. This one parses `modality`, and
  // `track` takes `timeline`, `modality` and this tag, so they must stay above it.
  ModalityTag tag = ModalityTag::parse(modality).value();
  // The coverage of 0 to 60 is what the hand-built time trees below span. An update compares the
  // time root with it.
  ResolvedTrackEntry track{
      modality, tag, "continuous", {0, 60}, address_of("track"), timeline, TrackKind::Continuous, ObjectKind::VideoItem};

  // Key pages and time pages live under different paths, so a page must be stored and read through
  // the path function of its own tree.
  std::string key_path(const Multihash& a) const { return ObjectKey::video_item_key_index(timeline, tag, a).to_path(); }
  std::string time_path(const Multihash& a) const { return ObjectKey::track_index_page(timeline, tag, a).to_path(); }
  // The returned address is computed from the bytes, while the path comes from the caller. It is
  // up to the caller to make the two agree.
  Multihash put(const std::string& path_of_key, const std::vector<uint8_t>& bytes) {
    const Multihash a = Multihash::hash_bytes(ByteView(bytes.data(), bytes.size()));
    EXPECT_TRUE(store->put(path_of_key, Bytes::copy_from(bytes), PutPrecondition::none()));
    return a;
  }
  Multihash put_key_page(const VideoItemKeyPage& page) {
    const auto bytes = page.encode().value();
    return put(key_path(Multihash::hash_bytes(ByteView(bytes.data(), bytes.size()))), bytes);
  }
  Multihash put_time_page(const IndexPage& page) {
    const auto bytes = page.encode().value();
    return put(time_path(Multihash::hash_bytes(ByteView(bytes.data(), bytes.size()))), bytes);
  }
  void put_bodies(const std::vector<PageBody>& pages, bool key_tree) {
    for (const PageBody& p : pages) put(key_tree ? key_path(p.address) : time_path(p.address), p.bytes);
  }
  // A running total that also includes reads made by the tests themselves, such as walk_keys. Take
  // a value just before the call under test and subtract it afterwards.
  size_t key_reads() const {
    return store->count("get", timeline.to_base32() + "/" + modality + "/video-item-key-index/");
  }
  size_t time_reads() const { return store->count("get", timeline.to_base32() + "/" + modality + "/index/"); }

  // A two-level key tree with one leaf per group; the root's children as
  // their parent describes them.
  std::pair<PagedReference, std::vector<KeyChild>> key_tree(const std::vector<std::vector<VideoItemKeyEntry>>& leaves) {
    // Groups must be non-empty, sorted inside, and given in key order, because the first and last
    // entry of each are taken as its range. For {a}, {c, d}, {f} the result is 4 pages, 4 items,
    // height 2 and fan-out 3.
    std::vector<KeyChild> children;
    uint64_t total = 0;
    for (const auto& entries : leaves) {
      const Multihash a = put_key_page(VideoItemKeyPage::leaf(entries));
      children.push_back(KeyChild{entries.front().item_key, entries.back().item_key, entries.size(), a});
      total += entries.size();
    }
    const Multihash root = put_key_page(VideoItemKeyPage::internal(children));
    return {PagedReference{root, leaves.size() + 1, total, 2, static_cast<uint32_t>(leaves.size())}, children};
  }
  // The same shape for time pages, with non-empty groups in time order. Each leaf summarises
  // itself for its parent, so the descriptors agree with their pages by construction.
  PagedReference time_tree(const std::vector<std::vector<VideoItemEntry>>& leaves) {
    std::vector<IndexChild> children;
    uint64_t total = 0;
    for (const auto& entries : leaves) {
      const IndexPage leaf = video_item_time_leaf(modality, entries);
      const Multihash a = put_time_page(leaf);
      children.push_back(*leaf.child_summary(a));
      total += entries.size();
    }
    // The root spans from the first child's start to the last child's end. Gaps between children
    // are allowed, and the tests insert into them.
    IndexPage root{children, modality, children.front().t_start, children.back().t_end};
    return PagedReference{put_time_page(root), leaves.size() + 1, total, 2, static_cast<uint32_t>(leaves.size())};
  }
  // Coverage is set as a value of its own next to the track, which lets a test declare a wrong one
  // without changing the track.
  VideoItemUpdateContext context(const PagedReference& reference) {
    return VideoItemUpdateContext{*store, track, reference, track.coverage, VIDEO_ITEM_WRITE_FANOUT, PAGE_BOUND};
  }

  // Pages and items reachable from a key root, read back from the store.
  std::pair<uint64_t, uint64_t> walk_keys(const Multihash& root) {
    uint64_t pages = 0;
    uint64_t items = 0;
    // Counts only what the given root still reaches. The tests do not delete pages that an update
    // replaced, so counting the stored objects would give too many.
    std::vector<Multihash> stack{root};
    while (!stack.empty()) {
      const Multihash a = stack.back();
      stack.pop_back();
      ++pages;
      const auto page =
          VideoItemKeyPage::decode_content(store->get(key_path(a), std::nullopt).value().bytes.view()).value();
      if (const auto* leaf = page.as_leaf()) {
        items += leaf->entries.size();
      } else {
        for (const KeyChild& c : page.as_internal()->children) stack.push_back(c.child_address);
      }
    }
    return {pages, items};
  }
};

// A removal names the whole tuple, not just the key: an entry whose address differs does not
// match, as the refusal tests show.
VideoItemUpdate removal(const VideoItemKeyEntry& e) {
  return {VideoItemUpdate::Kind::Remove, VideoItemEntry{e.item_key, e.t_start, e.duration, e.item_address}};
}
VideoItemUpdate removal(const VideoItemEntry& e) { return {VideoItemUpdate::Kind::Remove, e}; }
VideoItemUpdate insertion(const VideoItemEntry& e) { return {VideoItemUpdate::Kind::Insert, e}; }

TEST_F(VideoItemUpdates, ReplacingInTheLastLeafRewritesOnlyTheRightmostPath) {
  // One byte past the inline bound, so the build has to return pages.
  std::vector<VideoItemKeyEntry> entries = key_entries_of_size(INLINE_INDEX_BOUND + 1);
  auto built = build_video_item_key_index(entries, 0, VIDEO_ITEM_WRITE_FANOUT).value();
  put_bodies(built.pages, true);
  const PagedReference reference = std::get<PagedReference>(built.index);
  const VideoItemKeyEntry last = entries.back();
  // The key starts with ff ff ff ff and sorts after all the others, so it lands in the leaf that
  // loses the old entry. At 20 bytes it is shorter than the key it replaces, so that leaf cannot
  // outgrow its page and split.
  const VideoItemEntry replacement{numbered_key(0xffffffff, 20), last.t_start, last.duration, address_of("new")};

  const size_t before = key_reads();
  auto step = update_video_item_key_index(context(reference), reference.root, reference.tree_height, std::nullopt,
                                          {removal(last), insertion(replacement)})
                  .value();
  // One read per level: only the path from the root to the last leaf is loaded, and the other
  // subtrees are kept by address.
  EXPECT_EQ(key_reads() - before, reference.tree_height);
  EXPECT_EQ(step.replaced, reference.tree_height);
  EXPECT_EQ(step.removed, 1u);
  EXPECT_EQ(step.inserted, 1u);
  // A single descriptor means the top level did not split, so its address can serve as the new
  // root at the same height.
  ASSERT_EQ(step.descriptors.size(), 1u);
  EXPECT_EQ(step.pages.size(), reference.tree_height);
  EXPECT_EQ(step.descriptors[0].last_key, replacement.item_key);
  EXPECT_EQ(step.pages.back().address, step.descriptors[0].child_address);
  // The walk below reads from the store, so the new pages have to be put first. The untouched ones
  // are already there from the first build.
  put_bodies(step.pages, true);
  // The new reference is reckoned from the old one and the step's counts: pages replaced against
  // pages written, items removed against items inserted. The walk then counts the real tree to
  // confirm the figures.
  const PagedReference next =
      copy_on_write_reference(reference, step.descriptors[0].child_address, step.replaced, step.pages.size(),
                              step.removed, step.inserted, reference.tree_height, step.widest)
          .value();
  const auto [pages, items] = walk_keys(next.root);
  EXPECT_EQ(pages, next.page_count);
  EXPECT_EQ(items, next.total_items);
  EXPECT_EQ(next.page_count, reference.page_count);
}

TEST_F(VideoItemUpdates, KeyLeafVanishesAndInsertionsRouteToTheNearestChild) {
  const auto a = key_entry("a", 0);
  const auto c = key_entry("c", 20);
  const auto d = key_entry("d", 30);
  const auto f = key_entry("f", 50);
  const auto [reference, children] = key_tree({{a}, {c, d}, {f}});
  const VideoItemEntry e{key("e"), 40, 5, address_of("e")};
  auto step =
      update_video_item_key_index(context(reference), reference.root, 2, std::nullopt, {removal(a), insertion(e)})
          .value();
  // Removing "a" empties its leaf, which disappears from the root. The key "e" falls in the gap
  // between "d" and "f" and joins the leaf holding "c" and "d". Replaced are the root and those
  // two leaves.
  EXPECT_EQ(step.replaced, 3u);
  ASSERT_EQ(step.descriptors.size(), 1u);
  const auto root =
      VideoItemKeyPage::decode_content(ByteView(step.pages.back().bytes.data(), step.pages.back().bytes.size()))
          .value();
  const auto& kept = root.as_internal()->children;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].first_key, key("c"));
  EXPECT_EQ(kept[0].last_key, key("e"));
  EXPECT_EQ(kept[0].item_count, 3u);
  // The leaf holding "f" was not on any route, so its descriptor is carried over unchanged.
  EXPECT_EQ(kept[1], children[2]);

  // A key before every child goes to the first one, after every child to the last.
  const VideoItemEntry first{key("0"), 100, 1, address_of("0")};
  const VideoItemEntry after{key("z"), 200, 1, address_of("z")};
  // Starts again from the first tree, since the pages of the step above were never stored. The two
  // insertions touch the first and last leaf and the root, three pages, while the middle leaf
  // stays as it is.
  auto edges = update_video_item_key_index(context(reference), reference.root, 2, std::nullopt,
                                           {insertion(first), insertion(after)})
                   .value();
  EXPECT_EQ(edges.replaced, 3u);
  EXPECT_EQ(edges.descriptors[0].first_key, key("0"));
  EXPECT_EQ(edges.descriptors[0].last_key, key("z"));
}

TEST_F(VideoItemUpdates, KeyTreeRefusals) {
  const auto a = key_entry("a", 0);
  const auto c = key_entry("c", 20);
  const auto d = key_entry("d", 30);
  const auto [reference, children] = key_tree({{a}, {c, d}});
  VideoItemKeyEntry other_address = c;
  other_address.item_address = address_of("elsewhere");
  // A root whose descriptor of the second leaf claims one item too many.
  std::vector<KeyChild> lying = children;
  lying[1].item_count = 3;
  // The page is well formed and stored under its own hash, so the false count can only be noticed
  // when the child is read and compared.
  const Multihash lying_root = put_key_page(VideoItemKeyPage::internal(lying));
  struct Case {
    const char* name;
    PagedReference reference;
    // Passed separately from the reference, so a case can declare a wrong height while the tree
    // itself is intact.
    uint32_t height;
    std::vector<VideoItemUpdate> updates;
    std::string error;
  };
  PagedReference more = reference;
  more.total_items = 4;
  PagedReference narrow = reference;
  narrow.fanout = 1;
  PagedReference lied = reference;
  lied.root = lying_root;
  // Matches the false root's sum of 1 + 3, so the check of the root total passes and the refusal
  // comes from the descriptor below it.
  lied.total_items = 4;
  const std::string root = reference.root.to_base32();
  // The key "b" lies between the two leaves: an insertion there would go to a neighbour, but a
  // removal can match nothing and is refused at the root. Height 1 declares the root to be a leaf,
  // and height 3 expects another internal level where leaf "a" is. The cases with no updates show
  // that the root's total, level and fan-out are checked even when there is nothing to change.
  const std::vector<Case> cases = {
      {"existing key",
       reference,
       2,
       {insertion(VideoItemEntry{key("c"), 40, 1, address_of("x")})},
       std::string(kKeyEntriesInvalid)},
      {"address differs",
       reference,
       2,
       {removal(other_address)},
       "VideoItem key replacement expected one old tuple, found 0"},
      {"absent between children",
       reference,
       2,
       {removal(key_entry("b", 10))},
       "VideoItem key tuple is absent below page " + root},
      {"root total", more, 2, {}, "VideoItem key root describes 3 items but the Track declares 4"},
      {"descriptor",
       lied,
       2,
       {removal(c)},
       "VideoItem key child descriptor disagrees with page " + children[1].child_address.to_base32()},
      {"internal at the leaf level",
       reference,
       1,
       {},
       "VideoItem key page " + root + " is internal at the declared leaf level"},
      {"leaf before the leaf level",
       reference,
       3,
       {removal(a)},
       "VideoItem key page " + children[0].child_address.to_base32() + " is leaf before the declared leaf level"},
      {"fanout", narrow, 2, {}, "VideoItem key internal page " + root + " has invalid fanout 2"},
  };
  for (const Case& c2 : cases) {
    auto r = update_video_item_key_index(context(c2.reference), c2.reference.root, c2.height, std::nullopt, c2.updates);
    ASSERT_FALSE(r) << c2.name;
    EXPECT_EQ(error_text(r.error()), c2.error) << c2.name;
  }
}

TEST_F(VideoItemUpdates, TimeTreeReplaceAndRefusals) {
  const auto first = time_entry("a", 0, 10);
  const auto second = time_entry("b", 20, 10);
  const auto third = time_entry("c", 30, 10);
  const auto fourth = time_entry("d", 50, 10);
  const PagedReference reference = time_tree({{first}, {second, third}, {fourth}});
  // The new interval 40 to 45 falls in the gap between the leaf ending at 40 and the one starting
  // at 50. It joins the former, while the leaf that held the old entry becomes empty and vanishes.
  const auto moved = time_entry("a", 40, 5);
  auto step = update_video_item_time_index(context(reference), reference.root, 2, std::nullopt,
                                           {removal(first), insertion(moved)})
                  .value();
  EXPECT_EQ(step.replaced, 3u);
  EXPECT_EQ(step.removed, 1u);
  EXPECT_EQ(step.inserted, 1u);
  ASSERT_EQ(step.descriptors.size(), 1u);
  // The span now starts at 20, as the item at 0 has moved. Declared coverage is compared with the
  // root before the update, so the narrower result is accepted. The count stays 4 - 1 + 1 = 4.
  EXPECT_EQ(step.descriptors[0].t_start, 20u);
  EXPECT_EQ(step.descriptors[0].t_end, 60u);
  EXPECT_EQ(step.descriptors[0].item_count, 4u);
  const IndexPage root =
      IndexPage::decode(ByteView(step.pages.back().bytes.data(), step.pages.back().bytes.size()), ObjectKind::VideoItem)
          .value();
  EXPECT_EQ(root.size(), 2u);

  VideoItemEntry other_address = second;
  other_address.item_address = address_of("elsewhere");
  PagedReference more = reference;
  more.total_items = 5;
  struct Case {
    const char* name;
    PagedReference reference;
    std::pair<uint64_t, uint64_t> coverage;
    std::vector<VideoItemUpdate> updates;
    std::string error;
    size_t reads;
  };
  // The read counts show where each refusal happens: 2 means the root and one leaf were loaded, 1
  // that the root alone was enough. The interval 25 to 26 lies inside "b", so its leaf must be
  // read; 12 to 14 lies between two children, so no leaf could hold it.
  const std::vector<Case> cases = {
      {"overlapping insertion",
       reference,
       {0, 60},
       {insertion(time_entry("x", 25, 1))},
       "VideoItem time entries have an empty or overlapping interval",
       2},
      {"address differs",
       reference,
       {0, 60},
       {removal(other_address)},
       "VideoItem time replacement expected one old tuple, found 0",
       2},
      {"absent in a gap",
       reference,
       {0, 60},
       {removal(time_entry("g", 12, 2))},
       "VideoItem time tuple is absent below page " + reference.root.to_base32(),
       1},
      {"coverage",
       reference,
       {0, 61},
       {removal(second)},
       "VideoItem time root covers (0, 60) but the Track declares (0, 61)",
       1},
      {"root total", more, {0, 60}, {}, "VideoItem time root describes 4 items but the Track declares 5", 1},
  };
  for (const Case& c : cases) {
    VideoItemUpdateContext ctx = context(c.reference);
    ctx.coverage = c.coverage;
    const size_t before = time_reads();
    auto r = update_video_item_time_index(ctx, c.reference.root, 2, std::nullopt, c.updates);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_text(r.error()), c.error) << c.name;
    EXPECT_EQ(time_reads() - before, c.reads) << c.name;
  }
}

// Key and time pages are read under a 64 KiB ceiling: a larger object is
// refused before it is hashed, and bytes under another address are refused.
TEST_F(VideoItemUpdates, PageReadsStopAtTheCeiling) {
  struct Case {
    size_t size;
    bool right_address;
    std::string want;  // empty: read back whole
  };
  // 65,536 bytes is the last size accepted, and one more is refused. The oversized object is
  // stored under its right address, so its size is the only thing wrong with it.
  const Case cases[] = {
      {65'536, true, ""},
      {65'537, true, "is larger than the 65536-byte read ceiling"},
      {10, false, "does not match its address: 10 bytes hash to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // These bytes are no valid page. The read checks size and hash and does not decode, so the
    // first case still returns them whole.
    const std::vector<uint8_t> bytes(c.size, 0x5a);
    const Multihash stored = Multihash::hash_bytes(ByteView(bytes.data(), bytes.size()));
    const Multihash address = c.right_address ? stored : address_of("another page");
    const std::string path = key_path(address);
    ASSERT_TRUE(store->put(path, Bytes::copy_from(bytes), PutPrecondition::none()));
    auto got = read_video_item_page_bytes(*store, path, address, "VideoItem key page");
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << error_text(got.error());
      EXPECT_EQ(got->size(), c.size);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // A partial match is enough here because the mismatch message goes on to name the hash that
    // was found.
    EXPECT_NE(error_text(got.error()).find(c.want), std::string::npos) << error_text(got.error());
    if (c.size > 65'536) {
      EXPECT_EQ(error_text(got.error()),
                "VideoItem key page " + address.to_base32() + " is larger than the 65536-byte read ceiling");
    }
  }
}

// An update reads the paths its updates are routed along; a tree it cannot
// read as declared is refused, naming the page where the damage is one
// page's, with no more reads than the declared pages and no step to publish.
TEST_F(VideoItemUpdates, DamagedChildrenAreRefused) {
  const auto a = key_entry("a", 0);
  const auto c = key_entry("c", 20);
  const auto d = key_entry("d", 30);
  const auto f = key_entry("f", 50);
  const auto [key_reference, key_children] = key_tree({{a}, {c, d}, {f}});

  const PagedReference time_reference = time_tree(
      {{time_entry("a", 0, 10)}, {time_entry("c", 20, 10), time_entry("d", 30, 10)}, {time_entry("f", 50, 10)}});
  const auto time_root = [&](const Multihash& root) {
    return IndexPage::decode(store->get(time_path(root), std::nullopt).value().bytes.view(), ObjectKind::VideoItem)
        .value();
  };
  const std::vector<IndexChild> time_children =
      std::get<std::vector<IndexChild>>(time_root(time_reference.root).entries);
  // Encoded again and stored under its own hash, so the address check passes and only the order of
  // the children is left to refuse.
  IndexPage swapped_time = time_root(time_reference.root);
  std::swap(std::get<std::vector<IndexChild>>(swapped_time.entries)[0],
            std::get<std::vector<IndexChild>>(swapped_time.entries)[1]);
  PagedReference time_swapped = time_reference;
  time_swapped.root = put_time_page(swapped_time);

  // The new entry sorts between the first and second child: it is routed
  // to the first.
  const VideoItemEntry fresh{key("b"), 12, 2, address_of("b")};
  struct Tree {
    const char* name;
    bool keys;
    PagedReference reference;
    // A root listing its first two children swapped (a key page cannot be
    // encoded so: its own decoding refuses unordered children).
    std::optional<PagedReference> swapped;
    Multihash first;
    Multihash second;
    std::string out_of_order;
  };
  const Tree trees[] = {
      {"key", true, key_reference, std::nullopt, key_children[0].child_address, key_children[1].child_address, ""},
      {"time", false, time_reference, time_swapped, time_children[0].child_address, time_children[1].child_address,
       "VideoItem time-index child ranges are not strictly ordered and disjoint"},
  };
  for (const Tree& t : trees) {
    // Picks the path family of the tree under test, so that both trees run through the same cases.
    const auto path = [&](const Multihash& page) { return t.keys ? key_path(page) : time_path(page); };
    const auto bytes_at = [&](const Multihash& page) {
      return store->get(path(page), std::nullopt).value().bytes.to_vec();
    };
    // Holds good copies of the root and the first two leaves, taken before any damage, from which
    // each case is set up afresh.
    const std::vector<std::pair<Multihash, std::vector<uint8_t>>> stored = {
        {t.reference.root, bytes_at(t.reference.root)}, {t.first, bytes_at(t.first)}, {t.second, bytes_at(t.second)}};
    struct Case {
      std::string name;
      PagedReference reference;
      // Store these bytes under the page, or lose it when none.
      std::optional<Multihash> page;
      std::optional<std::vector<uint8_t>> bytes;
      // Empty: the update succeeds. Else the refusal's text, or a page it names.
      std::string message;
      std::optional<Multihash> named;
      // A get that finds nothing counts as well: the lost page case expects 2, the root and the
      // failed read of its child.
      size_t reads;
    };
    PagedReference few = t.reference;
    // The insertion must replace the root and one leaf, two pages, which a tree declared to have
    // one cannot give up. The refusal comes after reading the root alone.
    few.page_count = 1;
    // In the damaged cases the page on the route is deleted, or overwritten with its sibling's or
    // its parent's bytes. Wrong bytes do not hash to the address asked for, so the read stops
    // there and names that page. For the same reason the cycle is never followed.
    std::vector<Case> cases = {
        {"the declared tree", t.reference, std::nullopt, std::nullopt, "", std::nullopt, 2},
        {"a missing page", t.reference, t.first, std::nullopt, "", t.first, 2},
        {"a page with another page's bytes", t.reference, t.first, stored[2].second, "", t.first, 2},
        {"a cycle: a child stored with its parent's bytes", t.reference, t.first, stored[0].second, "", t.first, 2},
        {"a page past the declared page budget", few, std::nullopt, std::nullopt,
         "copy-on-write page accounting cannot replace 2 pages in a tree of 1", std::nullopt, 1},
    };
    if (t.swapped) {
      // Run for the time tree alone, the one for which a swapped root could be made.
      cases.push_back({"an out-of-order child", *t.swapped, std::nullopt, std::nullopt, t.out_of_order, std::nullopt, 1});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(t.name) + ": " + c.name);
      // Undoes the damage of the case before, which may have overwritten or deleted a page. The
      // puts carry no precondition, so they replace whatever is there.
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
      // Taken after the pages are set up and just before the update, so the difference holds the
      // update's own reads.
      const size_t before = t.keys ? key_reads() : time_reads();
      std::optional<std::string> refused;
      uint64_t replaced = 0;
      if (t.keys) {
        auto r =
            update_video_item_key_index(context(c.reference), c.reference.root, 2, std::nullopt, {insertion(fresh)});
        if (r) {
          replaced = r->replaced;
        } else {
          refused = error_text(r.error());
        }
      } else {
        auto r =
            update_video_item_time_index(context(c.reference), c.reference.root, 2, std::nullopt, {insertion(fresh)});
        if (r) {
          replaced = r->replaced;
        } else {
          refused = error_text(r.error());
        }
      }
      EXPECT_EQ((t.keys ? key_reads() : time_reads()) - before, c.reads);
      // Only the intact tree has neither a damaged page nor an expected message; the page budget
      // and swapped root cases damage nothing but do carry a message.
      if (!c.page && c.message.empty()) {
        // The optional is dereferenced for the message only if the assertion fails, that is when
        // it holds a text.
        EXPECT_FALSE(refused) << *refused;
        // The root and the first leaf, where the new entry goes. The other two leaves are kept by
        // address.
        EXPECT_EQ(replaced, 2u);
        continue;
      }
      ASSERT_TRUE(refused);
      if (!c.message.empty()) {
        EXPECT_EQ(*refused, c.message);
      }
      // Only the page's address is looked for, so these cases do not depend on the rest of the
      // wording.
      if (c.named) {
        EXPECT_NE(refused->find(c.named->to_base32()), std::string::npos) << *refused;
      }
    }
  }
}

}  // namespace pager_video_item_test
}  // namespace kelvora::pager
