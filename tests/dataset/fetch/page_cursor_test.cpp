// The page cursor over trees held in memory: the order each descent hands
// out pages in, and each check a descent makes of a tree that is not the
// one its reference declares (budget, level, width, margin, totals), with
// the page it stopped at.
#include "dataset/fetch/page_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dataset/pager/builds.h"
#include "support/error_text.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace page_cursor_test {

using test::hash_of;
using fetch::Descent;

constexpr std::string_view kVideo = "video.h264";

class PageCursorTest : public ::testing::Test {
 protected:
  // The stored pages by address; a source reads from here, or the page
  // `substitute` names in place of another's.
  std::map<Multihash, IndexPage> pages;
  std::map<Multihash, Multihash> substitute;
  std::vector<Multihash> reads;

  Multihash put(IndexPage page) {
    const Multihash address = Multihash::hash_bytes(page.encode().value());
    pages.insert_or_assign(address, std::move(page));
    return address;
  }
  // A leaf of two Fragments from `t0`.
  Multihash leaf(uint64_t t0, const std::string& name) {
    std::vector<FragmentEntry> entries;
    for (uint64_t i = 0; i < 2; ++i) {
      entries.push_back(FragmentEntry{t0 + 10 * i, t0 + 10 * i + 10, 100, hash_of(name + std::to_string(i)), false,
                                      std::nullopt});
    }
    return put(pager::fragment_leaf_page(std::string(kVideo), entries, entries.size()));
  }
  Multihash internal(const std::vector<Multihash>& children) {
    std::vector<IndexChild> descriptors;
    uint64_t lo = UINT64_MAX;
    uint64_t hi = 0;
    for (const Multihash& c : children) {
      descriptors.push_back(*pages.at(c).child_summary(c));
      lo = std::min(lo, descriptors.back().t_start);
      hi = std::max(hi, descriptors.back().t_end);
    }
    return put(IndexPage{std::move(descriptors), std::string(kVideo), lo, hi});
  }

  fetch::PageSource source() {
    return [this](const Multihash& address) -> Result<fetch::LoadedPage, DatasetError> {
      reads.push_back(address);
      const auto swapped = substitute.find(address);
      const auto found = pages.find(swapped == substitute.end() ? address : swapped->second);
      if (found == pages.end()) return std::unexpected(DatasetError::protocol("no page " + address.to_base32()));
      return fetch::LoadedPage(found->second);
    };
  }

  // Every page the cursor hands out, in order, then its completeness over
  // the entries of the leaves it handed out.
  struct Walked {
    std::vector<Multihash> handed;
    std::optional<std::string> refusal;
  };
  Walked walk(const PagedReference& reference, Descent descent) {
    fetch::PageCursor cursor(reference, std::move(descent), source());
    Walked out;
    uint64_t items = 0;
    while (true) {
      auto next = cursor.next();
      if (!next) {
        out.refusal = test::error_text(next.error());
        return out;
      }
      if (*next == nullptr) break;
      out.handed.push_back((*next)->address);
      if ((*next)->leaf()) items += (*next)->page->size();
    }
    if (auto complete = cursor.check_complete(items); !complete) out.refusal = test::error_text(complete.error());
    return out;
  }

  static Descent reader(Descent::Order order, bool internal_pages = false) {
    return Descent{.order = order,
                   .over_budget = fetch::walk_over_budget,
                   .too_wide = fetch::walk_too_wide,
                   .internal_pages = internal_pages};
  }
};

TEST_F(PageCursorTest, EachOrderHandsOutTheTreeItsWay) {
  const Multihash l1 = leaf(0, "a");
  const Multihash l2 = leaf(20, "b");
  const Multihash l3 = leaf(40, "c");
  const Multihash l4 = leaf(60, "d");
  const Multihash i1 = internal({l1, l2});
  const Multihash i2 = internal({l3, l4});
  const Multihash root = internal({i1, i2});
  const PagedReference reference{root, 7, 8, 3, 2};

  struct Case {
    std::string name;
    Descent descent;
    std::vector<Multihash> handed;
  };
  const std::vector<Case> cases = {
      {"breadth first, leaves", reader(Descent::Order::BreadthFirst), {l1, l2, l3, l4}},
      {"breadth first, every page", reader(Descent::Order::BreadthFirst, true), {root, i1, i2, l1, l2, l3, l4}},
      {"depth first, every page", reader(Descent::Order::DepthFirst, true), {root, i1, l1, l2, i2, l3, l4}},
      {"depth first from the right", reader(Descent::Order::DepthFirstRightmost, true),
       {root, i2, l4, l3, i1, l2, l1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reads.clear();
    const Walked walked = walk(reference, c.descent);
    EXPECT_EQ(walked.refusal, std::nullopt);
    EXPECT_EQ(walked.handed, c.handed);
    EXPECT_EQ(reads.size(), 7U) << "each page read once";
  }

  // A descent that wants some children reads only their subtrees; the
  // others are the walk's to account for.
  reads.clear();
  Descent some = reader(Descent::Order::BreadthFirst);
  some.descend = [](const fetch::PageVisit&, const IndexChild& child) -> Result<bool, DatasetError> {
    return child.t_start < 20;
  };
  fetch::PageCursor cursor(reference, std::move(some), source());
  std::vector<Multihash> leaves;
  while (const fetch::PageVisit* visit = cursor.next().value()) leaves.push_back(visit->address);
  EXPECT_EQ(leaves, std::vector<Multihash>{l1});
  EXPECT_EQ(reads, (std::vector<Multihash>{root, i1, l1}));
  cursor.charge(4);
  EXPECT_EQ(test::error_text(cursor.check_complete(2).error()),
            "paged track walk collected 2 entries but the index declares total_items=8; the B-tree is "
            "incomplete or malformed");
}

TEST_F(PageCursorTest, ATreeOtherThanDeclaredIsRefusedWhereTheDescentSeesIt) {
  const Multihash l1 = leaf(0, "a");
  const Multihash l2 = leaf(20, "b");
  const Multihash root = internal({l1, l2});
  // A chain four pages deep above one leaf.
  const Multihash c3 = internal({l1});
  const Multihash c2 = internal({c3});
  const Multihash c1 = internal({c2});
  const Multihash c0 = internal({c1});
  const PagedReference whole{root, 3, 4, 2, 2};

  Descent collector{.order = Descent::Order::DepthFirst,
                    .placement = Descent::Placement::Margin,
                    .over_budget = fetch::walk_over_budget,
                    .too_deep = [](uint64_t depth) { return DatasetError::protocol("depth " + std::to_string(depth)); }};

  struct Case {
    std::string name;
    PagedReference reference;
    Descent descent;
    // A page served with another's content: {address, content of}.
    std::optional<std::pair<Multihash, Multihash>> swap;
    std::optional<std::string> refusal;
    // Pages read before the cursor stopped.
    size_t reads;
  };
  const std::string root_text = root.to_base32();
  const std::vector<Case> cases = {
      {"the declared tree", whole, reader(Descent::Order::BreadthFirst), std::nullopt, std::nullopt, 3},
      {"more pages than the budget", {root, 2, 4, 2, 2}, reader(Descent::Order::BreadthFirst), std::nullopt,
       "paged track walk exceeded its declared page_count=2", 2},
      {"an internal page at the leaf level", {root, 3, 4, 1, 2}, reader(Descent::Order::BreadthFirst), std::nullopt,
       "index page " + root_text + " is internal at the track's declared leaf level 1", 1},
      {"a leaf above the leaf level", {root, 3, 4, 3, 2}, reader(Descent::Order::BreadthFirst), std::nullopt,
       "index page " + l1.to_base32() + " is a leaf at level 2, before the track's declared "
                                                        "tree_height=3",
       2},
      {"a page wider than the fanout", {root, 3, 4, 2, 1}, reader(Descent::Order::BreadthFirst), std::nullopt,
       "index page " + root_text +
           " has 2 children but the track declares fanout=1; a page wider than the declared fanout is not the tree "
           "the writer described",
       1},
      {"fewer pages than declared", {root, 4, 4, 2, 2}, reader(Descent::Order::BreadthFirst), std::nullopt,
       "paged track walk read 3 index pages but the track declares page_count=4; the B-tree is "
       "incomplete or malformed",
       3},
      // The collector holds no page to the fanout or its level, only to the
      // margin below the declared height.
      {"a wide tree under the margin", {root, 3, 4, 2, 1}, collector, std::nullopt, std::nullopt, 3},
      {"a page past the margin", {c0, 5, 2, 1, 1}, collector, std::nullopt, "depth 4", 4},
      // A leaf served with its parent's content names itself again: the
      // level rule stops it at once, the margin at the budget.
      {"a cycle under the level rule", whole, reader(Descent::Order::BreadthFirst), std::pair{l1, root},
       "index page " + l1.to_base32() + " is internal at the track's declared leaf level 2", 2},
      {"a cycle under the margin", whole, collector, std::pair{l1, root},
       "paged track walk exceeded its declared page_count=3", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reads.clear();
    substitute.clear();
    if (c.swap) substitute.emplace(c.swap->first, c.swap->second);
    const Walked walked = walk(c.reference, c.descent);
    EXPECT_EQ(walked.refusal, c.refusal);
    EXPECT_EQ(reads.size(), c.reads);
  }
}

}  // namespace page_cursor_test
}  // namespace kelvora
