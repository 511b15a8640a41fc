// The audit of a typed-array field of 10,000 items of 4 KiB (dense f32
// [1024]) on a local-directory store with a warm page cache: every item read,
// hashed against its address and checked against the declaration.
//
// Peer: the same 10,000 item files read with read(2) and hashed with the
// BLAKE3 C library; printed as peer time / our time (target at least 0.8).
// Data lives in a scratch directory beside the build, removed at exit.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/iter/array_audit.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "disk_peer.h"
#include "ratio_main.h"
#include "store_peer.h"

namespace {

using namespace kelvora;

// Times an audit of one array field against plainly reading and hashing the files behind it. Both
// benchmarks share one lazily built fixture, which appends the items through a Dataset and works
// out the path of each stored object. The audit goes through the Dataset and the peer through
// those paths, so they cover the same bytes. A setup failure is kept as text in the fixture, and
// each benchmark must check it before using the other members.
const uint64_t kItems = kelvora::bench::sized<uint64_t>(10000, 1000);
constexpr size_t kItemBytes = 4096;
constexpr std::array<uint8_t, 16> kNonce = {6, 1, 6, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

uint64_t anchor(uint64_t i) { return 1700000000000000000ull + i * 1000; }

// Members are destroyed in reverse order: the Dataset goes before the runtime, and the directory
// object last. An empty error means that setup completed; otherwise later members may be unset.
struct Fixture {
  std::unique_ptr<bench::BenchDir> dir;
  std::shared_ptr<Runtime> runtime;
  std::unique_ptr<Dataset> ds;
  std::vector<std::string> files;
  std::string error;
};

Fixture& fixture() {
  // The initializer runs once, on the first call from either benchmark, so setup stays outside
  // both timed loops and either one can run alone.
  static Fixture f = [] {
    Fixture f;
    f.dir = std::make_unique<bench::BenchDir>("kelvora-array-audit-bench");
    auto store = FsConnector::open_root(f.dir->path());
    if (!store) {
      f.error = "cannot open the store";
      return f;
    }
    DenseArrayDescriptor d;
    // The shape counts elements, not bytes: 4096 / 4 = 1024 four-byte values, which must match the
    // payload size appended below.
    d.shape = {kItemBytes / 4};
    Schema schema;
    (void)schema.add_field(SchemaField{
        "arr", false,
        FieldKind::Array{
            ArrayFieldKind::create(TypedArrayDeclaration(d), TrackKind::Event, ObjectKind::Unbucketed).value()}});
    f.runtime = std::make_shared<Runtime>(4);
    auto made = f.runtime->block_on(
        [&] { return Dataset::create("main", std::move(schema), *store, kNonce, Publisher::core_package()); });
    if (!made) {
      f.error = made.error().display();
      return f;
    }
    f.ds = std::move(*made);
    std::vector<Sample> samples(kItems);
    std::vector<Multihash> addresses;
    for (uint64_t i = 0; i < kItems; ++i) {
      std::vector<uint8_t> payload = bench::random_bytes(kItemBytes, i + 1);
      // Hashed before the payload is moved into its sample; the address is needed later to rebuild
      // the object's path.
      addresses.push_back(Multihash::hash_bytes(payload));
      samples[i].anchor = anchor(i);
      samples[i].fields.emplace("arr", SampleValue::Array{std::move(payload)});
    }
    auto appended = f.runtime->block_on([&] { return f.ds->append(std::move(samples)); });
    if (!appended) {
      f.error = appended.error().display();
      return f;
    }
    // The key needs the modality recorded for the field's track, so it is read from the view and
    // not spelled out here.
    const ModalityTag tag = ModalityTag::parse(f.ds->view()->field_tracks.at("arr").modality).value();
    for (uint64_t i = 0; i < kItems; ++i) {
      // Rebuilds each object's key from timeline, modality, anchor and content hash, the parts
      // that name a stored item. A mismatch with the store's layout would surface as a read
      // failure in the peer.
      f.files.push_back(f.dir->path() + "/" +
                        ObjectKey::time_batch(f.ds->view()->timeline, tag, anchor(i), addresses[i]).to_path());
    }
    return f;
  }();
  return f;
}

void BM_Audit_Ours(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto audited = f.runtime->block_on([&] { return iter::audit_array_field(*f.ds, "arr"); });
    // Success alone is not enough: the audit returns how many items it covered, and a lower count
    // would make the time meaningless.
    if (!audited || *audited != kItems) {
      state.SkipWithError(audited ? "wrong item count" : audited.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(*audited);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kItems * kItemBytes));
}

void BM_Audit_Peer(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  // Declared outside the loops so that one buffer serves all files.
  std::vector<uint8_t> buffer;
  std::array<uint8_t, 32> digest{};
  for (auto _ : state) {
    for (const std::string& file : f.files) {
      if (!bench::read_and_hash(file, buffer, digest)) {
        state.SkipWithError(("cannot read " + file).c_str());
        return;
      }
      benchmark::DoNotOptimize(digest);
    }
  }
  // The same byte count as in the audit, item payloads only: 10,000 * 4,096 = 40,960,000 bytes per
  // iteration at full size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kItems * kItemBytes));
}

BENCHMARK(BM_Audit_Ours)->Name("array_audit_10000x4KiB/kelvora")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Audit_Peer)->Name("array_audit_10000x4KiB/peer")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
