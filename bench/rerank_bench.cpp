// Exact rerank of a pool of 500 candidates whose exact 128-dimensional f32
// vectors live in one VS object (Bao outboard stored) on a local-directory
// store with a warm page cache. Three shapes:
//   dense       the 500 records of a 500-record VS object (the whole bucket
//               is the pool), aligned sources;
//   sparse      500 records spread over a 20,000-record VS object, aligned
//               sources (the VS length follows from the bucket);
//   sparse_ref  the same records named by compressed references (HEAD and
//               the VS header are read too).
//
// Bytes: every byte the store hands back during one call (data, header and
// outboard) over the budget pool x 4 x dim plus the VS object's outboard;
// printed as read_ratio (target at most 1.1). The verified read fetches
// whole 1024-byte chunks and joins records at most 4096 bytes apart, so the
// ratio also shows what that costs for each shape.
//
// Time peer: the ranges our call asked of the store (recorded once), pread
// from the same files (each opened once per call) and each hashed with the
// BLAKE3 C library; printed as peer time / our time (target at least 0.75).
// Data lives under $KELVORA_BENCH_DIR (default /var/tmp) and is removed at exit.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "connector/bao.h"
#include "connector/fs.h"
#include "connector/outboard.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/iter/rerank.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "disk_peer.h"
#include "protocol/vector/vector_storage.h"
#include "store_peer.h"

namespace {

using namespace kelvora;
using iter::VectorCandidate;
namespace fsys = std::filesystem;

constexpr uint32_t kDim = 128;
constexpr uint32_t kRs = 4 * kDim;
constexpr size_t kPool = 500;
constexpr uint32_t kSparseRecords = 20'000;
constexpr std::string_view kModality = "embedding.f32.dim=128.bucketed";

const std::string* g_base = nullptr;
void remove_base() {
  if (g_base != nullptr) fsys::remove_all(*g_base);
}

struct Shape {
  std::vector<VectorCandidate> candidates;
  uint64_t budget = 0;
};

struct Store {
  std::string root;
  std::shared_ptr<bench::RangeRecordingConnector> counting;
  std::unique_ptr<kelvora::Dataset> handle;
  Multihash timeline = Multihash::hash_bytes(as_bytes("bench timeline"));
  ModalityTag tag = ModalityTag::parse(kModality).value();
  std::vector<float> query;
  Shape dense;
  Shape sparse;
  Shape sparse_ref;

  Store() : root(bench::bench_base("kelvora-rerank-bench")) {
    g_base = new std::string(root);
    std::atexit(remove_base);
    ConnectorHandle fs = FsConnector::open_root(root).value();
    counting = std::make_shared<bench::RangeRecordingConnector>(fs);
    handle = std::make_unique<kelvora::Dataset>(counting, kelvora::RefName::parse("main").value(), Schema{}, timeline,
                                                std::nullopt);

    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    std::vector<float> q(kDim);
    for (float& v : q) v = normal(rng);
    query = vector::l2_normalize(q);

    // Dense: every record of a 500-record VS object, in a shuffled pool order.
    const Multihash small = add_vs(*fs, kPool, rng);
    std::vector<uint32_t> all(kPool);
    for (uint32_t i = 0; i < kPool; ++i) all[i] = i;
    std::ranges::shuffle(all, rng);
    dense = aligned_shape(small, kPool, all);

    // Sparse: 500 distinct records of a 20,000-record VS object.
    const Multihash big = add_vs(*fs, kSparseRecords, rng);
    std::set<uint32_t> picked;
    while (picked.size() < kPool) picked.insert(static_cast<uint32_t>(rng() % kSparseRecords));
    std::vector<uint32_t> positions(picked.begin(), picked.end());
    std::ranges::shuffle(positions, rng);
    sparse = aligned_shape(big, kSparseRecords, positions);
    for (size_t i = 0; i < positions.size(); ++i) {
      VectorCandidate c;
      c.anchor = sparse.candidates[i].anchor;
      c.reference = iter::ReferenceExactSource{big, 128 + uint64_t{positions[i]} * kRs};
      sparse_ref.candidates.push_back(std::move(c));
    }
    sparse_ref.budget = sparse.budget;
  }

  Multihash add_vs(Connector& fs, uint32_t count, std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::vector<std::vector<uint8_t>> payloads(count, std::vector<uint8_t>(kRs));
    std::vector<ByteView> records;
    for (auto& p : payloads) {
      for (uint32_t d = 0; d < kDim; ++d) {
        const float v = normal(rng);
        std::memcpy(p.data() + 4 * d, &v, 4);
      }
      records.emplace_back(p);
    }
    const auto bytes = VectorStorage::encode(kModality, kRs, records).value();
    const Multihash address = Multihash::hash_bytes(bytes);
    if (!put_with_outboard(fs, ObjectKey::vectors(timeline, tag, address).to_path(), Bytes::copy_from(bytes),
                           PutPrecondition::none())) {
      std::abort();
    }
    return address;
  }

  // Candidates at `positions` of the VS object aligned with a bucket of
  // `count` records under a 160-byte header.
  static Shape aligned_shape(const Multihash& vs, uint32_t count, const std::vector<uint32_t>& positions) {
    Shape s;
    const uint64_t bucket_len = 160 + uint64_t{count} * (8 + kRs);
    for (uint32_t p : positions) {
      VectorCandidate c;
      c.anchor = 1000 + p;
      c.aligned = iter::AlignedExactSource{vs, p, bucket_len, kRs};
      s.candidates.push_back(std::move(c));
    }
    s.budget = positions.size() * uint64_t{kRs} + bao::outboard_size(128 + uint64_t{count} * kRs);
    return s;
  }

  std::vector<iter::ScoredCandidate> pool(const Shape& s) const {
    std::vector<iter::ScoredCandidate> out;
    out.reserve(s.candidates.size());
    for (size_t i = 0; i < s.candidates.size(); ++i) {
      out.push_back({&s.candidates[i], 1.0f - 0.001f * static_cast<float>(i), false});
    }
    return out;
  }

  iter::RerankRequest request() const {
    return iter::RerankRequest{query, kDim, &tag, handle.get(), RerankMode::Exact, true, true};
  }
};

Store& store() {
  static Store* s = new Store();
  return *s;
}

Result<std::vector<iter::ScoredCandidate>, DatasetError> rerank_once(Runtime& runtime, const Shape& shape) {
  Store& s = store();
  return runtime.block_on([&] { return iter::rerank_pool(s.pool(shape), s.request()); });
}

// The ranges of one of our calls, by file.
std::map<std::string, std::vector<ByteRange>> recorded_ranges(const Shape& shape) {
  Store& s = store();
  Runtime runtime(4);
  s.counting->record(true);
  auto got = rerank_once(runtime, shape);
  s.counting->record(false);
  if (!got) std::abort();
  return s.counting->recorded();
}

void run_ours(benchmark::State& state, const Shape& shape) {
  Store& s = store();
  Runtime runtime(4);
  {
    // Scores are the exact cosines, best first.
    auto got = rerank_once(runtime, shape);
    if (!got || got->size() != kPool) {
      state.SkipWithError(got ? "wrong pool size" : got.error().display().c_str());
      return;
    }
    for (size_t i = 0; i + 1 < got->size(); ++i) {
      if ((*got)[i].score < (*got)[i + 1].score) {
        state.SkipWithError("pool not sorted by exact score");
        return;
      }
    }
  }
  (void)s.counting->take_bytes();
  (void)s.counting->take_heads();
  uint64_t calls = 0;
  for (auto _ : state) {
    auto got = rerank_once(runtime, shape);
    if (!got) {
      state.SkipWithError(got.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->data());
    ++calls;
  }
  const double read = static_cast<double>(s.counting->take_bytes()) / static_cast<double>(calls);
  state.counters["bytes_read"] = read;
  state.counters["budget_bytes"] = static_cast<double>(shape.budget);
  state.counters["read_ratio"] = read / static_cast<double>(shape.budget);
  state.counters["heads"] = static_cast<double>(s.counting->take_heads()) / static_cast<double>(calls);
}

void run_peer(benchmark::State& state, const Shape& shape) {
  Store& s = store();
  const auto ranges = recorded_ranges(shape);
  std::vector<std::pair<std::string, std::vector<ByteRange>>> files;
  uint64_t total = 0;
  for (const auto& [path, list] : ranges) {
    files.emplace_back(s.root + "/" + path, list);
    for (const ByteRange& r : list) total += r.end - r.start;
  }
  for (auto _ : state) bench::pread_ranges_then_hash(files);
  state.counters["bytes_read"] = static_cast<double>(total);
}

void BM_Dense_Ours(benchmark::State& state) { run_ours(state, store().dense); }
void BM_Dense_Peer(benchmark::State& state) { run_peer(state, store().dense); }
void BM_Sparse_Ours(benchmark::State& state) { run_ours(state, store().sparse); }
void BM_Sparse_Peer(benchmark::State& state) { run_peer(state, store().sparse); }
void BM_SparseRef_Ours(benchmark::State& state) { run_ours(state, store().sparse_ref); }
void BM_SparseRef_Peer(benchmark::State& state) { run_peer(state, store().sparse_ref); }

}  // namespace

BENCHMARK(BM_Dense_Ours)->Name("rerank_500_dense_fs/kelvora")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dense_Peer)->Name("rerank_500_dense_fs/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sparse_Ours)->Name("rerank_500_sparse_fs/kelvora")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sparse_Peer)->Name("rerank_500_sparse_fs/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SparseRef_Ours)->Name("rerank_500_sparse_ref_fs/kelvora")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SparseRef_Peer)->Name("rerank_500_sparse_ref_fs/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
