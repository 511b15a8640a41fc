/*
 * Runs fetch::walk_fragment_track over small fragment index trees built by hand in an in-memory
 * store. A tree is made bottom up: a page is encoded, stored under the hash of its bytes, and
 * summarised into the descriptor its root holds. The tests then vary the PagedReference or stretch
 * one descriptor, and compare the consistency flag or error text and the leaves handed to the
 * callback. Records that one walk fills in through `learned` go to later walks as `known`, so the
 * learning walk has to come first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/fetch/paged.h"
#include "dataset/pager/builds.h"
#include "dataset/schema.h"
#include "support/dataset_fixture.h"
#include "support/error_text.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace fragment_walk_test {

using test::hash_of;

constexpr std::string_view kVideo = "video.h264";

// The hash comes from t_start alone, so two fragments with the same start carry the same hash even
// if their ends differ.
FragmentEntry fragment(uint64_t t_start, uint64_t t_end) {
  return FragmentEntry{t_start, t_end, 100, hash_of("f" + std::to_string(t_start)), false, std::nullopt};
}

// Keeps a page together with its address because a parent needs both: the descriptor is computed
// from the page, and the address is what the descriptor points to.
struct Stored {
  Multihash address;
  IndexPage page;
};

class FragmentWalkTest : public ::testing::Test {
 public:
  // `store` and `timeline` have to stay declared above `ds`: members are initialised in
  // declaration order, and the initialiser of `ds` uses both.
  std::shared_ptr<MemoryConnector> store = MemoryConnector::create();
  Multihash timeline = hash_of("timeline");
  std::unique_ptr<Dataset> ds = test::handle_on(store, Schema{}, timeline, std::nullopt);
  ModalityTag tag = ModalityTag::parse(kVideo).value();

  // The address is the hash of the encoded bytes, so storing the same content twice lands on the
  // same key. Encoding happens before `page` is moved into the result.
  Stored put_page(IndexPage page) {
    const std::vector<uint8_t> bytes = page.encode().value();
    const Multihash address = Multihash::hash_bytes(bytes);
    test::put_raw(*store, ObjectKey::track_index_page(timeline, tag, address).to_path(), bytes);
    return {address, std::move(page)};
  }
  Stored leaf(std::vector<FragmentEntry> entries) {
    return put_page(pager::fragment_leaf_page(std::string(kVideo), entries, entries.size()));
  }
  // A root over `children`; `widen` stretches the end of the descriptor at
  // `widened` past what its page holds.
  Stored root(const std::vector<Stored>& children, uint64_t widen = 0, size_t widened = 0) {
    std::vector<IndexChild> descriptors;
    for (const Stored& c : children) descriptors.push_back(*c.page.child_summary(c.address));
    // Stretching comes before the root's own end is computed, so the root still covers the widened
    // descriptor. With the default `widen` of 0 this adds nothing, and at() throws if there is no
    // such child.
    descriptors.at(widened).t_end += widen;
    // The start is taken from the first child only, so children must be passed in time order,
    // while the end is the maximum over them.
    const uint64_t lo = descriptors.front().t_start;
    uint64_t hi = 0;
    for (const IndexChild& d : descriptors) hi = std::max(hi, d.t_end);
    return put_page(IndexPage{std::move(descriptors), std::string(kVideo), lo, hi});
  }
  // Appends to `leaves` without clearing it, so a caller passes a fresh vector for each walk.
  // `learned` is filled by the walk, and `known` is only read.
  Result<bool, DatasetError> walk(const PagedReference& reference, std::vector<Multihash>& leaves,
                                  fetch::WalkedFragmentLeaves* learned = nullptr,
                                  const fetch::WalkedFragmentLeaves* known = nullptr) {
    return fetch::walk_fragment_track(
        *ds, tag, reference,
        [&](const Multihash& address, std::vector<FragmentEntry>&) { leaves.push_back(address); }, learned, known);
  }
};

TEST_F(FragmentWalkTest, HandsLeavesOverLeftToRightAndReportsConsistency) {
  const Stored a = leaf({fragment(0, 10), fragment(10, 20)});
  const Stored b = leaf({fragment(20, 30)});
  struct Case {
    std::string name;
    uint64_t widen;
    bool consistent;
  };
  // Widening by 5 moves the end of the first descriptor from 20 to 25, while the page below it
  // still ends at 20.
  for (const Case& c : std::vector<Case>{{"summaries match", 0, true}, {"a descriptor wider than its page", 5, false}}) {
    SCOPED_TRACE(c.name);
    const Stored r = root({a, b}, c.widen);
    std::vector<Multihash> leaves;
    // The numbers are page_count, total_items, tree_height and fanout: a root and two leaves make
    // 3 pages, 2 + 1 entries make 3 items, and the leaves sit on level 2.
    auto walked = walk(PagedReference{r.address, 3, 3, 2, 4}, leaves);
    ASSERT_TRUE(walked.has_value()) << walked.error().display();
    // A descriptor that disagrees with its page is no error: the walk succeeds, still hands over
    // both leaves, and reports the mismatch as false.
    EXPECT_EQ(*walked, c.consistent);
    EXPECT_EQ(leaves, (std::vector<Multihash>{a.address, b.address}));
  }
}

TEST_F(FragmentWalkTest, RefusesTreesTheReferenceDoesNotDescribe) {
  const Stored a = leaf({fragment(0, 10), fragment(10, 20)});
  const Stored b = leaf({fragment(20, 30)});
  const Stored r = root({a, b});
  struct Case {
    std::string name;
    PagedReference reference;
    std::string expected;
  };
  // The true reference is {3, 3, 2, 4}. Each case changes exactly one of these numbers, so a
  // refusal can be traced to the check for that number.
  const std::vector<Case> cases = {
      {"page_count too small", {r.address, 2, 3, 2, 4}, "paged track walk exceeded its declared page_count=2"},
      {"total_items off",
       {r.address, 3, 4, 2, 4},
       "paged track walk collected 3 entries but the index declares total_items=4; the B-tree is incomplete or "
       "malformed"},
      {"page_count too large",
       {r.address, 4, 3, 2, 4},
       "paged track walk read 3 index pages but the track declares page_count=4; the B-tree is incomplete or "
       "malformed"},
      {"fanout narrower than the root",
       {r.address, 3, 3, 2, 1},
       "index page " + r.address.to_base32() +
           " has 2 children but the track declares fanout=1; a page wider than the declared fanout is not the tree "
           "the writer described"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Multihash> leaves;
    auto walked = walk(c.reference, leaves);
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(test::error_text(walked.error()), c.expected);
  }
}

// A second tree sharing leaves with a walked one accounts for them from the
// first walk's records: gone from the store, they are not missed, and the
// second walk answers, accepts and refuses as a walk reading them would.
TEST_F(FragmentWalkTest, AccountsForKnownLeavesWithoutReadingThem) {
  const Stored a = leaf({fragment(0, 10), fragment(10, 20)});
  const Stored b = leaf({fragment(20, 30)});
  // This leaf ends at 45 and the next starts at 50, which leaves room to widen its descriptor by 5
  // without overlapping its neighbour.
  const Stored c = leaf({fragment(30, 40), fragment(40, 45)});
  const Stored d = leaf({fragment(50, 60)});
  const Stored first = root({a, b, c});
  fetch::WalkedFragmentLeaves learned;
  std::vector<Multihash> leaves;
  auto walked = walk(PagedReference{first.address, 4, 5, 2, 4}, leaves, &learned);
  ASSERT_TRUE(walked.has_value()) << walked.error().display();
  // Records are keyed by leaf address, and the root gets none: the walk covers 4 pages but learns
  // 3 leaves.
  ASSERT_EQ(learned.size(), 3u);
  EXPECT_EQ(learned.at(c.address).items, 2u);

  const Stored grown = root({a, b, c, d});
  // Index 2 is `c`, a leaf the first walk learned and a later one does not read. The mismatch, 50
  // in the descriptor against 45 in the page, can therefore only be found from the learned record.
  const Stored widened = root({a, b, c, d}, 5, 2);
  struct Case {
    std::string name;
    PagedReference reference;
    // The consistency flag, or the refusal's text.
    std::variant<bool, std::string> expected;
  };
  // `grown` has 5 pages and 6 items. Known leaves count towards both totals although they are not
  // read: with page_count=2 the root and `a` use up the budget, and `b` exceeds it. The string
  // literals select the std::string alternative, not bool.
  const std::vector<Case> cases = {
      {"summaries match", {grown.address, 5, 6, 2, 4}, true},
      {"a known leaf's descriptor wider than its page", {widened.address, 5, 6, 2, 4}, false},
      {"page_count too small", {grown.address, 4, 6, 2, 4}, "paged track walk exceeded its declared page_count=4"},
      {"page_count one short of the known leaves", {grown.address, 2, 6, 2, 4},
       "paged track walk exceeded its declared page_count=2"},
      {"total_items off",
       {grown.address, 5, 7, 2, 4},
       "paged track walk collected 6 entries but the index declares total_items=7; the B-tree is incomplete or "
       "malformed"},
      {"page_count too large",
       {grown.address, 6, 6, 2, 4},
       "paged track walk read 5 index pages but the track declares page_count=6; the B-tree is incomplete or "
       "malformed"},
  };
  // Every case first against the full store, then with the known leaves
  // past the first gone.
  for (const bool removed : {false, true}) {
    // The deletion lasts for the rest of the test, so the round over the full store must come
    // first. `a` stays because a walk with known leaves still reads the first one, and `d` was
    // never learned.
    if (removed) {
      for (const Stored* gone : {&b, &c}) {
        ASSERT_TRUE(store->delete_(ObjectKey::track_index_page(timeline, tag, gone->address).to_path()).has_value());
      }
    }
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name + (removed ? ", known leaves removed" : ""));
      std::vector<Multihash> plain_leaves;
      // A walk without records would fail on the deleted pages, so this comparison is made only
      // while they are still stored.
      if (!removed) {
        // The walk reading every page agrees.
        auto plain = walk(k.reference, plain_leaves);
        if (const bool* flag = std::get_if<bool>(&k.expected)) {
          ASSERT_TRUE(plain.has_value()) << plain.error().display();
          EXPECT_EQ(*plain, *flag);
        } else {
          ASSERT_FALSE(plain.has_value());
          EXPECT_EQ(test::error_text(plain.error()), std::get<std::string>(k.expected));
        }
      }
      std::vector<Multihash> got_leaves;
      // `learned` goes in as `known` with no output map, so its records stay the same from case to
      // case.
      auto got = walk(k.reference, got_leaves, nullptr, &learned);
      if (const bool* flag = std::get_if<bool>(&k.expected)) {
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(*got, *flag);
        // The first leaf is read, the other known ones are not handed over.
        EXPECT_EQ(got_leaves, (std::vector<Multihash>{a.address, d.address}));
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(test::error_text(got.error()), std::get<std::string>(k.expected));
      }
    }
  }
}

// On a runtime the walks read windows of pages ahead; over trees of more
// leaves than two windows, with and without known leaves and with a page
// budget one short, they answer as they do page by page.
TEST_F(FragmentWalkTest, ReadAheadOnARuntimeWalksAsPageByPage) {
  std::vector<Stored> pages;
  for (uint64_t i = 0; i < 600; ++i) pages.push_back(leaf({fragment(i * 10, i * 10 + 10)}));
  // Taken before the next 300 leaves are appended, so this root covers the first 600 only and the
  // later one shares them.
  const Stored first = root(pages);
  for (uint64_t i = 600; i < 900; ++i) pages.push_back(leaf({fragment(i * 10, i * 10 + 10)}));
  const Stored grown = root(pages);
  // The defaulted equality compares the answer, the leaves in order and the record count, so a
  // read-ahead that handed leaves over out of order would show up.
  struct Outcome {
    std::string answer;
    std::vector<Multihash> leaves;
    size_t learned = 0;
    bool operator==(const Outcome&) const = default;
  };
  const auto walk_all = [&] {
    // Local to the call, so the second run starts without records and has to learn them again on
    // the runtime.
    fetch::WalkedFragmentLeaves learned;
    std::vector<Outcome> out;
    const auto note = [&](const PagedReference& reference, bool learn) {
      std::vector<Multihash> leaves;
      const auto r = learn ? walk(reference, leaves, &learned) : walk(reference, leaves, nullptr, &learned);
      out.push_back(
          {r ? (*r ? "consistent" : "inconsistent") : test::error_text(r.error()), std::move(leaves), learned.size()});
    };
    note(PagedReference{first.address, 601, 600, 2, 600}, true);
    // 900 leaves and their root make 901 pages, so the first budget fits exactly and the second is
    // one page short.
    for (const uint64_t page_count : {901, 900}) note(PagedReference{grown.address, page_count, 900, 2, 900}, false);
    return out;
  };
  const std::vector<Outcome> page_by_page = walk_all();
  ASSERT_EQ(page_by_page.size(), 3U);
  EXPECT_EQ(page_by_page[0].leaves.size(), 600U);
  EXPECT_EQ(page_by_page[1].answer, "consistent");
  // The first leaf is read again, the other 599 known ones are skipped, and the 300 new ones are
  // read: 1 + 300 = 301.
  EXPECT_EQ(page_by_page[1].leaves.size(), 301U);
  EXPECT_EQ(page_by_page[2].answer, "paged track walk exceeded its declared page_count=900");
  Runtime runtime(4);
  // The same function runs again inside the runtime, and its three outcomes must equal those
  // gathered outside one.
  EXPECT_EQ(runtime.block_on(walk_all), page_by_page);
}

}  // namespace fragment_walk_test
}  // namespace kelvora
