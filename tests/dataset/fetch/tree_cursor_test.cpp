// The tree cursor over a small page form held in memory: the order pages
// arrive in (read one at a time or a window at a time), the page budget
// that refuses or simply ends the walk, the depth bound, what a page met
// twice means, and where a failed read or a page the source does not yield
// stops the walk.
#include "dataset/fetch/tree_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace tree_cursor_test {

using test::hash_of;

// A page names its children by name; a child records the name it expects.
struct ToyChild {
  Multihash address;
  std::string name;
};
struct ToyPage {
  std::string name;
  std::vector<ToyChild> children;
};
struct ToyForm {
  using Page = ToyPage;
  using Child = ToyChild;
  static const std::vector<Child>* children(const Page& page) {
    return page.children.empty() ? nullptr : &page.children;
  }
  static const Multihash& address(const Child& child) { return child.address; }
};
using Cursor = fetch::TreeCursor<ToyForm, std::string>;

class TreeCursorTest : public ::testing::Test {
 protected:
  std::map<std::string, std::vector<std::string>> links;
  std::vector<std::string> missing;
  // Pages the source yields none for.
  std::vector<std::string> unread;
  std::mutex mutex;
  std::vector<std::string> reads;

  static Multihash at(const std::string& name) { return hash_of("page " + name); }

  Cursor::Source source() {
    return [this](const Multihash& address, uint32_t,
                  const std::optional<ToyChild>& descriptor) -> Result<std::shared_ptr<const ToyPage>, std::string> {
      const std::string name = descriptor ? descriptor->name : "root";
      EXPECT_EQ(address, at(name));
      {
        std::lock_guard lock(mutex);
        reads.push_back(name);
      }
      if (std::find(missing.begin(), missing.end(), name) != missing.end()) return std::unexpected("missing " + name);
      if (std::find(unread.begin(), unread.end(), name) != unread.end()) return std::shared_ptr<const ToyPage>();
      auto page = std::make_shared<ToyPage>(ToyPage{name, {}});
      for (const std::string& child : links[name]) page->children.push_back(ToyChild{at(child), child});
      return page;
    };
  }

  // The names the walk hands over, then "!" and the refusal if it stops on one.
  std::vector<std::string> walk(Cursor::Descent descent, Cursor** kept = nullptr) {
    cursor.emplace(at("root"), std::nullopt, std::move(descent), source());
    if (kept != nullptr) *kept = &*cursor;
    std::vector<std::string> out;
    while (true) {
      auto visit = cursor->next();
      if (!visit) {
        out.push_back("!" + visit.error());
        return out;
      }
      if (*visit == nullptr) return out;
      out.push_back((*visit)->page->name);
    }
  }

  // root -> a, b; a -> c, d; b -> e.
  void tree() {
    links = {{"root", {"a", "b"}}, {"a", {"c", "d"}}, {"b", {"e"}}};
  }

  std::optional<Cursor> cursor;
};

// A depth-first walk reads one page at a time whatever its window.
TEST_F(TreeCursorTest, OrdersAreKeptWhateverTheWindow) {
  struct Case {
    fetch::TreeOrder order;
    size_t window;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> breadth{"root", "a", "b", "c", "d", "e"};
  const std::vector<std::string> depth{"root", "a", "c", "d", "b", "e"};
  for (const Case& c : std::vector<Case>{{fetch::TreeOrder::BreadthFirst, 1, breadth},
                                         {fetch::TreeOrder::BreadthFirst, 2, breadth},
                                         {fetch::TreeOrder::BreadthFirst, 64, breadth},
                                         {fetch::TreeOrder::DepthFirst, 1, depth},
                                         {fetch::TreeOrder::DepthFirst, 3, depth}}) {
    SCOPED_TRACE(c.window);
    tree();
    reads.clear();
    EXPECT_EQ(walk({.order = c.order, .window = c.window, .in_flight = 4}), c.expected);
    EXPECT_EQ(reads.size(), c.expected.size());
  }
}

TEST_F(TreeCursorTest, DescendPrunesSubtreesUnread) {
  tree();
  const auto descend = [](const Cursor::Visit&, const ToyChild& child) -> Result<bool, std::string> {
    return child.name != "a";
  };
  EXPECT_EQ(walk({.order = fetch::TreeOrder::DepthFirst, .descend = descend}),
            (std::vector<std::string>{"root", "b", "e"}));
  EXPECT_EQ(reads, (std::vector<std::string>{"root", "b", "e"}));
}

// A budget of four pages over a tree of six: with a refusal the walk hands
// over what it read and then refuses before a fifth read; without one it
// ends there, and says so. A window that reaches the budget hands over its
// pages before the refusal.
TEST_F(TreeCursorTest, BudgetRefusesOrEndsBeforeTheReadPastIt) {
  struct Case {
    bool refuse;
    size_t window;
    std::vector<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{{true, 1, {"root", "a", "b", "c", "!over"}},
                                         {true, 16, {"root", "a", "b", "c", "!over"}},
                                         {false, 1, {"root", "a", "b", "c"}},
                                         {false, 16, {"root", "a", "b", "c"}}}) {
    SCOPED_TRACE(testing::Message() << c.refuse << " " << c.window);
    tree();
    reads.clear();
    Cursor::Descent descent{.budget = 4, .window = c.window, .in_flight = 2};
    if (c.refuse) descent.over_budget = [] { return std::string("over"); };
    Cursor* kept = nullptr;
    EXPECT_EQ(walk(std::move(descent), &kept), c.expected);
    EXPECT_EQ(reads.size(), 4U);
    EXPECT_EQ(kept->pages_read(), 4U);
    EXPECT_TRUE(kept->exhausted());
  }
  // A budget the tree fits exactly is not spent past its end.
  tree();
  Cursor* kept = nullptr;
  EXPECT_EQ(walk({.budget = 6, .over_budget = [] { return std::string("over"); }}, &kept).back(), "e");
  EXPECT_FALSE(kept->exhausted());
}

TEST_F(TreeCursorTest, DepthBoundRefusesThePageUnread) {
  tree();
  const auto too_deep = [](const Multihash& address, uint32_t level) {
    return (address == at("c") ? std::string("c") : std::string("?")) + " at " + std::to_string(level);
  };
  EXPECT_EQ(walk({.order = fetch::TreeOrder::DepthFirst, .levels = 2, .too_deep = too_deep}),
            (std::vector<std::string>{"root", "a", "!c at 2"}));
  EXPECT_EQ(reads, (std::vector<std::string>{"root", "a"}));
}

// A DAG whose pages share a child and whose last page points back at the
// root: followed, the budget ends the cycle; skipped, each page is read
// once; refused, the walk names the page met twice; a page the walk holds
// is passed over unread.
TEST_F(TreeCursorTest, RevisitsAreFollowedSkippedOrRefused) {
  struct Case {
    fetch::Revisit revisit;
    bool hold_b;
    std::vector<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{
           {fetch::Revisit::Follow, false, {"root", "a", "b", "s", "s", "root", "root", "a", "!over"}},
           {fetch::Revisit::Skip, false, {"root", "a", "b", "s"}},
           {fetch::Revisit::Refuse, false, {"root", "a", "b", "s", "!again s"}},
           {fetch::Revisit::Skip, true, {"root", "a", "s"}}}) {
    SCOPED_TRACE(static_cast<int>(c.revisit));
    links = {{"root", {"a", "b"}}, {"a", {"s"}}, {"b", {"s"}}, {"s", {"root"}}};
    reads.clear();
    Cursor::Descent descent{.budget = 8,
                            .over_budget = [] { return std::string("over"); },
                            .revisit = c.revisit,
                            .revisited = [this](const Multihash& address) {
                              return std::string(address == at("s") ? "again s" : "again ?");
                            }};
    if (c.hold_b) descent.held = [](const Multihash& address) { return address == at("b"); };
    EXPECT_EQ(walk(std::move(descent)), c.expected);
  }
}

// A failed read inside a window: the pages queued before it are handed
// over first, then its error; nothing after it is handed over.
TEST_F(TreeCursorTest, FailedReadStopsTheWalkInQueueOrder) {
  for (const size_t window : {size_t{1}, size_t{8}}) {
    SCOPED_TRACE(window);
    tree();
    missing = {"b"};
    EXPECT_EQ(walk({.window = window, .in_flight = 3}), (std::vector<std::string>{"root", "a", "!missing b"}));
  }
}

// A source that yields no page ends the walk without error: the pages
// queued before it are handed over, none after it (even those read in its
// window), and the cursor hands back the page it stopped at.
TEST_F(TreeCursorTest, PageNotYieldedEndsTheWalkWhereItStopped) {
  struct Case {
    fetch::TreeOrder order;
    size_t window;
    std::string stop;
    std::vector<std::string> expected;
    uint32_t level;
  };
  for (const Case& c : std::vector<Case>{{fetch::TreeOrder::DepthFirst, 1, "d", {"root", "a", "c"}, 2},
                                         {fetch::TreeOrder::BreadthFirst, 1, "b", {"root", "a"}, 1},
                                         {fetch::TreeOrder::BreadthFirst, 8, "a", {"root"}, 1},
                                         {fetch::TreeOrder::BreadthFirst, 8, "root", {}, 0}}) {
    SCOPED_TRACE(c.stop);
    tree();
    unread = {c.stop};
    Cursor* kept = nullptr;
    EXPECT_EQ(walk({.order = c.order, .window = c.window, .in_flight = 2}, &kept), c.expected);
    const Cursor::Pending* stopped = kept->unread();
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->address, at(c.stop));
    EXPECT_EQ(stopped->level, c.level);
    EXPECT_EQ(stopped->descriptor.has_value(), c.stop != "root");
    EXPECT_EQ(stopped->descriptor ? stopped->descriptor->name : "root", c.stop);
    EXPECT_FALSE(kept->exhausted());
    auto again = kept->next();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, nullptr);
  }
  // A walk that ends on its own stops nowhere.
  tree();
  unread.clear();
  Cursor* kept = nullptr;
  EXPECT_EQ(walk({}, &kept).size(), 6U);
  EXPECT_EQ(kept->unread(), nullptr);
}

// A walk that peeks at the next queued page and drops the ones it names:
// each dropped page and its subtree are passed over unread and uncharged,
// so a budget the rest fits is not spent; without the drops the same budget
// refuses.
TEST_F(TreeCursorTest, PeekedPagesDroppedAreNeitherReadNorCharged) {
  struct Case {
    fetch::TreeOrder order;
    std::vector<std::string> drop;
    uint64_t budget;
    std::vector<std::string> expected;
    // What peek() showed before each page was read or dropped.
    std::vector<std::string> peeked;
  };
  const auto depth = fetch::TreeOrder::DepthFirst;
  const auto breadth = fetch::TreeOrder::BreadthFirst;
  for (const Case& c : std::vector<Case>{
           {depth, {"a"}, 3, {"root", "b", "e"}, {"root", "a", "b", "e"}},
           {breadth, {"b"}, 4, {"root", "a", "c", "d"}, {"root", "a", "b", "c", "d"}},
           {depth, {"c", "e"}, 4, {"root", "a", "d", "b"}, {"root", "a", "c", "d", "b", "e"}},
           {depth, {"root"}, 0, {}, {"root"}},
           {depth, {}, 3, {"root", "a", "c", "!over"}, {"root", "a", "c", "d"}}}) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.order) << " " << c.expected.size());
    tree();
    reads.clear();
    Cursor cursor(at("root"), std::nullopt,
                  {.order = c.order, .budget = c.budget, .over_budget = [] { return std::string("over"); }},
                  source());
    std::vector<std::string> out;
    std::vector<std::string> peeked;
    while (true) {
      while (const Cursor::Pending* next = cursor.peek()) {
        const std::string name = next->descriptor ? next->descriptor->name : "root";
        EXPECT_EQ(next->address, at(name));
        EXPECT_EQ(next->level, name == "root" ? 0U : (name == "a" || name == "b") ? 1U : 2U);
        peeked.push_back(name);
        if (std::find(c.drop.begin(), c.drop.end(), name) == c.drop.end()) break;
        cursor.drop();
      }
      auto visit = cursor.next();
      if (!visit) {
        out.push_back("!" + visit.error());
        break;
      }
      if (*visit == nullptr) break;
      out.push_back((*visit)->page->name);
    }
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(peeked, c.peeked);
    EXPECT_EQ(reads.size(), cursor.pages_read());
    EXPECT_EQ(cursor.peek(), nullptr);
  }
}

// Pages a window has read ahead are no longer queued: peek() shows none of
// them, and drop() leaves them to be handed over.
TEST_F(TreeCursorTest, PeekSkipsPagesAWindowHasRead) {
  tree();
  Cursor cursor(at("root"), std::nullopt, {.window = 8, .in_flight = 2}, source());
  ASSERT_EQ(cursor.next().value()->page->name, "root");
  ASSERT_EQ(cursor.next().value()->page->name, "a");
  EXPECT_EQ(cursor.peek(), nullptr);
  cursor.drop();
  EXPECT_EQ(cursor.next().value()->page->name, "b");
  // The window is handed over; c, d and e are queued, c first.
  ASSERT_NE(cursor.peek(), nullptr);
  EXPECT_EQ(cursor.peek()->descriptor->name, "c");
}

// Read ahead on a runtime, a walk hands over what the same walk hands over
// page by page, and stops where it stops: on a budget, a failed read or a
// depth refusal. The budget bounds the reads made ahead too.
TEST_F(TreeCursorTest, ReadAheadKeepsTheQueueOrderAndItsStops) {
  struct Case {
    std::string name;
    Cursor::Descent descent;
    std::vector<std::string> missing;
  };
  const auto over = [] { return std::string("over"); };
  const auto too_deep = [](const Multihash&, uint32_t level) { return "deep at " + std::to_string(level); };
  const std::vector<Case> cases = {
      {"whole", {}, {}},
      {"budget refused", {.budget = 7, .over_budget = over}, {}},
      {"budget ends", {.budget = 9}, {}},
      {"failed read", {}, {"b2"}},
      {"depth", {.levels = 2, .too_deep = too_deep}, {}},
  };
  Runtime runtime(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    links = {{"root", {"a", "b", "c", "d"}},
             {"a", {"a1", "a2", "a3"}},
             {"b", {"b1", "b2", "b3"}},
             {"c", {"c1", "c2"}},
             {"d", {"d1", "d2", "d3"}}};
    missing = c.missing;
    reads.clear();
    const std::vector<std::string> expected = walk(c.descent);
    const size_t expected_reads = reads.size();
    reads.clear();
    Cursor::Descent ahead = c.descent;
    ahead.window = 2;
    ahead.in_flight = 2;
    ahead.read_ahead = true;
    EXPECT_EQ(runtime.block_on([&] { return walk(ahead); }), expected);
    if (c.descent.budget != UINT64_MAX) {
      EXPECT_EQ(reads.size(), expected_reads);
    }
  }
}

// The next window is read while the walk holds the last page handed over,
// and a cursor dropped mid-walk waits for those reads.
TEST_F(TreeCursorTest, ReadAheadReadsWhileTheWalkHoldsAPage) {
  links = {{"root", {"a", "b", "c", "d"}}, {"a", {"a1", "a2"}}};
  Runtime runtime(2);
  runtime.block_on([&] {
    cursor.emplace(at("root"), std::nullopt, Cursor::Descent{.window = 2, .in_flight = 2, .read_ahead = true},
                   source());
    ASSERT_EQ(cursor->next().value()->page->name, "root");
    const auto read_count = [&] {
      std::lock_guard lock(mutex);
      return reads.size();
    };
    for (int i = 0; i < 500 && read_count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_count(), 3U);
    ASSERT_EQ(cursor->next().value()->page->name, "a");
    cursor.reset();
    const size_t after = read_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_count(), after);
  });
}

// A window read ahead that chose no page (the budget spent at its first
// page, or every page it took held) runs no task: a walk that stops beside
// it, dropped early or ended by a page the source does not yield, waits on
// nothing.
TEST_F(TreeCursorTest, WindowReadAheadWithoutPagesEndsQuietly) {
  struct Case {
    std::string name;
    Cursor::Descent descent;
    std::vector<std::string> unread;
    // Pages handed over before the walk is dropped; all of them when none.
    std::optional<size_t> stop_after;
    std::vector<std::string> expected;
  };
  const auto held = [](const Multihash& address) { return address == at("c") || address == at("d"); };
  const std::vector<Case> cases = {
      {"budget spent at a window boundary, dropped", {.budget = 3}, {}, 2, {"root", "a"}},
      {"budget spent at a window boundary, walked out", {.budget = 3}, {}, std::nullopt, {"root", "a", "b"}},
      {"budget spent, page not yielded", {.budget = 3}, {"a"}, std::nullopt, {"root"}},
      {"rest held, dropped", {.held = held}, {}, 2, {"root", "a"}},
      {"rest held, page not yielded", {.held = held}, {"b"}, std::nullopt, {"root", "a"}},
  };
  Runtime runtime(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    links = {{"root", {"a", "b", "c", "d"}}};
    unread = c.unread;
    Cursor::Descent descent = c.descent;
    descent.window = 2;
    descent.in_flight = 2;
    descent.read_ahead = true;
    const std::vector<std::string> got = runtime.block_on([&] {
      cursor.emplace(at("root"), std::nullopt, descent, source());
      std::vector<std::string> names;
      while (!c.stop_after || names.size() < *c.stop_after) {
        auto visit = cursor->next();
        if (!visit) {
          names.push_back("!" + visit.error());
          break;
        }
        if (*visit == nullptr) break;
        names.push_back((*visit)->page->name);
      }
      cursor.reset();
      return names;
    });
    EXPECT_EQ(got, c.expected);
  }
}

// The walk checks each page before queueing its children: a refused page
// ends the walk with its children unread.
TEST_F(TreeCursorTest, CheckRefusesBeforeChildrenAreQueued) {
  tree();
  const auto check = [](const Cursor::Visit& visit) -> Result<void, std::string> {
    if (visit.page->name == "a") return std::unexpected(std::string("bad a at ") + std::to_string(visit.level));
    return {};
  };
  EXPECT_EQ(walk({.order = fetch::TreeOrder::DepthFirst, .check = check}),
            (std::vector<std::string>{"root", "!bad a at 1"}));
  EXPECT_EQ(reads, (std::vector<std::string>{"root", "a"}));
}

}  // namespace tree_cursor_test
}  // namespace kelvora
