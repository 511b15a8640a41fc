/*
 * Pins the paged index builder from the bottom up: first the functions that predict a page's
 * encoded length, then the choice of leaf runs, the grouping of children into internal pages, the
 * finished tree and the audit that accepts or refuses it. Most build tests share Leaves, which
 * makes leaf pages on request and pads their modality text to bring them to a chosen size.
 * Expected lengths come from encoding real pages, while expected shapes, probe orders and error
 * texts are written out, so a change to a message or to the search order fails here.
 */
#include "dataset/pager/pager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/spatial_key.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/spatial_maintenance.h"
#include "support/error_text.h"

namespace kelvora::pager {
namespace pager_test {

using test::error_text;

Multihash address_of(uint64_t i) { return Multihash::hash_bytes(as_bytes(std::to_string(i))); }

// Entry i covers the one-unit extent from first + i to first + i + 1 and has its own address, so
// pages cut from different places differ in their bytes. For example, fragments(1, 50) gives a
// single entry covering 50 to 51.
std::vector<FragmentEntry> fragments(size_t n, uint64_t first = 0) {
  std::vector<FragmentEntry> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(FragmentEntry{first + i, first + i + 1, 100, address_of(first + i), false, std::nullopt});
  return out;
}

// Leaf pages of a Fragment list whose modality text is padded by `pad`
// bytes, so a test can put a page's encoded length where it needs it. Every
// requested run is logged.
struct Leaves {
  std::vector<FragmentEntry> entries;
  size_t pad = 0;
  // Holds the counts asked for, without their starts. Only calls through builder() add to it;
  // page() and len() can be used for checks without disturbing the log.
  std::vector<size_t> probes;

  // Needs count >= 1 and start + count within entries, because the extent is read from the first
  // and last entry of the run. That extent is right only while entries are in time order.
  IndexPage page(size_t start, size_t count) const {
    std::vector<FragmentEntry> run(entries.begin() + static_cast<ptrdiff_t>(start),
                                   entries.begin() + static_cast<ptrdiff_t>(start + count));
    IndexPage p{run, "fragment" + std::string(pad, 'x'), run.front().t_start, run.back().t_end};
    return p;
  }
  // The returned function captures this, so the Leaves object must outlive it and must not be
  // moved. It reads pad at the time of the call, so a later change to pad affects builders already
  // handed out.
  LeafBuilder builder() {
    return [this](size_t start, size_t count) -> Result<IndexPage, DatasetError> {
      probes.push_back(count);
      return page(start, count);
    };
  }
  size_t len(size_t start, size_t count) const { return page(start, count).encode().value().size(); }
  // The padding at which the page of entries [0, count) encodes to `target`.
  size_t pad_for(size_t count, size_t target) {
    // Measuring starts from a long pad so that the text's length prefix already has the width it
    // will have at the result; from there one more pad byte is one more encoded byte. If the page
    // takes 1200 bytes at pad 1000, a target of 16384 gives 1000 + 16384 - 1200 = 16184. The call
    // leaves pad at 1000, so the caller must store the result itself.
    pad = 1000;
    return 1000 + target - len(0, count);
  }
};

// Probes are measured, not encoded: the measure must be the encoder's length
// for every entry kind and at every head width, and must leave refused pages
// to the encoder so its error text is kept.
TEST(PagerMeasure, LengthIsTheEncodersAndRefusalsKeepItsText) {
  constexpr uint64_t kMax = UINT64_MAX;
  const SpatialKey k0;
  const SpatialKey k23 = SpatialKey::from_base2(std::string(23, '1')).value();
  const SpatialKey k24 = SpatialKey::from_base2(std::string(24, '0')).value();
  auto frag = [](uint64_t start, uint64_t end, uint64_t size) {
    return FragmentEntry{start, end, size, address_of(start), false, std::nullopt};
  };
  auto child = [](uint64_t start, uint64_t end, uint64_t count) {
    return IndexChild{std::nullopt, std::nullopt, start, end, count, address_of(start)};
  };
  // The numbers sit on both sides of 23/24, 255/256, 65535/65536 and the 32-bit limit, so a
  // measure that takes the wrong width for a number at one of these steps gives a different
  // length. The lines below add the manifest flag and the pack offsets, which the plain entries
  // lack.
  std::vector<FragmentEntry> shapes = {frag(0, 23, 24), frag(24, 255, 256), frag(256, 65535, 65536),
                                       frag(65536, 1ull << 32, 0xffffffffull)};
  shapes[1].is_manifest = true;
  shapes[2].pack_offset = 23;
  shapes[3].pack_offset = 0xffffffffu;
  // Used whole and with its last entry dropped, so that the entry count itself is measured at 24
  // and at 23.
  std::vector<FragmentEntry> twenty_four;
  for (uint64_t i = 0; i < 24; ++i) twenty_four.push_back(frag(i, i + 1, i));
  std::vector<IndexChild> keyed = {child(0, 1, 23), child(1, kMax, kMax)};
  // Both keys of a child are set together; a child with just one key is among the cases the
  // measure leaves to the encoder.
  keyed[0].min_key = k0;
  keyed[0].max_key = k23;
  keyed[1].min_key = k24;
  keyed[1].max_key = k24;

  struct Case {
    const char* name;
    IndexPage page;
    bool measured;  // false: left to the encoder
  };
  const std::vector<Case> cases = {
      {"fragment shapes and widths", {shapes, "video.h264", 0, 1ull << 32}, true},
      {"24 entries, wide extent", {twenty_four, std::string(24, 'm'), 0, kMax}, true},
      {"23 entries, 256-byte modality",
       {std::vector(twenty_four.begin(), twenty_four.end() - 1), std::string(256, 'm'), 0, 24},
       true},
      {"one entry at the top", {std::vector{frag(kMax - 1, kMax, kMax)}, "", kMax - 1, kMax}, true},
      {"spatial buckets",
       {std::vector<SpatialBucketEntry>{{k0, 5, 6, 1, address_of(1), std::nullopt, std::nullopt},
                                        {k23, 5, 300, 70000, address_of(2), 24, std::nullopt},
                                        {k24, 6, 7, 0, address_of(3), std::nullopt, address_of(4)},
                                        {k24, 1ull << 40, kMax, 24, address_of(5), 0xffffffffu, address_of(6)}},
        "vector.spatial", 5, kMax},
       true},
      {"time batches",
       {std::vector<TimeBatchEntry>{{10, 11, 0, address_of(1)}, {10, 1ull << 33, 1ull << 33, address_of(2)}},
        "tensor.f32", 10, 1ull << 33},
       true},
      {"unbucketed",
       {std::vector<UnbucketedEntry>{{address_of(1), 7}, {address_of(2), 7 + 65536}}, "tensor.f32", 7, 7 + 65537},
       true},
      {"graph pages", {std::vector<Multihash>{address_of(1), address_of(2)}, "graph", 0, 1}, true},
      {"internal, no keys",
       {std::vector{child(0, 24, 255), child(24, 65536, 1ull << 32)}, "video.h264", 0, 65536},
       true},
      {"internal, spatial keys", {keyed, "vector.spatial", 0, kMax}, true},
      {"video items", {std::vector<VideoItemEntry>{}, "video.h264", 0, 1}, false},
      {"empty extent", {shapes, "video.h264", 5, 5}, false},
      {"entry below the page start", {std::vector{frag(3, 4, 1)}, "video.h264", 4, 9}, false},
      {"entry with no extent", {std::vector{frag(4, 4, 1)}, "video.h264", 4, 9}, false},
      {"anchor below the page start", {std::vector<UnbucketedEntry>{{address_of(1), 2}}, "tensor.f32", 3, 9}, false},
      {"child with an empty extent", {std::vector{child(4, 4, 1)}, "video.h264", 0, 9}, false},
      {"child with one key", {std::vector{IndexChild{k0, std::nullopt, 0, 1, 1, address_of(1)}}, "v", 0, 9}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto encoded = encode_page(c.page);
    const auto len = page_encoded_len(c.page);
    // A missing length is not a failure in itself: it means the page is handed to the encoder. A
    // length that is given must belong to a page the encoder accepts, which the branch below
    // asserts.
    EXPECT_EQ(len.has_value(), c.measured);
    if (len) {
      ASSERT_TRUE(encoded) << error_text(encoded.error());
      EXPECT_EQ(*len, encoded->size());
    }
    // measure_page has to match the encoder in both outcomes, giving the same size on success and
    // the same error text on refusal.
    const auto measured = measure_page(c.page);
    // Must stop the test on a mismatch, since the branches below read the value or the error of
    // both results.
    ASSERT_EQ(measured.has_value(), encoded.has_value());
    if (encoded) {
      EXPECT_EQ(*measured, encoded->size());
    } else {
      EXPECT_EQ(error_text(measured.error()), error_text(encoded.error()));
    }
  }
}

// Probes of a run are measured without building their page: the length
// must be that of the page a build would make of the run, and none where
// that page's has none.
TEST(PagerMeasure, RunLengthIsThePageItBuilds) {
  constexpr uint64_t kMax = UINT64_MAX;
  const SpatialKey k0;
  const SpatialKey k24 = SpatialKey::from_base2(std::string(24, '1')).value();
  const SpatialKey k300 = SpatialKey::from_base2(std::string(300, '0')).value();
  auto bucket = [](SpatialKey key, uint64_t start, uint64_t end) {
    return SpatialBucketEntry{std::move(key), start, end, end - start, address_of(start), std::nullopt, std::nullopt};
  };
  // The starts are 40, 5 and 7, so the page's extent has to be found over the whole run: it begins
  // at 5, from the second entry, and ends at kMax, from the third. Taking the first entry's start
  // would give 40.
  std::vector<SpatialBucketEntry> mixed = {bucket(k0, 40, 41), bucket(k24, 5, 300), bucket(k300, 7, kMax)};
  mixed[1].table_id = 3;
  mixed[2].rerank_storage_hash = address_of(9);
  std::vector<SpatialBucketEntry> many;
  for (uint64_t i = 0; i < 30; ++i) many.push_back(bucket(i % 2 ? k24 : k0, 1000 - i, 1000 + i * i));
  auto child = [](uint64_t start, uint64_t end, uint64_t count) {
    return IndexChild{std::nullopt, std::nullopt, start, end, count, address_of(start)};
  };
  std::vector<IndexChild> keyed = {child(9, 24, 255), child(3, 65536, 1ull << 32), child(0, kMax, 1)};
  keyed[0].min_key = k0;
  keyed[0].max_key = k24;
  keyed[1].min_key = k24;
  keyed[1].max_key = k300;
  keyed[2].min_key = k300;
  keyed[2].max_key = k300;

  const std::string modality = "embedding.f32.dim=512.bucketed";
  struct LeafCase {
    const char* name;
    std::vector<SpatialBucketEntry> run;
  };
  const std::vector<LeafCase> leaves = {
      {"one entry", {bucket(k24, 1, 2)}},
      {"keys, tables and rerank", mixed},
      {"30 entries out of time order", many},
      {"an entry with no extent", {bucket(k0, 1, 2), bucket(k0, 4, 4)}},
      {"no entries", {}},
  };
  for (const LeafCase& c : leaves) {
    SCOPED_TRACE(c.name);
    const auto len = spatial_leaf_len(modality, c.run);
    // An empty run has no length, and there is no page to build for the comparison below.
    if (c.run.empty()) {
      EXPECT_FALSE(len);
      continue;
    }
    // Both sides are optional, and two absent values compare equal. A run whose page cannot be
    // measured therefore passes only if the run has no length either.
    EXPECT_EQ(len, page_encoded_len(spatial_leaf_page(modality, c.run, c.run.size())));
  }

  struct InternalCase {
    const char* name;
    std::vector<IndexChild> run;
  };
  const std::vector<InternalCase> internals = {
      {"one child", {child(0, 1, 0)}},
      {"keyed, widths", keyed},
      {"unkeyed after keyed", {keyed[0], child(1, 2, 3)}},
      {"a child with no extent", {child(1, 2, 3), child(5, 5, 1)}},
      {"a child with one key", {IndexChild{k0, std::nullopt, 0, 1, 1, address_of(1)}}},
  };
  for (const InternalCase& c : internals) {
    SCOPED_TRACE(c.name);
    // Starts from the first child's extent and widens it over the rest. For the keyed run the
    // extent goes from 9..24 to 3..65536 and then to 0..kMax. Reading front() needs a child, which
    // is why the empty run is checked on its own after the loop.
    IndexPage page{c.run, modality, c.run.front().t_start, c.run.front().t_end};
    for (const IndexChild& x : c.run) {
      page.t_min = std::min(page.t_min, x.t_start);
      page.t_max = std::max(page.t_max, x.t_end);
    }
    EXPECT_EQ(internal_len(modality, c.run), page_encoded_len(page));
  }
  EXPECT_FALSE(internal_len(modality, {}));
}

// The measured leaf run of a SpatialBucket list is the one probing built
// pages finds, at every start of a list spanning several pages.
TEST(PagerMeasure, SpatialLeafRunIsTheBuiltPagesRun) {
  std::vector<SpatialBucketEntry> sorted;
  // Key length, table id and rerank hash vary with different periods (90, 4 and 6), so entries
  // differ in encoded size and the longest run cannot be worked out from a fixed size per entry.
  // Each extent is at least one unit wide, because an entry with none would leave the page without
  // a measured length.
  for (uint64_t i = 0; i < 700; ++i) {
    const SpatialKey key = SpatialKey::from_base2(std::string(1 + i % 90, i % 3 ? '1' : '0')).value();
    sorted.push_back(SpatialBucketEntry{key, i * 7, i * 7 + 1 + i % 5, i * 1000, address_of(i),
                                        i % 4 ? std::optional<uint32_t>(i % 3) : std::nullopt,
                                        i % 6 ? std::nullopt : std::optional<Multihash>(address_of(i + 1))});
  }
  pager::sort_spatial_leaf_order(sorted);
  const std::string modality = "embedding.f32.dim=512.bucketed";
  const std::span<const SpatialBucketEntry> all(sorted);
  // Starts whose rest spans several pages, and starts whose rest fits one.
  size_t pages = 0;
  size_t whole = 0;
  // Steps of 37 give the starts 0, 37 and so on up to 666, where 34 entries remain.
  for (size_t start = 0; start < sorted.size(); start += 37) {
    SCOPED_TRACE(start);
    const auto rest = all.subspan(start);
    const auto measured = spatial_leaf_run(modality, rest);
    // The reference answer: the generic search is given real pages of the first k entries of the
    // rest, while spatial_leaf_run works from the entries alone.
    const auto built = longest_leaf_run(rest.size(), [&](size_t k) -> Result<IndexPage, DatasetError> {
      return spatial_leaf_page(modality, rest, k);
    });
    ASSERT_TRUE(measured && built);
    EXPECT_EQ(*measured, *built);
    pages += *built < rest.size() ? 1 : 0;
    whole += *built == rest.size() ? 1 : 0;
  }
  // Guards the test itself. If every start fell on the same side, the loop would pass without
  // having tried both a run cut short by the bound and a run that takes all that is left.
  EXPECT_GT(pages, 0u);
  EXPECT_GT(whole, 0u);
}

TEST(PagerLeaves, PageBoundIsInclusive) {
  Leaves leaves{fragments(1), 0, {}};
  leaves.pad = leaves.pad_for(1, PAGE_BOUND);
  // Confirms the padding hit the bound exactly and fixes the bound at 16384 bytes.
  ASSERT_EQ(leaves.len(0, 1), 16384u);
  auto built = build_paged("fragment", 1, leaves.builder());
  ASSERT_TRUE(built) << error_text(built.error());
  const auto* ref = built->index.get<PagedReference>();
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->page_count, 1u);
  EXPECT_EQ(ref->tree_height, 1u);
  // A lone leaf is its own root, so there is no internal page whose width could be recorded.
  EXPECT_EQ(ref->fanout, 0u);
  EXPECT_EQ(ref->total_items, 1u);
  ASSERT_EQ(built->pages.size(), 1u);
  EXPECT_EQ(ref->root, built->pages[0].address);

  // One pad byte more makes the page 16385 bytes. A run of one entry cannot be cut any shorter, so
  // the build has to fail.
  leaves.pad += 1;
  auto over = build_paged("fragment", 1, leaves.builder());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), DatasetError::Kind::Protocol);
  EXPECT_EQ(error_text(over.error()),
            "a single Track entry encodes to 16385 bytes, over the 16384 byte page bound; it cannot be placed on any "
            "page");
}

TEST(PagerLeaves, RunsAreTheLongestThatFit) {
  struct Case {
    const char* name;
    size_t entries;
    size_t fitting;  // the longest run that fits PAGE_BOUND
    // Counts requested from the builder, in order. They double while below the number of entries
    // left, then the gap is halved, and the chosen count is requested once more. With nine entries
    // and room for five, 1, 2 and 4 fit, 8 does not, 6 does not, 5 does, and 5 is asked for again.
    // The four left over give 1, 2, 3, 4, 4, since doubling 2 would already reach the end.
    std::vector<size_t> probes;
    std::vector<size_t> leaf_sizes;
  };
  const std::vector<Case> cases = {
      {"three, two fit", 3, 2, {1, 2, 3, 2, 1, 1}, {2, 1}},
      {"four, all fit", 4, 4, {1, 2, 3, 4, 4}, {4}},
      {"two, one fits", 2, 1, {1, 2, 1, 1, 1}, {1, 1}},
      {"nine, five fit", 9, 5, {1, 2, 4, 8, 6, 5, 5, 1, 2, 3, 4, 4}, {5, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Leaves leaves{fragments(c.entries), 0, {}};
    leaves.pad = leaves.pad_for(c.fitting, PAGE_BOUND);
    ASSERT_EQ(leaves.len(0, c.fitting), PAGE_BOUND);
    // When the whole list fits there is no longer run to measure, and asking for one would read
    // past the end of entries.
    if (c.fitting < c.entries) {
      ASSERT_GT(leaves.len(0, c.fitting + 1), PAGE_BOUND);
    }
    auto built = build_paged("fragment", c.entries, leaves.builder());
    ASSERT_TRUE(built) << error_text(built.error());
    EXPECT_EQ(leaves.probes, c.probes);
    // The leaves come first, in order.
    ASSERT_GE(built->pages.size(), c.leaf_sizes.size());
    size_t start = 0;
    for (size_t i = 0; i < c.leaf_sizes.size(); ++i) {
      const auto bytes = leaves.page(start, c.leaf_sizes[i]).encode().value();
      EXPECT_EQ(built->pages[i].bytes, bytes) << "leaf " << i;
      start += c.leaf_sizes[i];
    }
    EXPECT_EQ(start, c.entries);
    // A single leaf serves as the root; two or more leaves need one internal page above them here.
    EXPECT_EQ(built->pages.size(), c.leaf_sizes.size() == 1 ? 1u : c.leaf_sizes.size() + 1);
  }
}

// The refusal is a Config error, unlike the Protocol error for an oversized entry, and it comes
// before the builder is called at all.
TEST(PagerLeaves, EmptyListIsNeverPaged) {
  Leaves leaves{{}, 0, {}};
  auto built = build_paged("fragment", 0, leaves.builder());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), DatasetError::Kind::Config);
  EXPECT_EQ(error_text(built.error()),
            "an empty index is never paged: the inline form encodes to a few bytes and a paged tree with no leaves "
            "has no root to name");
  EXPECT_TRUE(leaves.probes.empty());
}

// Child i covers i to i + 1 and counts one item, so the end of a page's extent also tells how many
// children came before it.
std::vector<IndexChild> small_children(size_t n) {
  std::vector<IndexChild> out;
  for (size_t i = 0; i < n; ++i) out.push_back(IndexChild{std::nullopt, std::nullopt, i, i + 1, 1, address_of(i)});
  return out;
}

// The page count is the number of children divided by the fanout, rounded up, and the remainder
// goes to the earlier pages. 257 children at fanout 256 need two pages, which get 129 and 128
// rather than 256 and 1; 5 at fanout 2 need three, with 2, 2 and 1.
TEST(PagerInternal, ChildrenSpreadEvenlyOverFewestPages) {
  struct Case {
    size_t children;
    uint32_t fanout;
    std::vector<size_t> widths;
  };
  const std::vector<Case> cases = {
      {300, 256, {150, 150}}, {257, 256, {129, 128}}, {256, 256, {256}}, {5, 2, {2, 2, 1}}, {1, 256, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.children);
    // With target and cap both at PAGE_BOUND the byte size never decides a split in these cases,
    // leaving the fanout as the only limit.
    auto level = build_internal_levels("fragment", small_children(c.children), c.fanout, PAGE_BOUND, PAGE_BOUND);
    ASSERT_TRUE(level) << error_text(level.error());
    std::vector<size_t> widths;
    for (const LevelNode& node : level->level) widths.push_back(node.page.size());
    EXPECT_EQ(widths, c.widths);
    EXPECT_EQ(level->widest, *std::max_element(c.widths.begin(), c.widths.end()));
    ASSERT_EQ(level->pages.size(), widths.size());
    // Extents cover the children; addresses hash the bodies.
    const IndexPage& first = level->level.front().page;
    EXPECT_EQ(first.t_min, 0u);
    // Children are one unit wide and start at 0, so the first page ends at its own width, such as
    // 150 for 300 children.
    EXPECT_EQ(first.t_max, c.widths.front());
    EXPECT_EQ(level->pages[0].address, Multihash::hash_bytes(level->pages[0].bytes));
  }
}

TEST(PagerInternal, TargetLimitsGroupsAndCapRefusesOneChild) {
  const auto children = small_children(10);
  IndexPage two{std::vector<IndexChild>(children.begin(), children.begin() + 2), "fragment", 0, 2};
  const size_t two_len = two.encode().value().size();
  // The target is exactly the length of a page with two children, so ten children fall into five
  // pages even though the fanout would allow one.
  auto level = build_internal_levels("fragment", children, 256, two_len, PAGE_BOUND);
  ASSERT_TRUE(level) << error_text(level.error());
  EXPECT_EQ(level->level.size(), 5u);
  EXPECT_EQ(level->widest, 2u);

  IndexPage one{std::vector<IndexChild>(children.begin(), children.begin() + 1), "fragment", 0, 1};
  const size_t one_len = one.encode().value().size();
  // A target of 1 byte is less than a page with one child takes, and the cap is one byte short of
  // that page. The error quotes the cap, not the target.
  auto capped = build_internal_levels("fragment", children, 256, 1, one_len - 1);
  ASSERT_FALSE(capped);
  EXPECT_EQ(error_text(capped.error()), "one internal child encodes to " + std::to_string(one_len) + " bytes, over the " +
                                      std::to_string(one_len - 1) + " byte page bound");
}

// `n` entries, one per leaf: a leaf's modality is padded so that two entries
// never fit. The internal pages carry the short modality.
struct OnePerLeaf {
  Leaves leaves;
  explicit OnePerLeaf(std::vector<FragmentEntry> entries) : leaves{std::move(entries), 0, {}} {
    // The padding is measured on the first entry. The 20 spare bytes let later entries with
    // larger, wider numbers still fit alone, but are too few for a second entry.
    leaves.pad = leaves.pad_for(1, PAGE_BOUND - 20);
  }
};

TEST(PagerAssembly, ShapeOfInitialBuilds) {
  struct Case {
    size_t leaves;
    uint32_t height;
    uint32_t fanout;
    uint64_t page_count;
  };
  // With 300 leaves the level above has two pages of 150, which need a root: 300 + 2 + 1 = 303
  // pages and height 3. With 256 leaves a single internal page holds them all and is the root,
  // giving 257 pages and height 2. The recorded fanout is the widest page built, not the limit of
  // 256.
  for (const Case& c : std::vector<Case>{{300, 3, 150, 303}, {257, 3, 129, 260}, {256, 2, 256, 257}, {2, 2, 2, 3}}) {
    SCOPED_TRACE(c.leaves);
    OnePerLeaf tree(fragments(c.leaves));
    auto built = build_paged("fragment", c.leaves, tree.leaves.builder());
    ASSERT_TRUE(built) << error_text(built.error());
    const auto* ref = built->index.get<PagedReference>();
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->tree_height, c.height);
    EXPECT_EQ(ref->fanout, c.fanout);
    EXPECT_EQ(ref->page_count, c.page_count);
    EXPECT_EQ(ref->total_items, c.leaves);
    ASSERT_EQ(built->pages.size(), c.page_count);
    // Pages are listed from the leaves upward, so the root is the last one.
    EXPECT_EQ(ref->root, built->pages.back().address);
  }
}

TEST(PagerAssembly, IdenticalLeavesAreOnePageAndFailTheAudit) {
  auto entries = fragments(1);
  // The same entry on two leaves encodes to the same bytes and so to the same address, and the
  // root then names one page twice.
  entries.push_back(entries.front());
  OnePerLeaf tree(entries);
  auto built = build_paged("fragment", 2, tree.leaves.builder());
  ASSERT_FALSE(built);
  const IndexPage leaf = tree.leaves.page(0, 1);
  const auto bytes = leaf.encode().value();
  EXPECT_EQ(error_text(built.error()), "page " + Multihash::hash_bytes(bytes).to_base32() +
                                     " is reachable more than once; the tree is not a tree");
}

// bodies[i] and pages[i] are the encoded and the decoded form of the same page, with the leaves
// first and the root last. An edit that adds or removes a page has to change both lists alike, or
// the audit stops at the mismatch between them.
struct Tree {
  PagedReference reference;
  std::vector<PageBody> bodies;
  std::vector<IndexPage> pages;
};

// Three one-entry leaves under one root.
Tree three_leaves() {
  OnePerLeaf source(fragments(3));
  auto built = build_paged("fragment", 3, source.leaves.builder());
  Tree tree{*built.value().index.get<PagedReference>(), built->pages, {}};
  // The leaves are made again from the source, while the root, which only the build has assembled,
  // is decoded from its own bytes.
  for (size_t i = 0; i < 3; ++i) tree.pages.push_back(source.leaves.page(i, 1));
  tree.pages.push_back(IndexPage::decode(tree.bodies.back().bytes, ObjectKind::Fragment).value());
  return tree;
}

// The address is computed from the encoding, so a page edited and passed through here again hashes
// correctly and can only be refused for its place in the tree.
PageBody body_of(const IndexPage& page) {
  auto bytes = page.encode().value();
  return PageBody{Multihash::hash_bytes(bytes), bytes};
}

TEST(PagerAudit, EditedTreesAreRefused) {
  const Tree base = three_leaves();
  ASSERT_EQ(base.bodies.size(), 4u);
  // The unedited tree must pass, so that each refusal below is caused by its edit.
  ASSERT_TRUE(audit_tree(base.reference, base.bodies, base.pages, 3));
  const std::string leaf0 = base.bodies[0].address.to_base32();
  // A valid leaf that no page of the base tree names, since its entry starts at 50.
  const IndexPage stray = OnePerLeaf(fragments(1, 50)).leaves.page(0, 1);

  struct Case {
    const char* name;
    std::function<void(Tree&, uint64_t&)> edit;
    std::string message;
  };
  // Each edit breaks one rule and keeps the rules checked earlier satisfied, so that the expected
  // message is the one reached. Edits that add or drop pages therefore also correct page_count,
  // while the "page count" case changes nothing else.
  const std::vector<Case> cases = {
      {"body missing", [](Tree& t, uint64_t&) { t.bodies.pop_back(); },
       "the pager produced a different number of pages and page bodies"},
      {"page count", [](Tree& t, uint64_t&) { t.reference.page_count = 5; },
       "the tree holds 4 pages but the reference declares page_count=5"},
      {"wrong hash", [](Tree& t, uint64_t&) { t.bodies[0].bytes.back() ^= 1; },
       "page " + leaf0 + " does not hash to the bytes recorded for it"},
      {"other page", [&](Tree& t, uint64_t&) { t.pages[0] = stray; },
       "page " + leaf0 + " was recorded with bytes its own body does not encode to"},
      {"hole",
       [](Tree& t, uint64_t&) {
         t.bodies.erase(t.bodies.begin());
         t.pages.erase(t.pages.begin());
         // Two leaves and the root remain. Without this the count check would refuse the tree
         // before the missing child is looked for.
         t.reference.page_count = 3;
       },
       "page " + leaf0 +
           " is named as a child but was never produced; the tree has a hole and a reader would fail to fetch it"},
      {"unreachable",
       [&](Tree& t, uint64_t&) {
         t.bodies.insert(t.bodies.begin(), body_of(stray));
         t.pages.insert(t.pages.begin(), stray);
         // Matches the inserted page, so the counts agree and the walk from the root has to find
         // that only 4 of the 5 are reachable.
         t.reference.page_count = 5;
       },
       "4 pages are reachable from the root but 5 were produced; the difference is unreachable from the root a reader "
       "is given"},
      {"declared items", [](Tree& t, uint64_t&) { t.reference.total_items = 4; },
       "the reachable leaves hold 3 entries and the reference declares total_items=4, from 3 supplied"},
      {"supplied items", [](Tree&, uint64_t& supplied) { supplied = 2; },
       "the reachable leaves hold 3 entries and the reference declares total_items=3, from 2 supplied"},
      {"fanout", [](Tree& t, uint64_t&) { t.reference.fanout = 256; },
       "the widest internal page reachable from the root has 3 children but the reference declares fanout=256"},
      {"height", [](Tree& t, uint64_t&) { t.reference.tree_height = 3; },
       "walking from the root reached depth 2 but the reference declares tree_height=3"},
      {"leaf as root", [](Tree& t, uint64_t&) { t.reference.root = t.bodies[0].address; },
       "1 pages are reachable from the root but 4 were produced; the difference is unreachable from the root a reader "
       "is given"},
      {"too few pages declared",
       [&](Tree& t, uint64_t&) {
         // The root names its first child twice; the repeat is caught as
         // a walk longer than declared.
         auto& children = std::get<std::vector<IndexChild>>(t.pages.back().entries);
         children[2] = children[0];
         children[1] = children[0];
         // The root's bytes have changed, so its body is encoded again first and the reference
         // then takes the new address; in the other order it would name a root that no longer
         // exists.
         t.bodies.back() = body_of(t.pages.back());
         t.reference.root = t.bodies.back().address;
         // Drops the two leaves no longer named. The first leaf and the root remain, 2 pages, but
         // the walk meets the root and then the same leaf again and again, passing 2 at its third
         // visit.
         t.bodies.erase(t.bodies.begin() + 1, t.bodies.begin() + 3);
         t.pages.erase(t.pages.begin() + 1, t.pages.begin() + 3);
         t.reference.page_count = 2;
       },
       "walking from the root visited more than the 2 pages declared; the tree contains a cycle or repeats a page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case edits its own copy, so changes do not carry over to the next.
    Tree tree = base;
    uint64_t supplied = 3;
    c.edit(tree, supplied);
    auto audited = audit_tree(tree.reference, tree.bodies, tree.pages, supplied);
    ASSERT_FALSE(audited);
    EXPECT_EQ(audited.error().kind(), DatasetError::Kind::Protocol);
    EXPECT_EQ(error_text(audited.error()), c.message);
  }
}

}  // namespace pager_test
}  // namespace kelvora::pager
