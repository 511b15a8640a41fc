// The resolved vector query's reading and checking of its buckets against
// the plain work on the same bytes: 32 SpatialBuckets of 1.5 MB each (3,000
// records of 128-dimensional f32 vectors), every one probed.
// - local-directory store, warm page cache: query_resolved (16 fetches in
//   flight) against 16 threads that pread the same 32 files whole and hash
//   each with the BLAKE3 C library;
// - memory store: query_resolved against 16 threads that memcpy the same
//   bucket bytes and hash them.
// Both sides end with every bucket's bytes in hand and checked; ours also
// checks headers and lineage and builds the 96,000 candidate records. Our
// runs report the peak number of store gets in flight.
// Data lives under $KELVORA_BENCH_DIR (default /var/tmp) and is removed at exit.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connector/fs.h"
#include "connector/memory.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "protocol/lineage/builder.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/session/session.h"
#include "protocol/vector/query_resolved.h"
#include "protocol/vector/spatial_index.h"
#include "store_peer.h"

namespace {

using namespace kelvora;
namespace fsys = std::filesystem;

// Builds one complete store per connector and times a vector query over it against plain threads
// working on the same bytes. A Dataset writes its objects from the bottom up, index, buckets,
// Track, Manifest, because the later ones name the addresses of the earlier ones, and then opens a
// Session on the Manifest through a counting wrapper. The query side goes through that Session on
// a Runtime; the peer side uses the bucket paths and bytes the Dataset kept. The two benchmarks of
// a connector share one Dataset, so they work on the same buckets.
constexpr uint32_t kDim = 128;
// 520 bytes: the 512-byte vector plus 8 that are not part of the payload handed to
// SpatialBucket::encode, which gets the anchor beside it.
constexpr uint32_t kRecordSize = 8 + 4 * kDim;
constexpr uint32_t kRecordsPerBucket = 3000;  // 1.56 MB per bucket
constexpr int kBuckets = 32;
constexpr size_t kThreads = 16;
// The dimension is spelled out in the text, so a change of kDim has to be made here too.
constexpr std::string_view kModality = "embedding.f32.dim=128.bucketed";

const std::string& scratch_dir() { return kelvora::bench::run_base("kelvora-query-bench"); }

// Aborts when a write fails, since timings over a store that lacks an object would mean nothing.
void put(Connector& c, const std::string& path, ByteView bytes) {
  if (!c.put(path, Bytes::copy_from(bytes), PutPrecondition::none())) std::abort();
}

// A store holding one table, 32 buckets spread over its four cells, their
// Track and the Manifest; the session stands on that Manifest.
struct Dataset {
  // Setup writes go straight to this handle and bypass the counter; the session reads through
  // `counting`, which wraps it.
  ConnectorHandle store;
  std::unique_ptr<Session> session;
  Multihash timeline = Multihash::hash_bytes(as_bytes("bench timeline"));
  ModalityTag tag = ModalityTag::parse(kModality).value();
  // Parallel to bucket_bytes: entry i of both is the same bucket. The file peer takes the path
  // from one and the length from the other.
  std::vector<std::string> bucket_paths;
  std::vector<std::vector<uint8_t>> bucket_bytes;
  std::vector<float> query = std::vector<float>(kDim, 0.5f);

  std::shared_ptr<kelvora::bench::CountingStore> counting;

  // Fixed seeds for the index and the generator keep the data the same from run to run on one
  // standard library.
  explicit Dataset(ConnectorHandle c) : store(std::move(c)) {
    std::array<uint8_t, 32> seed{};
    seed.fill(3);
    const SpatialIndex index = lsh_cosine::default_index(kDim, 2, seed);
    const auto index_bytes = index.to_canonical_cbor().value();
    const Multihash index_address = Multihash::hash_bytes(index_bytes);
    put(*store, ObjectKey::spatial_index(index_address).to_path(), index_bytes);

    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    std::vector<SpatialBucketEntry> entries;
    uint64_t anchor = 1;
    const char* cells[] = {"00", "01", "10", "11"};
    for (int b = 0; b < kBuckets; ++b) {
      std::vector<std::vector<uint8_t>> payloads(kRecordsPerBucket, std::vector<uint8_t>(kRecordSize - 8));
      std::vector<BucketRecordInput> inputs;
      // Kept before the record loop advances the anchor, so [first, anchor) is the bucket's range:
      // bucket 0 holds 1 to 3000 and ends at 3001, where bucket 1 starts.
      const uint64_t first = anchor;
      for (auto& p : payloads) {
        for (uint32_t i = 0; i < kDim; ++i) {
          float v = normal(rng);
          std::memcpy(p.data() + 4 * i, &v, 4);
        }
        inputs.emplace_back(p, anchor++);
      }
      auto bytes = SpatialBucket::encode(kModality, kRecordSize, index_address, std::nullopt, inputs).value();
      // Cells are dealt out in turn by b % 4, not by where the vectors lie, so each of the four
      // gets 8 buckets. Size and hash are taken here, before the bytes are moved away below.
      SpatialBucketEntry e{SpatialKey::from_base2(cells[b % 4]).value(),
                           first,
                           anchor,
                           bytes.size(),
                           Multihash::hash_bytes(bytes),
                           std::nullopt,
                           std::nullopt};
      const std::string path = ObjectKey::spatial_bucket(timeline, tag, e.spatial_key, e.bucket_address).to_path();
      put(*store, path, bytes);
      bucket_paths.push_back(path);
      bucket_bytes.push_back(std::move(bytes));
      entries.push_back(std::move(e));
    }

    // After 32 buckets of 3,000 records the anchor stands at 96,001, one past the last record,
    // which closes the Track's range.
    Track track{std::string(kModality), timeline, 0, anchor, ObjectIndex(TrackEntries(entries)), std::nullopt};
    const auto track_bytes = track.encode_with_init_segment(ObjectKind::SpatialBucket).value();
    const Multihash track_address = Multihash::hash_bytes(track_bytes);
    put(*store, ObjectKey::track(timeline, tag, track_address).to_path(), track_bytes);

    ManifestFields registry;
    const std::vector<Multihash> tables = {index_address};
    registry.emplace_back(std::string(kModality),
                          RegistryEntry::embedding_value("kelvora.lsh-cosine", tables, std::nullopt, {}));
    TrackEntry binding = TrackEntry::create(timeline, "emb", std::string(kModality), track_address).value();
    binding = std::move(binding).with_kind("continuous", 0, anchor).value();
    auto seeded = LineageSeed::create({timeline}, std::move(registry), {}, std::nullopt, {binding}, {0}, {}).value();
    const Manifest manifest =
        LineageBuilder::from_seed(std::move(seeded), "kelvora/bench create", 1).value().finish().value();
    const auto manifest_bytes = manifest.encode().value();
    const Multihash manifest_address = Multihash::hash_bytes(manifest_bytes);
    put(*store, ObjectKey::manifest(manifest_address).to_path(), manifest_bytes);
    counting = std::make_shared<kelvora::bench::CountingStore>(store);
    session = std::make_unique<Session>(counting, std::make_shared<ObjectCache>());
    session->set_current_manifest(manifest_address);
  }

  // The count must be exactly 32 * 3,000 = 96,000; a query that left out a bucket would otherwise
  // just look fast.
  void query_once(benchmark::State& state) {
    auto got = query_resolved::query_resolved(*session, timeline, tag, query, 0, ~uint64_t{0}, 32, 2, kThreads);
    if (!got || got->size() != size_t{kBuckets} * kRecordsPerBucket) {
      state.SkipWithError(got ? "wrong record count" : got.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->data());
  }
};

// Built on the first call, which comes before the timing loop, so a filtered run pays only for the
// store it uses. The object is not deleted, so its destructor does not run at exit.
Dataset& fs_dataset() {
  static Dataset* d = new Dataset(FsConnector::open_root(scratch_dir()).value());
  return *d;
}
Dataset& memory_dataset() {
  static Dataset* d = new Dataset(MemoryConnector::create());
  return *d;
}

// Runs work(i) for i in [0, 32) on 16 threads.
template <class Work>
void on_threads(Work&& work) {
  // Each next++ hands out one index, so no bucket is done twice. A thread leaves after drawing one
  // index past the end, so the counter finishes at 32 + 16 = 48.
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kBuckets; i = next++) work(i);
    });
  }
  // The threads hold references to `next` and `work`, so they must end before this function
  // returns.
  for (auto& t : threads) t.join();
}

// Writes BLAKE3_OUT_LEN bytes, so `out` must have room for them.
void hash(const uint8_t* data, size_t len, uint8_t* out) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, len);
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
}

void set_counters(benchmark::State& state) {
  // One bucket counts 160 + 520 * 3,000 = 1,560,160 bytes, an iteration 49,925,120. Both sides use
  // the same figure, which keeps their throughputs comparable.
  state.SetBytesProcessed(state.iterations() * int64_t{kBuckets} * (160 + int64_t{kRecordSize} * kRecordsPerBucket));
}

void BM_Fs_Ours(benchmark::State& state) {
  Dataset& d = fs_dataset();
  // Made once outside the loop, so starting the runtime is not timed.
  Runtime runtime(kThreads);
  // The Dataset outlives this call, so the peak of an earlier run has to be cleared first.
  d.counting->reset();
  for (auto _ : state) runtime.block_on([&] { d.query_once(state); });
  set_counters(state);
  state.counters["peak_gets_in_flight"] = d.counting->peak();
}

void BM_Fs_Peer(benchmark::State& state) {
  Dataset& d = fs_dataset();
  const std::string root = scratch_dir() + "/";
  for (auto _ : state) {
    // One slot per bucket: each index goes to a single thread, so the threads write without a
    // lock.
    std::array<std::array<uint8_t, BLAKE3_OUT_LEN>, kBuckets> digests{};
    on_threads([&](int i) {
      const int fd = ::open((root + d.bucket_paths[i]).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      const size_t len = d.bucket_bytes[i].size();
      std::vector<uint8_t> buf(len);
      size_t done = 0;
      // pread may return fewer bytes than asked, so it is repeated from the offset reached. A
      // return of 0 means the file is shorter than expected and aborts instead of looping forever.
      while (done < len) {
        const ssize_t n = ::pread(fd, buf.data() + done, len - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
      }
      ::close(fd);
      hash(buf.data(), len, digests[i].data());
    });
    benchmark::DoNotOptimize(digests.data());
  }
  set_counters(state);
}

void BM_Memory_Ours(benchmark::State& state) {
  Dataset& d = memory_dataset();
  Runtime runtime(kThreads);
  d.counting->reset();
  for (auto _ : state) runtime.block_on([&] { d.query_once(state); });
  set_counters(state);
  state.counters["peak_gets_in_flight"] = d.counting->peak();
}

void BM_Memory_Peer(benchmark::State& state) {
  Dataset& d = memory_dataset();
  for (auto _ : state) {
    std::array<std::array<uint8_t, BLAKE3_OUT_LEN>, kBuckets> digests{};
    on_threads([&](int i) {
      const auto& src = d.bucket_bytes[i];
      std::vector<uint8_t> buf(src.size());
      std::memcpy(buf.data(), src.data(), src.size());
      hash(buf.data(), buf.size(), digests[i].data());
    });
    benchmark::DoNotOptimize(digests.data());
  }
  set_counters(state);
}

}  // namespace

// Real time is used because the work runs on other threads, which the main thread's CPU time would
// miss. The text before "/kelvora" and "/peer" must match for the two runs to be paired.
BENCHMARK(BM_Fs_Ours)->Name("query_resolved_32x1.5mb_fs/kelvora")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fs_Peer)->Name("query_resolved_32x1.5mb_fs/peer")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_Ours)->Name("query_resolved_32x1.5mb_memory/kelvora")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_Peer)->Name("query_resolved_32x1.5mb_memory/peer")->UseRealTime()->Unit(benchmark::kMillisecond);
