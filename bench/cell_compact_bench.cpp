// Compaction of fragmented cells of an embedding field (raw f32 codes of
// dim 256, 1,032-byte records, 1 MiB Buckets) in a local-directory store.
//
// - compact_field: Dataset::compact of a field of 1,000 cells of 20
//   fragments (4 records each) under an inline index, against the peer:
//   pread(2) and the BLAKE3 C hasher over every fragment, the cell's records
//   gathered, hashed and written with write(2) + fdatasync(2), one directory
//   fsync at the end. Target >= 0.4x. 20,000 entries can pass the inline
//   index bound, which Dataset::compact needs: the run prints the cell count
//   it used.
// - compact_named_cells: compact_spatial_cells of 10 named cells (20
//   fragments of 4 records each; KELVORA_BENCH_CELL_RECORDS sets the records)
//   spread through a paged directory of 1,000,000 entries, printing the index
//   pages read against 10 x tree_height and the requests made, against the
//   peer: plain verified reads (get + address check) of the same index pages
//   and of the cells' fragments from the same store. Target >= 0.5x.
// - compact_named_cells/write_floor (no target): the writes that compaction
//   makes, alone: the puts its first run made (the new Buckets and sidecars,
//   the rewritten index pages, Track, Manifest and Ref: same paths, bodies
//   and preconditions, the Ref's tag taken fresh) and its flushes, replayed
//   one at a time in order through the same store. As in the compaction's
//   own repeated runs, objects present since the first run are refreshed,
//   not rewritten; a compaction run writes its Manifest anew, one object
//   more than here.
// Each timed run starts from the fragmented Track, bound again untimed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/hasher.h"
#include "dataset/compact/paged.h"
#include "dataset/dataset.h"
#include "planted_cells.h"
#include "ratio_main.h"
#include "spatial_entries.h"
#include "store_peer.h"

namespace {

using namespace kelvora;
using bench::kRecordSize;
using bench::PlantedField;
constexpr uint64_t kFragments = 20;
constexpr uint64_t kRecordsPerFragment = 4;
const uint32_t kFieldCells = bench::sized<uint32_t>(1000, 100);
const size_t kDirectoryEntries = bench::sized<size_t>(1000000, 100000);
constexpr uint32_t kNamedCells = 10;
const uint64_t kCellRecordsPerFragment = [] {
  const char* v = std::getenv("KELVORA_BENCH_CELL_RECORDS");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : uint64_t{4};
}();

// A whole-object read checked against the address it was stored under;
// the bytes go to `sink`.
void verified_read(const std::string& path, const Multihash& address, std::vector<uint8_t>& sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  const off_t size = ::lseek(fd, 0, SEEK_END);
  sink.resize(static_cast<size_t>(size));
  if (::pread(fd, sink.data(), sink.size(), 0) != size) std::abort();
  ::close(fd);
  Blake3Hasher hasher;
  hasher.update(ByteView(sink));
  if (Multihash::from_hasher(hasher) != address) std::abort();
}

// ---------------------------------------------------------------- compact

struct FieldFixture {
  PlantedField field{"kelvora-cell-compact-bench", "field"};
  uint32_t cells = 0;
  // Fragments by cell, in cell order.
  std::vector<std::vector<SpatialBucketEntry>> by_cell;

  static FieldFixture& get() {
    static FieldFixture* f = new FieldFixture();
    return *f;
  }

 private:
  FieldFixture() {
    std::vector<SpatialBucketEntry> all;
    for (uint32_t c = 0; c < kFieldCells; ++c) {
      const SpatialKey key = bench::cell_key(c);
      const uint64_t base = 1000 + c * kFragments * kRecordsPerFragment;
      by_cell.push_back(field.plant_cell(key, base, kFragments, kRecordsPerFragment));
    }
    // The largest cell count whose entries stay inline.
    cells = kFieldCells;
    auto take = [&](uint32_t n) {
      std::vector<SpatialBucketEntry> out;
      for (uint32_t c = 0; c < n; ++c) out.insert(out.end(), by_cell[c].begin(), by_cell[c].end());
      return out;
    };
    if (!field.stays_inline(take(cells))) {
      uint32_t lo = 1, hi = cells;
      while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        (field.stays_inline(take(mid)) ? lo : hi) = mid;
      }
      cells = lo;
    }
    by_cell.resize(cells);
    all = take(cells);
    field.store_fragmented(std::move(all));
    std::fprintf(stderr,
                 "compact_field: %u cells of %llu fragments (%llu records of %u bytes each)%s; the index is %s\n",
                 cells, static_cast<unsigned long long>(kFragments),
                 static_cast<unsigned long long>(kRecordsPerFragment), kRecordSize,
                 cells < kFieldCells ? ", the largest count whose 20-fragment cells keep the index inline" : "",
                 field.paged ? "PAGED" : "inline");
  }
};

void compact_field_ours(benchmark::State& state) {
  FieldFixture& f = FieldFixture::get();
  for (auto _ : state) {
    state.PauseTiming();
    f.field.rebind();
    state.ResumeTiming();
    auto report = f.field.ds->compact(f.field.modality, 1, 0);
    if (!report || report->cells_compacted != f.cells) {
      state.SkipWithError(report ? "wrong cell count" : report.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(report->manifest);
  }
  state.counters["cells"] = f.cells;
}

void compact_field_peer(benchmark::State& state) {
  FieldFixture& f = FieldFixture::get();
  const std::string out_dir = bench::run_dir("kelvora-cell-compact-bench", "field-peer");
  std::vector<uint8_t> fragment;
  std::vector<uint8_t> output;
  const uint64_t header_size = f.field.header->header_size;
  for (auto _ : state) {
    for (size_t c = 0; c < f.by_cell.size(); ++c) {
      output.clear();
      for (const SpatialBucketEntry& e : f.by_cell[c]) {
        verified_read(f.field.dir + "/" + f.field.bucket_path(e), e.bucket_address, fragment);
        output.insert(output.end(), fragment.begin() + static_cast<ptrdiff_t>(header_size), fragment.end());
      }
      Blake3Hasher hasher;
      hasher.update(ByteView(output));
      const std::string path = out_dir + "/" + Multihash::from_hasher(hasher).to_base32();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, output.data(), output.size()) != static_cast<ssize_t>(output.size()) ||
          ::fdatasync(fd) != 0) {
        std::abort();
      }
      ::close(fd);
    }
    const int dfd = ::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) std::abort();
    ::close(dfd);
  }
  state.counters["cells"] = f.cells;
}

// ---------------------------------------------------------------- named cells

struct DirectoryFixture {
  PlantedField field{"kelvora-cell-compact-bench", "directory"};
  std::vector<CellId> named;
  std::vector<SpatialBucketEntry> fragments;
  // Index pages the compaction read, by path: recorded on its first run.
  std::vector<std::pair<std::string, Multihash>> pages_read;
  // The puts and flushes of that run, in order.
  std::vector<bench::ReadRecorder::Write> writes;

  static DirectoryFixture& get() {
    static DirectoryFixture* f = new DirectoryFixture();
    return *f;
  }

 private:
  DirectoryFixture() {
    // 100,000 filler cells of even numbers (their Buckets are never read);
    // the named cells, of odd numbers, spread among them.
    constexpr uint32_t kFillerCells = 100000;
    std::vector<SpatialBucketEntry> all;
    all.reserve(kDirectoryEntries);
    for (size_t i = 0; all.size() + kNamedCells * kFragments < kDirectoryEntries; ++i) {
      all.push_back(bench::bucket(2 * static_cast<uint32_t>(i % kFillerCells), i));
    }
    for (uint32_t n = 0; n < kNamedCells; ++n) {
      const SpatialKey key = bench::cell_key(2 * (n * (kFillerCells / kNamedCells) + 4999) + 1);
      named.push_back(CellId{key, std::nullopt});
      const uint64_t base = 10000000 + n * kFragments * kCellRecordsPerFragment;
      const std::vector<SpatialBucketEntry> cell = field.plant_cell(key, base, kFragments, kCellRecordsPerFragment);
      fragments.insert(fragments.end(), cell.begin(), cell.end());
    }
    all.insert(all.end(), fragments.begin(), fragments.end());
    field.store_fragmented(std::move(all));
    if (!field.paged) PlantedField::fail("the directory stayed inline");
    std::fprintf(stderr, "compact_named_cells: %llu entries, %llu index pages, tree_height %u\n",
                 static_cast<unsigned long long>(field.paged->total_items),
                 static_cast<unsigned long long>(field.paged->page_count), field.paged->tree_height);
  }
};

constexpr CompactLimits kAmple{1000000, uint64_t{1} << 40, 1000000, uint64_t{1} << 40, uint64_t{1} << 40};

void named_cells_ours(benchmark::State& state) {
  DirectoryFixture& f = DirectoryFixture::get();
  uint64_t page_gets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.field.rebind();
    const bool first = f.pages_read.empty();
    if (first) f.field.store->record(true);
    state.ResumeTiming();
    auto report = f.field.ds->compact_spatial_cells(f.field.modality, f.named, 1, kAmple);
    if (!report || report->compacted.size() != kNamedCells) {
      state.SkipWithError(report ? "wrong cell count" : report.error().display().c_str());
      return;
    }
    page_gets = report->index_page_gets;
    if (first) {
      state.PauseTiming();
      f.field.store->record(false);
      for (const std::string& path : f.field.store->paths()) {
        const auto page = f.field.pages.find(path);
        if (page != f.field.pages.end()) f.pages_read.emplace_back(path, page->second);
      }
      f.writes = f.field.store->writes();
      const uint64_t bound = uint64_t{kNamedCells} * f.field.paged->tree_height;
      std::fprintf(stderr,
                   "compact_named_cells: %zu cells compacted, %llu index page GETs (%zu distinct pages) against "
                   "10 x tree_height = %llu (%s); the run made %s\n",
                   report->compacted.size(), static_cast<unsigned long long>(page_gets), f.pages_read.size(),
                   static_cast<unsigned long long>(bound), page_gets <= bound ? "met" : "MISSED",
                   f.field.store->counts().c_str());
      state.ResumeTiming();
    }
  }
  state.counters["index_page_gets"] = static_cast<double>(page_gets);
}

void named_cells_peer(benchmark::State& state) {
  DirectoryFixture& f = DirectoryFixture::get();
  if (f.pages_read.empty()) {
    state.SkipWithError("the compaction ran first and recorded no page");
    return;
  }
  FsConnector& store = f.field.store->inner();
  auto read = [&](const std::string& path, const Multihash& address) {
    auto got = store.get(path, std::nullopt);
    if (!got || got->address() != address) std::abort();
    benchmark::DoNotOptimize(got->bytes.size());
  };
  for (auto _ : state) {
    for (const auto& [path, address] : f.pages_read) read(path, address);
    for (const SpatialBucketEntry& e : f.fragments) read(f.field.bucket_path(e), e.bucket_address);
  }
  state.counters["index_page_gets"] = static_cast<double>(f.pages_read.size());
}

void named_cells_write_floor(benchmark::State& state) {
  DirectoryFixture& f = DirectoryFixture::get();
  if (f.writes.empty()) {
    state.SkipWithError("the compaction ran first and recorded no write");
    return;
  }
  FsConnector& store = f.field.store->inner();
  uint64_t written = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A conditional put (the Ref) matches the body the store holds now.
    std::vector<PutPrecondition> preconditions;
    for (const bench::ReadRecorder::Write& w : f.writes) {
      PutPrecondition p = w.precondition;
      if (p.if_match) {
        const Bytes current = store.get(w.path, std::nullopt).value().bytes;
        p.if_match = ETag{Multihash::hash_bytes(current.view()).to_base32()};
      }
      preconditions.push_back(std::move(p));
    }
    written = bytes = 0;
    state.ResumeTiming();
    for (size_t i = 0; i < f.writes.size(); ++i) {
      const bench::ReadRecorder::Write& w = f.writes[i];
      if (w.path.empty()) {
        if (!store.flush()) std::abort();
        continue;
      }
      auto put = store.put(w.path, w.body, preconditions[i]);
      if (!put || put->kind() == PutOutcome::Kind::CasFailed) std::abort();
      written += put->is_written() ? 1 : 0;
      bytes += w.body.size();
    }
  }
  state.counters["puts"] = static_cast<double>(
      std::ranges::count_if(f.writes, [](const bench::ReadRecorder::Write& w) { return !w.path.empty(); }));
  state.counters["written"] = static_cast<double>(written);
  state.counters["bytes"] = static_cast<double>(bytes);
}

const int registered = [] {
  benchmark::RegisterBenchmark("compact_field/kelvora", compact_field_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("compact_field/peer", compact_field_peer)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("compact_named_cells/kelvora", named_cells_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("compact_named_cells/peer", named_cells_peer)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("compact_named_cells/write_floor", named_cells_write_floor)
      ->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
