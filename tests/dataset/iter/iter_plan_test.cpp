// Pure planning steps of the read paths: the filter plan check, the hybrid
// query cost fit, rerank item matching, the rerank pool size and the exact
// whole-file read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dataset/iter/filter_plan.h"
#include "dataset/iter/fs_read.h"
#include "dataset/iter/query_hybrid.h"
#include "dataset/iter/rerank.h"

namespace kelvora {
namespace iter_plan_test {

// Table-driven tests for functions that the read paths call around their I/O, plus the one that
// reads an open file. Filters built by the short helpers below go through check_filter_plan, which
// either refuses with an exact message or yields a time window, a vector clause and where clauses.
// The cost, matching and pool tests feed literal numbers or identities to pure functions and
// compare whole results. The file tests share a fixture that writes a temporary file, opens it,
// and may change it before read_exact_checked runs, so there the order of write, open and change
// is what is being tested.
Filter tr(int64_t s, int64_t e) { return Filter::time_range(s, e); }
Filter wh(std::string f) { return Filter::where(std::move(f), ScalarOp::Eq, ScalarValue::integer(1)); }
Filter vec(std::string f) { return Filter::vector(std::move(f), {1.0F}, 3); }
Filter sample() { return Filter::RandomSample{{0.5, 7}, std::nullopt}; }
Filter strat() { return Filter::StratifiedSample{"label", {0.1, 1}, std::nullopt}; }
Filter all(std::vector<Filter> c) { return Filter::all_of(std::move(c)); }

// Clauses are checked from left to right and the first failure decides the message. A second
// TimeRange is refused as a duplicate before its own bounds are looked at: {1,2} then {10,3}
// reports multiple clauses, while {10,3} placed first reports the reversed bounds. A range is
// half-open in spirit, so equal ends such as {5,5} are refused too.
TEST(FilterPlanCheck, RefusalsComeFromTheFirstOffendingClause) {
  struct Case {
    const char* name;
    Filter filter;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"reversed first range before second", all({tr(10, 3), tr(1, 2)}),
       "config: TimeRange end_ns (3) must be > start_ns (10)"},
      {"second range", all({tr(1, 2), tr(10, 3)}), "config: multiple TimeRange clauses in one Filter"},
      {"empty range", tr(5, 5), "config: TimeRange end_ns (5) must be > start_ns (5)"},
      {"negative reversed", tr(-1, -7), "config: TimeRange end_ns (-7) must be > start_ns (-1)"},
      {"sampling beside where", all({wh("a"), sample()}),
       "not yet implemented (planned for Phase 4): random / stratified sampling"},
      {"stratified alone", strat(), "not yet implemented (planned for Phase 4): random / stratified sampling"},
      {"second vector", all({vec("a"), tr(0, 1), vec("b")}),
       "not yet implemented (planned for Phase 2.2): multiple Vector clauses in one Filter — planner picks one "
       "path today"},
      {"vector refusal before later sampling", all({vec("a"), vec("b"), sample()}),
       "not yet implemented (planned for Phase 2.2): multiple Vector clauses in one Filter — planner picks one "
       "path today"},
  };
  for (const auto& c : cases) {
    auto plan = iter::check_filter_plan(c.filter);
    ASSERT_FALSE(plan.has_value()) << c.name;
    // The whole text is compared, so any rewording of a message in the planner, even its
    // punctuation, has to be repeated in the table above.
    EXPECT_EQ(plan.error().display(), c.display) << c.name;
  }
}

TEST(FilterPlanCheck, PlansKeepOneWindowOneVectorAndWhereClausesInOrder) {
  // The filter is a named local because a plan holds pointers to the clauses inside it. A plan
  // made from a temporary filter would be left with dangling pointers.
  const Filter negative = tr(-10, 0);
  auto p = iter::check_filter_plan(negative);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->time_range, (iter::TimeWindow{-10, 0}));

  // Sampling under Or or Not is not looked into; neither is a nested And.
  const Filter f = all({wh("b"), Filter::any_of({sample()}), vec("emb"), Filter::negate(sample()), tr(3, 9),
                        all({tr(1, 0), vec("x"), wh("z")}), wh("a")});
  // Only direct children of the top And count. The nested And holds a reversed range and a second
  // vector, either of which would be refused at the top level, yet the plan succeeds and keeps
  // window {3,9}.
  p = iter::check_filter_plan(f);
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(p->time_range, (iter::TimeWindow{3, 9}));
  ASSERT_NE(p->vector, nullptr);
  // This compares addresses, not contents: the plan must point at the very clause stored as child
  // 2 of the filter, not at a copy.
  EXPECT_EQ(p->vector, f.get<Filter::And>()->children[2].get<Filter::Vector>());
  // Two and not three, since the where clause on "z" sits in the nested And. The order "b", "a"
  // shows that clauses stay as written and are not sorted by field name.
  ASSERT_EQ(p->where_clauses.size(), 2U);
  EXPECT_EQ(p->where_clauses[0]->field, "b");
  EXPECT_EQ(p->where_clauses[1]->field, "a");

  // A filter with nothing to plan is a success with empty parts, not an error. The last one hides
  // a reversed range under an Or, which must not cause a refusal either.
  for (const Filter& empty : {all({}), Filter::empty(), Filter::any_of({tr(1, 0)})}) {
    p = iter::check_filter_plan(empty);
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->time_range.has_value());
    EXPECT_EQ(p->vector, nullptr);
    EXPECT_TRUE(p->where_clauses.empty());
  }
  // A lone clause is the only clause.
  const Filter lone = wh("w");
  p = iter::check_filter_plan(lone);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->where_clauses.size(), 1U);
  EXPECT_EQ(p->where_clauses[0], lone.get<Filter::Where>());
}

// 18446744073709551615, the ceiling at which the cost and pool arithmetic must stop instead of
// wrapping round to a small number.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The projected cost is the base plus matches times their unit cost plus each leg's count times
// its candidate cost, so the unbudgeted case gives 1000 + 100*20 + 100*100 = 13000. Over budget,
// the cheaper leg is cut first, down to 1 if needed, and then the other leg.
TEST(HybridCostFit, ProjectsAndTrimsTheCheaperLegFirst) {
  using query_hybrid::HybridCostModel;
  using query_hybrid::HybridCostPlan;
  // The budget is in milliseconds but the costs are in microseconds, so with(5) below allows 5000.
  // An unset budget means the counts are never trimmed, whatever the projection.
  const HybridCostModel base{std::nullopt, 1000, 1, 20, 100};
  auto with = [&](std::optional<uint64_t> ms, uint64_t t = 20, uint64_t v = 100) {
    HybridCostModel m = base;
    m.max_latency_ms = ms;
    m.text_candidate_us = t;
    m.vector_candidate_us = v;
    return m;
  };
  struct Case {
    const char* name;
    HybridCostModel model;
    uint64_t matches, text_k, vector_k;
    HybridCostPlan want;
  };
  // Trace of "text then vector": 13000 exceeds 5000, and cutting text to 1 still leaves 11020.
  // Vector then gets (5000 - 1020) / 100 = 39, rounded down, which costs 4920. With vector_k at 21
  // the excess is only 100, so text drops by 5 to 95 and lands on exactly 5000. A leg asked for 0
  // stays at 0, and a leg that costs nothing keeps its full count because trimming it would save
  // nothing.
  const std::vector<Case> cases = {
      {"no budget", base, 0, 100, 100, {100, 100, 13000, false}},
      {"no budget, matches count", base, 7, 100, 100, {100, 100, 13007, false}},
      {"text then vector", with(5), 0, 100, 100, {1, 39, 4920, true}},
      {"fits as asked", with(13), 0, 100, 100, {100, 100, 13000, false}},
      {"no text leg", with(2), 0, 0, 100, {0, 10, 2000, true}},
      {"vector leg cheaper goes first", with(5, 100, 20), 0, 100, 100, {39, 1, 4920, true}},
      {"tie trims text first", with(3, 50, 50), 0, 40, 40, {1, 39, 3000, true}},
      {"a free leg is never trimmed", with(2, 0, 100), 0, 1000, 100, {1000, 10, 2000, true}},
      {"exact fit is kept", with(5), 0, 100, 20, {100, 20, 5000, false}},
      {"one leg trimmed just enough", with(5), 0, 100, 21, {95, 21, 5000, true}},
      {"saturated budget and base", HybridCostModel{kMax, kMax, 1, 20, 100}, 5, 3, 3, {3, 3, kMax, false}},
      {"saturated product without budget", HybridCostModel{std::nullopt, 0, 0, kMax, 2}, 0, 2, 1, {2, 1, kMax, false}},
  };
  for (const auto& c : cases) {
    auto plan = query_hybrid::request_cost(c.model, c.matches, c.text_k, c.vector_k);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().display();
    // The plan is compared as a whole, including the flag that tells whether a count was reduced.
    // The numbers are printed by hand to make a mismatch readable.
    EXPECT_EQ(*plan, c.want) << c.name << ": " << plan->executed_text_k << " " << plan->executed_vector_k << " "
                             << plan->projected_cost_us;
  }
}

// The irreducible cost keeps one candidate in each leg that was asked for: 1000 + 20 + 100 = 1120,
// or 1100 when text_k is 0. Even with no legs the base of 1 exceeds a budget of 0. In the last
// case two matches at kMax each saturate, so the message shows the ceiling and not a wrapped sum.
TEST(HybridCostFit, RefusesABudgetBelowTheIrreducibleCost) {
  struct Case {
    query_hybrid::HybridCostModel model;
    uint64_t matches, text_k, vector_k;
    std::string display;
  };
  const std::vector<Case> cases = {
      {{1, 1000, 1, 20, 100},
       0,
       100,
       100,
       "config: hybrid max_latency_ms=1 cannot cover irreducible projected cost 1120us"},
      {{1, 1000, 1, 20, 100},
       0,
       0,
       100,
       "config: hybrid max_latency_ms=1 cannot cover irreducible projected cost 1100us"},
      {{0, 1, 0, 0, 0}, 0, 0, 0, "config: hybrid max_latency_ms=0 cannot cover irreducible projected cost 1us"},
      {{1000, 0, kMax, 0, 0},
       2,
       1,
       1,
       "config: hybrid max_latency_ms=1000 cannot cover irreducible projected cost 18446744073709551615us"},
  };
  for (const auto& c : cases) {
    auto plan = query_hybrid::request_cost(c.model, c.matches, c.text_k, c.vector_k);
    ASSERT_FALSE(plan.has_value()) << c.display;
    EXPECT_EQ(plan.error().display(), c.display);
  }
}

// Every byte of an address is set to the same value, so two identities differ in an address
// exactly when the small numbers passed here differ. Leaving out `second` gives an identity
// without a second address, which is distinct from one filled with any byte.
rerank::RecordIdentity ident(uint64_t anchor, uint32_t pos, uint8_t addr, std::optional<uint8_t> second = {}) {
  rerank::RecordIdentity id{anchor, pos, {}, std::nullopt};
  id.address.fill(addr);
  if (second) {
    id.second_address.emplace();
    id.second_address->fill(*second);
  }
  return id;
}

TEST(RerankMatching, EveryIdentityPartMustAgreeAndLaterCandidatesWin) {
  const auto a = ident(10, 0, 1);
  // Items differing from `a` in exactly one part, then `a` itself twice.
  std::vector<rerank::RerankItem> items = {
      {ident(11, 0, 1), {}},   {ident(10, 1, 1), {}}, {ident(10, 0, 2), {}}, {ident(10, 0, 1, 1), {}}, {a, {}}, {a, {}},
      {ident(10, 0, 1, 2), {}}};
  // The identity `a` stands at positions 1 and 3, and the later one wins, so the match is 3. The
  // last candidate equals no item and must leave no trace.
  const std::vector<rerank::RecordIdentity> candidates = {ident(99, 0, 0), a, ident(10, 0, 1, 2), a,
                                                          ident(10, 0, 1, 3)};
  rerank::match_items(items, candidates);
  // Item 5 repeats item 4 but stays unmatched: a candidate is given to the first of equal items
  // only. Item 3 has a second address where `a` has none, and that alone prevents a match.
  const std::vector<std::optional<size_t>> want = {
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3, std::nullopt, 2};
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].match, want[i]) << i;

  // An empty candidate list leaves earlier matches in place, so a caller that reuses items cannot
  // count on this call to reset them.
  rerank::match_items(items, {});
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].match, want[i]) << i;
  std::vector<rerank::RerankItem> none;
  rerank::match_items(none, candidates);
  EXPECT_TRUE(none.empty());
}

TEST(RerankPool, DefaultsToFiveTimesTopKAndRefusesSmallPools) {
  struct Case {
    std::optional<uint64_t> requested;
    uint64_t top_k;
    std::optional<uint64_t> want;
  };
  // An empty `want` stands for a refusal. A request equal to top_k is accepted, while 9 for 10 is
  // not. An explicit 0 is refused even when top_k is 0, but the default 5 * 0 = 0 is allowed. For
  // kMax / 2 the product saturates at kMax.
  const std::vector<Case> cases = {
      {std::nullopt, 10, 50},
      {10, 10, 10},
      {9, 10, std::nullopt},
      {0, 10, std::nullopt},
      {std::nullopt, 0, 0},
      {0, 0, std::nullopt},
      {3, 0, 3},
      {std::nullopt, kMax / 2, kMax},
      {std::nullopt, kMax, kMax},
  };
  for (const auto& c : cases) {
    auto pool = query::check_rerank_pool(c.requested, c.top_k);
    if (c.want) {
      ASSERT_TRUE(pool.has_value()) << c.top_k;
      EXPECT_EQ(*pool, *c.want);
    } else {
      ASSERT_FALSE(pool.has_value()) << c.top_k;
      EXPECT_EQ(pool.error().display(), "config: rerank_pool_size must be positive and at least top_k");
    }
  }
}

class ReadExactChecked : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep directories apart when several test processes run at
    // the same time.
    dir_ = std::filesystem::temp_directory_path() / ("kelvora-fsread-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "frag.m4s").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The stream is a temporary, so the bytes are flushed and the file closed before this returns.
  // Both modes change the existing file in place, which is why a descriptor opened earlier sees
  // the new length.
  void write(const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(path_, std::ios::binary | mode) << bytes;
  }
  // Opens the file and takes its size, as a reader does before reading.
  fs_read::OpenFile open_file() {
    posix::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    // A fatal assertion needs a function that returns void, so this one only records the failure.
    EXPECT_TRUE(fd);
    const auto size = std::filesystem::file_size(path_);
    return fs_read::OpenFile{std::move(fd), "init segment", path_, size};
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(ReadExactChecked, ReadsExactlyWhatTheMetadataReported) {
  // The empty file must give an empty result and not an error, and the large one must come back
  // complete.
  for (const std::string& content : {std::string(), std::string("abc"), std::string(200000, 'x')}) {
    write(content);
    auto got = fs_read::read_exact_checked(open_file());
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(std::string(got->data(), got->data() + got->size()), content);
  }
  // The other overload takes bytes already in memory and hands back the same content, with no file
  // involved.
  auto held = fs_read::read_exact_checked(Bytes::copy_from(std::string_view("held")));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->size(), 4U);
}

TEST_F(ReadExactChecked, RefusesAFileThatChangedSizeAfterItWasOpened) {
  struct Case {
    const char* name;
    std::string before;
    std::string change;
    bool append;
    std::string tail;
  };
  // Growth from 0 reported bytes must be noticed as well, so the reader may not skip the file just
  // because it expects nothing from it.
  const std::vector<Case> cases = {
      {"grew", "abcdef", "g", true, ": file grew past the 6 bytes its metadata reported"},
      {"grew from empty", "", "g", true, ": file grew past the 0 bytes its metadata reported"},
      {"shrank", "abcdef", "ab", false, ": file shrank below the 6 bytes its metadata reported"},
      {"emptied", "abcdef", "", false, ": file shrank below the 6 bytes its metadata reported"},
  };
  for (const auto& c : cases) {
    write(c.before);
    // The size is recorded here, before the change. Opening after the second write would make size
    // and content agree, and nothing would be refused.
    auto file = open_file();
    write(c.change, c.append ? std::ios::app : std::ios::trunc);
    auto got = fs_read::read_exact_checked(std::move(file));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().display(), "connector: read init segment " + path_ + c.tail) << c.name;
  }
}

TEST_F(ReadExactChecked, AReadFailureNamesTheSystemError) {
  write("abc");
  // Opening a directory read-only succeeds and only the read fails, with EISDIR, so the error
  // comes from the read step and not from the open. The claimed size of 3 makes the reader expect
  // data.
  posix::UniqueFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto got = fs_read::read_exact_checked(fs_read::OpenFile{std::move(fd), "fragment", dir_.string(), 3});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "connector: read fragment " + dir_.string() + ": " + posix::SysError{EISDIR}.text());
}

}  // namespace iter_plan_test
}  // namespace kelvora
