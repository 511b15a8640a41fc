// Exact per-anchor resolution of 100 anchors over 64 SpatialBuckets of
// 1,000 records of 128-dimensional f32 vectors (520 KB each), each with its
// VS sidecar (Bao outboard stored), on a local-directory store with a warm
// page cache. Two request shapes: 100 anchors spread over the field, and
// 100 anchors of one bucket.
//
// Bytes: every byte the store hands back during one call (Track, buckets,
// sidecar records, outboard nodes) over the budget, i.e. the whole touched
// buckets plus the union of the 1 KiB-aligned sidecar spans holding the
// requested records; printed as read_ratio (target at most 1.1).
//
// Time peer: the same buckets pread whole and hashed with the BLAKE3 C
// library (4 threads, as our 4 bucket reads in flight), then the same
// aligned sidecar spans pread (each sidecar opened once) and hashed, so
// both sides end with the same bytes in hand and hashed. Our runs report the
// peak number of store reads in flight.
// Data lives under $KELVORA_BENCH_DIR (default /var/tmp) and is removed at exit.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/fs.h"
#include "connector/outboard.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/iter/exact_resolve.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/vector_storage.h"
#include "store_peer.h"
#include "dataset/view_install.h"

namespace {

using namespace kelvora;
namespace fsys = std::filesystem;

constexpr uint32_t kDim = 128;
// Four bytes per f32, so 512 bytes per vector in a sidecar.
constexpr uint32_t kVsRecord = 4 * kDim;
constexpr uint32_t kRecordsPerBucket = 1000;
constexpr uint64_t kBuckets = 64;
constexpr size_t kAnchors = 100;
// Sidecar reads are budgeted in aligned blocks of this size, each as long as two records.
constexpr uint64_t kSpan = 1024;
// The dimension in this text has to agree with kDim; changing one without the other would describe
// the payloads wrongly.
constexpr std::string_view kModality = "embedding.f32.dim=128.bucketed";

const std::string& scratch_dir() { return kelvora::bench::run_base("kelvora-exact-bench"); }

// Forwards to a backend; counts the bytes handed back and the peak number
// of reads in flight.
class CountingConnector final : public Connector {
 public:
  explicit CountingConnector(ConnectorHandle inner) : inner_(std::move(inner)) {}

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    return inner_->put(path, std::move(body), precondition);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    enter();
    auto r = inner_->get(path, range);
    --in_flight_;
    // Only bytes that were actually returned count; a failed read adds nothing but still leaves
    // the in-flight count.
    if (r) bytes_ += r->bytes.size();
    return r;
  }
  // Forwarded as one call, so it counts as a single read in flight however many ranges it asks
  // for, while the bytes of every range are added.
  Result<std::vector<Bytes>, ConnectorError> get_ranges(std::string_view path,
                                                        std::span<const ByteRange> ranges) override {
    enter();
    auto r = inner_->get_ranges(path, ranges);
    --in_flight_;
    if (r) {
      for (const Bytes& b : *r) bytes_ += b.size();
    }
    return r;
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner_->head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }

  // Reads and clears in one step. run_ours uses this to discard the warm-up call's bytes before
  // its loop and to collect the loop's bytes after it.
  uint64_t take_bytes() { return bytes_.exchange(0); }
  int take_peak() { return peak_.exchange(0); }

 private:
  // Called before the backend is asked, so the count includes this read. A failed exchange
  // refreshes `seen`, and the loop ends when the stored peak is no lower than this read's count.
  void enter() {
    const int now = ++in_flight_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  ConnectorHandle inner_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_{0};
};

void put(Connector& c, const std::string& path, ByteView bytes, bool outboard = false) {
  Bytes body = Bytes::copy_from(bytes);
  auto r =
      outboard ? put_with_outboard(c, path, body, PutPrecondition::none()) : c.put(path, body, PutPrecondition::none());
  if (!r) std::abort();
}

// A request and what it needs: the files of the touched buckets and the
// aligned spans of each touched sidecar.
struct Request {
  std::vector<TimeAnchor> anchors;
  std::vector<size_t> buckets;
  // Sets keyed by bucket, so a span shared by two neighbouring records is listed, budgeted and
  // read by the peer only once.
  std::map<size_t, std::set<std::pair<uint64_t, uint64_t>>> spans;
  uint64_t budget = 0;
};

struct Store {
  std::string root;
  // Only the dataset handle reads through this wrapper. The constructor writes its objects
  // straight to the file store, so the setup never shows up in the counters.
  std::shared_ptr<CountingConnector> counting;
  std::unique_ptr<kelvora::Dataset> handle;
  Multihash timeline = Multihash::hash_bytes(as_bytes("bench timeline"));
  ModalityTag tag = ModalityTag::parse(kModality).value();
  std::vector<std::string> bucket_paths;
  std::vector<uint64_t> bucket_sizes;
  std::vector<std::string> vs_paths;
  // One size serves for all sidecars, since each holds the same number of records of the same
  // length. plan() needs it, so requests are planned after the buckets are written.
  uint64_t vs_size = 0;
  Request spread;
  Request one_bucket;

  // Builds from the leaves up, because each object is addressed by the hash of its bytes: buckets
  // and sidecars first, then the Track that lists them, then the Manifest that binds the Track,
  // and last the handle and the two requests.
  Store() : root(scratch_dir()) {
    ConnectorHandle fs = FsConnector::open_root(root).value();
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    std::vector<SpatialBucketEntry> entries;
    for (uint64_t b = 0; b < kBuckets; ++b) {
      // Owns the record bytes for this bucket. `inputs` and `records` are built over these
      // buffers, which are sized up front and must outlive both encode calls.
      std::vector<std::vector<uint8_t>> payloads(kRecordsPerBucket, std::vector<uint8_t>(kVsRecord));
      std::vector<BucketRecordInput> inputs;
      std::vector<ByteView> records;
      for (uint32_t i = 0; i < kRecordsPerBucket; ++i) {
        for (uint32_t d = 0; d < kDim; ++d) {
          const float v = normal(rng);
          std::memcpy(payloads[i].data() + 4 * d, &v, 4);
        }
        inputs.emplace_back(payloads[i], anchor(b, i));
        records.emplace_back(payloads[i]);
      }
      const auto bytes = SpatialBucket::encode(kModality, 8 + kVsRecord, Multihash::hash_bytes(as_bytes("index")),
                                               std::nullopt, inputs)
                             .value();
      const auto vs = VectorStorage::encode(kModality, kVsRecord, records).value();
      // All buckets share one spatial key and are told apart by anchor range and address. Ranges
      // are contiguous: bucket 2 covers 20,000 up to 30,000, where bucket 3 begins.
      SpatialBucketEntry e{SpatialKey::from_base2("01").value(), anchor(b, 0), anchor(b + 1, 0),         bytes.size(),
                           Multihash::hash_bytes(bytes),         std::nullopt, Multihash::hash_bytes(vs)};
      bucket_paths.push_back(ObjectKey::spatial_bucket(timeline, tag, e.spatial_key, e.bucket_address).to_path());
      bucket_sizes.push_back(bytes.size());
      vs_paths.push_back(ObjectKey::vectors(timeline, tag, *e.rerank_storage_hash).to_path());
      vs_size = vs.size();
      put(*fs, bucket_paths.back(), bytes);
      // Only the sidecar gets an outboard, since it is the object read in spans; the buckets are
      // fetched whole.
      put(*fs, vs_paths.back(), vs, true);
      entries.push_back(std::move(e));
    }

    // The first anchor past the last bucket, 64 * 10,000 = 640,000. The Track and its binding both
    // use it as their end.
    const uint64_t end = anchor(kBuckets, 0);
    Track track{std::string(kModality), timeline, 0, end, ObjectIndex(TrackEntries(entries)), std::nullopt};
    const auto track_bytes = dataset::encode_track_with_init_segment(track).value();
    const Multihash track_address = Multihash::hash_bytes(track_bytes);
    put(*fs, ObjectKey::track(timeline, tag, track_address).to_path(), track_bytes);
    TrackEntry binding = TrackEntry::create(timeline, "emb", std::string(kModality), track_address).value();
    binding = std::move(binding).with_kind("continuous", 0, end).value();
    auto seeded = LineageSeed::create({timeline}, {}, {}, std::nullopt, {binding}, {0}, {}).value();
    const Manifest manifest =
        LineageBuilder::from_seed(std::move(seeded), "kelvora/bench create", 1).value().finish().value();
    const auto manifest_bytes = manifest.encode().value();
    const Multihash manifest_address = Multihash::hash_bytes(manifest_bytes);
    put(*fs, ObjectKey::manifest(manifest_address).to_path(), manifest_bytes);

    Schema schema;
    if (!schema.add_field({"emb", true, FieldKind::Embedding{kDim, "kelvora.lsh-cosine", {}, {}, {}, true, {}}})) {
      std::abort();
    }
    counting = std::make_shared<CountingConnector>(fs);
    handle = std::make_unique<kelvora::Dataset>(counting, kelvora::RefName::parse("main").value(), std::move(schema),
                                                timeline, manifest_address);
    // The dataset is assembled by hand rather than through its write calls, so the field's Track
    // is entered in the view here.
    ViewInstaller::edit(*handle, [&](DatasetView& v) {
      v.field_tracks.insert_or_assign("emb", FieldTrack{track_address, std::string(kModality), {}});
    });

    // A set, so that drawing the same record twice doesn't count and the request ends up with
    // exactly 100 distinct anchors.
    std::set<std::pair<uint64_t, uint32_t>> picked;
    while (picked.size() < kAnchors) picked.emplace(rng() % kBuckets, rng() % kRecordsPerBucket);
    spread = plan(std::vector(picked.begin(), picked.end()));
    std::vector<std::pair<uint64_t, uint32_t>> within;
    // Picks records 0, 7, 14 up to 693 of bucket 7, all below the 1,000 records it holds.
    for (uint32_t i = 0; i < kAnchors; ++i) within.emplace_back(7, i * 7);
    one_bucket = plan(within);
  }

  // Record 42 of bucket 3 is anchor 30,042. The step of 10,000 is larger than the records per
  // bucket, so two buckets never share an anchor.
  static TimeAnchor anchor(uint64_t bucket, uint32_t record) { return bucket * 10'000 + record; }

  Request plan(std::vector<std::pair<uint64_t, uint32_t>> records) {
    // The anchors arrive neither sorted nor grouped by bucket. The fixed seed keeps that order the
    // same in each run.
    std::shuffle(records.begin(), records.end(), std::mt19937(9));
    Request r;
    std::set<size_t> buckets;
    for (const auto& [b, i] : records) {
      r.anchors.push_back(anchor(b, i));
      buckets.insert(b);
      // Record 0 starts at byte 128 of the sidecar and the others follow without gaps, so record 1
      // lies at 640 to 1152.
      const uint64_t start = 128 + uint64_t{i} * kVsRecord;
      const uint64_t end = start + kVsRecord;
      // Rounds the start down to a block and walks until the record is covered. Record 1 (640 to
      // 1152) needs blocks 0 to 1024 and 1024 to 2048. The last block is cut at the end of the
      // file, so the peer never reads past it.
      for (uint64_t s = start / kSpan * kSpan; s < end; s += kSpan) r.spans[b].emplace(s, std::min(s + kSpan, vs_size));
    }
    r.buckets.assign(buckets.begin(), buckets.end());
    // A bucket is charged once, however many of the anchors fall into it, because it is read
    // whole.
    for (size_t b : r.buckets) r.budget += bucket_sizes[b];
    for (const auto& [b, spans] : r.spans) {
      for (const auto& [s, e] : spans) r.budget += e - s;
    }
    return r;
  }
};

// Built on first use and then shared by all four benchmarks. The call sits in the arguments of
// run_ours and run_peer, so the build happens before any timed loop.
Store& store() {
  static Store* s = new Store();
  return *s;
}

void hash(const uint8_t* data, size_t len, uint8_t* out) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, len);
  blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
}

int open_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Aborting keeps a wrong path from passing as a very fast peer.
  if (fd < 0) std::abort();
  return fd;
}

// The size of `buf` sets how much to read. One pread may return less than asked, so the loop
// continues at the advanced offset. End of file and errors both abort, which means a full buffer
// is guaranteed on return.
void pread_all(int fd, uint64_t offset, std::vector<uint8_t>& buf) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

void run_ours(benchmark::State& state, const Request& r) {
  Store& s = store();
  Runtime runtime(4);
  // The first call also loads the Manifest into the handle's state.
  (void)exact_resolve::resolve_anchors(*s.handle, "emb", r.anchors);
  (void)s.counting->take_bytes();
  (void)s.counting->take_peak();
  // Counted here so that the byte total can be divided into bytes per call.
  uint64_t calls = 0;
  for (auto _ : state) {
    auto got = runtime.block_on([&] { return exact_resolve::resolve_anchors(*s.handle, "emb", r.anchors); });
    // A short result would make our side look faster, so the count is checked along with the
    // error.
    if (!got || got->size() != r.anchors.size()) {
      state.SkipWithError(got ? "wrong result count" : got.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->data());
    ++calls;
  }
  const double read = static_cast<double>(s.counting->take_bytes()) / static_cast<double>(calls);
  state.counters["bytes_read"] = read;
  state.counters["budget_bytes"] = static_cast<double>(r.budget);
  // 1.0 means the store returned exactly the touched buckets and spans; Track and outboard reads
  // push it above that.
  state.counters["read_ratio"] = read / static_cast<double>(r.budget);
  state.counters["buckets"] = static_cast<double>(r.buckets.size());
  state.counters["peak_reads_in_flight"] = s.counting->take_peak();
}

void run_peer(benchmark::State& state, const Request& r) {
  Store& s = store();
  const std::string root = s.root + "/";
  for (auto _ : state) {
    // Sized before the threads start, so each thread writes only the slots of the buckets it took
    // and no lock is needed.
    std::vector<std::array<uint8_t, BLAKE3_OUT_LEN>> digests(r.buckets.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        // Each increment hands out one bucket index to one thread, and a thread stops when the
        // index passes the end. With a single bucket, one thread does the work and the other three
        // finish at once.
        for (size_t k = next++; k < r.buckets.size(); k = next++) {
          const size_t b = r.buckets[k];
          std::vector<uint8_t> buf(s.bucket_sizes[b]);
          const int fd = open_file(root + s.bucket_paths[b]);
          pread_all(fd, 0, buf);
          ::close(fd);
          hash(buf.data(), buf.size(), digests[k].data());
        }
      });
    }
    // Joining first makes the span reads start after all buckets are done, and makes the digests
    // complete before they are used.
    for (auto& t : threads) t.join();
    // Overwritten by each span; only the hashing work matters, and DoNotOptimize keeps the
    // compiler from dropping it.
    std::array<uint8_t, BLAKE3_OUT_LEN> span_digest{};
    for (const auto& [b, spans] : r.spans) {
      const int fd = open_file(root + s.vs_paths[b]);
      for (const auto& [start, end] : spans) {
        std::vector<uint8_t> buf(end - start);
        pread_all(fd, start, buf);
        hash(buf.data(), buf.size(), span_digest.data());
        benchmark::DoNotOptimize(span_digest.data());
      }
      ::close(fd);
    }
    benchmark::DoNotOptimize(digests.data());
  }
}

void BM_Spread_Ours(benchmark::State& state) { run_ours(state, store().spread); }
void BM_Spread_Peer(benchmark::State& state) { run_peer(state, store().spread); }
void BM_OneBucket_Ours(benchmark::State& state) { run_ours(state, store().one_bucket); }
void BM_OneBucket_Peer(benchmark::State& state) { run_peer(state, store().one_bucket); }

}  // namespace

// Wall-clock time is needed because much of the work runs on other threads, which the CPU time of
// the calling thread would leave out.
BENCHMARK(BM_Spread_Ours)->Name("resolve_100_spread_fs/kelvora")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spread_Peer)->Name("resolve_100_spread_fs/peer")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneBucket_Ours)->Name("resolve_100_one_bucket_fs/kelvora")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneBucket_Peer)->Name("resolve_100_one_bucket_fs/peer")->UseRealTime()->Unit(benchmark::kMillisecond);
