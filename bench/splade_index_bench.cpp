// SPLADE indexes over 100,000 documents of 100 active terms each (term ids
// drawn from a Zipf distribution over a 30,522-term vocabulary, distinct
// within a document; weights uniform in (0, 3]; documents in shuffled anchor
// order):
// - splade_build: SpladeIndex::build of the documents, against a plain
//   std::sort of the same (term, anchor, weight) triples by (term, anchor),
//   the triples gathered from the documents inside the timed region.
// - splade_decode: SpladeIndex::decode of the built index's bytes (MB/s),
//   against cbor::check_canonical of the same bytes (which walks every item
//   and does not look at key order, so it accepts this object).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "core/cbor.h"
#include "protocol/text/splade_index.h"
#include "ratio_main.h"

namespace {

using kelvora::SpladeDocument;
using kelvora::SpladeEntry;
using kelvora::SpladeIndex;

// A seeded generator makes one corpus, which is built once and shared by all four benchmarks. The
// build pair turns its documents into an index or into a sorted array of triples; the decode pair
// reads the canonical bytes of an index built with the same arguments. Corpus and bytes are both
// created during start-up, when registration prints the index size, so no timed loop pays for
// them.
const size_t kDocs = kelvora::bench::sized<size_t>(100000, 10000);
constexpr size_t kTermsPerDoc = 100;
constexpr uint32_t kVocabulary = 30522;

// `docs` holds spans into `entries`. Moving a Corpus keeps them valid because the vector's buffer
// moves along, but a copy's spans would still point into the original.
struct Corpus {
  std::vector<SpladeEntry> entries;
  std::vector<SpladeDocument> docs;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    std::mt19937_64 rng(20240612);
    std::vector<double> cdf(kVocabulary);
    double sum = 0;
    // Rank r has weight 1/(r+1), so the running sums begin 1, 1.5, 1.833. Dividing by the total
    // makes the last value exactly 1.
    for (uint32_t r = 0; r < kVocabulary; ++r) cdf[r] = (sum += 1.0 / static_cast<double>(r + 1));
    for (double& v : cdf) v /= sum;
    std::vector<uint32_t> ids(kVocabulary);
    std::iota(ids.begin(), ids.end(), 0u);
    // Shuffling the map from rank to term id keeps the frequent terms from all having the lowest
    // ids.
    std::shuffle(ids.begin(), ids.end(), rng);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::uniform_real_distribution<float> w(0.001f, 3.0f);
    out.entries.reserve(kDocs * kTermsPerDoc);
    std::vector<uint8_t> used(kVocabulary);
    for (size_t d = 0; d < kDocs; ++d) {
      std::vector<uint32_t> doc;
      while (doc.size() < kTermsPerDoc) {
        // Picks the first rank whose cumulative value reaches the draw. With three ranks the table
        // would be 0.545, 0.818, 1, and a draw of 0.6 gives rank 1. The clamp keeps the index
        // inside the table.
        const size_t r = std::min<size_t>(
            static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin()), kVocabulary - 1);
        // A rank already in this document is drawn again. The loop ends because a document needs
        // far fewer terms than the vocabulary holds.
        if (used[r]) continue;
        used[r] = 1;
        doc.push_back(static_cast<uint32_t>(r));
      }
      for (const uint32_t r : doc) {
        // Clearing just the ranks this document used leaves the table zeroed for the next one
        // without a pass over the whole vocabulary.
        used[r] = 0;
        out.entries.push_back({ids[r], w(rng)});
      }
    }
    // Anchors are distinct, running from 1000 to 1000 + kDocs - 1, and each document has distinct
    // terms, so no (term, anchor) pair occurs twice.
    std::vector<uint64_t> anchors(kDocs);
    std::iota(anchors.begin(), anchors.end(), uint64_t{1000});
    std::shuffle(anchors.begin(), anchors.end(), rng);
    // Spans are taken only once `entries` is complete, since growth could move its buffer.
    // Document 2 covers entries 200 to 299.
    for (size_t d = 0; d < kDocs; ++d) {
      out.docs.push_back({anchors[d], std::span(out.entries).subspan(d * kTermsPerDoc, kTermsPerDoc)});
    }
    return out;
  }();
  return c;
}

// --- build ------------------------------------------------------------------

void build_ours(benchmark::State& state) {
  for (auto _ : state) {
    SpladeIndex ix = SpladeIndex::build(corpus().docs, 256, std::nullopt);
    benchmark::DoNotOptimize(ix.terms.data());
    // The index is moved into an inner scope that ends while the clock is stopped, which keeps its
    // release out of the measurement.
    state.PauseTiming();
    { SpladeIndex gone = std::move(ix); }
    state.ResumeTiming();
  }
}

struct Triple {
  uint32_t term;
  uint64_t anchor;
  float weight;
};

void build_peer(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Triple> triples;
    triples.reserve(kDocs * kTermsPerDoc);
    for (const SpladeDocument& d : corpus().docs) {
      for (const SpladeEntry& e : d.vector) triples.push_back({e.term_id, d.doc_anchor, e.weight});
    }
    // Weight is not compared: the pairs are unique, so the order is fully determined and an
    // unstable sort is enough.
    std::sort(triples.begin(), triples.end(), [](const Triple& a, const Triple& b) {
      return a.term != b.term ? a.term < b.term : a.anchor < b.anchor;
    });
    benchmark::DoNotOptimize(triples.data());
    state.PauseTiming();
    { std::vector<Triple> gone = std::move(triples); }
    state.ResumeTiming();
  }
}

// --- decoding ---------------------------------------------------------------

const std::vector<uint8_t>& index_bytes() {
  static const std::vector<uint8_t> b =
      SpladeIndex::build(corpus().docs, 256, std::nullopt).to_canonical_cbor().value();
  return b;
}

void decode_ours(benchmark::State& state) {
  const auto& b = index_bytes();
  for (auto _ : state) {
    auto ix = SpladeIndex::decode(b);
    if (!ix) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(ix);
    state.PauseTiming();
    { auto gone = std::move(ix); }
    state.ResumeTiming();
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

const int registered = [] {
  // Asking for the size here forces the corpus and the index to be built before any benchmark
  // runs, even if a filter selects just one. The constants it needs are defined earlier in this
  // file and so are already initialised.
  std::fprintf(stderr, "documents: %zu x %zu terms, vocabulary %u, index object %zu bytes\n", kDocs, kTermsPerDoc,
               kVocabulary, index_bytes().size());
  benchmark::RegisterBenchmark("splade_build/kelvora", build_ours)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("splade_build/peer", build_peer)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("splade_decode/kelvora", decode_ours)->Unit(benchmark::kMillisecond)->MinTime(3.0);
  benchmark::RegisterBenchmark("splade_decode/peer", decode_peer)->Unit(benchmark::kMillisecond)->MinTime(3.0);
  return 0;
}();

}  // namespace
