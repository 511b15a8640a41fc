// The scoring stage of a top-K vector query against the plain work on the
// same bytes: 1,000,000 raw 128-dimensional f32 candidates of a cosine field
// (no compressor, no rerank), all visible.
// - ours: iter::score_candidates with the query's visibility predicate (an
//   empty tombstone set, no restriction) and a pool of 50: every candidate
//   decoded, normalised and summed against the query, then ordered and cut;
// - peer: a plain loop that decodes each record, normalises it and sums its
//   dot product with the query in f32, in index order, into a score array;
//   like ours it takes the dimension at run time.
// Both sides read the same 512 MB of little-endian records.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ratio_main.h"

#include "connector/memory.h"
#include "core/bytes.h"
#include "core/endian.h"
#include "core/modality.h"
#include "dataset/dataset.h"
#include "dataset/iter/dataset_query_vector.h"
#include "dataset/iter/visibility.h"
#include "dataset/vector.h"
#include "dataset/view.h"

namespace {

using namespace kelvora;

constexpr uint32_t kDim = 128;
constexpr size_t kRecordBytes = 4 * kDim;
const size_t kCandidates = kelvora::bench::sized<size_t>(1'000'000, 100'000);
constexpr uint64_t kPool = 50;

struct Fixture {
  Bytes records;
  std::vector<iter::VectorCandidate> candidates;
  std::vector<float> query;

  Fixture() {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<uint8_t> bytes(kCandidates * kRecordBytes);
    for (size_t i = 0; i < kCandidates * kDim; ++i) {
      store_le<uint32_t>(bytes.data() + 4 * i, std::bit_cast<uint32_t>(normal(rng)));
    }
    records = Bytes(std::move(bytes));
    candidates.resize(kCandidates);
    for (size_t i = 0; i < kCandidates; ++i) {
      candidates[i].anchor = i;
      candidates[i].payload = records.slice(i * kRecordBytes, (i + 1) * kRecordBytes);
      candidates[i].position = static_cast<uint32_t>(i % 3000);
    }
    std::vector<float> q(kDim);
    for (float& v : q) v = normal(rng);
    query = vector::l2_normalize(q);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Score_Ours(benchmark::State& state) {
  Fixture& f = fixture();
  const ModalityTag modality = ModalityTag::parse("embedding.f32.dim=128.bucketed").value();
  const Dataset dataset(MemoryConnector::create(), RefName::parse("main").value(), Schema{}, Multihash::hash_bytes({}),
                        std::nullopt);
  const TombstoneSet tombstones;
  const iter::QueryVisibility visible = iter::query_visibility(tombstones, nullptr);
  iter::ScoreRequest request;
  request.cold = f.candidates;
  request.query = f.query;
  request.visible = [&visible](TimeAnchor anchor) { return visible(anchor); };
  request.pool = kPool;
  request.modality = &modality;
  request.dim = kDim;
  request.rerank_mode = RerankMode::Inherit;
  request.dataset = &dataset;
  for (auto _ : state) {
    auto scored = iter::score_candidates(request);
    if (!scored || scored->size() != kPool) {
      state.SkipWithError("scoring failed");
      break;
    }
    benchmark::DoNotOptimize(scored->front().score);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCandidates));
}

void BM_Score_Peer(benchmark::State& state) {
  Fixture& f = fixture();
  const float* q = f.query.data();
  // The dimension is a run-time value, as it is for the query.
  const size_t dim = f.query.size();
  const size_t record_bytes = 4 * dim;
  std::vector<float> v(dim);
  std::vector<float> scores(kCandidates);
  for (auto _ : state) {
    const uint8_t* p = f.records.view().data();
    for (size_t r = 0; r < kCandidates; ++r, p += record_bytes) {
      float sum = 0.0f;
      for (size_t i = 0; i < dim; ++i) {
        v[i] = std::bit_cast<float>(load_le<uint32_t>(p + 4 * i));
        sum += v[i] * v[i];
      }
      const float norm = std::sqrt(sum);
      float dot = 0.0f;
      for (size_t i = 0; i < dim; ++i) dot += q[i] * (v[i] / norm);
      scores[r] = dot;
    }
    benchmark::DoNotOptimize(scores.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCandidates));
}

}  // namespace

BENCHMARK(BM_Score_Ours)->Name("score_1m_raw_128d/kelvora")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Score_Peer)->Name("score_1m_raw_128d/peer")->UseRealTime()->Unit(benchmark::kMillisecond);
