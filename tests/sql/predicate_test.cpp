// The WHERE tree at run time: comparisons resolved to anchor sets through
// the dataset's scalar query, the set algebra, row evaluation, the anchor
// interval and the elapsed-time measure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/endian.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/sample.h"
#include "dataset/tombstone/delete.h"
#include "sql/compile.h"
#include "sql/execute.h"
#include "sql/interval.h"
#include "sql/predicate.h"
#include "sql/session.h"
#include "support/dataset_fixture.h"
#include "support/schema_fixture.h"

namespace kelvora {
namespace predicate_test {

// Compiles WHERE text against a small dataset and checks what the later stages make of it. The
// fixture stores the rows, deletes one and opens a session over them; the text is bound into a
// plan, whose comparisons are then resolved on a runtime into sets of anchors. Resolved trees are
// checked as rendered text, as candidate sets or as the names under null tests. Anchor intervals
// and ranges are taken from the bound tree, with no resolution before them. Row evaluation needs
// no dataset: it runs on nodes and columns built by hand.
constexpr std::array<uint8_t, 16> kNonce = {6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16};

std::string render(const ResolvedPredicate& p) {
  // Indexed by the numeric value of the CompareOp, so the strings must stand in the order of its
  // enumerators; reordering either one alone would render wrong operators.
  static constexpr std::array<const char*, 6> kOps = {"=", "<>", "<", "<=", ">", ">="};
  switch (p.kind) {
    case ResolvedPredicate::Kind::AnchorSet: {
      std::string out = "{";
      for (auto it = p.anchors.begin(); it != p.anchors.end(); ++it) {
        // The size passes 1 once an anchor follows the brace, so the first anchor gets no comma:
        // "{", "{10", "{10,20".
        if (out.size() > 1) out += ",";
        out += std::to_string(*it);
      }
      return out + "}";
    }
    case ResolvedPredicate::Kind::PseudoCompare:
      return p.name + " " + kOps[static_cast<size_t>(p.op)] + " " + debug_string(p.literal);
    case ResolvedPredicate::Kind::NullTest: return p.name + (p.is_null ? " IS NULL" : " IS NOT NULL");
    case ResolvedPredicate::Kind::And: return "(" + render(*p.left) + " AND " + render(*p.right) + ")";
    case ResolvedPredicate::Kind::Or: return "(" + render(*p.left) + " OR " + render(*p.right) + ")";
  }
  return "?";
}

// An empty optional leaves the field out of the map altogether, which is how a row comes to have
// no value for it; no explicit null is stored.
Sample row(uint64_t anchor, std::optional<int64_t> a, std::optional<double> f, std::optional<double> g = {}) {
  Sample s;
  s.anchor = anchor;
  if (a) s.fields.emplace("a", SampleValue::Scalar{ScalarValue::integer(*a)});
  if (f) s.fields.emplace("f", SampleValue::Scalar{ScalarValue::floating(*f)});
  if (g) s.fields.emplace("g", SampleValue::Scalar{ScalarValue::floating(*g)});
  return s;
}

//   anchor  10    20    30    40    50 (tombstoned)   60 (hot)
//   a       1     5     0     7     5                 -
//   f       0.5   -     2.5   -     -                 4.0
//   g       1.0   -     -     -     -                 -
class SqlPredicateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using test::scalar_field;
    ds = test::create_dataset(store,
                              test::schema_of({scalar_field("a", ScalarType::Int, false),
                                               scalar_field("f", ScalarType::Float, false),
                                               scalar_field("g", ScalarType::Float, false)}),
                              kNonce);
    ASSERT_NE(ds, nullptr);
    auto cold = ds->append({row(10, 1, 0.5, 1.0), row(20, 5, {}), row(30, 0, 2.5), row(40, 7, {}), row(50, 5, {})});
    ASSERT_TRUE(cold.has_value()) << cold.error().display();
    const std::vector<uint64_t> dead = {50};
    // Anchor 50 holds a = 5 just as anchor 20 does, so an expected set of {20} for "a = 5" also
    // proves that deleted rows are left out.
    auto deleted = tombstone::delete_anchors(*ds, dead, std::nullopt);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
    ds->configure_hot_shard(100, 3600);
    // The hot row has f but no a: comparisons on a must pass it over, while "f > 1" must find it
    // beside the cold anchor 30.
    auto hot = ds->append_hot(nullptr, {row(60, {}, 4.0)}, false);
    ASSERT_TRUE(hot.has_value()) << hot.error().display();
    // Opened last, because a session pins the Manifest it finds at opening; rows appended or
    // deleted in cold storage after this line would not be seen through it.
    session = sql::open_session("main", store, SqlLimits()).value();
  }

  // Compiles only, reading the limits from JSON. A WHERE clause that cannot be bound comes back as
  // the SqlError, while bad options fail at value() here. The plan is made from the fixture's
  // session.
  Result<QueryPlan, SqlError> plan_of(std::string_view where, std::string_view options = "{}") {
    SqlLimits limits = Options::from_json(options).value().resolve().value();
    return sql::compile(*session, "SELECT _anchor FROM dataset WHERE " + std::string(where), {}, std::move(limits));
  }

  // The resolved tree rendered, or the error's display.
  std::string resolved(std::string_view where, std::string_view options = "{}") {
    auto plan = plan_of(where, options);
    if (!plan) return plan.error().display();
    auto got = runtime.block_on([&] { return execute::resolve_predicate(*plan, *plan->predicate); });
    return got ? render(*got) : got.error().display();
  }

  // Members are destroyed in reverse order: the runtime goes first, then the session and the
  // dataset, and the fixture's handle on the store last.
  ConnectorHandle store = MemoryConnector::create();
  std::unique_ptr<Dataset> ds;
  std::unique_ptr<SqlSessionCore> session;
  Runtime runtime{2};
};

// Sets show how the terms were read. In "a >= 1 AND f > 0 AND a < 6" the two comparisons on a
// become one read of 1 to 5, giving {10,20} in first place, and the third term disappears. A <>
// keeps a set of its own: "a >= 1 AND a <= 7 AND a <> 5 AND a < 6" gives {10,20} for the range and
// {10,30,40} for the <>.
TEST_F(SqlPredicateTest, ComparisonsResolveToLiveAnchorSets) {
  const struct {
    const char* where;
    std::string want;
    // A case that names its own options replaces this text whole, so the max_candidates cases run
    // without allow_scan. The bound applies to each set, not to the result of the And: "a > 4"
    // admits 20 and 40, which fails at 1 although "f = 99" would leave nothing, and passes at 2.
    std::string options = R"({"allow_scan":true})";
  } cases[] = {
      {"a = 5", "{20}"},
      {"a <> 5", "{10,30,40}"},
      {"a < 5", "{10,30}"},
      {"a <= 5", "{10,20,30}"},
      {"a > 5", "{40}"},
      {"a >= 5", "{20,40}"},
      {"a = 99", "{}"},
      // Hot values are compared too.
      {"f > 1", "{30,60}"},
      {"f <= 2.5", "{10,30}"},
      {"a = NULL", "{}"},
      {"a = NULL OR a = 1", "({} OR {10})"},
      {"a = 1 OR _anchor < 10", "({10} OR _anchor < UInt(10))"},
      {"a IS NULL AND _anchor >= 20", "(a IS NULL AND _anchor >= UInt(20))"},
      // One comparison over max_candidates fails on its own; equal passes.
      {"a >= 0", "{10,20,30,40}", R"({"max_candidates":4})"},
      {"a >= 0", "SQL resource limit: candidate count exceeded", R"({"max_candidates":3})"},
      {"a > 4 AND f = 99", "SQL resource limit: candidate count exceeded", R"({"max_candidates":1})"},
      {"a > 4 AND f = 99", "({20,40} AND {})", R"({"max_candidates":2})"},
      // Comparisons of one field under one And are one read of the values
      // they all admit, in the place of the first; the bound is on its set.
      {"a > 4 AND a = 99", "{}", R"({"max_candidates":1})"},
      {"a >= 1 AND f > 0 AND a < 6", "({10,20} AND {10,30,60})"},
      {"f > 0 AND (a <> 5 AND a >= 1) AND a <= 7", "(({10,30,60} AND {10,30,40}) AND {10,20,40})"},
      {"a >= 1 AND a <= 7 AND a <> 5 AND a < 6", "({10,20} AND {10,30,40})"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(c.where, c.options), c.want) << c.where << " " << c.options;
}

// A float overlay holding NaN fails every comparison on its field, whatever
// the other side of an Or gives: the overlay's reader refuses the NaN payload
// before any comparison is made.
TEST_F(SqlPredicateTest, ANaNInAFloatOverlayFailsEveryComparisonOnTheField) {
  // Eight little-endian bytes of the double's bit pattern, the form in which the overlay's values
  // are both written and searched for below.
  auto payload = [](double v) {
    std::vector<uint8_t> out(8);
    store_le<uint64_t>(out.data(), std::bit_cast<uint64_t>(v));
    return out;
  };
  // The NaN takes the place of a stand-in value in the stored bytes.
  const std::vector<uint8_t> stand_in = payload(1.25);
  const std::vector<uint8_t> nan = payload(std::nan(""));
  // The overlay is written with ordinary numbers and the callback then edits its bytes, so the NaN
  // gets in without passing through a writer as a value.
  test::install_typed_overlay(*session->dataset, *store, "g", ScalarType::Float, {{payload(3.0), 70}, {stand_in, 80}},
                              [&](std::vector<uint8_t>& bytes) {
                                // Finds the pattern of 1.25, which differs from that of the other
                                // value, 3.0. The NaN has the same eight bytes of length, so
                                // nothing after it moves.
                                auto at = std::ranges::search(bytes, stand_in);
                                // A fatal assertion returns from this lambda only; the test itself
                                // would go on with unpatched bytes.
                                ASSERT_FALSE(at.empty());
                                std::ranges::copy(nan, at.begin());
                              });
  // The last two cases show that no side is skipped: "a = 1" already matches a row and "a = 99"
  // already matches none, yet the read of g still fails the whole tree.
  for (const char* where : {"g > 0", "g = 1", "g <> 1", "a = 1 OR g <= 1", "a = 99 AND g >= 1"}) {
    EXPECT_EQ(resolved(where, R"({"allow_scan":true})"), "protocol: hot-shard: field typed payload has wrong type")
        << where;
  }
}

TEST_F(SqlPredicateTest, SetAlgebraGivesCandidatesOnlyWhereSetsDecide) {
  const struct {
    const char* where;
    // Nothing here means that sets alone cannot limit the rows, which is different from an empty
    // set, meaning that no row can match. An And needs one side with a set, an Or needs both. The
    // set may be too wide: "a >= 1 AND _anchor < 15" keeps 20 and 40, since the anchor test is
    // left for the rows.
    std::optional<std::vector<uint64_t>> want;
  } cases[] = {
      {"a = 5 OR a = 1", std::vector<uint64_t>{10, 20}},
      {"a >= 1 AND a <= 5", std::vector<uint64_t>{10, 20}},
      {"a >= 1 AND _anchor < 15", std::vector<uint64_t>{10, 20, 40}},
      {"_anchor < 15 AND a IS NULL", std::nullopt},
      {"a = 1 OR _anchor < 15", std::nullopt},
      {"a = NULL", std::vector<uint64_t>{}},
      {"(a = 1 OR _anchor < 15) AND (a = 5 OR a = 0)", std::vector<uint64_t>{20, 30}},
  };
  for (const auto& c : cases) {
    auto plan = plan_of(c.where, R"({"allow_scan":true})");
    ASSERT_TRUE(plan.has_value()) << c.where << ": " << plan.error().display();
    auto got = runtime.block_on([&] { return execute::resolve_predicate(*plan, *plan->predicate); });
    ASSERT_TRUE(got.has_value()) << c.where << ": " << got.error().display();
    const std::optional<CandidateSet> set = execute::candidate_set(*got);
    ASSERT_EQ(set.has_value(), c.want.has_value()) << c.where;
    // The assertion above made both sides agree, so a missing set was also the expected outcome
    // and there are no anchors to compare.
    if (!set) continue;
    std::vector<uint64_t> anchors;
    for (auto it = set->begin(); it != set->end(); ++it) anchors.push_back(*it);
    EXPECT_EQ(anchors, *c.want) << c.where;
  }
}

TEST(SqlRowEvaluation, PseudoColumnsAndNullTestsAreDecidedPerRow) {
  // Column x has a value at anchor 10 alone and y has no column, so the null tests meet a present
  // value, a row without one and a name that was not read.
  const ColumnMap columns = {{"x", {{10, ScalarValue::integer(1)}}}};
  const std::string timeline = "abcd";
  auto node = [](const char* name, CompareOp op, SqlValue v) {
    ResolvedPredicate p;
    p.kind = ResolvedPredicate::Kind::PseudoCompare;
    p.name = name;
    p.op = op;
    p.literal = std::move(v);
    return p;
  };
  auto null_test = [](const char* name, bool is_null) {
    ResolvedPredicate p;
    p.kind = ResolvedPredicate::Kind::NullTest;
    p.name = name;
    p.is_null = is_null;
    return p;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each node is evaluated alone. A missing or NaN score fails even under <>, so a <> must not be
  // computed as the negation of an equality. The float 0.1f widens to 0.10000000149011612 and
  // therefore differs from the double 0.1. An anchor compares with a UInt literal; the Int 10 does
  // not equal anchor 10.
  const struct {
    const char* name;
    ResolvedPredicate p;
    uint64_t anchor;
    std::optional<float> score;
    bool want;
  } cases[] = {
      {"score above", node("_score", CompareOp::Gt, SqlValue::float_(0.5)), 1, 0.75f, true},
      {"score below", node("_score", CompareOp::Gt, SqlValue::float_(0.5)), 1, 0.25f, false},
      {"score widened, not rounded", node("_score", CompareOp::Eq, SqlValue::float_(0.1)), 1, 0.1f, false},
      {"no score is Null, never equal", node("_score", CompareOp::Ne, SqlValue::float_(0.5)), 1, std::nullopt, false},
      {"NaN score under <>", node("_score", CompareOp::Ne, SqlValue::float_(0.5)), 1, nan, false},
      {"NaN score under <", node("_score", CompareOp::Lt, SqlValue::float_(0.5)), 1, nan, false},
      {"anchor against UInt", node("_anchor", CompareOp::Le, SqlValue::uint(10)), 10, std::nullopt, true},
      {"anchor against another kind", node("_anchor", CompareOp::Eq, SqlValue::int_(10)), 10, std::nullopt, false},
      {"timeline equal", node("_timeline", CompareOp::Eq, SqlValue::string("abcd")), 1, std::nullopt, true},
      {"a proper prefix sorts first", node("_timeline", CompareOp::Gt, SqlValue::string("abc")), 1, std::nullopt,
       true},
      {"bytes compare unsigned", node("_timeline", CompareOp::Lt, SqlValue::string("\xc3")), 1, std::nullopt, true},
      {"field with a value", null_test("x", false), 10, std::nullopt, true},
      {"field without a value", null_test("x", true), 20, std::nullopt, true},
      {"field never read", null_test("y", true), 10, std::nullopt, true},
      {"_score IS NULL with a score", null_test("_score", true), 1, 0.5f, false},
      {"_score IS NULL without", null_test("_score", true), 1, std::nullopt, true},
      {"_anchor IS NULL", null_test("_anchor", true), 1, std::nullopt, false},
      {"_timeline IS NOT NULL", null_test("_timeline", false), 1, std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execute::evaluate(c.p, ExecRow{c.anchor, c.score, timeline, &columns}), c.want) << c.name;
  }
}

TEST_F(SqlPredicateTest, NullTestedNamesLeavePseudoColumnsOut) {
  auto plan = plan_of("a IS NULL AND (f IS NOT NULL OR _timeline IS NOT NULL) AND a IS NOT NULL AND _anchor < 4",
                      R"({"allow_scan":true})");
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  auto got = runtime.block_on([&] { return execute::resolve_predicate(*plan, *plan->predicate); });
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Both forms of null test count, a name tested twice appears once, and names are collected from
  // under the Or as well. _timeline is left out although it is null-tested; _anchor appears only
  // in a comparison.
  EXPECT_EQ(execute::null_tested_names(*got), (std::set<std::string>{"a", "f"}));
}

// 65 terms under OR make a tree 64 levels deep, the deepest the binder
// takes; resolution walks it, and refuses a deeper one built by hand.
TEST_F(SqlPredicateTest, DeepTreesResolveWithinTheDepthBound) {
  std::string where = "a = 0";
  // Together with "a = 0" this makes 65 terms, and each OR puts one more level above those before
  // it. The values run from 0 to 64, which covers every a in the fixture.
  for (int i = 1; i <= 64; ++i) where += " OR a = " + std::to_string(i);
  auto plan = plan_of(where);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  auto got = runtime.block_on([&] { return execute::run_plan(*plan); });
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_EQ(got->batches.size(), 1u);
  // Anchor 50 is deleted and 60 has no a, so the four remaining rows come back, in anchor order
  // although the matching terms were written in the order of a.
  EXPECT_EQ(got->batches[0].columns[0], (std::vector<SqlValue>{SqlValue::uint(10), SqlValue::uint(20),
                                                               SqlValue::uint(30), SqlValue::uint(40)}));
  // One more term makes 65 levels, and the binder refuses the text before any plan exists.
  EXPECT_EQ(plan_of(where + " OR a = 65").error().display(), "SQL binding: predicate depth exceeds 64");

  auto deep = std::make_unique<BoundPredicate>();
  deep->kind = BoundPredicate::Kind::False;
  // Each turn puts the tree so far under the left side of a new And, so 65 turns place the first
  // leaf 65 levels down, one more than allowed.
  for (int level = 0; level < 65; ++level) {
    auto parent = std::make_unique<BoundPredicate>();
    parent->kind = BoundPredicate::Kind::And;
    parent->left = std::move(deep);
    parent->right = std::make_unique<BoundPredicate>();
    deep = std::move(parent);
  }
  // Swapping the tree inside a compiled plan goes round the binder, so the refusal that follows
  // comes from the depth check of the resolution itself.
  plan->predicate = std::move(deep);
  auto refused = runtime.block_on([&] { return execute::resolve_predicate(*plan, *plan->predicate); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "SQL binding: predicate depth exceeds 64");
}

// Intervals are half-open, so "= 7" is [7, 8) and "<= 9" ends at 10. Terms under And narrow one
// interval: for the case with three bounds the lower end is the larger of 4 and 2, the upper end
// 41. An Or or a <> narrows nothing. Contradicting bounds are kept as they come, as in [11, 5). An
// end of 2^64 cannot be represented, so "<= 18446744073709551615" stays at kMax.
TEST_F(SqlPredicateTest, AnchorBoundsFollowAndNodesOnly) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    const char* where;
    sql::AnchorInterval want;
  } cases[] = {
      {"_anchor >= 100 AND _anchor < 200", {100, 200}},
      {"_anchor = 7", {7, 8}},
      {"_anchor > 10 AND _anchor < 5", {11, 5}},
      {"_anchor <= 9 AND a = 1", {0, 10}},
      {"_anchor = 5 OR a = 1", {0, kMax}},
      {"_anchor <> 5", {0, kMax}},
      {"_anchor = 18446744073709551615", {kMax, kMax}},
      {"_anchor <= 18446744073709551615", {0, kMax}},
      {"_anchor > 18446744073709551615", {kMax, kMax}},
      {"a = 1 AND (_anchor > 3 AND _anchor <= 40) AND _anchor >= 2", {4, 41}},
      {"NOT (_anchor < 30)", {30, kMax}},
  };
  for (const auto& c : cases) {
    auto plan = plan_of(c.where, R"({"allow_scan":true})");
    ASSERT_TRUE(plan.has_value()) << c.where << ": " << plan.error().display();
    // A new interval for each case, because anchor_bounds reports through it and bounds from an
    // earlier case must not carry over.
    sql::AnchorInterval got;
    sql::anchor_bounds(*plan->predicate, got);
    EXPECT_EQ(got, c.want) << c.where << ": [" << got.lower << ", " << got.upper << ")";
  }
}

// Where the single interval gives up on Or and <>, a list keeps the gaps. Ranges come in ascending
// order, touching ones are joined and empty ones dropped: 3, 7 and 4 give [3, 5) and [7, 8). An
// And crosses its sides: [0, 10) and [20, kMax) cut by > 5 and <= 25 leave [6, 10) and [20, 26).
// "a = 1" says nothing about anchors and gives the whole range, whereas "a = NULL" matches nothing
// and adds none.
TEST_F(SqlPredicateTest, AnchorRangesJoinOrSidesAndCrossAndSides) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  using Ranges = std::vector<sql::AnchorInterval>;
  const struct {
    const char* where;
    Ranges want;
  } cases[] = {
      {"_anchor = 7", {{7, 8}}},
      {"_anchor = 3 OR _anchor = 7 OR _anchor = 4", {{3, 5}, {7, 8}}},
      {"(_anchor = 3 OR _anchor = 9) AND a = 1", {{3, 4}, {9, 10}}},
      {"(_anchor < 10 OR _anchor >= 20) AND _anchor > 5 AND _anchor <= 25", {{6, 10}, {20, 26}}},
      {"_anchor = 5 OR a = 1", {{0, kMax}}},
      {"_anchor <> 5", {{0, 5}, {6, kMax}}},
      {"NOT (_anchor = 3 OR _anchor = 9)", {{0, 3}, {4, 9}, {10, kMax}}},
      {"_anchor > 10 AND _anchor < 5", {}},
      {"_anchor = 18446744073709551615 OR _anchor > 18446744073709551614", {}},
      {"a = NULL OR _anchor = 2", {{2, 3}}},
      {"a = 1", {{0, kMax}}},
  };
  for (const auto& c : cases) {
    auto plan = plan_of(c.where, R"({"allow_scan":true})");
    ASSERT_TRUE(plan.has_value()) << c.where << ": " << plan.error().display();
    EXPECT_EQ(sql::anchor_ranges(*plan->predicate), c.want) << c.where;
  }
}

// Parts of a microsecond are cut off, not rounded: 1999 ns count as 1. An end before its start
// gives 0, where an unsigned difference would wrap to a huge number. With one argument the end is
// the present moment, so a start one hour ahead also gives 0.
TEST(SqlElapsed, WholeMicrosecondsOnTheMonotonicClock) {
  const SqlClock::time_point start = SqlClock::now();
  EXPECT_EQ(sql::elapsed_micros(start, start + std::chrono::milliseconds(1500)), 1500000u);
  EXPECT_EQ(sql::elapsed_micros(start, start + std::chrono::nanoseconds(1999)), 1u);
  EXPECT_EQ(sql::elapsed_micros(start + std::chrono::seconds(1), start), 0u);
  EXPECT_EQ(sql::elapsed_micros(SqlClock::now() + std::chrono::hours(1)), 0u);
}

}  // namespace predicate_test
}  // namespace kelvora
