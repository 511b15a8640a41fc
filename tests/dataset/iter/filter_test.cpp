/*
 * Checks the filter tree by itself, without a dataset: the texts and order of its enums, the
 * questions it answers about its own shape, and the matching of a single anchor. The shape tests
 * differ in which nodes a walk opens, and the cases mark where each walk stops. Matching does not
 * evaluate a Where clause; it looks up the clause's key in a prepared map from keys to anchor sets
 * and combines the answers through And, Or and Not. What makes two clauses share a key therefore
 * decides the result, and the last test pins that down.
 */
#include "dataset/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset/fetch/hot_filter.h"

namespace kelvora {
namespace filter_test {

Filter where(std::string field, int64_t v, ScalarOp op = ScalarOp::Eq) {
  return Filter::where(std::move(field), op, ScalarValue::integer(v));
}
Filter random_sample() { return Filter::RandomSample{{0.5, 7}, std::nullopt}; }
// The inner filter is a Where on `a`. The tree walks below treat the sampling clause as a leaf,
// and this hidden Where is what would show up if one of them went inside.
Filter stratified_sample() { return Filter::StratifiedSample{"label", {0.1, 1}, Box<Filter>(where("a", 1))}; }
Filter vec() { return Filter::vector("emb", {1.0F, 0.0F}, 10); }
Filter all(std::vector<Filter> c) { return Filter::all_of(std::move(c)); }
Filter any(std::vector<Filter> c) { return Filter::any_of(std::move(c)); }
Filter neg(Filter f) { return Filter::negate(std::move(f)); }

TEST(FilterTest, OperatorsAndRerankModesKeepTheirOrderAndTexts) {
  const std::vector<std::pair<ScalarOp, std::string>> ops = {
      {ScalarOp::Eq, "=="}, {ScalarOp::Ne, "!="}, {ScalarOp::Lt, "<"}, {ScalarOp::Le, "<="},
      {ScalarOp::Gt, ">"},  {ScalarOp::Ge, ">="}, {ScalarOp::In, "in"}};
  const std::vector<std::string> names = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge", "In"};
  for (size_t i = 0; i < ops.size(); ++i) {
    // The numeric value of each operator is fixed as well as its text. Adding an operator anywhere
    // but at the end, or reordering them, fails here.
    EXPECT_EQ(static_cast<size_t>(ops[i].first), i);
    EXPECT_EQ(scalar_op_symbol(ops[i].first), ops[i].second);
    EXPECT_EQ(debug_string(ops[i].first), names[i]);
  }
  EXPECT_EQ(rerank_mode_word(RerankMode::Inherit), "inherit");
  EXPECT_EQ(rerank_mode_word(RerankMode::Exact), "exact");
  EXPECT_EQ(debug_string(RerankMode::Approximate), "Approximate");
  EXPECT_EQ(IterOptions{}.rerank_mode, RerankMode::Inherit);
}

TEST(FilterTest, VectorFormsDifferOnlyInTheSpecId) {
  const Multihash spec = Multihash::hash_bytes(as_bytes("spec"));
  const Filter plain = Filter::vector("emb", {0.5F}, 3);
  const Filter with_spec = Filter::vector_with_spec("emb", {0.5F}, 3, spec);
  ASSERT_EQ(plain.kind(), Filter::Kind::Vector);
  ASSERT_EQ(with_spec.kind(), Filter::Kind::Vector);
  EXPECT_EQ(plain.get<Filter::Vector>()->spec_id, std::nullopt);
  EXPECT_EQ(with_spec.get<Filter::Vector>()->spec_id, spec);
  Filter::Vector stripped = *with_spec.get<Filter::Vector>();
  stripped.spec_id.reset();
  // Equality takes in the spec id, so clearing it on a copy and then comparing with the plain form
  // shows that no other member differs.
  EXPECT_EQ(Filter(stripped), plain);
}

TEST(FilterTest, SamplingFreeLooksThroughBooleanNodesOnly) {
  struct Case {
    std::string name;
    Filter filter;
    bool expected;
  };
  // An empty And or Or counts as free of sampling because no child breaks the rule. One sampling
  // clause at any depth is enough to turn the answer to false, whichever of And, Or and Not lie
  // above it.
  std::vector<Case> cases;
  cases.push_back({"empty filter", Filter::empty(), true});
  cases.push_back({"And of nothing", all({}), true});
  cases.push_back({"Or of nothing", any({}), true});
  cases.push_back({"Not of Not of Where", neg(neg(where("a", 1))), true});
  cases.push_back({"vector, where and time range", all({vec(), where("a", 1), Filter::time_range(0, 5)}), true});
  cases.push_back({"random sampling alone", random_sample(), false});
  cases.push_back({"stratified sampling under Not", neg(stratified_sample()), false});
  cases.push_back({"Or hiding Not of a random sample", any({where("a", 1), neg(random_sample())}), false});
  cases.push_back({"sampling deep in Ands and Ors", all({where("a", 1), any({vec(), all({random_sample()})})}), false});
  for (const Case& c : cases) EXPECT_EQ(c.filter.is_sampling_free(), c.expected) << c.name;
}

TEST(FilterTest, HasOrOrNotOpensOnlyAndNodes) {
  struct Case {
    std::string name;
    Filter filter;
    bool expected;
  };
  // The node itself counts, not what it holds: an Or with one child or none still answers true.
  // Only And nodes are opened, since an Or or a Not settles the answer as soon as it is met.
  std::vector<Case> cases;
  cases.push_back({"lone Where", where("a", 1), false});
  cases.push_back({"And of two Wheres", all({where("a", 1), where("b", 2)}), false});
  cases.push_back({"And holding Not", all({where("a", 1), neg(where("b", 2))}), true});
  cases.push_back({"Or at the root", any({where("a", 1)}), true});
  cases.push_back({"Not at the root", neg(vec()), true});
  cases.push_back({"Or nested in Ands", all({all({vec(), any({})})}), true});
  cases.push_back({"empty And", all({}), false});
  cases.push_back({"empty filter", Filter::empty(), false});
  cases.push_back({"sampling is not boolean", random_sample(), false});
  for (const Case& c : cases) EXPECT_EQ(c.filter.has_or_or_not(), c.expected) << c.name;
}

TEST(FilterTest, CollectWhereClausesWalksDepthFirstInChildOrder) {
  // Field names stand for the visiting order. The sampling clause sits between `c` and `d` and
  // hides a Where on `a`, so opening it would put a second `a` before `d`.
  const Filter f = all({where("a", 1), any({neg(where("b", 2)), vec(), all({where("c", 3), Filter::time_range(0, 1)})}),
                        stratified_sample(), where("d", 4)});
  std::vector<std::string> fields;
  for (const Filter::Where* w : f.collect_where_clauses()) fields.push_back(w->field);
  // The Where inside the sampling clause's inner filter is not reached.
  EXPECT_EQ(fields, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(Filter::empty().collect_where_clauses().empty());
}

TEST(HotFilterTest, MatchesAgainstEmptyAndFilledMaps) {
  const Filter a1 = where("a", 1);
  const Filter b2 = where("b", 2);
  // Anchor 10 is only in the set for a == 1, anchor 11 is in both sets, and anchor 12 is in
  // neither. The And, Or and Not cases get their different outcomes from these three.
  WhereMatchMap filled;
  filled[WhereKey::of(*a1.get<Filter::Where>())] = {10, 11};
  filled[WhereKey::of(*b2.get<Filter::Where>())] = {11};
  const WhereMatchMap empty;

  struct Case {
    std::string name;
    Filter filter;
    const WhereMatchMap* map;
    uint64_t anchor;
    bool expected;
  };
  // A key that is missing from the map means no match, so a lone Where is false and its Not is
  // true on the empty map. Vector and time range clauses count as true, leaving them to be applied
  // elsewhere. An empty And is true and an empty Or is false.
  std::vector<Case> cases;
  cases.push_back({"Where, empty map", a1, &empty, 10, false});
  cases.push_back({"Not(Where), empty map", neg(a1), &empty, 10, true});
  cases.push_back({"vector clause alone", vec(), &empty, 10, true});
  cases.push_back({"time range is not evaluated here", Filter::time_range(0, 1), &filled, 99, true});
  cases.push_back({"Where, anchor in its set", a1, &filled, 10, true});
  cases.push_back({"Where, anchor outside its set", b2, &filled, 10, false});
  cases.push_back({"Where with no entry for its key", where("c", 1), &filled, 10, false});
  cases.push_back({"same field and value, other operator", where("a", 1, ScalarOp::Ge), &filled, 10, false});
  // The value's type is not part of the key. A timestamp of 1 has the same encoded bytes as the
  // integer 1, so it finds the integer's entry and matches anchor 10. The operator is part of the
  // key, which is why the Ge case above finds nothing.
  cases.push_back(
      {"same field, other value type", Filter::where("a", ScalarOp::Eq, ScalarValue::timestamp(1)), &filled, 10, true});
  cases.push_back({"Not(Not(Where))", neg(neg(a1)), &filled, 10, true});
  cases.push_back({"Not(Not(Not(Where)))", neg(neg(neg(a1))), &filled, 10, false});
  cases.push_back({"And needs every child", all({a1, b2}), &filled, 10, false});
  cases.push_back({"And of both holding", all({a1, b2}), &filled, 11, true});
  cases.push_back({"Or needs one child", any({b2, a1}), &filled, 10, true});
  cases.push_back({"Or of none", any({}), &filled, 10, false});
  cases.push_back({"And of none", all({}), &filled, 10, true});
  cases.push_back({"Not over an Or", neg(any({a1, b2})), &filled, 12, true});
  for (const Case& c : cases) EXPECT_EQ(hot_filter::matches(c.filter, c.anchor, *c.map), c.expected) << c.name;
}

TEST(HotFilterTest, KeysCompareByEncodedValueBytes) {
  // 1.0 and 1 encode differently, and so do 0.0 and -0.0.
  const WhereKey int_one = WhereKey::of({"x", ScalarOp::Eq, ScalarValue::integer(1)});
  const WhereKey float_one = WhereKey::of({"x", ScalarOp::Eq, ScalarValue::floating(1.0)});
  const WhereKey zero = WhereKey::of({"x", ScalarOp::Eq, ScalarValue::floating(0.0)});
  const WhereKey minus_zero = WhereKey::of({"x", ScalarOp::Eq, ScalarValue::floating(-0.0)});
  EXPECT_EQ(int_one.value, (std::vector<uint8_t>{0x01}));
  EXPECT_NE(int_one, float_one);
  // The two zeros compare equal as numbers, but their sign bits differ, and so do their encoded
  // bytes.
  EXPECT_NE(zero, minus_zero);
  WhereMatchMap map;
  // Only 0.0 is entered. A filter on -0.0 must therefore miss, so a map has to be filled with keys
  // built from the very values the filter carries.
  map[zero] = {5};
  EXPECT_TRUE(hot_filter::matches(Filter::where("x", ScalarOp::Eq, ScalarValue::floating(0.0)), 5, map));
  EXPECT_FALSE(hot_filter::matches(Filter::where("x", ScalarOp::Eq, ScalarValue::floating(-0.0)), 5, map));
}

}  // namespace filter_test
}  // namespace kelvora
