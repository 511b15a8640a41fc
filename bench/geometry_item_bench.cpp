// Geometry Items, written and read:
//  - publish_geometry_cells of 1,000,000 random point records at depth 4
//    (4,096 cells, paged) into a fresh dataset on a memory store, against
//    std::sort of the same (cell key, record) pairs plus the BLAKE3 C hasher
//    over the sorted records (the payload bytes); the keys are computed
//    before the peer's clock starts;
//  - extend_cell_prefix of a whole 1 MiB cell (104,857 points) on a
//    local-directory store with a warm page cache, each time on a reader
//    with empty caches, against pread of the cell's byte range into a fresh
//    buffer plus the BLAKE3 C hasher of it;
//  - the same cell read in two overlapping extensions (the second starts
//    inside a chunk the first fetched), counting the 1 KiB chunks each
//    fetches and those fetched twice.
// Store data lives under $KELVORA_BENCH_DIR (default /var/tmp), removed at exit.
#include <benchmark/benchmark.h>
#include <blake3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "connector/bao.h"
#include "connector/fs.h"
#include "connector/memory.h"
#include "core/endian.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/geometry/publish.h"
#include "dataset/geometry/reader.h"
#include "dataset/schema.h"
#include "disk_peer.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

using namespace kelvora;

const size_t kPoints = bench::sized<size_t>(1'000'000, 100'000);
constexpr uint8_t kDepth = 4;
constexpr uint64_t kWidth = 10;
// The most points one cell holds: 1,048,570 bytes.
constexpr size_t kCellPoints = kGeometryCellMaxBytes / kWidth;
// The first of the two overlapping extensions ends inside chunk 488.
constexpr uint64_t kFirstBudget = 500'000;
constexpr std::array<uint8_t, 16> kNonce = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};
constexpr std::array<double, 3> kOrigin = {0.0, 0.0, 0.0};
constexpr std::array<double, 3> kStep = {0.001, 0.001, 0.001};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "geometry item bench: %s\n", what.c_str());
  std::abort();
}

// `n` point records at uniformly random coordinates with random tails.
std::vector<uint8_t> random_points(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n * kWidth);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t r = rng();
    std::memcpy(out.data() + i * kWidth, &r, 8);
    store_le<uint16_t>(out.data() + i * kWidth + 8, static_cast<uint16_t>(rng()));
  }
  return out;
}

Schema point_schema() {
  Schema schema;
  if (!schema.add_field({"pts", false, FieldKind::Geometry{GeometryFamily::Point}})) die("schema");
  return schema;
}

std::unique_ptr<Dataset> create_on(ConnectorHandle store) {
  auto made = Dataset::create("main", point_schema(), std::move(store), kNonce, Publisher::core_package());
  if (!made) die(made.error().display());
  return std::move(*made);
}

Result<Multihash, DatasetError> publish(Dataset& dataset, uint64_t anchor, uint8_t depth,
                                        const std::vector<uint8_t>& records) {
  return geometry::publish_geometry_cells(dataset, "pts", anchor, kOrigin, kStep, "m", depth, ByteView(records));
}

// ---------------------------------------------------------------------------
// Publishing

const std::vector<uint8_t>& publish_records() {
  static const std::vector<uint8_t> r = random_points(kPoints, 17);
  return r;
}

void publish_ours(benchmark::State& state) {
  const std::vector<uint8_t>& records = publish_records();
  std::unique_ptr<Dataset> dataset;
  size_t cells = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dataset.reset();
    dataset = create_on(MemoryConnector::create());
    state.ResumeTiming();
    auto got = publish(*dataset, 1, kDepth, records);
    if (!got) {
      state.SkipWithError(got.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(*got);
  }
  if (auto reader = geometry::open_geometry_item(*dataset, "pts", 1); reader && *reader) {
    cells = (*reader)->index->cells.size();
  }
  state.counters["cells"] = static_cast<double>(cells);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}

// A record with the key of its cell.
struct Keyed {
  uint64_t cell;
  std::array<uint8_t, kWidth> record;
};

void publish_peer(benchmark::State& state) {
  const std::vector<uint8_t>& records = publish_records();
  const auto checked = geometry::check_records(ByteView(records), GeometryFamily::Point);
  if (!checked) die("records");
  std::vector<Keyed> unsorted(kPoints);
  for (size_t i = 0; i < kPoints; ++i) {
    unsorted[i].cell = geometry::cell_key(geometry::reverse_key_bits(checked->keys[i]), kDepth);
    std::memcpy(unsorted[i].record.data(), records.data() + i * kWidth, kWidth);
  }
  std::vector<Keyed> pairs;
  std::vector<uint8_t> payload(records.size());
  std::array<uint8_t, BLAKE3_OUT_LEN> digest{};
  for (auto _ : state) {
    state.PauseTiming();
    pairs = unsorted;
    state.ResumeTiming();
    std::sort(pairs.begin(), pairs.end(), [](const Keyed& a, const Keyed& b) {
      if (a.cell != b.cell) return a.cell < b.cell;
      return std::memcmp(a.record.data(), b.record.data(), kWidth) < 0;
    });
    for (size_t i = 0; i < kPoints; ++i) std::memcpy(payload.data() + i * kWidth, pairs[i].record.data(), kWidth);
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, payload.data(), payload.size());
    blake3_hasher_finalize(&h, digest.data(), digest.size());
    benchmark::DoNotOptimize(digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}

// ---------------------------------------------------------------------------
// Reading a cell's prefix

// What one call read: the 1 KiB chunks of the payload at `payload` (a chunk
// once per read that covered it) and the reads of any other object.
struct CallReads {
  std::vector<uint64_t> chunks;
  size_t other_reads = 0;
};
CallReads call_reads(const std::map<std::string, std::vector<ByteRange>>& recorded, const std::string& payload) {
  CallReads out;
  for (const auto& [path, ranges] : recorded) {
    if (path != payload) {
      out.other_reads += ranges.size();
      continue;
    }
    for (const ByteRange& r : ranges) {
      for (uint64_t c = r.start / bao::kChunkLen; c * bao::kChunkLen < r.end; ++c) out.chunks.push_back(c);
    }
  }
  return out;
}

struct PrefixStore {
  std::string root = bench::run_dir("kelvora-geometry-item-bench", "prefix");
  std::unique_ptr<Dataset> dataset;
  // Opened once; each read copies it, so starts with empty caches.
  GeometryItemReader fresh;
  std::optional<GeometryCell> one;
  std::string payload_path;

  PrefixStore() {
    auto fs = FsConnector::open_root(root);
    if (!fs) die("open root");
    dataset = create_on(*fs);
    if (auto got = publish(*dataset, 1, 0, random_points(kCellPoints, 29)); !got) die(got.error().display());
    auto opened = geometry::open_geometry_item(*dataset, "pts", 1);
    if (!opened || !*opened) die("open item");
    fresh = std::move(**opened);
    if (fresh.index->cells.size() != 1) die("one cell");
    one = fresh.index->cells[0];
    payload_path = ObjectKey::geometry_data(one->hash).to_path();
    if (one->length != kCellPoints * kWidth) die("cell length");
  }
  const GeometryCell& cell() const { return *one; }
};

PrefixStore& prefix_store() {
  static PrefixStore* s = new PrefixStore();
  return *s;
}

void prefix_ours(benchmark::State& state) {
  PrefixStore& s = prefix_store();
  for (auto _ : state) {
    GeometryItemReader reader = s.fresh;
    auto got = geometry::extend_cell_prefix(reader, s.cell().key, kGeometryCellMaxBytes);
    if (!got || got->size() != s.cell().length) {
      state.SkipWithError(got ? "short prefix" : got.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.cell().length));
}

void prefix_peer(benchmark::State& state) {
  PrefixStore& s = prefix_store();
  const std::vector<std::pair<std::string, std::vector<ByteRange>>> files = {
      {s.root + "/" + s.payload_path, {ByteRange{s.cell().offset, s.cell().offset + s.cell().length}}}};
  for (auto _ : state) bench::pread_ranges_then_hash(files);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.cell().length));
}

// Two overlapping extensions on one reader; every payload chunk must be
// fetched once, the outboard read once.
void prefix_two_calls(benchmark::State& state) {
  PrefixStore& s = prefix_store();
  auto recording = std::make_shared<bench::RangeRecordingConnector>(s.fresh.connector);
  size_t first_chunks = 0, second_chunks = 0, twice = 0, other_reads = 0;
  for (auto _ : state) {
    GeometryItemReader reader = s.fresh;
    reader.connector = recording;
    recording->record(true);
    auto first = geometry::extend_cell_prefix(reader, s.cell().key, kFirstBudget);
    const CallReads a = call_reads(recording->recorded(), s.payload_path);
    recording->record(true);
    auto second = geometry::extend_cell_prefix(reader, s.cell().key, kGeometryCellMaxBytes);
    const CallReads b = call_reads(recording->recorded(), s.payload_path);
    recording->record(false);
    if (!first || !second || first->size() + second->size() != s.cell().length) {
      state.SkipWithError("two extensions do not make the cell");
      return;
    }
    std::set<uint64_t> seen;
    twice = 0;
    for (const uint64_t c : a.chunks) twice += !seen.insert(c).second;
    for (const uint64_t c : b.chunks) twice += !seen.insert(c).second;
    first_chunks = a.chunks.size();
    second_chunks = b.chunks.size();
    other_reads = a.other_reads + b.other_reads;
  }
  const uint64_t all_chunks = bao::chunk_count(s.cell().length);
  state.counters["chunks_first"] = static_cast<double>(first_chunks);
  state.counters["chunks_second"] = static_cast<double>(second_chunks);
  state.counters["chunks_twice"] = static_cast<double>(twice);
  state.counters["outboard_reads"] = static_cast<double>(other_reads);
  static std::once_flag printed;
  std::call_once(printed, [&] {
    std::fprintf(stderr,
                 "two overlapping extensions of a %llu-byte cell (%llu chunks): first %zu chunks, second %zu, "
                 "fetched twice %zu, outboard reads %zu\n",
                 static_cast<unsigned long long>(s.cell().length), static_cast<unsigned long long>(all_chunks),
                 first_chunks, second_chunks, twice, other_reads);
  });
  if (twice != 0 || first_chunks + second_chunks != all_chunks)
    state.SkipWithError("a chunk was fetched twice or never");
}

const int registered = [] {
  benchmark::RegisterBenchmark("geometry_publish_1m_points_memory/kelvora", publish_ours)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("geometry_publish_1m_points_memory/peer", publish_peer)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("geometry_prefix_1mib_cell_fs/kelvora", prefix_ours)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("geometry_prefix_1mib_cell_fs/peer", prefix_peer)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("geometry_prefix_1mib_cell_fs_two_calls", prefix_two_calls)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace
