// Queries run through the SQL layer against their peers, warm:
// - `SELECT _anchor, n FROM dataset WHERE n > 98999` over 1,000,000 rows
//   (100,000 values, 10,000 rows returned) on file:// (a real disk), from
//   text to result JSON,
//   against SQLite on the same disk with an index on n running
//   `SELECT rowid, n FROM t WHERE n > ? ORDER BY rowid` and writing the same
//   rows as the same JSON arrays;
// - `SELECT _anchor, _score FROM vector_search('e', $1, 10, 16)` over 20,000
//   64-d vectors in memory, against iter::query_vector called directly with
//   the same k, nprobe and query on a handle of the same dataset;
// - writing a 10,000-row result as JSON against nlohmann::json's dump of
//   the same rows held as a tree;
// - indexed equality under the default options on a dataset built as users
//   append, 10 appends of 10,000 rows (n: int of 1,000 values, f: float, s:
//   short string, each B-tree indexed) on file://: `SELECT _anchor FROM
//   dataset WHERE n = $1` and `SELECT _anchor, n ...` (~100 rows each),
//   against SQLite holding the same rows inserted in 10 transactions, with
//   an index on each column, running the same SELECTs by rowid and writing
//   the same JSON arrays. The index pages and requests of ours are printed.
// The scalar query fans its bucket reads out; the peak number of gets in
// flight is printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connector/fs.h"
#include "connector/memory.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/iter/dataset_query_vector.h"
#include "dataset/kinds/scalar/layer.h"
#include "dataset/publisher.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "disk_peer.h"
#include "ratio_main.h"
#include "sql/execute.h"
#include "sql/result_json.h"
#include "sql/run.h"
#include "sql/session.h"
#include "store_peer.h"

namespace {

using namespace kelvora;

const uint64_t kRows = bench::sized<uint64_t>(1000000, 100000);
// n takes kRows / 10 values, each on 10 rows spread over the anchors; the
// 1,000 largest values hold 10,000 rows.
const uint64_t kValues = kRows / 10;
// 7919 is prime and does not divide 100,000 or 10,000, so any kValues consecutive anchors take
// each value exactly once. With kValues at 100,000, i = 1 gives 7919 and i = 13 gives 102,947 %
// 100,000 = 2947. Changing either number so that they share a factor would break the count of 10
// rows per value.
int64_t number(uint64_t i) { return static_cast<int64_t>((i * 7919) % kValues); }
// With 100,000 values this is 98,999, so `n > 98999` keeps 99,000 to 99,999: 1,000 values on 10
// rows each, which is kReturned. With 10,000 values it is 8,999 and the count is the same. The
// constants above must stay defined before this one and before kWhere, since they are initialized
// in the order they are written.
const int64_t kThreshold = static_cast<int64_t>(kValues) - 1001;
constexpr uint64_t kReturned = 10000;
constexpr std::array<uint8_t, 16> kNonce = {8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

void append_integer(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters with its sign, so the conversion always fits and its
  // error code is not looked at. The returned ptr is one past the last digit, which makes [buf,
  // ptr) the text to append.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The WHERE query's two stores, built once.
struct WhereStores {
  // Members are destroyed in reverse order, so the directory goes last, after the session and the
  // store that read from it. The destructor body has closed the SQLite file before that.
  bench::BenchDir dir{"kelvora-sql-exec"};
  std::shared_ptr<bench::CountingStore> counted;
  std::unique_ptr<SqlSessionCore> session;
  Runtime runtime{4};
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;

  // Both stores are filled from number(i) with i as the row's identity. The dataset is written
  // through the plain store and only the session gets the counting one, so the gets made while
  // building are not counted.
  WhereStores() {
    if (dir.path().empty() || !std::filesystem::create_directory(dir.path() + "/store")) std::abort();
    ConnectorHandle store = FsConnector::open_root(dir.path() + "/store").value();
    Schema schema;
    // The schema holds img because add_scalar_layer is given that field's name below. No image is
    // appended; the layer's samples are the only rows supplied.
    if (!schema.add_field({"img", false, FieldKind::Image{"jpeg", {}, {}}})) std::abort();
    auto ds = Dataset::create("main", std::move(schema), store, kNonce, Publisher::core_package());
    if (!ds) die(ds.error().display());
    std::vector<ScalarLayerSample> samples;
    samples.reserve(kRows);
    for (uint64_t i = 0; i < kRows; ++i) samples.push_back({i, ScalarValue::integer(number(i))});
    if (auto r = (*ds)->add_scalar_layer("n", "img", ScalarType::Int, samples); !r) die(r.error().display());
    counted = std::make_shared<bench::CountingStore>(store);
    auto opened = sql::open_session("main", counted, SqlLimits());
    if (!opened) die(opened.error().display());
    session = std::move(*opened);

    if (sqlite3_open((dir.path() + "/rows.db").c_str(), &db) != SQLITE_OK) std::abort();
    exec(db, "CREATE TABLE t (n INTEGER)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (rowid, n) VALUES (?, ?)", -1, &insert, nullptr);
    // One transaction covers all the inserts; without it SQLite would commit each row on its own.
    exec(db, "BEGIN");
    for (uint64_t i = 0; i < kRows; ++i) {
      // The rowid is the anchor of the same row in the dataset, so ordering by rowid gives the
      // peer's rows in anchor order.
      sqlite3_bind_int64(insert, 1, static_cast<int64_t>(i));
      sqlite3_bind_int64(insert, 2, number(i));
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      // A stepped statement has to be reset before it takes new bindings for the next row.
      sqlite3_reset(insert);
    }
    exec(db, "COMMIT");
    sqlite3_finalize(insert);
    // The index is built over the finished table, which spares its upkeep during the inserts.
    exec(db, "CREATE INDEX t_n ON t (n)");
    sqlite3_prepare_v2(db, "SELECT rowid, n FROM t WHERE n > ? ORDER BY rowid", -1, &select, nullptr);
  }
  // The statement is finalized first because sqlite3_close refuses to close a connection that
  // still has open statements.
  ~WhereStores() {
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
};

WhereStores& where_stores() {
  // Built on the first call, by whichever of the two benchmarks runs first and before its timed
  // loop. A run filtered to other benchmarks never pays for it.
  static WhereStores s;
  return s;
}

const std::string kWhere = "SELECT _anchor, n FROM dataset WHERE n > " + std::to_string(kThreshold);

// Budgets that do not stop the query; the requests it makes are printed.
SqlLimits where_limits() {
  SqlLimits limits;
  limits.max_rows = kReturned;
  // A batch as large as the whole answer lets it come back as one batch, the shape the peer writes
  // by hand.
  limits.batch_size = kReturned;
  limits.max_candidates = kRows;
  limits.max_requests = UINT64_MAX;
  limits.max_bytes = UINT64_MAX;
  return limits;
}

void BM_Where_Ours(benchmark::State& state) {
  WhereStores& s = where_stores();
  // The library may call this function several times while it settles on an iteration count, so
  // the counts start afresh and the peak belongs to this call alone.
  s.counted->reset();
  std::string last;
  for (auto _ : state) {
    auto got = sql::run_query(*s.session, s.runtime, kWhere, {}, where_limits());
    if (!got) {
      state.SkipWithError(got.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(got);
    // Keeps the latest result's text so that its timings can be read after the loop. The move
    // comes after DoNotOptimize has seen the value.
    last = std::move(*got);
  }
  // The run's own split of its time.
  for (const char* key : {"selection_us", "materialization_us"}) {
    const size_t at = last.find(std::string("\"") + key + "\":");
    // The 3 skips the two quotes and the colon around the key: "selection_us" has 12 characters,
    // so its number starts 15 past the opening quote. stod stops at the first character that
    // cannot belong to a number, so the rest of the JSON does no harm. A key that is absent simply
    // leaves no counter.
    if (at != std::string::npos) state.counters[key] = std::stod(last.substr(at + std::strlen(key) + 3));
  }
  state.counters["peak_gets_in_flight"] = s.counted->peak();
  state.counters["requests"] = static_cast<double>(s.session->transport->usage().requests);
}

void BM_Where_Peer(benchmark::State& state) {
  WhereStores& s = where_stores();
  for (auto _ : state) {
    // The same two column arrays as the result's one batch.
    std::vector<int64_t> anchors;
    std::vector<int64_t> values;
    sqlite3_bind_int64(s.select, 1, kThreshold);
    while (sqlite3_step(s.select) == SQLITE_ROW) {
      anchors.push_back(sqlite3_column_int64(s.select, 0));
      values.push_back(sqlite3_column_int64(s.select, 1));
    }
    // Ends this run of the statement; without the reset the bind of the next pass would be
    // refused.
    sqlite3_reset(s.select);
    if (anchors.size() != kReturned) state.SkipWithError("wrong answer");
    std::string out = R"({"columns":[{"name":"_anchor","data_type":"uint","nullable":false},)"
                      R"({"name":"n","data_type":"int","nullable":true}],"batches":[{"columns":[[)";
    for (size_t i = 0; i < anchors.size(); ++i) {
      if (i != 0) out.push_back(',');
      append_integer(out, anchors[i]);
    }
    // The result is laid out by column, so this closes the anchors' array and opens the one for n,
    // as in [[a0,a1],[n0,n1]].
    out += "],[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i != 0) out.push_back(',');
      append_integer(out, values[i]);
    }
    // The length is written out as a literal, so it has to change together with kReturned, which
    // the row count is compared with above.
    out += "]],\"len\":10000}]}";
    benchmark::DoNotOptimize(out);
  }
}

// The vector dataset: 20,000 64-d vectors under LSH cosine, in memory.
constexpr uint32_t kDim = 64;
const size_t kVectors = bench::sized<size_t>(20000, 5000);
constexpr uint64_t kK = 10;
constexpr uint64_t kNprobe = 16;

struct VectorStores {
  // The handle the peer queries directly. The SQL side goes through session, opened on the same
  // store once all the vectors are in.
  std::unique_ptr<Dataset> ds;
  std::unique_ptr<SqlSessionCore> session;
  Runtime runtime{4};
  std::vector<float> query;

  VectorStores() {
    ConnectorHandle store = MemoryConnector::create();
    Schema schema;
    FieldKind::Embedding e;
    e.dim = kDim;
    e.algorithm = "kelvora.lsh-cosine";
    e.lsh_bits = 4;
    if (!schema.add_field({"e", true, e})) std::abort();
    auto made = Dataset::create("main", std::move(schema), store, kNonce, Publisher::core_package());
    if (!made) die(made.error().display());
    ds = std::move(*made);
    // A fixed seed gives both sides and repeated runs of the same build the same vectors and
    // query.
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    // Appends at most 5,000 vectors at a time, so 20,000 of them take 4 appends. The inner bound
    // is capped by kVectors for a last batch that is not full, and j runs on across batches, which
    // keeps the anchors unique.
    for (size_t start = 0; start < kVectors; start += 5000) {
      std::vector<Sample> samples;
      for (size_t j = start; j < std::min(kVectors, start + 5000); ++j) {
        Sample s;
        s.anchor = j;
        std::vector<float> v(kDim);
        for (float& x : v) x = normal(rng);
        s.fields.emplace("e", SampleValue::Embedding{"kelvora.lsh-cosine", std::move(v)});
        samples.push_back(std::move(s));
      }
      if (auto r = ds->append(std::move(samples)); !r) die(r.error().display());
    }
    // Drawn from the same generator after the vectors, so the query has their distribution without
    // being copied from one of them.
    query.resize(kDim);
    for (float& x : query) x = normal(rng);
    auto opened = sql::open_session("main", store, SqlLimits());
    if (!opened) die(opened.error().display());
    session = std::move(*opened);
  }
};

VectorStores& vector_stores() {
  static VectorStores s;
  return s;
}

// k and nprobe are written into the text from the constants the peer's VectorQuery uses, so the
// two sides cannot drift apart. Only the vector is passed as a parameter.
const std::string kSearch =
    "SELECT _anchor, _score FROM vector_search('e', $1, " + std::to_string(kK) + ", " + std::to_string(kNprobe) + ")";

void BM_Search_Ours(benchmark::State& state) {
  VectorStores& s = vector_stores();
  // Built once outside the loop, so making the parameter from the query vector is not timed;
  // reading the SQL text and writing the JSON are.
  const SqlParams params = {SqlValue::vector(s.query)};
  for (auto _ : state) {
    auto got = sql::run_query(*s.session, s.runtime, kSearch, params, SqlLimits());
    if (!got) {
      state.SkipWithError(got.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(got);
  }
}

void BM_Search_Peer(benchmark::State& state) {
  VectorStores& s = vector_stores();
  iter::VectorQuery q;
  q.query = s.query;
  q.top_k = kK;
  q.nprobe = kNprobe;
  for (auto _ : state) {
    // Runs on the same Runtime that the SQL side is given, so both have the same workers. The
    // lambda may capture by reference because block_on hands back its result before q or s goes
    // away.
    auto hits = s.runtime.block_on([&] { return iter::query_vector(*s.ds, "e", q); });
    if (!hits || hits->size() != kK) {
      state.SkipWithError("query failed");
      return;
    }
    benchmark::DoNotOptimize(hits);
  }
}

// A 10,000-row result of an anchor, an integer, a float and a short text.
constexpr size_t kJsonRows = 10000;

// Each of the two JSON benchmarks builds its own copy, and the fixed seed makes the copies equal.
// Every column must receive one value per row, since len is set apart from the columns.
QueryResult json_result() {
  QueryResult r;
  r.columns = {{"_anchor", false, SqlDataType::UInt},
               {"n", true, SqlDataType::Int},
               {"x", true, SqlDataType::Float},
               {"s", true, SqlDataType::String}};
  ResultBatch batch;
  batch.len = kJsonRows;
  batch.columns.resize(4);
  std::mt19937_64 rng(5);
  for (size_t i = 0; i < kJsonRows; ++i) {
    // Anchors of 19 digits, 1,000 apart, so the writer is timed on long integers and not on small
    // row numbers.
    batch.columns[0].push_back(SqlValue::uint(1700000000000000000ull + i * 1000));
    // Gives -1,000,000 to 999,999. The cast comes before the subtraction, which in unsigned
    // arithmetic would wrap for the lower half.
    batch.columns[1].push_back(SqlValue::int_(static_cast<int64_t>(rng() % 2000000) - 1000000));
    // A numerator that is not a multiple of 7 has no finite decimal form, so these values need
    // many digits when written as text.
    batch.columns[2].push_back(SqlValue::float_(static_cast<double>(rng() % 1000000) / 7.0));
    batch.columns[3].push_back(SqlValue::string("label-" + std::to_string(i % 97)));
  }
  r.batches.push_back(std::move(batch));
  return r;
}

void BM_Json_Ours(benchmark::State& state) {
  const QueryResult r = json_result();
  for (auto _ : state) {
    std::string out = sql::write_result_json(r);
    benchmark::DoNotOptimize(out);
  }
}

// The tree is built before the loop, so only dump is timed. It holds one array of values per
// column, without the column names and types.
void BM_Json_Peer(benchmark::State& state) {
  const QueryResult r = json_result();
  nlohmann::json tree = nlohmann::json::array();
  for (const ResultBatch& b : r.batches) {
    for (const auto& column : b.columns) {
      nlohmann::json values = nlohmann::json::array();
      for (const SqlValue& v : column) {
        // The default case takes everything else as a string, which holds for the four kinds
        // json_result makes. A column of another kind added there needs its own case here.
        switch (v.tag()) {
          case SqlValue::Tag::UInt: values.push_back(v.as_uint()); break;
          case SqlValue::Tag::Int: values.push_back(v.as_int()); break;
          case SqlValue::Tag::Float: values.push_back(v.as_float()); break;
          default: values.push_back(v.as_string()); break;
        }
      }
      tree.push_back(std::move(values));
    }
  }
  for (auto _ : state) {
    std::string out = tree.dump();
    benchmark::DoNotOptimize(out);
  }
}

// --- Indexed equality on an appended dataset ---------------------------------

const uint64_t kAppendedBatch = bench::sized<uint64_t>(10000, 2000);
constexpr uint64_t kAppends = 10;
constexpr int64_t kAppendedValues = 1000;
// Lies within the values 0 to 999 that the rows draw from, so about one row in a thousand matches:
// near 100 of 100,000.
constexpr int64_t kWanted = 7;

// A plain copy of each row, kept because the samples are moved into append before the SQLite
// inserts run.
struct AppendedRow {
  int64_t n;
  double f;
  std::string s;
};

// The dataset of 10 appends and its SQLite twin, built once.
struct AppendedStores {
  bench::BenchDir dir{"kelvora-sql-appended"};
  std::shared_ptr<bench::CountingStore> counted;
  std::unique_ptr<SqlSessionCore> session;
  Runtime runtime{4};
  sqlite3* db = nullptr;
  sqlite3_stmt* anchors_only = nullptr;
  sqlite3_stmt* with_n = nullptr;
  // The rows with n equal to kWanted, counted while loading. Both sides compare their answers with
  // it, so it must be final before a query runs.
  uint64_t expected = 0;

  AppendedStores() {
    if (dir.path().empty() || !std::filesystem::create_directory(dir.path() + "/store")) std::abort();
    ConnectorHandle store = FsConnector::open_root(dir.path() + "/store").value();
    Schema schema;
    if (!schema.add_field({"f", false, FieldKind::Scalar{ScalarType::Float}}) ||
        !schema.add_field({"n", false, FieldKind::Scalar{ScalarType::Int}}) ||
        !schema.add_field({"s", false, FieldKind::Scalar{ScalarType::String}})) {
      std::abort();
    }
    auto ds = Dataset::create("main", std::move(schema), store, kNonce, Publisher::core_package());
    if (!ds) die(ds.error().display());
    if (sqlite3_open((dir.path() + "/appended.db").c_str(), &db) != SQLITE_OK) std::abort();
    exec(db, "PRAGMA synchronous=FULL");
    exec(db, "CREATE TABLE t (n INTEGER, f REAL, s TEXT)");
    // These indexes exist before the first insert, so SQLite keeps them up to date through all ten
    // transactions, unlike the index of WhereStores, which is built after its load.
    exec(db, "CREATE INDEX t_n ON t (n)");
    exec(db, "CREATE INDEX t_f ON t (f)");
    exec(db, "CREATE INDEX t_s ON t (s)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (rowid, n, f, s) VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    std::mt19937_64 rng(5);
    for (uint64_t a = 0; a < kAppends; ++a) {
      std::vector<AppendedRow> rows;
      std::vector<Sample> samples;
      for (uint64_t i = 0; i < kAppendedBatch; ++i) {
        // Braces evaluate their parts from left to right, so the three draws always fall to n, f
        // and s in that order. The shift leaves 53 random bits, as many as a double holds exactly,
        // and the factor 2^-53 brings them into [0, 1).
        AppendedRow row{static_cast<int64_t>(rng() % kAppendedValues), static_cast<double>(rng() >> 11) * 0x1.0p-53,
                        "w" + std::to_string(rng() % 100000000)};
        Sample sample;
        // Anchors run on from one append to the next: with batches of 10,000, row 25 of append 3
        // gets 30,025.
        sample.anchor = a * kAppendedBatch + i;
        sample.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(row.n)});
        sample.fields.emplace("f", SampleValue::Scalar{ScalarValue::floating(row.f)});
        sample.fields.emplace("s", SampleValue::Scalar{ScalarValue::string(row.s)});
        samples.push_back(std::move(sample));
        // Moved last, as the samples above still read the row's fields.
        rows.push_back(std::move(row));
      }
      if (auto r = (*ds)->append(std::move(samples)); !r) die(r.error().display());
      // The peer's rowids are our anchors, so both answer the same rows.
      exec(db, "BEGIN");
      for (size_t i = 0; i < rows.size(); ++i) {
        sqlite3_bind_int64(insert, 1, static_cast<int64_t>(a * kAppendedBatch + i));
        sqlite3_bind_int64(insert, 2, rows[i].n);
        sqlite3_bind_double(insert, 3, rows[i].f);
        // SQLITE_TRANSIENT has SQLite take its own copy of the text, so the binding does not
        // depend on how long the row lives.
        sqlite3_bind_text(insert, 4, rows[i].s.data(), static_cast<int>(rows[i].s.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
        if (rows[i].n == kWanted) ++expected;
      }
      exec(db, "COMMIT");
    }
    sqlite3_finalize(insert);
    // Counts the regular files whose immediate parent directory is called index, at whatever depth
    // that directory lies.
    uint64_t pages = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() + "/store")) {
      if (e.is_regular_file() && e.path().parent_path().filename() == "index") ++pages;
    }
    std::printf("appended dataset: %llu rows in %llu appends, %llu index pages stored\n",
                static_cast<unsigned long long>(kAppends * kAppendedBatch), static_cast<unsigned long long>(kAppends),
                static_cast<unsigned long long>(pages));
    counted = std::make_shared<bench::CountingStore>(store);
    auto opened = sql::open_session("main", counted, SqlLimits());
    if (!opened) die(opened.error().display());
    session = std::move(*opened);
    // Entries of t_n carry both n and the rowid, so the index alone can answer either statement
    // without reading the table.
    sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE n = ? ORDER BY rowid", -1, &anchors_only, nullptr);
    sqlite3_prepare_v2(db, "SELECT rowid, n FROM t WHERE n = ? ORDER BY rowid", -1, &with_n, nullptr);
  }
  ~AppendedStores() {
    sqlite3_finalize(anchors_only);
    sqlite3_finalize(with_n);
    sqlite3_close(db);
  }
};

AppendedStores& appended_stores() {
  static AppendedStores s;
  return s;
}

const std::string kEqAnchors = "SELECT _anchor FROM dataset WHERE n = " + std::to_string(kWanted);
const std::string kEqWithN = "SELECT _anchor, n FROM dataset WHERE n = " + std::to_string(kWanted);

// Under the default options. The first run of each query in the process
// reads cold; its requests are printed as first_run_requests. A query the
// default request budget refuses is printed as such (answers_by_default 0)
// and timed with the request budget lifted.
void appended_ours(benchmark::State& state, const std::string& sql) {
  AppendedStores& s = appended_stores();
  // Outlives the call because the library may call this function again with more iterations, when
  // the first run can no longer be measured. The key is the query's text, so each query keeps its
  // own request count and verdict.
  static std::map<std::string, std::pair<uint64_t, bool>> first_run;
  if (!first_run.contains(sql)) {
    auto got = sql::run_query(*s.session, s.runtime, sql, {}, SqlLimits());
    if (!got) std::fprintf(stderr, "%s: %s\n", sql.c_str(), got.error().display().c_str());
    // The usage is read straight after the run, before the timed runs below can change it. The
    // flag records whether the default limits let the query finish.
    first_run.emplace(sql, std::pair(s.session->transport->usage().requests, got.has_value()));
  }
  SqlLimits limits;
  // Only the request budget is lifted; the other limits keep their defaults.
  if (!first_run[sql].second) limits.max_requests = UINT64_MAX;
  for (auto _ : state) {
    auto got = sql::run_query(*s.session, s.runtime, sql, {}, limits);
    if (!got) {
      std::fprintf(stderr, "%s: %s\n", sql.c_str(), got.error().display().c_str());
      std::abort();
    }
    // The closing brace is part of the search so that an expected 10 does not match a length of
    // 100. The test passes only when one batch holds all the expected rows.
    if (got->find("\"len\":" + std::to_string(s.expected) + "}") == std::string::npos) std::abort();
    benchmark::DoNotOptimize(got);
  }
  state.counters["first_run_requests"] = static_cast<double>(first_run[sql].first);
  state.counters["answers_by_default"] = first_run[sql].second ? 1 : 0;
  state.counters["requests"] = static_cast<double>(s.session->transport->usage().requests);
}

// One body serves both queries: with_n picks the prepared statement and decides whether the second
// column is read, declared in the header and written out. These choices must agree, or the JSON
// would name a column it does not hold.
void appended_peer(benchmark::State& state, bool with_n) {
  AppendedStores& s = appended_stores();
  sqlite3_stmt* select = with_n ? s.with_n : s.anchors_only;
  for (auto _ : state) {
    std::vector<int64_t> anchors;
    std::vector<int64_t> values;
    sqlite3_bind_int64(select, 1, kWanted);
    while (sqlite3_step(select) == SQLITE_ROW) {
      anchors.push_back(sqlite3_column_int64(select, 0));
      if (with_n) values.push_back(sqlite3_column_int64(select, 1));
    }
    sqlite3_reset(select);
    if (anchors.size() != s.expected) std::abort();
    std::string out = R"({"columns":[{"name":"_anchor","data_type":"uint","nullable":false})";
    if (with_n) out += R"(,{"name":"n","data_type":"int","nullable":true})";
    out += R"(],"batches":[{"columns":[[)";
    for (size_t i = 0; i < anchors.size(); ++i) {
      if (i != 0) out.push_back(',');
      append_integer(out, anchors[i]);
    }
    if (with_n) {
      out += "],[";
      for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out.push_back(',');
        append_integer(out, values[i]);
      }
    }
    out += "]],\"len\":" + std::to_string(anchors.size()) + "}]}";
    benchmark::DoNotOptimize(out);
  }
}

void BM_EqAnchors_Ours(benchmark::State& state) { appended_ours(state, kEqAnchors); }
void BM_EqAnchors_Peer(benchmark::State& state) { appended_peer(state, false); }
void BM_EqWithN_Ours(benchmark::State& state) { appended_ours(state, kEqWithN); }
void BM_EqWithN_Peer(benchmark::State& state) { appended_peer(state, true); }

}  // namespace

// Real time is used where a query runs with a Runtime or reads from disk, because the CPU time of
// the calling thread leaves out waiting and work on other threads. The two JSON benchmarks compute
// on the calling thread and keep the default clock. Both halves of a pair share a unit and a name
// up to the slash.
BENCHMARK(BM_Where_Ours)->Name("sql_where_1m_rows_10k_fs/kelvora")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Where_Peer)->Name("sql_where_1m_rows_10k_fs/peer")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Search_Ours)->Name("sql_vector_search_20k_64d/kelvora")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Search_Peer)->Name("sql_vector_search_20k_64d/peer")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Json_Ours)->Name("result_json_10k_rows/kelvora")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Json_Peer)->Name("result_json_10k_rows/peer")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EqAnchors_Ours)->Name("sql_eq_anchors_10_appends/kelvora")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EqAnchors_Peer)->Name("sql_eq_anchors_10_appends/peer")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EqWithN_Ours)->Name("sql_eq_with_value_10_appends/kelvora")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EqWithN_Peer)->Name("sql_eq_with_value_10_appends/peer")->Unit(benchmark::kMicrosecond)->UseRealTime();
