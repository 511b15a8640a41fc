// Running compiled statements against a small dataset: candidates of each
// source, the WHERE clause as sets and as a residual filter, order, limits,
// batches, budgets, and queries of one session from two threads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "connector/memory.h"
#include "core/runtime.h"
#include "dataset/sample.h"
#include "dataset/schema.h"
#include "dataset/view.h"
#include "sql/adapter.h"
#include "sql/compile.h"
#include "sql/execute.h"
#include "sql/result_json.h"
#include "sql/run.h"
#include "sql/session.h"
#include "support/dataset_fixture.h"
#include "support/forwarding_connector.h"
#include "support/schema_fixture.h"
#include "support/vector_dataset_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace execute_test {

// Six small rows are written to a dataset kept in memory, and SQL text is compiled and executed
// over it. Statements go through the fixture's run, or through run_query when the JSON text is
// under test. The store in front of memory counts the reads that reach it, and can delay them or
// raise a cancel flag in the middle of one, so tests can tie limits and counters to real reads.
// That counter is not reset, so tests that use it take its value first and compare the difference.
constexpr std::array<uint8_t, 16> kNonce = {5, 4, 3, 2, 1, 0, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The outer array is the parameter list and the inner one is $1, the vector (1, 0, 0, 0) that the
// scores listed above kRows are taken against.
constexpr std::string_view kQuery = R"([[1,0,0,0]])";

// A store in front of memory that can slow its reads down or set a cancel
// flag on the next read, counting the reads that reach it.
class ScriptedConnector final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;

  // Atomic because a test changes it from its own thread while a read may be running on another.
  std::atomic<int> delay_ms{0};
  std::atomic<uint64_t> gets{0};

  // Arms a single read: the next get raises the flag and forgets it. Passing the pointer held by a
  // SqlLimits cancels the query that runs with those limits, because copies of the limits share
  // one flag.
  void cancel_on_next_get(std::shared_ptr<std::atomic<bool>> flag) {
    std::lock_guard lock(mutex_);
    cancel_ = std::move(flag);
  }

  // Counts first, then waits, then raises the flag, and forwards the read in every case. A read
  // that cancels its query therefore still returns its bytes, and the query has to notice the flag
  // by itself afterwards. The wait is outside the lock, so slow reads don't queue behind one
  // another.
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    gets.fetch_add(1);
    if (const int ms = delay_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    {
      std::lock_guard lock(mutex_);
      // The exchange empties cancel_ in the same step, so later reads leave the flag alone and a
      // following query isn't affected.
      if (cancel_) std::exchange(cancel_, nullptr)->store(true, std::memory_order_release);
    }
    return inner_->get(path, range);
  }

 private:
  // Guards cancel_ only; the two counters above are atomic and need no lock.
  std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

// An empty optional means the sample has no such field at all, which SQL shows as null. Anchor 30
// has a = 0 and anchor 60 has no a, so a test can tell zero from absent.
struct Row {
  uint64_t anchor;
  std::optional<int64_t> a, b, x;
  std::optional<std::string> s;
  std::vector<float> emb;
};

//   anchor  10    20    30    40    50    60
//   a       1     5     0     7     3     -
//   b       5     5     2     5     -     5
//   x       -     100   -     300   -     600
//   s       "p"   -     -     -     -     "q"
// emb scores against (1, 0, 0, 0): 10 and 20 tie at 1, then 60 (0.8),
// 30 (0.6), 40 (0), 50 (-1).
const std::vector<Row> kRows = {
    {10, 1, 5, {}, "p", {1, 0, 0, 0}},        {20, 5, 5, 100, {}, {1, 0, 0, 0}},
    {30, 0, 2, {}, {}, {0.6f, 0.8f, 0, 0}},   {40, 7, 5, 300, {}, {0, 1, 0, 0}},
    {50, 3, {}, {}, {}, {-1, 0, 0, 0}},       {60, {}, 5, 600, "q", {0.8f, 0.6f, 0, 0}},
};

// GoogleTest builds a new fixture for each test, so a schema edit, a delay or a cached object in
// one test can't reach another. Members are destroyed in reverse order: the runtime goes first,
// then the session, and the store they read from last.
class SqlExecuteTest : public ::testing::Test {
 protected:
  // Creates the dataset, appends the samples and only then opens the session. A failed ASSERT
  // leaves SetUp early, and GoogleTest then skips the test body, so tests can use session without
  // a null check.
  void SetUp() override {
    using test::scalar_field;
    Schema schema = test::schema_of({
        scalar_field("a", ScalarType::Int, false),
        scalar_field("b", ScalarType::Int, false),
        scalar_field("x", ScalarType::Int, false),
        scalar_field("s", ScalarType::String, false),
        SchemaField{"emb", false, test::four_cell_embedding()},
    });
    auto ds = test::create_dataset(store, std::move(schema), kNonce);
    ASSERT_NE(ds, nullptr);
    std::vector<Sample> samples;
    for (const Row& r : kRows) {
      Sample s;
      s.anchor = r.anchor;
      // Adds the field only when there is a value. Writing a zero for an empty optional would make
      // anchor 60 match a = 0 and break the null cases.
      auto scalar = [&](const char* name, std::optional<int64_t> v) {
        if (v) s.fields.emplace(name, SampleValue::Scalar{ScalarValue::integer(*v)});
      };
      scalar("a", r.a);
      scalar("b", r.b);
      scalar("x", r.x);
      if (r.s) s.fields.emplace("s", SampleValue::Scalar{ScalarValue::string(*r.s)});
      // Set for every row, unlike the scalars, so each of the six anchors can be found by a vector
      // search.
      s.fields.emplace("emb", SampleValue::Embedding{std::string(test::kLsh), r.emb});
      samples.push_back(std::move(s));
    }
    auto appended = ds->append(std::move(samples));
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    auto opened = sql::open_session("main", store, SqlLimits());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    session = std::move(*opened);
  }

  // Bad options make value() throw, which fails the test at once. A timeout_ms turns into a fixed
  // point in time here, so its clock is already running before the statement is compiled.
  static SqlLimits limits_of(std::string_view options) { return Options::from_json(options).value().resolve().value(); }

  // Statements without $1 are given the default parameter too and run all the same. The lambda may
  // capture locals by reference because block_on hands back its result, so it has finished before
  // they go away.
  Result<QueryResult, SqlError> run(std::string_view text, SqlLimits limits, std::string_view params = kQuery) {
    const SqlParams p = sql::adapter::parse_params(params).value();
    return runtime.block_on([&]() -> Result<QueryResult, SqlError> {
      // A compile error leaves the lambda through KV_TRY as the same SqlError type that execution
      // returns, so callers can't and needn't tell the two stages apart.
      const QueryPlan plan = KV_TRY(sql::compile(*session, text, p, std::move(limits)));
      return execute::execute(plan);
    });
  }

  // The rows as "v,v;v,v", or the error's display.
  std::string rows(std::string_view text, std::string_view options = R"({"allow_scan":true})") {
    // Turning an error into text lets one table hold expected rows and expected refusals side by
    // side. A query that matches nothing gives an empty string.
    auto got = run(text, limits_of(options));
    if (!got) return got.error().display();
    std::string out;
    for (const ResultBatch& batch : got->batches) {
      for (size_t i = 0; i < batch.len; ++i) {
        // The separator depends on the text so far, not on the batch, so batch boundaries don't
        // show in the result. Tests that care about them look at the batches directly.
        if (!out.empty()) out += ";";
        for (size_t c = 0; c < batch.columns.size(); ++c) {
          if (c != 0) out += ",";
          // Batches are stored by column: the first index picks the column, the second the row
          // within this batch.
          sql::append_sql_value(out, batch.columns[c][i]);
        }
      }
    }
    return out;
  }

  std::shared_ptr<ScriptedConnector> store = std::make_shared<ScriptedConnector>(MemoryConnector::create());
  std::unique_ptr<SqlSessionCore> session;
  Runtime runtime{2};
};

// Traced on the rows above: a >= 3 gives 20, 40, 50 and a = 0 adds 30; b = 5 gives 10, 20, 40, 60,
// so the And keeps 20 and 40. For the search of three, the best are 10, 20 and 60, and a > 2
// leaves just 20; no lower-scoring row is brought in to fill the gap.
TEST_F(SqlExecuteTest, EdgeCasesOfExecution) {
  const std::string kScan = R"({"allow_scan":true})";
  const std::string kGraph =
      "config: nprobe, rerank_pool_size and rerank_mode apply to partition indexes, not graphs";
  // Gives the session's view a second embedding field for the last case. No sample holds a value
  // for it, which doesn't matter there, as the expected outcome is a refusal.
  test::install_edited_view(*session->dataset, [](DatasetView& v) {
    ASSERT_TRUE(v.schema.add_field({"g", false, test::four_cell_embedding("kelvora.vamana-cosine")}));
  });
  // The max_candidates cases count what a single comparison yields, not the final result: a > 0
  // matches 10, 20, 40 and 50, four rows against a limit of three, although And b = 2 would leave
  // none. Of the two _timeline scans, starting at 20 meets the column limit and starting at 30 the
  // candidate limit, so the pair fixes which check speaks first.
  const struct {
    const char* name;
    std::string sql;
    // With "{}" scans stay off, so a case that passes with it also shows that its candidates came
    // from a comparison or a search.
    std::string options;
    std::string want;
  } cases[] = {
      {"full scan in anchor order, nulls where a field has no value", "SELECT _anchor, x, s FROM dataset", kScan,
       "10,null,\"p\";20,100,null;30,null,null;40,300,null;50,null,null;60,600,\"q\""},
      {"IS NOT NULL inside an _anchor interval",
       "SELECT _anchor, x FROM dataset WHERE x IS NOT NULL AND _anchor >= 20 AND _anchor < 60", kScan,
       "20,100;40,300"},
      {"the greatest anchor lies outside every interval",
       "SELECT _anchor FROM dataset WHERE _anchor = 18446744073709551615", kScan, ""},
      {"an Or with one side row-decided scans and filters", "SELECT _anchor FROM dataset WHERE a = 1 OR _anchor > 50",
       kScan, "10;60"},
      {"set algebra of And and Or", "SELECT _anchor, a FROM dataset WHERE (a >= 3 OR a = 0) AND b = 5", "{}",
       "20,5;40,7"},
      {"a comparison with NULL under AND", "SELECT _anchor FROM dataset WHERE a = NULL AND b = 5", "{}", ""},
      {"a comparison with NULL under OR", "SELECT _anchor FROM dataset WHERE a = NULL OR b = 5", "{}",
       "10;20;40;60"},
      {"search then WHERE gives fewer than k", "SELECT _anchor FROM vector_search('emb', $1, 3, 4) WHERE a > 2", "{}",
       "20"},
      {"equal scores in ascending anchor order", "SELECT _anchor FROM vector_search('emb', $1, 3, 4)", "{}",
       "10;20;60"},
      {"_score decided per row", "SELECT _anchor FROM vector_search('emb', $1, 6, 4) WHERE _score > 0.7", "{}",
       "10;20;60"},
      {"_score IS NULL is false for a search", "SELECT _anchor FROM vector_search('emb', $1, 6, 4) WHERE _score IS NULL",
       "{}", ""},
      {"a pseudo-column always has a value", "SELECT _anchor FROM dataset WHERE _timeline IS NOT NULL AND _anchor < 30",
       kScan, "10;20"},
      {"_timeline that is not the Timeline's text", "SELECT _anchor FROM dataset WHERE _timeline = 'abc'", kScan, ""},
      {"more rows than max_rows without LIMIT", "SELECT _anchor FROM dataset", R"({"allow_scan":true,"max_rows":5})",
       "SQL resource limit: output row count exceeded; supply LIMIT"},
      {"LIMIT brings the rows within max_rows", "SELECT _anchor FROM dataset LIMIT 5",
       R"({"allow_scan":true,"max_rows":5})", "10;20;30;40;50"},
      {"exactly max_rows rows", "SELECT _anchor FROM dataset", R"({"allow_scan":true,"max_rows":6})",
       "10;20;30;40;50;60"},
      {"one comparison over max_candidates, however small the result",
       "SELECT _anchor FROM dataset WHERE a > 0 AND b = 2", R"({"max_candidates":3})",
       "SQL resource limit: candidate count exceeded"},
      {"comparisons within max_candidates", "SELECT _anchor FROM dataset WHERE a > 6 OR b = 2",
       R"({"max_candidates":3})", "30;40"},
      {"a scan column over max_candidates", "SELECT _anchor FROM dataset WHERE _anchor >= 20 AND _timeline IS NOT NULL",
       R"({"allow_scan":true,"max_candidates":3})", "config: scalar column row limit exceeded"},
      {"a scan whose union passes max_candidates first",
       "SELECT _anchor FROM dataset WHERE _anchor >= 30 AND _timeline IS NOT NULL",
       R"({"allow_scan":true,"max_candidates":3})", "SQL resource limit: candidate count exceeded"},
      {"an IS NOT NULL column over max_candidates", "SELECT _anchor FROM dataset WHERE b IS NOT NULL",
       R"({"allow_scan":true,"max_candidates":3})", "config: scalar column row limit exceeded"},
      {"a graph field refuses the nprobe SQL always passes", "SELECT _anchor FROM vector_search('g', $1, 3, 4)", "{}",
       kGraph},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(rows(c.sql, c.options), c.want) << c.name;
}

TEST_F(SqlExecuteTest, TimelineIsComparedAsItsBase32Text) {
  // Taken from the open view instead of written out, so the test doesn't depend on what the
  // timeline happens to be.
  const std::string timeline = session->dataset->view()->timeline.to_base32();
  ASSERT_EQ(timeline.size(), 53u);
  EXPECT_EQ(rows("SELECT _anchor, _timeline FROM dataset WHERE _timeline = '" + timeline + "' AND _anchor < 20"),
            "10,\"" + timeline + "\"");
  // A text sorts before any longer text that begins with it. The timeline is therefore less than
  // itself plus "0" for every row, and _anchor < 30 leaves 10 and 20; the opposite comparison
  // below matches nothing.
  EXPECT_EQ(rows("SELECT _anchor FROM dataset WHERE _timeline < '" + timeline + "0' AND _anchor < 30"), "10;20");
  EXPECT_EQ(rows("SELECT _anchor FROM dataset WHERE _timeline > '" + timeline + "0'"), "");
}

// The filter leaves five rows, 10 to 50. A size of 2 gives batches of 2, 2 and 1, and a size of 5
// gives one full batch with no empty one after it.
TEST_F(SqlExecuteTest, BatchesHoldBatchSizeRowsColumnByColumn) {
  const struct {
    std::string options;
    std::vector<uint64_t> lens;
  } cases[] = {
      {R"({"allow_scan":true,"batch_size":2})", {2, 2, 1}},
      {R"({"allow_scan":true,"batch_size":5})", {5}},
      {R"({"allow_scan":true,"batch_size":1})", {1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto got = run("SELECT x, _anchor FROM dataset WHERE _anchor < 60", limits_of(c.options));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    std::vector<uint64_t> lens;
    std::vector<SqlValue> anchors;
    for (const ResultBatch& b : got->batches) {
      lens.push_back(b.len);
      // Must stop the test on failure, since the lines below index both columns. They come in
      // SELECT order, x at 0 and _anchor at 1.
      ASSERT_EQ(b.columns.size(), 2u);
      // Rows without x still take a place in its column; otherwise position i would no longer mean
      // the same row in both columns.
      EXPECT_EQ(b.columns[0].size(), b.len);
      EXPECT_EQ(b.columns[1].size(), b.len);
      anchors.insert(anchors.end(), b.columns[1].begin(), b.columns[1].end());
    }
    EXPECT_EQ(lens, c.lens) << c.options;
    // Joining the anchors of all batches shows that no row is lost, repeated or moved where one
    // batch ends and the next begins.
    EXPECT_EQ(anchors, (std::vector<SqlValue>{SqlValue::uint(10), SqlValue::uint(20), SqlValue::uint(30),
                                              SqlValue::uint(40), SqlValue::uint(50)}));
  }
}

// Nothing is read for EXPLAIN and LIMIT 0: no request reaches the store.
TEST_F(SqlExecuteTest, ExplainAndLimitZeroReadNothing) {
  // The second statement has no WHERE and scans are off under "{}", yet it must succeed, because
  // LIMIT 0 leaves nothing to scan.
  for (const char* text : {"EXPLAIN SELECT _anchor FROM dataset WHERE a > 1", "SELECT _anchor FROM dataset LIMIT 0"}) {
    const uint64_t before = store->gets.load();
    auto got = run(text, limits_of("{}"));
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().display();
    EXPECT_TRUE(got->batches.empty()) << text;
    // The result's own count and the store's count are checked separately. The store's also covers
    // compilation, which happens inside run, so compiling may not read either.
    EXPECT_EQ(got->requests, 0u) << text;
    EXPECT_EQ(got->total_us, 0u) << text;
    EXPECT_EQ(store->gets.load(), before) << text;
  }
}

// The same statement under three budgets: one request or one byte is too little for it, while the
// generous one gives the two rows with a > 4, anchors 20 and 40.
TEST_F(SqlExecuteTest, BudgetsOfRequestsAndBytes) {
  const struct {
    std::string options;
    std::string want;
  } cases[] = {
      {R"({"max_requests":1})", "SQL resource limit: SQL request budget exceeded"},
      {R"({"max_bytes":1})", "SQL resource limit: SQL returned-byte budget exceeded"},
      {R"({"max_requests":10000})", "20,100;40,300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows("SELECT _anchor, x FROM dataset WHERE a > 4", c.options), c.want) << c.options;
  }
}

TEST_F(SqlExecuteTest, CancelBetweenStepsStopsTheRun) {
  SqlLimits limits = limits_of("{}");
  // The limits are copied into run, but the copy points to the same flag, so raising it from
  // inside the store reaches the running query.
  store->cancel_on_next_get(limits.cancel);
  const uint64_t before = store->gets.load();
  auto got = run("SELECT _anchor, x FROM dataset WHERE a > 4", limits);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "SQL resource limit: cancelled");
  // The read that set the flag was the last to reach the store.
  EXPECT_EQ(store->gets.load(), before + 1);
  // The next query starts clean.
  EXPECT_EQ(rows("SELECT _anchor, x FROM dataset WHERE a > 4", "{}"), "20,100;40,300");
}

TEST_F(SqlExecuteTest, DeadlineOnASlowStoreThenTheNextQueryStartsClean) {
  const std::string text = "SELECT _anchor, x FROM dataset WHERE a > 4";
  // A single read of 30 ms already outlasts the 10 ms timeout, so the deadline passes whatever
  // number of reads the query needs.
  store->delay_ms = 30;
  auto late = run(text, limits_of(R"({"timeout_ms":10})"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(), "SQL resource limit: deadline exceeded");
  store->delay_ms = 0;
  // Taken after the late query, so the reads that one made stay out of the comparison.
  const uint64_t before = store->gets.load();
  auto next = run(text, limits_of("{}"));
  ASSERT_TRUE(next.has_value()) << next.error().display();
  // Its counters hold its own requests only.
  EXPECT_EQ(next->requests, store->gets.load() - before);
  // Without this, the equality above would also hold if both counts were zero.
  EXPECT_GT(next->requests, 0u);
  EXPECT_EQ(rows(text, "{}"), "20,100;40,300");
}

TEST_F(SqlExecuteTest, RunQueryWritesTheResultAsJson) {
  // A plan that reads nothing is the same text every time.
  auto empty = sql::run_query(*session, runtime, "SELECT _anchor AS id, x FROM dataset LIMIT 0", {}, limits_of("{}"));
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  // The expected text embeds what explain returns for the same statement, so this test checks
  // where the plan sits in the JSON without fixing the plan's own format.
  const std::string explain =
      sql::explain(*session, "SELECT _anchor AS id, x FROM dataset LIMIT 0", "[]", "{}").value();
  EXPECT_EQ(*empty, R"({"columns":[{"name":"id","data_type":"uint","nullable":false},)"
                    R"({"name":"x","data_type":"int","nullable":true}],"batches":[],"explain":)" +
                        explain +
                        R"(,"reads":{"requests":0,"bytes":0},)"
                        R"("timings":{"selection_us":0,"materialization_us":0,"total_us":0}})");

  // b = 5 selects 10, 20, 40 and 60, of which only the first and last have s, hence
  // "p",null,null,"q" in the pattern.
  auto full = sql::run_query(*session, runtime, "SELECT s, _anchor FROM dataset WHERE b = 5", {}, limits_of("{}"));
  ASSERT_TRUE(full.has_value()) << full.error().display();
  // Timings and read sizes change from run to run, so they are matched by shape. Requests and
  // bytes must start with a digit from 1 to 9 and so can't be zero, while a timing may be. The dot
  // doesn't match a line break, so the plan has to be on one line.
  const std::regex shape(
      R"(\{"columns":\[\{"name":"s","data_type":"string","nullable":true\},)"
      R"(\{"name":"_anchor","data_type":"uint","nullable":false\}\],)"
      R"("batches":\[\{"columns":\[\["p",null,null,"q"\],\[10,20,40,60\]\],"len":4\}\],"explain":\{.*\},)"
      R"("reads":\{"requests":[1-9][0-9]*,"bytes":[1-9][0-9]*\},)"
      R"("timings":\{"selection_us":[0-9]+,"materialization_us":[0-9]+,"total_us":[0-9]+\}\})");
  EXPECT_TRUE(std::regex_match(*full, shape)) << *full;

  // An unknown column comes back as an error value of kind Binding, not as a JSON document that
  // describes the error.
  auto refused = sql::run_query(*session, runtime, "SELECT nope FROM dataset", {}, limits_of("{}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SqlError::Kind::Binding);
}

// Two threads share one session and its runtime; each result is complete
// and counts its own requests only.
TEST_F(SqlExecuteTest, TwoThreadsQueryOneSessionInTurn) {
  const std::string text = "SELECT _anchor, x FROM dataset WHERE a > 4";
  // Returns the request count as its digits, or an empty string after a recorded failure when the
  // text has no reads section.
  auto reads_of = [](const std::string& json) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(json, m, std::regex(R"("reads":\{"requests":([0-9]+))")));
    return m.size() > 1 ? m[1].str() : std::string();
  };
  // Keeps the columns and batches, which must be identical in each run, and cuts off the plan,
  // counters and timings that follow.
  auto batches_of = [](const std::string& json) { return json.substr(0, json.find(",\"explain\"")); };
  // The first query fills the object cache; later ones read the same.
  ASSERT_TRUE(sql::run_query(*session, runtime, text, {}, limits_of("{}")).has_value());
  // The baseline is the second run, because the first one, with nothing cached yet, may need more
  // requests than the workers' queries.
  const std::string warm = sql::run_query(*session, runtime, text, {}, limits_of("{}")).value();
  std::atomic<int> failures{0};
  // Both threads run this with references to locals of the test, which is sound because they are
  // joined before those go out of scope. A failed query is caught first, so got is read only when
  // it holds a value.
  auto worker = [&] {
    for (int i = 0; i < 20; ++i) {
      auto got = sql::run_query(*session, runtime, text, {}, limits_of("{}"));
      if (!got || batches_of(*got) != batches_of(warm) || reads_of(*got) != reads_of(warm)) failures.fetch_add(1);
    }
  };
  std::thread first(worker);
  std::thread second(worker);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  // Even a warm query must reach the store; with a count of zero, comparing the counts between
  // threads would prove little.
  EXPECT_NE(reads_of(warm), "0");
}

}  // namespace execute_test
}  // namespace kelvora
