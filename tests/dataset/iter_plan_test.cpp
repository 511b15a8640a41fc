// Pure planning steps of the read paths: the filter plan check, the hybrid
// query cost fit, rerank item matching, the rerank pool size and the exact
// whole-file read.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dataset/iter/filter_plan.h"

namespace kelvora {
namespace {

Filter tr(int64_t s, int64_t e) { return Filter::time_range(s, e); }
Filter wh(std::string f) {
  return Filter::where(std::move(f), ScalarOp::Eq, ScalarValue::integer(1));
}
Filter vec(std::string f) { return Filter::vector(std::move(f), {1.0F}, 3); }
Filter sample() { return Filter::RandomSample{{0.5, 7}, std::nullopt}; }
Filter strat() {
  return Filter::StratifiedSample{"label", {0.1, 1}, std::nullopt};
}
Filter all(std::vector<Filter> c) { return Filter::all_of(std::move(c)); }

// Every row pins the full display text, so both the clause that refuses and its wording are fixed.
// In the first row the range (10, 3) is reversed and (1, 2) would be a second range; the reversed
// one is reported, so a range must be judged before the next clause is counted.
TEST(FilterPlanCheck, RefusalsComeFromTheFirstOffendingClause) {
  struct Case {
    const char *name;
    Filter filter;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"reversed first range before second", all({tr(10, 3), tr(1, 2)}),
       "config: TimeRange end_ns (3) must be > start_ns (10)"},
      {"second range", all({tr(1, 2), tr(10, 3)}),
       "config: multiple TimeRange clauses in one Filter"},
      {"empty range", tr(5, 5),
       "config: TimeRange end_ns (5) must be > start_ns (5)"},
      {"negative reversed", tr(-1, -7),
       "config: TimeRange end_ns (-7) must be > start_ns (-1)"},
      {"sampling beside where", all({wh("a"), sample()}),
       "not yet implemented (planned for Phase 4): random / stratified "
       "sampling"},
      {"stratified alone", strat(),
       "not yet implemented (planned for Phase 4): random / stratified "
       "sampling"},
      {"second vector", all({vec("a"), tr(0, 1), vec("b")}),
       "not yet implemented (planned for Phase 2.2): multiple Vector clauses "
       "in one Filter — planner picks one "
       "path today"},
      {"vector refusal before later sampling",
       all({vec("a"), vec("b"), sample()}),
       "not yet implemented (planned for Phase 2.2): multiple Vector clauses "
       "in one Filter — planner picks one "
       "path today"},
  };
  for (const auto &c : cases) {
    auto plan = iter::check_filter_plan(c.filter);
    // The assertion has to stop the test here, because error() may only be read on a plan that
    // holds no value.
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error().display(), c.display) << c.name;
  }
}

TEST(FilterPlanCheck, PlansKeepOneWindowOneVectorAndWhereClausesInOrder) {
  const Filter negative = tr(-10, 0);
  // An end of zero after a negative start is a valid window: the check compares the two bounds and
  // does not test their signs.
  auto p = iter::check_filter_plan(negative);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->time_range, (iter::TimeWindow{-10, 0}));

  // Sampling under Or or Not is not looked into; neither is a nested And.
  const Filter f = all({wh("b"), Filter::any_of({sample()}), vec("emb"),
                        Filter::negate(sample()), tr(3, 9),
                        all({tr(1, 0), vec("x"), wh("z")}), wh("a")});
  p = iter::check_filter_plan(f);
  ASSERT_TRUE(p.has_value()) << p.error().display();
  // The nested And holds the reversed range (1, 0) and a second vector, and either would cause a
  // refusal if the check went into it. The window (3, 9) comes from the top level.
  EXPECT_EQ(p->time_range, (iter::TimeWindow{3, 9}));
  ASSERT_NE(p->vector, nullptr);
  // Comparing pointers shows that the plan refers to the clause inside the filter and holds no
  // copy, so the filter must outlive the plan.
  EXPECT_EQ(p->vector, f.get<Filter::And>()->children[2].get<Filter::Vector>());
  ASSERT_EQ(p->where_clauses.size(), 2U);
  // Order follows the children, not the names: "b" stands before "a", and "z" from the nested And
  // is absent.
  EXPECT_EQ(p->where_clauses[0]->field, "b");
  EXPECT_EQ(p->where_clauses[1]->field, "a");

  // The reversed range inside any_of passes too, as nothing below an Or is checked. The outcome is
  // a plan without constraints, not an error.
  for (const Filter &empty :
       {all({}), Filter::empty(), Filter::any_of({tr(1, 0)})}) {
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

} // namespace
} // namespace kelvora
