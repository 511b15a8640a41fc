// Lexical, SPLADE and hybrid queries of a Dataset over a memory store,
// against SQLite in the same process (FTS5 with tokenize 'unicode61
// remove_diacritics 0', detail=full, in an in-memory database). Documents:
// 100,000 of 50 tokens drawn from a Zipf (s = 1) vocabulary of 50,000 words;
// the source field is an integer scalar appended first (the index reads no
// stored value). Every case prints peer time / our time.
// - build: text::add_text_index with positions (build, pages, hashing, puts,
//   publish) on a fresh Dataset, against FTS5 inserts in one transaction
//   plus 'optimize'.
// - query_text: warm 2-term queries, top 10 (binding resolution, cache hit,
//   tombstone set, search), against MATCH 'x OR y' ORDER BY rank LIMIT 10.
// - query_phrase: warm 2-word phrases taken from the documents, top 10,
//   against MATCH '"x y"' ORDER BY rank LIMIT 10.
// - query_splade: 100,000 documents of 100 term ids (Zipf over 30,522 ids),
//   30 query terms, top 10, warm; against SQLite summing weight products over
//   an indexed (term, anchor, weight) table joined with the query's terms.
// - hybrid: text::hybrid_query (rrf, depths 100 and 100, no filter) against
//   query_text at depth 100 followed by the vector query at depth 100.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "dataset/dataset.h"
#include "dataset/iter/dataset_query_vector.h"
#include "dataset/sample.h"
#include "dataset/text/build.h"
#include "dataset/text/hybrid.h"
#include "dataset/text/query.h"
#include "dataset/view.h"
#include "fts5_peer.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;

const size_t kDocs = bench::sized<size_t>(100000, 5000);
constexpr size_t kTokensPerDoc = 50;
constexpr size_t kVocabulary = 50000;
constexpr size_t kSpladeTerms = 30522;
constexpr size_t kSpladePerDoc = 100;
constexpr size_t kSpladeQueryTerms = 30;
constexpr size_t kQueries = 256;
constexpr uint32_t kDim = 8;
constexpr std::array<uint8_t, 16> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Unwraps a result or ends the process with its error, so a failing call cannot be timed as if it
// had worked. A result without a value returns nothing.
template <class R>
auto ok(R r) {
  if (!r) die(r.error().display());
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

// Ranks 0..n-1 with probability ~ 1 / (rank + 1).
struct Zipf {
  std::vector<double> cdf;
  explicit Zipf(size_t n) : cdf(n) {
    double sum = 0;
    // Running sums of 1 / (rank + 1), scaled below so that the last is 1. For n = 3 the sums 1,
    // 1.5 and 1.833 become 0.545, 0.818 and 1.
    for (size_t r = 0; r < n; ++r) cdf[r] = (sum += 1.0 / static_cast<double>(r + 1));
    for (double& v : cdf) v /= sum;
  }
  size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    // The first rank whose cumulative share reaches u: with the three ranks above, u = 0.6 gives
    // rank 1. The clamp keeps the result a valid index even if the search ends past the last
    // entry.
    return std::min(static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin()), cdf.size() - 1);
  }
};

// Documents are held by position d, while their anchor is d + 1; docs, sparse_docs and the rows of
// fresh_dataset() all have to keep to this.
struct Corpus {
  std::vector<std::string> texts;
  std::vector<TextDocument> docs;
  std::vector<std::string> queries;
  std::vector<std::string> phrases;
  std::vector<std::vector<SpladeEntry>> sparse;
  std::vector<SpladeDocument> sparse_docs;
  std::vector<std::vector<SpladeEntry>> sparse_queries;
  // The first kDocs entries belong to the documents, and the kQueries after them are the query
  // vectors of the hybrid case.
  std::vector<std::vector<float>> vectors;
};

// Built once and shared by both sides of each comparison. One generator with a fixed seed feeds
// all the draws in turn, so adding or moving a draw changes everything generated after it.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::mt19937_64 rng(20261215);
    std::vector<std::string> words;
    for (size_t i = 0; i < kVocabulary; ++i) {
      std::string w;
      // Writes i + 1 in base 26, lowest digit first, with a to z as digits: i = 0 gives "bx" and i
      // = 25 gives "abx" once the x is added. Different numbers give different words, so the
      // vocabulary has no duplicates.
      for (size_t v = i + 1; v != 0; v /= 26) w += static_cast<char>('a' + v % 26);
      words.push_back(w + "x");
    }
    const Zipf zipf(kVocabulary);
    for (size_t d = 0; d < kDocs; ++d) {
      std::string t;
      // The index is a rank, so words made early in the loop above are the frequent ones.
      for (size_t k = 0; k < kTokensPerDoc; ++k) t += (k ? " " : "") + words[zipf(rng)];
      out.texts.push_back(std::move(t));
    }
    for (size_t d = 0; d < kDocs; ++d) out.docs.push_back({d + 1, out.texts[d]});
    for (size_t q = 0; q < kQueries; ++q) {
      // The two draws are independent, so a query can hold the same word twice.
      out.queries.push_back(words[zipf(rng)] + " " + words[zipf(rng)]);
      const std::string& t = out.texts[rng() % kDocs];
      size_t at = 0;
      // Skips 0 to 48 words, so the phrase starts at the 49th of the 50 words at the latest and a
      // second word is there to follow it.
      for (size_t skip = rng() % (kTokensPerDoc - 1); skip != 0; --skip) at = t.find(' ', at) + 1;
      const size_t mid = t.find(' ', at);
      const size_t end = t.find(' ', mid + 1);
      // When the second word is the last of the document there is no space after it, and the
      // phrase runs to the end of the text.
      out.phrases.push_back(t.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    const Zipf ids(kSpladeTerms);
    auto sparse_vector = [&](size_t n) {
      std::vector<SpladeEntry> v;
      // Redraws an id that is already present, so the vector ends with n distinct terms. The loop
      // can finish only while n is no larger than the number of ids.
      while (v.size() < n) {
        const uint32_t id = static_cast<uint32_t>(ids(rng));
        if (std::ranges::find(v, id, &SpladeEntry::term_id) == v.end()) {
          // Weights run from 0.01 to 10.00 in steps of 0.01; the added 0.01 rules out a zero
          // weight.
          v.push_back({id, static_cast<float>(rng() % 1000) / 100.0f + 0.01f});
        }
      }
      return v;
    };
    for (size_t d = 0; d < kDocs; ++d) out.sparse.push_back(sparse_vector(kSpladePerDoc));
    for (size_t d = 0; d < kDocs; ++d) out.sparse_docs.push_back({d + 1, out.sparse[d]});
    for (size_t q = 0; q < kQueries; ++q) out.sparse_queries.push_back(sparse_vector(kSpladeQueryTerms));
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (size_t d = 0; d < kDocs + kQueries; ++d) {
      std::vector<float> v(kDim);
      for (float& x : v) x = g(rng);
      out.vectors.push_back(std::move(v));
    }
    return out;
  }();
  return c;
}

// A Dataset whose integer field `m` and embedding field `emb` hold every
// document's anchor.
std::unique_ptr<Dataset> fresh_dataset() {
  Schema schema;
  if (!schema.add_field({"m", false, FieldKind::Scalar{ScalarType::Int}})) die("schema");
  FieldKind::Embedding emb;
  emb.dim = kDim;
  emb.algorithm = "kelvora.lsh-cosine";
  if (!schema.add_field({"emb", false, emb})) die("schema");
  // A new memory store for each call, so one build finds nothing left by the one before.
  std::unique_ptr<Dataset> ds =
      ok(Dataset::create("main", std::move(schema), MemoryConnector::create(), kNonce, Publisher::core_package()));
  std::vector<Sample> rows;
  for (size_t d = 0; d < kDocs; ++d) {
    Sample s;
    s.anchor = d + 1;
    s.fields.emplace("m", SampleValue::Scalar{ScalarValue::integer(static_cast<int64_t>(d + 1))});
    s.fields.emplace("emb", SampleValue::Embedding{"kelvora.lsh-cosine", corpus().vectors[d]});
    rows.push_back(std::move(s));
  }
  ok(ds->append(std::move(rows)));
  return ds;
}

// Used by the timed build and by indexed() alike, so the queries run on an index built with the
// same parameters. The phrase queries depend on the positions stored by the last argument.
void add_index(Dataset& ds) {
  ok(text::add_text_index(ds, "m", corpus().docs, 1.2f, 0.75f, 1.0f, IndexBindingAlgorithm::Bm25, true));
}

// The queried Dataset: text and SPLADE indexes over `m`, both warm.
Dataset& indexed() {
  // Built on first use and then shared by the text, SPLADE and hybrid cases, so none of them may
  // change it. The callers fetch it before their timed loop, which keeps the building and the two
  // warming queries out of the measurements.
  static std::unique_ptr<Dataset> ds = [] {
    std::unique_ptr<Dataset> d = fresh_dataset();
    add_index(*d);
    ok(splade::add_splade_index(*d, "m", corpus().sparse_docs, 256, std::nullopt));
    ok(text::query_text(*d, "m", corpus().queries[0], 10));
    ok(splade::query_splade(*d, "m", corpus().sparse_queries[0], 10));
    return d;
  }();
  return *ds;
}

using bench::sqlite_check;

sqlite3* fts5_build() { return bench::fts5_build(corpus().docs, true); }

sqlite3* fts5_db() {
  static sqlite3* db = fts5_build();
  return db;
}

sqlite3* postings_db() {
  // All rows go in under one transaction, and the index is made after them, so it need not be kept
  // up to date during the load. It holds all three columns, which lets the query be answered from
  // the index without visiting the table.
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite_check(sqlite3_open(":memory:", &d), d, "open");
    sqlite_check(sqlite3_exec(d, "CREATE TABLE p(term INTEGER, anchor INTEGER, weight REAL); BEGIN", nullptr, nullptr, nullptr),
          d, "create");
    sqlite3_stmt* ins = nullptr;
    sqlite_check(sqlite3_prepare_v2(d, "INSERT INTO p VALUES (?1, ?2, ?3)", -1, &ins, nullptr), d, "prepare");
    for (const SpladeDocument& doc : corpus().sparse_docs) {
      for (const SpladeEntry& e : doc.vector) {
        sqlite3_bind_int64(ins, 1, e.term_id);
        sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(doc.doc_anchor));
        sqlite3_bind_double(ins, 3, e.weight);
        sqlite_check(sqlite3_step(ins), d, "insert");
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(ins);
      }
    }
    sqlite3_finalize(ins);
    sqlite_check(sqlite3_exec(d, "COMMIT; CREATE INDEX p_term ON p(term, anchor, weight)", nullptr, nullptr, nullptr), d,
          "index");
    return d;
  }();
  return db;
}

// --- build ------------------------------------------------------------------

void build_ours(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Dataset> ds = fresh_dataset();
    state.ResumeTiming();
    add_index(*ds);
    // The Dataset is destroyed by hand while the clock is paused; left to the end of the scope,
    // its destruction would be timed.
    state.PauseTiming();
    ds.reset();
    state.ResumeTiming();
  }
}

void build_peer(benchmark::State& state) { bench::fts5_build_loop(state, corpus().docs, true); }

// --- lexical queries ----------------------------------------------------------

template <bool Phrase>
void lexical_ours(benchmark::State& state) {
  Dataset& ds = indexed();
  // Fetched before the loop, and the loop then cycles through the 256 entries.
  const std::vector<std::string>& qs = Phrase ? corpus().phrases : corpus().queries;
  size_t i = 0;
  size_t found = 0;
  for (auto _ : state) {
    const std::string& q = qs[i++ % qs.size()];
    const auto hits = ok(Phrase ? text::query_phrase(ds, "m", q, 10) : text::query_text(ds, "m", q, 10));
    // The average shows whether queries fill their 10 places, since a query with few matches has
    // less to do.
    found += hits.size();
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["hits/query"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

template <bool Phrase>
void lexical_peer(benchmark::State& state) {
  std::vector<std::string> match;
  for (const std::string& s : Phrase ? corpus().phrases : corpus().queries) {
    // The query "bx cx" becomes bx OR cx, and as a phrase it becomes "bx cx" in double quotes. The
    // words are all lower case, so none can be read as an FTS5 operator.
    match.push_back(Phrase ? "\"" + s + "\"" : s.substr(0, s.find(' ')) + " OR " + s.substr(s.find(' ') + 1));
  }
  bench::fts5_query_loop(state, fts5_db(), match);
}

// --- SPLADE -------------------------------------------------------------------

void splade_ours(benchmark::State& state) {
  Dataset& ds = indexed();
  size_t i = 0;
  for (auto _ : state) {
    const auto hits = ok(splade::query_splade(ds, "m", corpus().sparse_queries[i++ % kQueries], 10));
    benchmark::DoNotOptimize(hits.data());
  }
}

void splade_peer(benchmark::State& state) {
  sqlite3* db = postings_db();
  std::string sql = "WITH q(term, w) AS (VALUES ";
  for (size_t k = 0; k < kSpladeQueryTerms; ++k) {
    // Term k takes parameters 2k + 1 and 2k + 2: (?1, ?2), (?3, ?4) and so on up to ?60 for 30
    // terms. The binding loop below uses the same numbering, so a query must have exactly
    // kSpladeQueryTerms entries.
    sql += (k ? ", (?" : "(?") + std::to_string(2 * k + 1) + ", ?" + std::to_string(2 * k + 2) + ")";
  }
  sql += ") SELECT p.anchor, SUM(p.weight * q.w) AS s FROM q JOIN p ON p.term = q.term GROUP BY p.anchor "
         "ORDER BY s DESC, p.anchor LIMIT 10";
  sqlite3_stmt* stmt = nullptr;
  sqlite_check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), db, "prepare");
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<SpladeEntry>& q = corpus().sparse_queries[i++ % kQueries];
    for (size_t k = 0; k < q.size(); ++k) {
      sqlite3_bind_int64(stmt, static_cast<int>(2 * k + 1), q[k].term_id);
      sqlite3_bind_double(stmt, static_cast<int>(2 * k + 2), q[k].weight);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
    // The loop above ends on the first code that is not a row, so rc tells a normal end from an
    // error.
    sqlite_check(rc, db, "query");
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
}

// --- hybrid -------------------------------------------------------------------

HybridQuery hybrid_request(size_t i) {
  // text_k and vector_k keep their defaults. hybrid_peer reads them from the same request, so both
  // sides search to the same depths.
  HybridQuery q;
  q.text_field = "m";
  q.text_query = corpus().queries[i % kQueries];
  q.vector_field = "emb";
  // Query vectors lie behind those of the documents: with 100,000 documents, request 257 takes
  // vector 100,001 together with text query 1.
  q.vector_query = corpus().vectors[kDocs + i % kQueries];
  return q;
}

void hybrid_ours(benchmark::State& state) {
  Dataset& ds = indexed();
  const query_hybrid::HybridCostModel cost = text::default_cost_model();
  size_t i = 0;
  for (auto _ : state) {
    const HybridResult r = ok(text::hybrid_query(ds, hybrid_request(i++), cost));
    benchmark::DoNotOptimize(r.hits.data());
  }
}

void hybrid_peer(benchmark::State& state) {
  Dataset& ds = indexed();
  size_t i = 0;
  for (auto _ : state) {
    // Both hybrid loops build the request inside the timed part, so its copies weigh on each side
    // alike. The two hit lists are not merged here, which leaves the cost of merging on our side
    // of the ratio.
    const HybridQuery q = hybrid_request(i++);
    const auto text_hits = ok(text::query_text(ds, q.text_field, q.text_query, q.text_k));
    iter::VectorQuery vq;
    vq.query = q.vector_query;
    vq.top_k = q.vector_k;
    const auto vector_hits = ok(iter::query_vector(ds, q.vector_field, vq));
    benchmark::DoNotOptimize(text_hits.data());
    benchmark::DoNotOptimize(vector_hits.data());
  }
}

// Runs as a static initialiser, before main. It reads kDocs, which is ready because it is defined
// earlier in the same file.
const int registered = [] {
  std::fprintf(stderr, "documents: %zu x %zu tokens (vocabulary %zu); SPLADE %zu x %zu ids, %zu query terms\n", kDocs,
               kTokensPerDoc, kVocabulary, kDocs, kSpladePerDoc, kSpladeQueryTerms);
  const std::string build = "add_text_index 100k Zipf docs vs FTS5 inserts + optimize (target >= 0.5x)";
  // The count is fixed because each iteration also fills a new Dataset while the clock is paused,
  // time that the library would not count when choosing a number itself.
  benchmark::RegisterBenchmark((build + "/kelvora").c_str(), build_ours)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark((build + "/peer").c_str(), build_peer)->Unit(benchmark::kMillisecond)->Iterations(3);
  const std::string text = "query_text top 10 vs FTS5 bm25() (target >= 0.67x)";
  benchmark::RegisterBenchmark((text + "/kelvora").c_str(), lexical_ours<false>)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((text + "/peer").c_str(), lexical_peer<false>)->Unit(benchmark::kMicrosecond);
  const std::string phrase = "query_phrase top 10 vs FTS5 phrase query (target >= 0.5x)";
  benchmark::RegisterBenchmark((phrase + "/kelvora").c_str(), lexical_ours<true>)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((phrase + "/peer").c_str(), lexical_peer<true>)->Unit(benchmark::kMicrosecond);
  const std::string sparse = "query_splade 30 terms vs SQLite indexed term table (target >= 0.67x)";
  benchmark::RegisterBenchmark((sparse + "/kelvora").c_str(), splade_ours)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((sparse + "/peer").c_str(), splade_peer)->Unit(benchmark::kMicrosecond);
  const std::string hybrid = "query_hybrid vs its two retrievers alone (target >= 0.83x)";
  benchmark::RegisterBenchmark((hybrid + "/kelvora").c_str(), hybrid_ours)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((hybrid + "/peer").c_str(), hybrid_peer)->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace
