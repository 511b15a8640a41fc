// The filtered-read planner over a dataset in a memory store: its refusals in
// order (none of them reading storage), nested Ands applied as top-level
// clauses, the scan road handed the plan unchanged, the partition road's
// batches, and the graph road's batch cutting.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "dataset/dataset.h"
#include "dataset/iter/filter_plan.h"
#include "dataset/iter/planner.h"
#include "dataset/iter/scan.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "support/embedding_identity_fixture.h"
#include "support/session_fixture.h"
#include "support/tombstone_publish.h"
#include "support/dataset_fixture.h"
#include "support/vector_dataset_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace filter_planner_test {

constexpr std::array<uint8_t, 16> kNonce = {6, 2, 0, 1, 1, 2, 4, 7, 3, 3, 8, 5, 0, 9, 2, 6};
constexpr uint32_t kDim = 4;
// Low-numbered anchors rank nearest to this query: the partition cases expect top_k 3 to return 1,
// 2, 3, so a test can tell from the anchors alone which candidates were kept.
const std::vector<float> kQuery = {2.0f, 0.0f, 0.0f, 0.0f};
using FieldSet = std::set<std::string, std::less<>>;
using BatchesResult = Result<std::vector<Batch>, DatasetError>;

using test::four_cell_embedding;
using test::kLsh;
using test::spec_of;
using test::stored_vector;

Filter eq(std::string field, int64_t v) {
  return Filter::where(std::move(field), ScalarOp::Eq, ScalarValue::integer(v));
}
Filter gt(std::string field, int64_t v) {
  return Filter::where(std::move(field), ScalarOp::Gt, ScalarValue::integer(v));
}
Filter tr(int64_t s, int64_t e) { return Filter::time_range(s, e); }
// The default top_k of 3 is what the pool cases are measured against. Pools of 0, 1 and 2 are
// refused as too small, while a pool of 10 gets past that check and meets the graph road's own
// refusal.
Filter vec(std::string field, uint64_t top_k = 3) { return Filter::vector(std::move(field), kQuery, top_k); }
Filter all(std::vector<Filter> c) { return Filter::all_of(std::move(c)); }
Filter any(std::vector<Filter> c) { return Filter::any_of(std::move(c)); }
// The numbers inside have no bearing on the results here, because each filter that holds this
// clause is expected to be refused before a row is drawn.
Filter sample() { return Filter::RandomSample{{0.5, 7}, std::nullopt}; }
// A membership predicate as callers build it.
Filter member(std::string field, std::vector<int64_t> values) {
  // The membership becomes an Or of Eq clauses on one field, so member("m", {5, 2}) is m == 5 or m
  // == 2. That shape is why the planner treats it as a compound filter where there is no vector.
  // The field name is copied on each pass because the next value needs it again.
  std::vector<Filter> c;
  for (const int64_t v : values) c.push_back(eq(field, v));
  return any(std::move(c));
}

// The outcome in one line: the error's display, or each batch's anchors and
// column names.
std::string describe(const BatchesResult& r) {
  if (!r) return "error: " + r.error().display();
  std::string out;
  for (const Batch& b : r.value()) {
    out += "[";
    for (size_t i = 0; i < b.anchors.size(); ++i) out += text::cat(i == 0 ? "" : ",", b.anchors[i]);
    std::vector<std::string> names;
    for (const auto& [name, column] : b.columns) {
      // A column must hold one cell per anchor. Marking a column of another length changes the
      // text, so a misaligned batch fails the comparison even when its anchors and names are
      // right.
      names.push_back(column.size() == b.anchors.size() ? name : name + "(short)");
    }
    // Names are sorted so that the expected text does not depend on the order in which the column
    // map is walked.
    std::ranges::sort(names);
    out += " |";
    for (const std::string& n : names) out += " " + n;
    out += "]";
  }
  return out.empty() ? "no batches" : out;
}

// These are the arguments of Filter::iter that the cases vary. The default batch size of 2 is
// small enough that three hits are cut into a batch of two and a batch of one, so the cutting
// shows in the expected texts. An unset nprobe or pool is passed on as nullopt, which differs from
// an explicit 0: a pool of 0 is refused.
struct Options {
  uint64_t batch_size = 2;
  std::optional<uint64_t> nprobe;
  std::optional<uint64_t> pool;
  RerankMode mode = RerankMode::Inherit;
};
// Each of these builders changes one option and leaves the rest at their defaults, so a refusal in
// a case can be traced to that option or to the filter.
Options with_batch(uint64_t n) {
  Options o;
  o.batch_size = n;
  return o;
}
Options with_nprobe(uint64_t n) {
  Options o;
  o.nprobe = n;
  return o;
}
Options with_pool(uint64_t n) {
  Options o;
  o.pool = n;
  return o;
}
Options with_mode(RerankMode m) {
  Options o;
  o.mode = m;
  return o;
}

class FilterPlannerTest : public test::DatasetFixture {
 protected:
  // `main` with anchors 1 to 6 in `emb`, n the anchor's parity and m the
  // anchor; `bound` is bound to an embedding spec and holds nothing. The
  // handle also declares graph fields `g` and `fg` (never stored, so never
  // bound).
  void SetUp() override {
    Schema schema = test::schema_of({{"emb", false, four_cell_embedding()},
                                     {"bound", false, four_cell_embedding()},
                                     {"n", false, FieldKind::Scalar{ScalarType::Int}},
                                     {"m", false, FieldKind::Scalar{ScalarType::Int}}});
    // The spec has to be attached before the dataset is created from this schema. It is what makes
    // a query on `bound` require a matching spec id, while the same query on `emb` must carry
    // none.
    ASSERT_TRUE(schema.attach_embed_spec("bound", spec_of("org/model@v1")));
    // A fatal assertion inside a helper returns from that helper alone. The wrapper makes SetUp
    // stop as well, so later steps do not run on a dataset that was never created.
    ASSERT_NO_FATAL_FAILURE(create(std::move(schema), kNonce));
    ASSERT_NO_FATAL_FAILURE(test::append_vectors(*ds, {1, 2, 3, 4, 5, 6}, true));
    // The graph fields are added to the handle's view after the rows are written, so they are
    // declared but have no stored track. That lets the refusal cases reach the graph query and see
    // it stop at its first check. The assertion in the lambda ends only the lambda when it fails,
    // not SetUp.
    test::install_edited_view(*ds, [&](DatasetView& v) {
      ASSERT_TRUE(v.schema.add_field({"g", false, four_cell_embedding("kelvora.vamana-cosine")}));
    });
    test::install_edited_view(*ds, [&](DatasetView& v) {
      ASSERT_TRUE(v.schema.add_field({"fg", false, four_cell_embedding("tessal.fresh-vamana-cosine")}));
    });
  }

  // The default projection names only `m`, yet the partition cases expect `emb` too, since the
  // vector road returns the queried column beside the projected ones. The filter is taken by value
  // and moved on, so a case held as const is copied and can be used again.
  BatchesResult run(Filter filter, const Options& o = {}, const std::optional<FieldSet>& fields = FieldSet{"m"}) const {
    return Filter::iter(std::move(filter), *ds, o.batch_size, fields, o.nprobe, o.pool, o.mode);
  }
};

// Each case pairs a filter and options with the exact error text expected. Many break two rules at
// once, and the text then shows which check comes first. For example, a pool of 1 on the
// undeclared field `nope` must give the pool refusal, so the pool is compared with top_k before
// the field is looked up.
TEST_F(FilterPlannerTest, RefusalsInOrderBeforeAnyRead) {
  const EmbeddingSpec bound = spec_of("org/model@v1");
  const EmbeddingSpec other = spec_of("org/model@v2");
  // Filter::iter has its own wording for sampling, unlike check_filter_plan, whose text is tested
  // further down. Expecting this one shows that sampling is looked for across the whole tree
  // before the plan is built, even when a second vector stands ahead of the sampling clause.
  const std::string kSampling =
      DatasetError::unsupported_filter("this filter requires Phase 4 (random/stratified sampling)").display();
  const std::string kBatchSize = DatasetError::config("batch_size must be ≥ 1").display();
  const std::string kPool = DatasetError::config("rerank_pool_size must be positive and at least top_k").display();
  const std::string kNoVector =
      DatasetError::config("rerank_pool_size and rerank_mode require a vector query").display();
  // This refusal means that the plan found no Vector, TimeRange or Where to drive a read. The next
  // one, for Or and Not, applies when such a clause was found but the filter also holds a compound
  // part the scan cannot apply. An Or alone therefore gets this text, and an Or beside a range
  // gets the other.
  const std::string kBare =
      DatasetError::not_yet_implemented(
          "Phase 2.2",
          "Filter::iter with no Vector, TimeRange, or Where clause — full-table scan planner not yet wired")
          .display();
  const std::string kCompound =
      DatasetError::not_yet_implemented(
          "Phase 2.3", "Or / Not filters on the scalar / TimeRange path — supported with a Vector clause")
          .display();
  const std::string kGraphCompound =
      DatasetError::not_yet_implemented("graph query", "compound graph filters (cannot silently discard predicates)")
          .display();
  const std::string kGraphOptions =
      DatasetError::config("nprobe, rerank_pool_size and rerank_mode apply to partition indexes, not graphs").display();
  // Past its refusals the road runs the graph query, whose first check
  // finds no binding for a field that was never stored.
  const std::string kGraphUnbound = DatasetError::config("field `g` has no FieldTrack").display();
  const std::string kFreshGraphUnbound = DatasetError::config("field `fg` has no FieldTrack").display();
  const std::string kTwoVectors =
      DatasetError::not_yet_implemented("Phase 2.2",
                                        "multiple Vector clauses in one Filter — planner picks one path today")
          .display();
  const std::string kTwoRanges = DatasetError::config("multiple TimeRange clauses in one Filter").display();

  struct Case {
    const char* name;
    Filter filter;
    Options options;
    std::string display;
  };
  // The groups follow the order of the checks: batch size, sampling, plan, then the vector clause
  // or the rerank options that need one, then the road's own limits. On the graph road a predicate
  // is refused before the options, so `g` with both n == 1 and nprobe 8 reports the compound
  // filter. Moving a check changes the text of the cases that break two rules.
  const std::vector<Case> cases = {
      // Batch size, then sampling anywhere, then the plan.
      {"batch size 0 before sampling", all({sample(), tr(0, 5)}), with_batch(0), kBatchSize},
      {"batch size 0 before a bad range", tr(5, 5), with_batch(0), kBatchSize},
      {"sampling under Not", Filter::negate(sample()), {}, kSampling},
      {"sampling under Or beside a vector", all({vec("emb"), any({eq("n", 1), sample()})}), {}, kSampling},
      {"sampling in a nested And", all({tr(0, 5), all({sample()})}), {}, kSampling},
      {"sampling before a second vector", all({vec("emb"), vec("emb"), sample()}), {}, kSampling},
      {"second vector", all({vec("emb"), vec("nope")}), {}, kTwoVectors},
      {"second vector in a nested And", all({vec("emb"), all({eq("n", 1), vec("emb")})}), {}, kTwoVectors},
      {"second range", all({tr(0, 5), tr(1, 2)}), {}, kTwoRanges},
      {"second range in a nested And", all({tr(0, 5), all({all({tr(1, 2)})})}), {}, kTwoRanges},
      {"start equal to end", tr(5, 5), {}, "config: TimeRange end_ns (5) must be > start_ns (5)"},
      {"reversed range in a nested And",
       all({eq("n", 0), all({tr(9, -3)})}),
       {},
       "config: TimeRange end_ns (-3) must be > start_ns (9)"},
      {"plan before the pool", all({vec("emb"), tr(3, 3)}), with_pool(0),
       "config: TimeRange end_ns (3) must be > start_ns (3)"},
      // The vector clause's checks.
      {"pool size 0", vec("emb"), with_pool(0), kPool},
      {"pool size below top_k", vec("emb"), with_pool(2), kPool},
      {"pool before the field", vec("nope"), with_pool(1), kPool},
      {"undeclared field", vec("nope"), {}, DatasetError::schema("field `nope` not declared in schema").display()},
      {"not an embedding",
       vec("n"),
       {},
       DatasetError::schema("Filter::Vector on field `n` which is kind scalar (not Embedding)").display()},
      {"bound field without spec id",
       vec("bound"),
       {},
       DatasetError::embedding_identity_required("queryVector", "bound", bound.spec_id()).display()},
      {"bound field with another spec id",
       Filter::vector_with_spec("bound", kQuery, 3, other.spec_id()),
       {},
       DatasetError::embedding_identity_mismatch("queryVector", "bound", bound.spec_id(), other.spec_id()).display()},
      {"spec id for an unbound field",
       Filter::vector_with_spec("emb", kQuery, 3, bound.spec_id()),
       {},
       DatasetError::unexpected_embedding_identity("queryVector", "emb", bound.spec_id()).display()},
      // The graph road.
      {"graph with a predicate and nprobe", all({vec("g"), eq("n", 1)}), with_nprobe(8), kGraphCompound},
      {"graph with a range", all({tr(0, 9), vec("g")}), {}, kGraphCompound},
      {"graph with a membership", all({vec("g"), member("m", {1, 2})}), {}, kGraphCompound},
      {"graph with a predicate in a nested And", all({vec("g"), all({eq("n", 1)})}), {}, kGraphCompound},
      {"graph under a nested And with a predicate", all({all({vec("g"), gt("m", 1)})}), {}, kGraphCompound},
      {"graph with nprobe", vec("g"), with_nprobe(8), kGraphOptions},
      {"graph with a pool size", vec("g"), with_pool(10), kGraphOptions},
      {"graph with approximate", vec("fg"), with_mode(RerankMode::Approximate), kGraphOptions},
      {"graph pool checked first", vec("g"), with_pool(1), kPool},
      {"graph query itself", vec("g"), {}, kGraphUnbound},
      {"fresh graph query itself", all({vec("fg")}), {}, kFreshGraphUnbound},
      // Without a vector clause.
      {"exact on a scan filter", tr(0, 9), with_mode(RerankMode::Exact), kNoVector},
      {"pool on a scan filter", eq("n", 1), with_pool(5), kNoVector},
      {"rerank options before the empty test", Filter::empty(), with_mode(RerankMode::Approximate), kNoVector},
      {"empty filter", Filter::empty(), {}, kBare},
      {"empty And", all({}), {}, kBare},
      {"And of empty Ands", all({all({}), all({Filter::empty()})}), {}, kBare},
      {"bare Or of Where clauses", any({eq("n", 1), gt("m", 2)}), {}, kBare},
      {"membership alone", member("m", {1, 3}), {}, kBare},
      {"Not of a Where clause", Filter::negate(eq("n", 1)), {}, kBare},
      {"range beside an Or", all({tr(0, 9), any({eq("n", 1)})}), {}, kCompound},
      {"membership beside a range", all({tr(0, 9), member("m", {1, 3})}), {}, kCompound},
      {"membership beside a Where", all({eq("n", 1), member("m", {1, 3})}), {}, kCompound},
      {"Not beside a Where", all({eq("n", 1), Filter::negate(eq("m", 1))}), {}, kCompound},
      {"Or reached through nested Ands", all({eq("n", 1), all({all({any({eq("m", 1)})})})}), {}, kCompound},
      // With an Or anywhere, nested Ands are not opened.
      {"Where only inside a nested And beside an Or", all({all({eq("n", 1)}), any({eq("m", 1)})}), {}, kBare},
  };
  for (const Case& c : cases) {
    // The store's record of calls is emptied for each case, so that the calls made in set-up or by
    // an earlier case do not count against this one.
    store->clear();
    const BatchesResult got = run(c.filter, c.options);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().display(), c.display) << c.name;
    // An empty record proves that the refusal was reached from the filter, the options and the
    // handle's view alone. This holds for the graph queries too, which stop at the missing track
    // before fetching anything.
    EXPECT_EQ(store->calls(), std::vector<std::string>{}) << c.name;
  }
}

// Whatever the scan road answers (rows or a refusal of its own), the planner
// returns it unchanged, having handed it the flattened plan.
TEST_F(FilterPlannerTest, ScanRoadGetsTheWindowAndPredicatesInOrder) {
  // The clauses are locals because the cases need both forms: copies inside the filter given to
  // the planner, and pointers for the direct scan call. The pointers refer to these objects, so
  // they must outlive the table.
  const Filter::Where n0{"n", ScalarOp::Eq, ScalarValue::integer(0)};
  const Filter::Where m2{"m", ScalarOp::Gt, ScalarValue::integer(2)};
  const Filter::Where m5{"m", ScalarOp::Lt, ScalarValue::integer(5)};
  struct Case {
    const char* name;
    Filter filter;
    std::optional<iter::TimeWindow> window;
    std::vector<const Filter::Where*> predicates;
    Options options;
    std::optional<FieldSet> fields;
  };
  // Each window and predicate list is what flattening the filter by hand gives. In the nested
  // case, n == 0 comes first, then the inner range is lifted out as the window, then m > 2, and m
  // < 5 from the outer And comes last. The window from -1 to 0 shows that a negative start and an
  // end of zero are valid, as only end > start is required.
  const std::vector<Case> cases = {
      {"range alone", tr(0, 100), iter::TimeWindow{0, 100}, {}, {}, std::nullopt},
      {"range ending at 0 from -1", tr(-1, 0), iter::TimeWindow{-1, 0}, {}, {}, std::nullopt},
      {"two Where clauses in order", all({Filter(n0), Filter(m2)}), std::nullopt, {&n0, &m2}, {}, FieldSet{"m"}},
      {"nprobe has no effect", all({tr(2, 7), Filter(m5)}), iter::TimeWindow{2, 7}, {&m5}, with_nprobe(8), FieldSet{}},
      {"nested Ands flattened in place",
       all({Filter(n0), all({tr(1, 6), all({Filter(m2)})}), Filter(m5)}),
       iter::TimeWindow{1, 6},
       {&n0, &m2, &m5},
       with_batch(1),
       FieldSet{"n", "m"}},
      {"Ands holding only empty parts skipped",
       all({all({}), Filter(m2), Filter::empty()}),
       std::nullopt,
       {&m2},
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The expected text comes from calling the scan directly, not from a fixed string. A refusal
    // by the scan is compared in the same way as rows, so the planner may neither alter nor hide
    // it.
    const std::string want = describe(iter::scan_batches(c.window, c.predicates, *ds, c.options.batch_size, c.fields));
    EXPECT_EQ(describe(run(c.filter, c.options, c.fields)), want) << c.name;
    // The two other entry points must give the same answer as Filter::iter. The call to
    // collect_all passes no nprobe, so its agreement in the nprobe case also shows that the option
    // leaves a scan unchanged.
    EXPECT_EQ(describe(Filter::iter_future(c.filter, *ds, c.options.batch_size, c.fields, c.options.nprobe)), want)
        << c.name;
    EXPECT_EQ(describe(Filter::collect_all(c.filter, *ds, c.options.batch_size, c.fields)), want) << c.name;
  }
}

TEST_F(FilterPlannerTest, PartitionRoadReturnsRankedBatches) {
  struct Case {
    const char* name;
    Filter filter;
    std::string want;
  };
  // Predicates narrow the candidates before top_k cuts them. With top_k 3 and n == 0 the result is
  // 2, 4, 6; cutting first would keep 1, 2, 3 and leave only 2. A membership works here because a
  // vector clause is present, and its values are given as 5, 2 while the rows come back as 2, 5. A
  // top_k of 0 is an empty result, not an error.
  const std::vector<Case> cases = {
      {"vector alone", vec("emb", 3), "[1,2 | emb m][3 | emb m]"},
      {"a Where clause", all({vec("emb", 3), eq("n", 0)}), "[2,4 | emb m][6 | emb m]"},
      {"a nested And of Where clauses", all({vec("emb", 5), all({eq("n", 0), gt("m", 2)})}), "[4,6 | emb m]"},
      {"a vector in a nested And", all({eq("n", 1), all({vec("emb", 5)})}), "[1,3 | emb m][5 | emb m]"},
      {"a membership", all({vec("emb", 5), member("m", {5, 2})}), "[2,5 | emb m]"},
      {"no anchor passing", all({vec("emb", 3), eq("m", 99)}), "no batches"},
      {"top_k 0", vec("emb", 0), "no batches"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(run(c.filter)), c.want) << c.name;

  // The projection's values ride along; collect_all is the same read.
  auto got = Filter::collect_all(all({vec("emb", 2), gt("m", 3)}), *ds, 5, FieldSet{"m"});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_EQ(got->size(), 1U);
  ASSERT_EQ(got->front().anchors, (std::vector<uint64_t>{4, 5}));
  const Column& m = got->front().columns.at("m");
  ASSERT_TRUE(m[1].has_value());
  EXPECT_EQ(m[1]->get<CellValue::Scalar>()->value, ScalarValue::integer(5));
  const Column& emb = got->front().columns.at("emb");
  ASSERT_TRUE(emb[0].has_value());
  EXPECT_EQ(emb[0]->get<CellValue::Vector>()->values, stored_vector(4));

  // Every candidate deleted by another writer after the handle opened.
  auto reader = Dataset::open("main", std::nullopt, store);
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  test::publish_deletes_elsewhere(store, *store->inner(), "main", {1, 2, 3, 4, 5, 6});
  // Since n is a parity, the membership {0, 1} passes all six anchors. Only the deletes can empty
  // the second result, as in the first, so both the plain and the filtered read are covered.
  for (Filter f : {vec("emb", 3), all({vec("emb", 3), member("n", {0, 1})})}) {
    EXPECT_EQ(describe(Filter::collect_all(std::move(f), **reader, 2, std::nullopt)), "no batches");
  }
}

TEST(GraphHitBatches, CutsInOrderWithOnlyTheVectorColumn) {
  // The anchors count down by three: 100, 97, 94 and so on to 73 for ten hits. Code that sorted by
  // anchor would reverse them and fail. The subtraction is unsigned, so more than 34 hits would
  // wrap around.
  auto hits = [](uint64_t n) {
    std::vector<iter::GraphHit> out;
    for (uint64_t i = 0; i < n; ++i) {
      // Anchors out of order: the hits' own order is kept.
      out.push_back({100 - i * 3, {static_cast<float>(i), 1.0f}, static_cast<float>(i) * 0.1f});
    }
    return out;
  };
  const std::vector<Batch> batches = iter::graph_hit_batches(hits(10), "g", "kelvora.vamana-cosine", 4);
  ASSERT_EQ(batches.size(), 3U);
  // The counter runs on across batches and is not reset. Each row is thus checked against its
  // place in the full hit list, and a hit lost or repeated at a cut would shift the later rows.
  // Ten hits by four must give batches of 4, 4 and 2.
  uint64_t i = 0;
  for (size_t b = 0; b < batches.size(); ++b) {
    const Batch& batch = batches[b];
    ASSERT_EQ(batch.anchors.size(), b < 2 ? 4U : 2U) << b;
    ASSERT_EQ(batch.columns.size(), 1U);
    const Column& column = batch.columns.at("g");
    ASSERT_EQ(column.size(), batch.anchors.size());
    for (size_t row = 0; row < column.size(); ++row, ++i) {
      EXPECT_EQ(batch.anchors[row], 100 - i * 3);
      ASSERT_TRUE(column[row].has_value());
      const auto* cell = column[row]->get<CellValue::Vector>();
      ASSERT_NE(cell, nullptr);
      EXPECT_EQ(cell->tag, "kelvora.vamana-cosine");
      EXPECT_EQ(cell->values, (std::vector<float>{static_cast<float>(i), 1.0f}));
    }
  }
  EXPECT_EQ(i, 10U);

  struct Case {
    uint64_t hits;
    uint64_t batch_size;
    std::vector<size_t> rows;
  };
  // No hits give no batches, not one empty batch, and an exact fit leaves no empty batch at the
  // end. The largest uint64_t as batch size must still give one batch of 3, which rounding up by
  // adding the size to the row count would break through overflow.
  const std::vector<Case> cases = {
      {0, 4, {}},
      {4, 4, {4}},
      {5, 1, {1, 1, 1, 1, 1}},
      {3, std::numeric_limits<uint64_t>::max(), {3}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> rows;
    for (const Batch& b : iter::graph_hit_batches(hits(c.hits), "g", "x", c.batch_size))
      rows.push_back(b.anchors.size());
    EXPECT_EQ(rows, c.rows) << c.hits << " hits by " << c.batch_size;
  }
}

Filter wh(std::string f) { return eq(std::move(f), 1); }

TEST(FilterPlanThroughAnd, NestedAndsAreOpenedInPlace) {
  // Flattened, the clauses read a, the range, b, v, c. The empty filter and the empty And add
  // nothing and must not cause a refusal.
  const Filter f = all({wh("a"), all({tr(1, 5), all({wh("b"), vec("v")}), Filter::empty()}), wh("c"), all({})});
  auto flat = iter::check_filter_plan(f, iter::PlanDepth::ThroughAnd);
  ASSERT_TRUE(flat.has_value()) << flat.error().display();
  EXPECT_EQ(flat->time_range, (iter::TimeWindow{1, 5}));
  ASSERT_NE(flat->vector, nullptr);
  EXPECT_EQ(flat->vector->field, "v");
  std::vector<std::string> order;
  for (const Filter::Where* w : flat->where_clauses) order.push_back(w->field);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  // Pointers lead into the filter itself.
  EXPECT_EQ(flat->where_clauses[0], f.get<Filter::And>()->children[0].get<Filter::Where>());

  // The top level alone, as before.
  auto top = iter::check_filter_plan(f);
  ASSERT_TRUE(top.has_value());
  EXPECT_FALSE(top->time_range.has_value());
  EXPECT_EQ(top->vector, nullptr);
  // At the default depth only `a` and `c` are seen. The range, the vector and `b` sit in the
  // nested And, which is not opened, so a caller using this depth cannot tell from the plan that
  // they exist.
  EXPECT_EQ(top->where_clauses.size(), 2U);

  // A lone And (not under another) opens the same way at either depth, and a
  // root that is no And is its own only clause.
  auto lone = iter::check_filter_plan(wh("x"), iter::PlanDepth::ThroughAnd);
  ASSERT_TRUE(lone.has_value());
  EXPECT_EQ(lone->where_clauses.size(), 1U);

  // Refusals come from the first offending clause in flattened order.
  struct Case {
    const char* name;
    Filter filter;
    std::string display;
  };
  // Position decides which refusal is reported. In the first case the nested range from 4 to 1
  // comes before the outer one, so its reversed bounds are reported before a second range is met.
  // In the sampling case the sample stands between two vectors and is reached before the second.
  const std::vector<Case> cases = {
      {"nested reversed range before an outer second range", all({all({tr(4, 1)}), tr(0, 1)}),
       "config: TimeRange end_ns (1) must be > start_ns (4)"},
      {"second range deep inside", all({tr(0, 1), all({all({tr(1, 2)})})}),
       "config: multiple TimeRange clauses in one Filter"},
      {"nested sampling before an outer second vector", all({vec("a"), all({sample()}), vec("b")}),
       "not yet implemented (planned for Phase 4): random / stratified sampling"},
      {"nested second vector", all({all({vec("a")}), all({vec("b")})}),
       "not yet implemented (planned for Phase 2.2): multiple Vector clauses in one Filter — planner picks one "
       "path today"},
  };
  for (const Case& c : cases) {
    auto plan = iter::check_filter_plan(c.filter, iter::PlanDepth::ThroughAnd);
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error().display(), c.display) << c.name;
  }

  // Thousands of nested Ands are walked without deep recursion.
  Filter deep = all({wh("deep"), tr(0, 1)});
  for (int i = 0; i < 2000; ++i) {
    // The chain is moved into each new And through push_back. An initializer list would copy its
    // elements, and so the whole chain so far, on each of the 2000 passes.
    Filter::And outer;
    outer.children.push_back(std::move(deep));
    deep = Filter(std::move(outer));
  }
  auto walked = iter::check_filter_plan(deep, iter::PlanDepth::ThroughAnd);
  ASSERT_TRUE(walked.has_value());
  ASSERT_EQ(walked->where_clauses.size(), 1U);
  EXPECT_EQ(walked->where_clauses[0]->field, "deep");
}

}  // namespace filter_planner_test
}  // namespace kelvora
