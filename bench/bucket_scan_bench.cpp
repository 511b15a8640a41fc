// The scan road of filtered reads on a local-directory store (file://, a
// real disk), warm: the files in the page cache.
//
// Scan: Filter::collect_all of a time range covering every row of 1M x 128
// raw f32 vectors and two scalar fields (a categorical and a bool, whose
// bitmap indexes keep packed inline Tracks), on a runtime of 4 workers.
// The data is written straight to the store (buckets of 1,000 records,
// scalar packs of 64 buckets) and bound by a new Manifest. Ours reads
// every SpatialBucket whole and hashes it, reads the scalar packs
// proof-backed, and builds the batches. The peer reads the
// same bucket and pack files with pread and hashes each with BLAKE3, one
// after another: the floor of reading what the scan must verify. Printed as
// peer time / our time (target >= 0.5x), with the peak number of reads in
// flight. CPU time is that of the whole process (every thread).
//
// Proof-backed packs: scalar_packs::read_proof_backed over windows of 1M
// rows of one categorical field whose buckets are packed 64 to a pack, each
// pack with its Bao outboard. Bytes fetched are printed against the wanted
// bytes (the in-window slices, plus the outboard of every pack the window
// covers only in part) (target <= 1.05x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "connector/outboard.h"
#include "connector/verified_range.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/fetch/paged.h"
#include "dataset/id_list.h"
#include "dataset/batch.h"
#include "dataset/kinds/scalar/proof_packs.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/sample.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "disk_peer.h"
#include "protocol/vector/spatial_bucket.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

using namespace kelvora;

const uint64_t kScanRows = kelvora::bench::sized<uint64_t>(1000000, 100000);
constexpr uint32_t kDim = 128;
// Rows of the packed scalar column.
const uint64_t kRows = kelvora::bench::sized<uint64_t>(1000000, 100000);
constexpr uint64_t kBucketRows = 1000;
constexpr uint64_t kBucketsPerPack = 64;
constexpr std::array<uint8_t, 16> kNonce = {4, 1, 8, 2, 7, 3, 6, 4, 5, 5, 4, 6, 3, 7, 2, 8};
constexpr std::string_view kAlgorithm = "kelvora.lsh-cosine";

uint64_t anchor(uint64_t i) { return 1700000000000000000ull + i * 1000; }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// The value of `r`, or the end of the run naming `what` and the error.
template <class T, class E>
T must(Result<T, E> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error().display());
  return std::move(*r);
}

using kelvora::bench::CountingStore;

// ---------------------------------------------------------------- scan

std::vector<float> vector_of(uint64_t i) {
  std::vector<float> v(kDim);
  uint64_t x = i * 0x9e3779b97f4a7c15ULL + 1;
  for (float& f : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    f = static_cast<float>(static_cast<int64_t>(x % 2001) - 1000) / 1000.0f;
  }
  return v;
}

// Vectors and scalar packs written straight to the store (the append path
// takes many minutes for 1M rows), bound by Tracks in a new Manifest.
struct ScanStores {
  bench::BenchDir dir{"kelvora-bucket-scan"};
  std::string root;
  ConnectorHandle fs;
  std::shared_ptr<CountingStore> store;
  std::unique_ptr<Dataset> ds;
  // The files the scan must read and verify: buckets and scalar packs.
  std::vector<std::pair<std::string, std::vector<ByteRange>>> files;
  Runtime runtime{4};

  ScanStores() {
    root = dir.path() + "/store";
    if (dir.path().empty() || !std::filesystem::create_directory(root)) fail("scratch directory");
    fs = FsConnector::open_root(root).value();
    FieldKind::Embedding emb;
    emb.dim = kDim;
    emb.algorithm = std::string(kAlgorithm);
    Schema schema;
    if (!schema.add_field({"emb", false, emb}) ||
        !schema.add_field({"c", false, FieldKind::Scalar{ScalarType::Categorical}}) ||
        !schema.add_field({"f", false, FieldKind::Scalar{ScalarType::Bool}})) {
      fail("schema");
    }
    auto made = Dataset::create("main", std::move(schema), fs, kNonce, Publisher::core_package());
    if (!made) fail(made.error().display());
    Dataset& created = **made;
    // One appended vector gives a bucket header; the scalar Tracks stay as
    // created, with no index yet.
    Sample first;
    first.anchor = anchor(0);
    first.fields.emplace("emb", SampleValue::Embedding{std::string(kAlgorithm), vector_of(0)});
    if (auto appended = created.append({first}); !appended) fail(appended.error().display());

    Manifest m = *must(created.load_current_manifest(), "load manifest").manifest;
    std::map<std::string, Track> tracks;
    tracks.emplace("emb", bucket_track(created));
    tracks.emplace(
        "c", pack_track(created, "c", [](uint64_t b) { return ScalarValue::categorical(std::to_string(b % 97)); }));
    tracks.emplace("f", pack_track(created, "f", [](uint64_t b) { return ScalarValue::boolean(b % 2 == 0); }));
    for (TrackEntry& e : m.tracks.as_lineage()->active) {
      const auto it = tracks.find(e.field);
      if (it == tracks.end()) continue;
      auto encoded = dataset::encode_track_with_init_segment(it->second);
      if (!encoded) fail(encoded.error().display());
      const std::vector<uint8_t>& bytes = *encoded;
      const ObjectKey key =
          ObjectKey::track(created.view()->timeline, tag_of(created, e.field), Multihash::hash_bytes(bytes));
      if (!fs->put(key.to_path(), Bytes::copy_from(bytes), PutPrecondition::none())) fail("put track");
      e.address = *key.address();
      e.coverage = {it->second.t_min, it->second.t_max};
    }
    const std::vector<uint8_t> manifest_bytes = must(m.encode(), "encode manifest");
    const Multihash manifest = Multihash::hash_bytes(ByteView(manifest_bytes));
    if (!fs->put(ObjectKey::manifest(manifest).to_path(), Bytes::copy_from(manifest_bytes), PutPrecondition::none())) {
      fail("put manifest");
    }
    store = std::make_shared<CountingStore>(fs);
    auto opened = Dataset::open_by_manifest(manifest, store);
    if (!opened) fail(opened.error().display());
    ds = std::move(*opened);
    list_files();
  }

  static ModalityTag tag_of(const Dataset& d, const std::string& field) {
    return ModalityTag::parse(d.view()->field_tracks.at(field).modality).value();
  }

  // kScanRows raw vectors in buckets of kBucketRows records.
  Track bucket_track(const Dataset& d) {
    const ModalityTag tag = tag_of(d, "emb");
    const Track old = *must(d.cached_track(d.view()->field_tracks.at("emb").track, tag), "emb track");
    const auto* listed = old.object_index.get<TrackEntries>()->get<std::vector<SpatialBucketEntry>>();
    if (listed == nullptr || listed->empty()) fail("no bucket entry");
    const SpatialBucketEntry like = listed->front();
    const Bytes first_bucket =
        fs->get(ObjectKey::spatial_bucket(d.view()->timeline, tag, like.spatial_key, like.bucket_address).to_path(),
                std::nullopt)
            .value()
            .bytes;
    const SpatialBucket header = SpatialBucket::decode(first_bucket).value();
    std::vector<SpatialBucketEntry> entries;
    std::vector<std::vector<uint8_t>> payloads(kBucketRows);
    for (uint64_t b = 0; b < kScanRows / kBucketRows; ++b) {
      std::vector<BucketRecordInput> records;
      for (uint64_t r = 0; r < kBucketRows; ++r) {
        const uint64_t i = b * kBucketRows + r;
        payloads[r] = vector::f32_to_le_bytes(vector_of(i));
        records.emplace_back(ByteView(payloads[r]), anchor(i));
      }
      const std::vector<uint8_t> bytes = SpatialBucket::encode(header.header.modality, kDim * 4 + 8,
                                                               header.header.spatial_index_hash, std::nullopt, records)
                                             .value();
      SpatialBucketEntry e = like;
      e.t_start = anchor(b * kBucketRows);
      e.t_end = anchor((b + 1) * kBucketRows - 1) + 1;
      e.byte_size = bytes.size();
      e.bucket_address = Multihash::hash_bytes(bytes);
      e.rerank_storage_hash.reset();
      const std::string key =
          ObjectKey::spatial_bucket(d.view()->timeline, tag, e.spatial_key, e.bucket_address).to_path();
      if (!fs->put(key, Bytes::copy_from(bytes), PutPrecondition::none())) fail("put bucket");
      entries.push_back(std::move(e));
    }
    Track track = old;
    track.t_min = anchor(0);
    track.t_max = anchor(kScanRows - 1) + 1;
    track.object_index = ObjectIndex(TrackEntries(std::move(entries)));
    return track;
  }

  // One value per bucket of kBucketRows anchors, kBucketsPerPack buckets to
  // a pack stored with its outboard.
  template <class Value>
  Track pack_track(const Dataset& d, const std::string& field, Value value) {
    const ModalityTag tag = tag_of(d, field);
    std::vector<ScalarBucketEntry> entries;
    std::vector<uint8_t> pack;
    std::vector<ScalarBucketEntry> pending;
    const auto seal = [&] {
      const Multihash address = Multihash::hash_bytes(ByteView(pack));
      const std::string key = ObjectKey::bucket(d.view()->timeline, tag, address).to_path();
      if (!put_with_outboard(*fs, key, Bytes(std::move(pack)), PutPrecondition::none())) fail("put pack");
      for (ScalarBucketEntry& e : pending) {
        e.bucket_address = address;
        entries.push_back(std::move(e));
      }
      pack.clear();
      pending.clear();
    };
    for (uint64_t b = 0; b < kScanRows / kBucketRows; ++b) {
      std::vector<uint64_t> anchors;
      for (uint64_t i = b * kBucketRows; i < (b + 1) * kBucketRows; ++i) anchors.push_back(anchor(i));
      const std::vector<uint8_t> bytes = util::roaring_serialize_ids(anchors);
      pending.push_back(ScalarBucketEntry{Bytes(value(b).to_cbor_bytes()), anchors.front(), anchors.back() + 1,
                                          Multihash::hash_bytes(ByteView()), static_cast<uint32_t>(pack.size()),
                                          static_cast<uint32_t>(bytes.size())});
      pack.insert(pack.end(), bytes.begin(), bytes.end());
      if (pending.size() == kBucketsPerPack) seal();
    }
    if (!pending.empty()) seal();
    Track track = *must(d.cached_track(d.view()->field_tracks.at(field).track, tag), "scalar track");
    track.t_min = anchor(0);
    track.t_max = anchor(kScanRows - 1) + 1;
    track.object_index = ObjectIndex(TrackEntries(std::move(entries)));
    return track;
  }

  void add_file(const std::string& key) {
    const std::string path = root + "/" + key;
    const auto size = std::filesystem::file_size(path);
    files.push_back({path, {ByteRange{0, size}}});
  }
  void list_files() {
    const std::shared_ptr<const DatasetView> emb_pin = ds->view();
    const FieldTrack& emb = emb_pin->field_tracks.at("emb");
    const ModalityTag emb_tag = ModalityTag::parse(emb.modality).value();
    const std::vector<SpatialBucketEntry> buckets = must(fetch::walk_spatial_track(*ds, emb.track, emb_tag), "walk");
    for (const SpatialBucketEntry& e : buckets) {
      add_file(ObjectKey::spatial_bucket(ds->view()->timeline, emb_tag, e.spatial_key, e.bucket_address).to_path());
    }
    for (const char* field : {"c", "f"}) {
      const std::shared_ptr<const DatasetView> f_pin = ds->view();
      const FieldTrack& f = f_pin->field_tracks.at(field);
      const ModalityTag tag = ModalityTag::parse(f.modality).value();
      std::set<Multihash> seen;
      const std::vector<ScalarBucketEntry> entries = must(fetch::resolve_scalar_track(*ds, f.track, tag), "resolve");
      for (const ScalarBucketEntry& e : entries) {
        if (seen.insert(e.bucket_address).second) {
          add_file(ObjectKey::bucket(ds->view()->timeline, tag, e.bucket_address).to_path());
        }
      }
    }
  }
};

ScanStores& scan_stores() {
  static ScanStores s;
  return s;
}

uint64_t scan_once() {
  ScanStores& s = scan_stores();
  auto got = s.runtime.block_on([&] {
    return Filter::collect_all(
        Filter::time_range(static_cast<int64_t>(anchor(0)), static_cast<int64_t>(anchor(kScanRows))), *s.ds, 4096,
        std::nullopt);
  });
  if (!got) fail(got.error().display());
  uint64_t rows = 0;
  for (const Batch& b : *got) rows += b.anchors.size();
  return rows;
}

void BM_ScanOurs(benchmark::State& state) {
  ScanStores& s = scan_stores();
  if (scan_once() != kScanRows) {
    state.SkipWithError("wrong row count");
    return;
  }
  s.store->reset();
  for (auto _ : state) benchmark::DoNotOptimize(scan_once());
  state.counters["peak_reads_in_flight"] = s.store->peak();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kScanRows));
}

void BM_ScanPeer(benchmark::State& state) {
  ScanStores& s = scan_stores();
  uint64_t bytes = 0;
  for (const auto& [_, ranges] : s.files) bytes += ranges.front().end;
  bench::pread_ranges_then_hash(s.files);
  for (auto _ : state) bench::pread_ranges_then_hash(s.files);
  state.counters["files"] = static_cast<double>(s.files.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

constexpr const char* kScan =
    "collect_all of a time range over 1M x 128 raw vectors and two scalar fields, file:// warm vs pread + BLAKE3 "
    "of the same bucket and pack files (target >= 0.5x)";
BENCHMARK(BM_ScanOurs)
    ->Name(std::string(kScan) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ScanPeer)
    ->Name(std::string(kScan) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// ---------------------------------------------------------------- packs

struct PackStores {
  bench::BenchDir dir{"kelvora-proof-packs"};
  std::shared_ptr<CountingStore> store;
  Multihash timeline = Multihash::hash_bytes(ByteView());
  ModalityTag tag = ModalityTag::parse("scalar.cat.field=cat").value();
  std::vector<ScalarBucketEntry> entries;
  std::map<Multihash, uint64_t> outboard_len;

  PackStores() {
    if (dir.path().empty() || !std::filesystem::create_directory(dir.path() + "/store")) fail("scratch directory");
    ConnectorHandle fs = FsConnector::open_root(dir.path() + "/store").value();
    store = std::make_shared<CountingStore>(fs);
    std::vector<uint8_t> pack;
    std::vector<ScalarBucketEntry> pending;
    const auto seal = [&] {
      const Multihash address = Multihash::hash_bytes(ByteView(pack));
      const std::string key = ObjectKey::bucket(timeline, tag, address).to_path();
      if (!put_with_outboard(*fs, key, Bytes(std::move(pack)), PutPrecondition::none())) fail("put pack");
      outboard_len[address] = fs->get(verified_range::outboard_path(address), std::nullopt).value().bytes.size();
      for (ScalarBucketEntry& e : pending) {
        e.bucket_address = address;
        entries.push_back(std::move(e));
      }
      pack.clear();
      pending.clear();
    };
    for (uint64_t b = 0; b < kRows / kBucketRows; ++b) {
      std::vector<uint64_t> anchors;
      for (uint64_t i = b * kBucketRows; i < (b + 1) * kBucketRows; ++i) anchors.push_back(anchor(i));
      const std::vector<uint8_t> bytes = util::roaring_serialize_ids(anchors);
      pending.push_back(ScalarBucketEntry{Bytes(ScalarValue::categorical(std::to_string(b)).to_cbor_bytes()),
                                          anchors.front(), anchors.back() + 1, Multihash::hash_bytes(ByteView()),
                                          static_cast<uint32_t>(pack.size()), static_cast<uint32_t>(bytes.size())});
      pack.insert(pack.end(), bytes.begin(), bytes.end());
      if (pending.size() == kBucketsPerPack) seal();
    }
    if (!pending.empty()) seal();
  }

  // The slices the window [start, end) needs, plus the outboard of each pack
  // it covers only in part.
  uint64_t wanted(uint64_t start, uint64_t end) const {
    std::map<Multihash, std::pair<size_t, size_t>> touched;  // pack -> (in window, all)
    uint64_t bytes = 0;
    for (const ScalarBucketEntry& e : entries) {
      auto& [in, all] = touched[e.bucket_address];
      ++all;
      if (e.t_end <= start || e.t_start >= end) continue;
      ++in;
      bytes += *e.byte_size;
    }
    for (const auto& [address, counts] : touched) {
      if (counts.first != 0 && counts.first != counts.second) bytes += outboard_len.at(address);
    }
    return bytes;
  }
};

PackStores& pack_stores() {
  static PackStores s;
  return s;
}

// Rows [first, last) of the column.
void BM_ProofBackedPacks(benchmark::State& state) {
  PackStores& s = pack_stores();
  const uint64_t start = anchor(static_cast<uint64_t>(state.range(0)));
  const uint64_t end = anchor(static_cast<uint64_t>(state.range(1)));
  const auto read = [&] {
    auto got = scalar_packs::read_proof_backed(*s.store, s.timeline, s.tag, s.entries, start, end);
    if (!got) fail(got.error().display());
    return got->size();
  };
  const size_t rows = read();
  s.store->reset();
  for (auto _ : state) benchmark::DoNotOptimize(read());
  const double fetched = static_cast<double>(s.store->bytes()) / static_cast<double>(state.iterations());
  const double wanted = static_cast<double>(s.wanted(start, end));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bytes_fetched"] = fetched;
  state.counters["bytes_wanted"] = wanted;
  state.counters["fetched_per_wanted"] = fetched / wanted;
}

BENCHMARK(BM_ProofBackedPacks)
    ->Name(
        "read_proof_backed, bytes fetched against slices + outboards "
        "(target <= 1.05x)")
    ->Args({16000, 48000})
    ->Args({100000, 110000})
    ->Args({500000, 600000})
    ->Args({0, 1000000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
