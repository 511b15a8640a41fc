// Rows of 100 vector hits over an image field of 100 KiB images stored in
// FragmentPacks (16 images a pack, Bao outboards stored) on a
// local-directory store with a warm page cache; the projection holds the
// image field alone, so the work is the verified range reads.
//
// Peer: the hits' image ranges of the same pack files, pread (each file
// opened once per call) and each hashed with the BLAKE3 C library; printed
// as peer time / our time (target at least 0.77). The peer also reports the
// bytes our call asked of the store (ranges widened to 1024-byte chunks and
// outboards) beside its own.
// Data lives under $KELVORA_BENCH_DIR (default /var/tmp) and is removed at exit.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/iter/hit_rows.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "disk_peer.h"
#include "store_peer.h"

namespace {

using namespace kelvora;
using iter::ScoredCandidate;
using iter::VectorCandidate;

constexpr size_t kImageBytes = 100 * 1024;
constexpr uint64_t kStored = 200;
constexpr size_t kHits = 100;
constexpr uint32_t kPackItems = 16;
constexpr std::array<uint8_t, 16> kNonce = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

struct Store {
  std::string root = bench::run_dir("kelvora-hit-rows-bench", "store");
  std::shared_ptr<bench::RangeRecordingConnector> recording;
  std::unique_ptr<kelvora::Dataset> handle;
  std::vector<VectorCandidate> candidates;
  std::vector<ScoredCandidate> hits;
  std::optional<std::set<std::string, std::less<>>> fields = std::set<std::string, std::less<>>{"cam"};

  Store() {
    recording = std::make_shared<bench::RangeRecordingConnector>(FsConnector::open_root(root).value());
    FieldKind::Embedding emb;
    emb.dim = 4;
    emb.algorithm = std::string(Schema::kDefaultEmbeddingAlgorithm);
    Schema schema;
    if (!schema.add_field({"cam", false, FieldKind::Image{"jpeg", std::nullopt, kPackItems}}) ||
        !schema.add_field({"emb", false, emb})) {
      std::abort();
    }
    Runtime runtime(4);
    runtime.block_on([&] {
      auto made = kelvora::Dataset::create("main", std::move(schema), recording, kNonce, Publisher::core_package());
      if (!made) std::abort();
      handle = std::move(*made);
      std::vector<Sample> samples;
      for (uint64_t a = 1; a <= kStored; ++a) {
        Sample s;
        s.anchor = a;
        s.fields.emplace("cam", SampleValue::Image{bench::random_bytes(kImageBytes, a)});
        s.fields.emplace("emb", SampleValue::Embedding{std::string(Schema::kDefaultEmbeddingAlgorithm),
                                                       {1.0f, static_cast<float>(a), 0.5f, 0.25f}});
        samples.push_back(std::move(s));
      }
      if (!handle->append(std::move(samples))) std::abort();
    });

    // 100 of the 200 anchors in a shuffled rank order.
    std::mt19937 rng(7);
    std::vector<uint64_t> anchors(kStored);
    for (uint64_t a = 0; a < kStored; ++a) anchors[a] = a + 1;
    std::ranges::shuffle(anchors, rng);
    anchors.resize(kHits);
    candidates.reserve(kHits);
    for (const uint64_t a : anchors) {
      VectorCandidate c;
      c.anchor = a;
      c.payload = Bytes::copy_from(std::vector<uint8_t>(16, 0));
      candidates.push_back(std::move(c));
    }
    for (size_t i = 0; i < kHits; ++i) hits.push_back({&candidates[i], 1.0f - 0.001f * static_cast<float>(i), false});
  }

  Result<std::vector<Batch>, DatasetError> rows(Runtime& runtime) const {
    return runtime.block_on([&] { return iter::materialise_hits(*handle, hits, "emb", nullptr, 32, fields); });
  }
};

Store& store() {
  static Store* s = new Store();
  return *s;
}

void BM_Ours(benchmark::State& state) {
  Store& s = store();
  Runtime runtime(4);
  {
    auto got = s.rows(runtime);
    if (!got) {
      state.SkipWithError(got.error().display().c_str());
      return;
    }
    uint64_t cells = 0;
    for (const Batch& b : *got) {
      for (const auto& cell : b.columns.at("cam")) {
        if (cell && cell->get<CellValue::Image>()->bytes.size() == kImageBytes) ++cells;
      }
    }
    if (cells != kHits) {
      state.SkipWithError("missing image cells");
      return;
    }
  }
  for (auto _ : state) {
    auto got = s.rows(runtime);
    if (!got) {
      state.SkipWithError(got.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHits * kImageBytes));
}

// The image ranges of the hits by pack file: what a reader that trusts
// nobody must at least read and hash.
std::map<std::string, std::vector<ByteRange>> image_ranges(const Store& s) {
  const std::shared_ptr<const DatasetView> binding_pin = s.handle->view();
  const FieldTrack& binding = binding_pin->field_tracks.at("cam");
  const ModalityTag tag = ModalityTag::parse(binding.modality).value();
  const auto track = s.handle->cached_track(binding.track, tag).value();
  std::set<uint64_t> wanted;
  for (const VectorCandidate& c : s.candidates) wanted.insert(c.anchor);
  std::map<std::string, std::vector<ByteRange>> out;
  for (const FragmentEntry& e : *track->object_index.get<TrackEntries>()->get<std::vector<FragmentEntry>>()) {
    if (!wanted.contains(e.t_start) || !e.pack_offset) continue;
    out[ObjectKey::fragment(s.handle->view()->timeline, tag, 0, e.fragment_address).to_path()].push_back(
        ByteRange{*e.pack_offset, *e.pack_offset + e.byte_size});
  }
  return out;
}

void BM_Peer(benchmark::State& state) {
  Store& s = store();
  uint64_t asked = 0;
  {
    // What our call asks of the store, for the record.
    Runtime runtime(4);
    (void)s.rows(runtime);
    s.recording->record(true);
    if (!s.rows(runtime)) std::abort();
    s.recording->record(false);
    for (const auto& [path, list] : s.recording->recorded()) {
      for (const ByteRange& r : list) asked += r.end - r.start;
    }
  }
  const auto ranges = image_ranges(s);
  std::vector<std::pair<std::string, std::vector<ByteRange>>> files;
  uint64_t total = 0;
  uint64_t reads = 0;
  for (const auto& [path, list] : ranges) {
    files.emplace_back(s.root + "/" + path, list);
    for (const ByteRange& r : list) total += r.end - r.start;
    reads += list.size();
  }
  if (reads != kHits) std::abort();
  for (auto _ : state) bench::pread_ranges_then_hash(files);
  state.counters["bytes_read"] = static_cast<double>(total);
  state.counters["bytes_we_read"] = static_cast<double>(asked);
  state.counters["reads"] = static_cast<double>(reads);
  state.counters["files"] = static_cast<double>(files.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHits * kImageBytes));
}

}  // namespace

BENCHMARK(BM_Ours)->Name("hit_rows_100x100KiB_packs_fs/kelvora")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Peer)->Name("hit_rows_100x100KiB_packs_fs/peer")->UseRealTime()->Unit(benchmark::kMicrosecond);
