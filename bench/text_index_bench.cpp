// Text indexes against SQLite FTS5 (tokenize = 'unicode61 remove_diacritics 0')
// in the same process, over 100,000 documents of 50 tokens drawn from a Zipf
// vocabulary of 50,000 words:
// - text_build: TextIndex::build with positions, cut into 8192-term pages,
//   every page and the root encoded; against FTS5 (detail=full, so it keeps
//   positions too) created in a fresh in-memory database and filled with the
//   same documents in one transaction.
// - text_query_zipf / text_query_uniform: warm 2-term OR queries, top 10 by
//   BM25: tokenizing the query text and TextIndex::search on a decoded,
//   already searched index; against a prepared FTS5 MATCH 'x OR y' ORDER BY
//   rank LIMIT 10 stepped to the end. Query terms drawn from the documents'
//   Zipf distribution, or uniformly from the vocabulary.
// - tokenize_ascii: text_index::tokenize over the documents' text (MB/s),
//   beside a memchr scan for spaces over the same bytes.
// - text_decode: TextIndex::decode of the whole index as one object (MB/s),
//   beside cbor::check_canonical of the same bytes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/text/text_index.h"
#include "protocol/text/tokenizer.h"
#include "fts5_peer.h"
#include "ratio_main.h"

namespace {

using kelvora::TextDocument;
using kelvora::TextIndex;

// Every size chosen here has to be at least 10,000, because the tokenizing cases index the first
// 10,000 texts whatever kDocs is.
const size_t kDocs = kelvora::bench::sized<size_t>(100000, 10000);
constexpr size_t kTokensPerDoc = 50;
constexpr size_t kVocabulary = 50000;
constexpr size_t kQueries = 512;

// words is ordered by rank, most frequent first, and cdf[r] is the probability of drawing a word
// of rank r or lower, so the two run in parallel.
struct Corpus {
  std::vector<std::string> words;
  std::vector<double> cdf;
  std::vector<std::string> texts;
  std::vector<TextDocument> docs;
  std::vector<std::string> zipf_queries;
  std::vector<std::string> uniform_queries;
  size_t text_bytes = 0;
};

// Built once, on the first call, and shared by every case. The seed is fixed, so repeated runs of
// one binary work on the same texts and queries.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::mt19937_64 rng(20240611);
    // Distinct lowercase words of 3 to 10 letters.
    while (out.words.size() < kVocabulary) {
      // rng() % 8 is 0 to 7, so lengths run from 3 to 10.
      const size_t len = 3 + rng() % 8;
      std::string w(len, 'a');
      for (char& ch : w) ch = static_cast<char>('a' + rng() % 26);
      out.words.push_back(std::move(w));
    }
    // unique drops only adjacent duplicates, so the words must be sorted first. The fillers that
    // make up for dropped words contain digits, which no random word does, and each carries the
    // list's current size, so they add no duplicates.
    std::sort(out.words.begin(), out.words.end());
    out.words.erase(std::unique(out.words.begin(), out.words.end()), out.words.end());
    while (out.words.size() < kVocabulary) out.words.push_back("extra" + std::to_string(out.words.size()));
    // Rank is the position in this list. Without the shuffle the alphabetically first words would
    // be the most frequent and the fillers among the rarest.
    std::shuffle(out.words.begin(), out.words.end(), rng);
    // Zipf (s = 1) over the ranks.
    double sum = 0;
    out.cdf.resize(kVocabulary);
    // Rank r weighs 1 / (r + 1) and the entries hold running sums. The total over 50,000 ranks is
    // about 11.4, so after the division cdf[0] is about 0.088 and cdf[1] about 0.132.
    for (size_t r = 0; r < kVocabulary; ++r) out.cdf[r] = (sum += 1.0 / static_cast<double>(r + 1));
    for (double& v : out.cdf) v /= sum;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Inverse sampling: the first rank whose cumulative probability reaches the draw. A draw of
    // 0.1 lies between 0.088 and 0.132 and gives rank 1.
    const auto zipf = [&] {
      const size_t r = static_cast<size_t>(std::lower_bound(out.cdf.begin(), out.cdf.end(), u(rng)) - out.cdf.begin());
      // Keeps the result a valid index into words even if the search were to end past the last
      // entry.
      return std::min(r, kVocabulary - 1);
    };
    out.texts.reserve(kDocs);
    for (size_t d = 0; d < kDocs; ++d) {
      std::string t;
      for (size_t k = 0; k < kTokensPerDoc; ++k) {
        if (k != 0) t += ' ';
        t += out.words[zipf()];
      }
      out.text_bytes += t.size();
      out.texts.push_back(std::move(t));
    }
    for (size_t d = 0; d < kDocs; ++d) out.docs.push_back({d + 1, out.texts[d]});
    for (size_t q = 0; q < kQueries; ++q) {
      // The two words are drawn independently, so a query may name the same word twice; under this
      // distribution that happens in roughly 1.3% of queries.
      out.zipf_queries.push_back(out.words[zipf()] + " " + out.words[zipf()]);
      out.uniform_queries.push_back(out.words[rng() % kVocabulary] + " " + out.words[rng() % kVocabulary]);
    }
    return out;
  }();
  return c;
}

// --- build ------------------------------------------------------------------

size_t build_and_encode() {
  // The build arguments match those in decoded_index and index_bytes, so the build, query and
  // decode cases all concern the same index.
  const TextIndex ix = TextIndex::build(corpus().docs, "kelvora.bm25", true, 1.2f, 0.75f, 0.5f);
  auto paged = ix.paginate(TextIndex::kDefaultPageTerms);
  size_t bytes = 0;
  for (const auto& p : paged.pages) {
    const auto b = p.to_canonical_cbor().value();
    bytes += b.size();
    // The root lists the hash of each page's encoding, in page order, so it can be encoded only
    // after this loop. Hashing the pages is therefore part of the timed build.
    paged.root.posting_pages.push_back(kelvora::Multihash::hash_bytes(b));
  }
  bytes += paged.root.to_canonical_cbor().value().size();
  return bytes;
}

sqlite3* fts5_build() { return kelvora::bench::fts5_build(corpus().docs, false); }

void build_ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build_and_encode());
}

void build_peer(benchmark::State& state) { kelvora::bench::fts5_build_loop(state, corpus().docs, false); }

// --- queries ----------------------------------------------------------------

const TextIndex& decoded_index() {
  // The index goes through its encoding and back, so queries run on the decoded form. No
  // vocabulary word is as short as "x", so the warming search matches no document.
  static const TextIndex ix = [] {
    const TextIndex built = TextIndex::build(corpus().docs, "kelvora.bm25", true, 1.2f, 0.75f, 0.5f);
    TextIndex d = TextIndex::decode(built.to_canonical_cbor().value()).value();
    // Warm: the lookup tables are built by the first search, as in the cache.
    (void)d.search(std::vector<std::string>{"x"}, 10);
    return d;
  }();
  return ix;
}

// One database, filled on the first call and shared by both peer query cases.
sqlite3* fts5_db() {
  static sqlite3* db = fts5_build();
  return db;
}

void query_ours(benchmark::State& state, const std::vector<std::string>* queries) {
  // Fetched before the loop, so building, decoding and warming the index stay out of the timing.
  const TextIndex& ix = decoded_index();
  size_t i = 0;
  size_t found = 0;
  for (auto _ : state) {
    // Queries are taken in turn and wrap around: with 512 of them, iteration 512 runs query 0
    // again.
    const auto terms = kelvora::text_index::tokenize((*queries)[i++ % queries->size()]);
    const auto hits = ix.search(terms, 10);
    found += hits.size();
    benchmark::DoNotOptimize(hits.data());
  }
  state.counters["hits/query"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void query_peer(benchmark::State& state, const std::vector<std::string>* queries) {
  std::vector<std::string> match;
  // Vocabulary words hold no space, so the first one is the separator: "abc def" becomes "abc OR
  // def". The words are lowercase and cannot be taken for FTS5's uppercase operators.
  for (const auto& s : *queries) match.push_back(s.substr(0, s.find(' ')) + " OR " + s.substr(s.find(' ') + 1));
  kelvora::bench::fts5_query_loop(state, fts5_db(), match);
}

// --- tokenizing -------------------------------------------------------------

void tokenize_ours(benchmark::State& state) {
  const auto& texts = corpus().texts;
  const size_t n = 10000;
  size_t bytes = 0;
  // Counts only the texts the loop reads; corpus().text_bytes covers all documents and would
  // overstate the rate.
  for (size_t d = 0; d < n; ++d) bytes += texts[d].size();
  for (auto _ : state) {
    size_t tokens = 0;
    for (size_t d = 0; d < n; ++d) tokens += kelvora::text_index::tokenize(texts[d]).size();
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void tokenize_sink_ours(benchmark::State& state) {
  const auto& texts = corpus().texts;
  const size_t n = 10000;
  size_t bytes = 0;
  for (size_t d = 0; d < n; ++d) bytes += texts[d].size();
  for (auto _ : state) {
    size_t tokens = 0;
    for (size_t d = 0; d < n; ++d) {
      // Adds up token lengths, not a token count, so the callback uses each view it is given and
      // no list of tokens is collected here.
      kelvora::text_index::for_each_token(texts[d], [&](std::string_view t) { tokens += t.size(); });
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void tokenize_peer(benchmark::State& state) {
  const auto& texts = corpus().texts;
  const size_t n = 10000;
  size_t bytes = 0;
  for (size_t d = 0; d < n; ++d) bytes += texts[d].size();
  for (auto _ : state) {
    size_t spaces = 0;
    for (size_t d = 0; d < n; ++d) {
      const char* p = texts[d].data();
      const char* end = p + texts[d].size();
      // Each search covers what is left of the text. At the end the length is 0, memchr returns
      // null and the loop stops.
      while ((p = static_cast<const char*>(std::memchr(p, ' ', static_cast<size_t>(end - p)))) != nullptr) {
        ++spaces;
        // Steps past the space just found; otherwise the next search would return it again.
        ++p;
      }
    }
    benchmark::DoNotOptimize(spaces);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// --- decoding ---------------------------------------------------------------

const std::vector<uint8_t>& index_bytes() {
  static const std::vector<uint8_t> b =
      TextIndex::build(corpus().docs, "kelvora.bm25", true, 1.2f, 0.75f, 0.5f).to_canonical_cbor().value();
  return b;
}

void decode_ours(benchmark::State& state) {
  // Encoded before the loop, so only decoding is timed, along with destroying the decoded index at
  // the end of each iteration.
  const auto& b = index_bytes();
  for (auto _ : state) {
    auto ix = TextIndex::decode(b);
    if (!ix) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(ix);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

void decode_peer(benchmark::State& state) {
  const auto& b = index_bytes();
  for (auto _ : state) {
    auto r = kelvora::cbor::check_canonical(b);
    if (!r) state.SkipWithError(("check_canonical failed: " + r.error().display()).c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// Initialised before main for its side effects; the value is unused. Printing the sizes already
// builds the corpus and the encoded index, outside any timed loop. Initialisers run in declaration
// order, so this must stay below kDocs, which the corpus reads.
const int registered = [] {
  std::fprintf(stderr, "documents: %zu x %zu tokens, vocabulary %zu, text %zu bytes, index object %zu bytes\n", kDocs,
               kTokensPerDoc, kVocabulary, corpus().text_bytes, index_bytes().size());
  benchmark::RegisterBenchmark("text_build/kelvora", build_ours)->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("text_build/peer", build_peer)->Unit(benchmark::kMillisecond)->Iterations(3);
  // The pointer refers to the static corpus, so it is still valid when the case runs after
  // registration.
  benchmark::RegisterBenchmark("text_query_zipf/kelvora", query_ours, &corpus().zipf_queries)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("text_query_zipf/peer", query_peer, &corpus().zipf_queries)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("text_query_uniform/kelvora", query_ours, &corpus().uniform_queries)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("text_query_uniform/peer", query_peer, &corpus().uniform_queries)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("tokenize_ascii/kelvora", tokenize_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tokenize_ascii/peer", tokenize_peer)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tokenize_ascii_sink/kelvora", tokenize_sink_ours)->Unit(benchmark::kMillisecond);
  // The same memchr scan registered under a second name, which gives the callback variant a peer
  // of its own.
  benchmark::RegisterBenchmark("tokenize_ascii_sink/peer", tokenize_peer)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("text_decode/kelvora", decode_ours)->Unit(benchmark::kMillisecond)->MinTime(3.0);
  benchmark::RegisterBenchmark("text_decode/peer", decode_peer)->Unit(benchmark::kMillisecond)->MinTime(3.0);
  return 0;
}();

}  // namespace
