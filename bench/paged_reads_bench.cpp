// The full walk of a paged SpatialBucket Track of 100,000 entries in a
// local-directory store (file://): fetch::walk_spatial_track (Track and page
// reads through the connector, each hashed against its address, pages
// decoded and checked, entries collected) against reading the same Track and
// page files with open/read(2) and hashing each with the BLAKE3 C library,
// in this process. Both sides start from a warm page cache.
// Data lives under $KELVORA_BENCH_DIR (default /var/tmp, a disk directory)
// and is removed at exit.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/paged.h"
#include "dataset/pager/builds.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;

// Quick mode keeps enough entries that the index still pages (an inline index is under 1 MiB).
const size_t kEntries = kelvora::bench::sized<size_t>(100000, 25000);
constexpr std::string_view kModality = "embedding.f32.dim=4.bucketed";

struct Fixture {
  std::string root;
  std::unique_ptr<Dataset> dataset;
  Multihash track = Multihash::hash_bytes({});
  ModalityTag modality = ModalityTag::parse(kModality).value();
  // The Track file and every page file, as the walk reads them.
  std::vector<std::string> files;
  uint64_t bytes = 0;
  uint64_t pages = 0;
};

void fail(const char* what) {
  std::fprintf(stderr, "paged_reads bench setup: %s\n", what);
  std::exit(1);
}

Fixture* build_fixture() {
  auto* f = new Fixture;
  const char* base = std::getenv("KELVORA_BENCH_DIR");
  std::string tmpl = (std::filesystem::path(base != nullptr ? base : "/var/tmp") / "kelvora-paged-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  f->root = tmpl;
  auto store = FsConnector::open_root(f->root);
  if (!store) fail("open_root");

  const Multihash timeline = Multihash::hash_bytes(as_bytes(std::string_view("timeline")));
  // 100,000 buckets over 256 cells of 8-bit keys, one second apart.
  std::vector<SpatialBucketEntry> entries;
  entries.reserve(kEntries);
  for (size_t i = 0; i < kEntries; ++i) {
    std::array<uint8_t, 8> bits{};
    for (size_t b = 0; b < 8; ++b) bits[b] = static_cast<uint8_t>((i >> b) & 1);
    const uint64_t start = uint64_t{1'000'000'000} * i;
    entries.push_back(SpatialBucketEntry{SpatialKey::from_bits(bits), start, start + 1'000'000'000, 4096,
                                         Multihash::hash_bytes(as_bytes("bucket " + std::to_string(i))), std::nullopt,
                                         std::nullopt});
  }
  auto built = pager::build_spatial_bucket_index(std::string(kModality), entries);
  if (!built || built->index.form() != ObjectIndex::Form::Paged) fail("build_spatial_bucket_index");
  for (const auto& page : built->pages) {
    const std::string key = ObjectKey::track_index_page(timeline, f->modality, page.address).to_path();
    if (!(*store)->put(key, Bytes::copy_from(page.bytes), PutPrecondition::none())) fail("put page");
    f->files.push_back(f->root + "/" + key);
    f->bytes += page.bytes.size();
  }
  f->pages = built->pages.size();

  const uint64_t t_max = uint64_t{1'000'000'000} * kEntries;
  const Track track{std::string(kModality), timeline, 0, t_max, built->index, std::nullopt};
  const auto track_bytes = dataset::encode_track_with_init_segment(track);
  if (!track_bytes) fail("encode track");
  f->track = Multihash::hash_bytes(*track_bytes);
  const std::string track_key = ObjectKey::track(timeline, f->modality, f->track).to_path();
  if (!(*store)->put(track_key, Bytes::copy_from(*track_bytes), PutPrecondition::none())) fail("put track");
  f->files.insert(f->files.begin(), f->root + "/" + track_key);
  f->bytes += track_bytes->size();

  auto entry = TrackEntry::create(timeline, "emb", std::string(kModality), f->track);
  if (!entry) fail("track entry");
  auto kinded = std::move(*entry).with_kind("continuous", 0, t_max);
  if (!kinded) fail("track entry kind");
  auto seed = LineageSeed::create({timeline}, {}, {}, std::nullopt, {*kinded}, {0}, {});
  if (!seed) fail("seed");
  auto manifest = LineageBuilder::from_seed(std::move(*seed), "kelvora/bench", 1).value().finish();
  if (!manifest) fail("manifest");
  const auto manifest_bytes = manifest->encode().value();
  const Multihash manifest_address = Multihash::hash_bytes(manifest_bytes);
  if (!(*store)->put(ObjectKey::manifest(manifest_address).to_path(), Bytes::copy_from(manifest_bytes),
                     PutPrecondition::none())) {
    fail("put manifest");
  }
  f->dataset = std::make_unique<Dataset>(*store, RefName::parse("main").value(), Schema{}, timeline, manifest_address);
  for (const auto& file : f->files) {
    if (!std::filesystem::exists(file)) fail("object file not where expected");
  }
  auto walked = fetch::walk_spatial_track(*f->dataset, f->track, f->modality);
  if (!walked || walked->size() != kEntries) fail("walk");
  std::printf("paged SpatialBucket Track: %zu entries, %llu index pages, %llu bytes with the Track\n", kEntries,
              static_cast<unsigned long long>(f->pages), static_cast<unsigned long long>(f->bytes));
  return f;
}

Fixture& fixture() {
  static Fixture* f = [] {
    Fixture* made = build_fixture();
    static const std::string root = made->root;
    std::atexit([] { std::filesystem::remove_all(root); });
    return made;
  }();
  return *f;
}

void BM_Walk_Ours(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto walked = fetch::walk_spatial_track(*f.dataset, f.track, f.modality);
    if (!walked || walked->size() != kEntries) {
      state.SkipWithError("walk failed");
      return;
    }
    benchmark::DoNotOptimize(walked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_Walk_Ours)
    ->Name(
        "walk_spatial_track 100k entries vs read(2) + BLAKE3 of its files (target >= 0.67x: at most 1.5x the "
        "time)/kelvora")
    ->Unit(benchmark::kMillisecond);

// Whole-file reads into one buffer kept across files, each hashed: the
// floor of reading and checking every object the walk reads.
void BM_Walk_Peer(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<uint8_t> buf(size_t{2} << 20);
  for (auto _ : state) {
    for (const std::string& file : f.files) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        state.SkipWithError("open failed");
        return;
      }
      blake3_hasher hasher;
      blake3_hasher_init(&hasher);
      size_t done = 0;
      while (true) {
        if (done == buf.size()) buf.resize(buf.size() * 2);
        const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
      blake3_hasher_update(&hasher, buf.data(), done);
      std::array<uint8_t, BLAKE3_OUT_LEN> digest;
      blake3_hasher_finalize(&hasher, digest.data(), digest.size());
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_Walk_Peer)
    ->Name(
        "walk_spatial_track 100k entries vs read(2) + BLAKE3 of its files (target >= 0.67x: at most 1.5x the "
        "time)/peer")
    ->Unit(benchmark::kMillisecond);

}  // namespace
