// The tombstone and anchor-index read paths on a local-directory store:
//  - Dataset::tombstones of a paged tombstone index of 1,000,000 anchors
//    (a new handle each time, so the set is read and not served from its
//    cell) against plain reads of the same object files, each read whole
//    with open/read/close and hashed with BLAKE3, as our verified read does;
//  - Dataset::get_by_anchor median latency over 100,000 records of dim 128
//    in 4,096-entry leaves, against three preads of the same byte counts
//    (root page, leaf page, one record) from the same files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "connector/outboard.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/pk_index.h"
#include "dataset/fetch/verified.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "protocol/lineage/builder.h"
#include "protocol/scalar/tombstone_index.h"
#include "ratio_main.h"
#include "dataset/view_install.h"

namespace {

using namespace kelvora;
using Clock = std::chrono::steady_clock;

const uint64_t kTombstones = kelvora::bench::sized<uint64_t>(1'000'000, 100'000);
constexpr uint32_t kRecords = 100'000;
constexpr uint32_t kDim = 128;
// 100,000 records make 25 leaves: 24 full ones hold 98,304 records and the last holds 1,696.
constexpr uint32_t kLeafEntries = 4096;
constexpr std::string_view kModality = "embedding.f32.dim=128";

// Does not return, so code after a failed check may use the result without testing it again.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tombstone read bench: %s\n", what.c_str());
  std::abort();
}

// Unwraps a result or aborts with the given label. The value is moved out even when the argument
// is an lvalue, so a result passed here should not be read again. Results with a void value are
// only checked.
template <class R>
auto must(R&& r, const char* what) {
  if (!r) die(what);
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}

Multihash timeline() { return Multihash::hash_bytes(as_bytes(std::string_view("timeline"))); }

// Appends the most significant byte first: 4096 becomes 00 00 10 00. The anchor index pages built
// below use this order for their counts, anchors and positions.
void be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void be64(std::vector<uint8_t>& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Builds one temporary store holding two manifests, the tombstone tree and an anchor index. It
// also records the path of each file that the plain-read sides open directly, so both sides read
// the same bytes.
struct Fixture {
  std::string root;
  std::shared_ptr<FsConnector> store;
  // With the tombstone index as its tombstone head, and without any.
  Multihash manifest = Multihash::hash_bytes({});
  Multihash plain_manifest = Multihash::hash_bytes({});
  Schema schema;
  // Every tombstone object's file.
  std::vector<std::string> tombstone_files;
  Multihash pk_root = Multihash::hash_bytes({});
  std::string pk_root_file;
  std::vector<std::string> pk_leaf_files;
  std::string vectors_file;

  Fixture() {
    // A real disk directory beside the build, not tmpfs.
    std::string tmpl = (std::filesystem::current_path() / "kelvora-tombstone-bench-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's own writable buffer,
    // and root can only be taken from it afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
    root = tmpl;
    store = must(FsConnector::open_root(root), "open root");
    build_tombstones();
    build_anchor_index();
  }
  ~Fixture() { std::filesystem::remove_all(root); }

  // Hashes before moving the bytes away and returns the content address. The key comes from the
  // caller and is not checked against that hash, so callers must derive it from the same bytes.
  Multihash put(const std::string& key, std::vector<uint8_t> bytes, bool outboard = false) {
    const Multihash h = Multihash::hash_bytes(bytes);
    auto r = outboard ? put_with_outboard(*store, key, Bytes(std::move(bytes)), PutPrecondition::none())
                      : store->put(key, Bytes(std::move(bytes)), PutPrecondition::none());
    if (!r) die("put " + key);
    return h;
  }
  Multihash put_tombstone(std::vector<uint8_t> bytes) {
    // The hash is needed here to form the key, ahead of the move into put. Leaves, internal pages
    // and the index object all pass through this method, so tombstone_files covers the whole tree;
    // manifests do not.
    const Multihash h = Multihash::hash_bytes(bytes);
    const std::string key = ObjectKey::tombstones(h).to_path();
    put(key, std::move(bytes));
    tombstone_files.push_back(root + "/" + key);
    return h;
  }

  void build_tombstones() {
    constexpr size_t kFanout = TombstonePage::kMaxFanout;
    std::vector<TombstoneSummary> level;
    for (uint64_t first = 0; first < kTombstones; first += kFanout) {
      std::vector<TombstoneEntry> entries;
      for (uint64_t a = first; a < std::min(kTombstones, first + kFanout); ++a) {
        entries.push_back({a * 7 + 3, 1'700'000'000'000 + a, std::nullopt});
      }
      auto page = must(TombstonePage::validate(0, std::move(entries)), "leaf");
      const Multihash h = put_tombstone(must(page.to_canonical_cbor(), "leaf bytes"));
      level.push_back(*page.summary(h));
    }
    for (uint8_t height = 1; level.size() > 1; ++height) {
      std::vector<TombstoneSummary> up;
      // Rounds up to the fewest parents that can hold this level, then spreads the children evenly
      // instead of filling pages and leaving a small last one. For 7,813 leaves this gives 62
      // groups.
      const size_t groups = (level.size() + kFanout - 1) / kFanout;
      for (size_t g = 0, i = 0; g < groups; ++g) {
        // The first size % groups pages take one extra child. 7,813 over 62 is 126 with remainder
        // 1, so the first page gets 127 children and the other 61 get 126.
        const size_t end = i + level.size() / groups + (g < level.size() % groups ? 1 : 0);
        std::vector<TombstoneSummary> children(level.begin() + static_cast<std::ptrdiff_t>(i),
                                               level.begin() + static_cast<std::ptrdiff_t>(end));
        auto page = must(TombstonePage::validate(height, std::move(children)), "internal");
        const Multihash h = put_tombstone(must(page.to_canonical_cbor(), "internal bytes"));
        up.push_back(*page.summary(h));
        i = end;
      }
      level = std::move(up);
    }
    auto index = must(TombstoneIndex::create(timeline(), level.front(), {}, 1), "index");
    const Multihash head = put_tombstone(must(index.to_canonical_cbor(), "index bytes"));

    CborValue::Map entry = {{CborValue::text("head"), CborValue::bytes(head.as_bytes())}};
    manifest = put_manifest({{"kelvora.tombstones", CborValue::map(std::move(entry))}});
    // Differs from the other manifest only in its empty registry, so the two kinds of handle share
    // the same schema, timeline and store.
    plain_manifest = put_manifest({});
    // The field name must match the track installed by handle() and the name passed to
    // get_by_anchor.
    must(schema.add_field({"emb", true, FieldKind::Embedding{kDim, "kelvora.lsh-cosine", {}, {}, {}, false, {}}}),
         "schema");
  }

  Multihash put_manifest(ManifestFields registry) {
    auto seed = must(LineageSeed::create({timeline()}, std::move(registry), {}, std::nullopt, {}, {}, {}), "seed");
    Manifest m =
        must(must(LineageBuilder::from_seed(std::move(seed), "kelvora/bench", 1), "builder").finish(), "manifest");
    auto bytes = must(m.encode(), "encode manifest");
    // The address is taken from the encoded bytes before they are moved into put, and it is what
    // handle() later gives the Dataset.
    const Multihash address = Multihash::hash_bytes(bytes);
    put(ObjectKey::manifest(address).to_path(), std::move(bytes));
    return address;
  }

  // Works from the bottom up because each layer embeds the hash of the one below: the vectors file
  // first, then leaves that name it, then a root page that names the leaves.
  void build_anchor_index() {
    // Records start right after this zeroed header. BM_GetByAnchorMedian places record 0 at byte
    // 128 in its own pread, so that offset and this length have to agree.
    std::vector<uint8_t> vs(pk_index::kVectorStorageHeaderLen, 0);
    std::vector<float> record(kDim);
    for (uint32_t p = 0; p < kRecords; ++p) {
      // Component d of record p is p + d/128, for example 2.5 for p = 2, d = 64. With p below
      // 100,000 the sum needs at most 24 significant bits, so a float holds it exactly and no two
      // records are equal.
      for (uint32_t d = 0; d < kDim; ++d) record[d] = static_cast<float>(p) + static_cast<float>(d) / kDim;
      const auto bytes = vector::f32_to_le_bytes(record);
      vs.insert(vs.end(), bytes.begin(), bytes.end());
    }
    const Multihash vs_hash = Multihash::hash_bytes(vs);
    const std::string vs_key =
        ObjectKey::vectors(timeline(), must(ModalityTag::parse(kModality), "modality"), vs_hash).to_path();
    put(vs_key, std::move(vs), true);
    vectors_file = root + "/" + vs_key;

    std::vector<uint8_t> root_page;
    const uint32_t leaves = (kRecords + kLeafEntries - 1) / kLeafEntries;
    // The root page is a 4-byte leaf count followed by one pair per leaf: the leaf's first anchor
    // and its hash.
    be32(root_page, leaves);
    for (uint32_t first = 0; first < kRecords; first += kLeafEntries) {
      std::vector<uint8_t> leaf;
      const uint32_t n = std::min(kLeafEntries, kRecords - first);
      be32(leaf, n);
      for (uint32_t p = first; p < first + n; ++p) {
        // An entry is the anchor, the hash of the vectors file and the record's position in that
        // file. Anchors are ten times the position, so record 5 has anchor 50 and entries ascend.
        be64(leaf, uint64_t{p} * 10);
        leaf.insert(leaf.end(), vs_hash.as_bytes().begin(), vs_hash.as_bytes().end());
        be32(leaf, p);
      }
      const Multihash leaf_hash = Multihash::hash_bytes(leaf);
      put(pk_index::object_key(leaf_hash), std::move(leaf));
      pk_leaf_files.push_back(root + "/" + pk_index::object_key(leaf_hash));
      // Must equal the first anchor written into the leaf: leaf 1 starts at position 4096, so its
      // pair holds 40960.
      be64(root_page, uint64_t{first} * 10);
      root_page.insert(root_page.end(), leaf_hash.as_bytes().begin(), leaf_hash.as_bytes().end());
    }
    pk_root = Multihash::hash_bytes(root_page);
    put(pk_index::object_key(pk_root), std::move(root_page));
    pk_root_file = root + "/" + pk_index::object_key(pk_root);
  }

  // Makes a fresh Dataset over the shared store on each call, so nothing held by an earlier handle
  // is reused. The flag only selects which manifest it opens.
  std::unique_ptr<Dataset> handle(bool tombstones = true) const {
    auto ds = std::make_unique<Dataset>(store, RefName::parse("main").value(), schema, timeline(),
                                        tombstones ? manifest : plain_manifest);
    // No manifest built here describes the embedding track, so it is put into the view by hand to
    // tie "emb" to its modality.
    ViewInstaller::edit(*ds, [&](DatasetView& v) {
      v.field_tracks.insert_or_assign("emb", FieldTrack{Multihash::hash_bytes({}), std::string(kModality), {}});
    });
    must(ds->load_current_manifest(), "load manifest");
    return ds;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// --- Tombstone set ---------------------------------------------------------------

void BM_Tombstones(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // The handle is created and its manifest loaded while the clock is stopped, leaving only the
    // tombstones() call and the checks after it to be timed.
    auto ds = f.handle();
    state.ResumeTiming();
    auto set = ds->tombstones();
    if (!set || (*set)->size() != kTombstones) state.SkipWithError("wrong tombstone set");
    benchmark::DoNotOptimize(set);
  }
  // Counts leaves, internal pages and the index object, the same files BM_TombstoneObjectReads
  // goes through: 7,877 for 1,000,000 anchors at a fanout of 128.
  state.counters["objects"] = static_cast<double>(f.tombstone_files.size());
}
BENCHMARK(BM_Tombstones)
    ->Name("Dataset::tombstones 1M anchors vs read+BLAKE3 of its objects (target >= 0.67x)/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

std::vector<uint8_t> read_file(const std::string& path, std::vector<uint8_t>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  // The scratch buffer belongs to the caller and keeps its capacity between files, so later calls
  // seldom allocate for it. The returned vector is a separate copy cut to the file's length.
  buf.resize(1 << 17);
  size_t len = 0;
  while (true) {
    // Room must be left before each read: a request for zero bytes returns 0, which the loop would
    // take for the end of the file.
    if (len == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n < 0) die("read " + path);
    // Only a zero return ends the loop, so a short read just leads to another one.
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
}

void BM_TombstoneObjectReads(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    for (const std::string& path : f.tombstone_files) {
      const std::vector<uint8_t> bytes = read_file(path, buf);
      benchmark::DoNotOptimize(Multihash::hash_bytes(bytes));
    }
  }
}
BENCHMARK(BM_TombstoneObjectReads)
    ->Name("Dataset::tombstones 1M anchors vs read+BLAKE3 of its objects (target >= 0.67x)/peer")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// --- Record by anchor --------------------------------------------------------------

double median(std::vector<double> v) {
  // Sorts its own copy, leaving the caller's samples in order. For an even count it takes the
  // upper of the two middle values: index 2000 of 4,000 samples.
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// state.range(0): 0 without tombstones; 1 with the 1M-anchor tombstone set
// loaded before the lookups (a tombstoned anchor answers none).
void BM_GetByAnchorMedian(benchmark::State& state) {
  const Fixture& f = fixture();
  const bool tombstones = state.range(0) != 0;
  auto ds = f.handle(tombstones);
  if (tombstones) must(ds->tombstones(), "load tombstones");
  constexpr int kLookups = 4000;
  std::vector<uint32_t> picks;
  // A xorshift generator with a fixed seed gives the same scattered picks on every run. The seed
  // must not be zero, since the three steps would then yield zero forever.
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < kLookups; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    picks.push_back(static_cast<uint32_t>(x % kRecords));
  }
  // Descriptors and file lengths are obtained once, ahead of the loop, so the plain side is timed
  // on its three preads alone.
  const int root_fd = ::open(f.pk_root_file.c_str(), O_RDONLY | O_CLOEXEC);
  const int vs_fd = ::open(f.vectors_file.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<int> leaf_fds;
  std::vector<size_t> leaf_lens;
  for (const auto& path : f.pk_leaf_files) {
    leaf_fds.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    leaf_lens.push_back(std::filesystem::file_size(path));
  }
  const size_t root_len = std::filesystem::file_size(f.pk_root_file);
  std::vector<uint8_t> buf(1 << 20);
  double ours = 0;
  double peer = 0;
  for (auto _ : state) {
    std::vector<double> our_times;
    std::vector<double> peer_times;
    for (const uint32_t p : picks) {
      auto start = Clock::now();
      auto got = ds->get_by_anchor("emb", f.pk_root, uint64_t{p} * 10);
      our_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      // With tombstones loaded an absent record is a valid answer, because some record anchors are
      // also tombstones: record 1 has anchor 10, which is 1 * 7 + 3. Without them, a missing
      // record or a wrong dimension counts as a failure.
      if (!got || (!tombstones && (!got->has_value() || (*got)->size() != kDim))) {
        std::fprintf(stderr, "lookup of %u failed: %s\n", p, got ? "absent" : got.error().display().c_str());
        state.SkipWithError("lookup failed");
        break;
      }
      // Leaves were written in position order, so division finds the file: position 5000 is in
      // leaf 1.
      const uint32_t leaf = p / kLeafEntries;
      start = Clock::now();
      ssize_t n = ::pread(root_fd, buf.data(), root_len, 0);
      n += ::pread(leaf_fds[leaf], buf.data(), leaf_lens[leaf], 0);
      // Reads one 512-byte record past the 128-byte header; record 3 starts at 128 + 3 * 512 =
      // 1664. The three reads overwrite the same buffer, as only their cost matters.
      n += ::pread(vs_fd, buf.data(), uint64_t{kDim} * 4, 128 + uint64_t{p} * kDim * 4);
      peer_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      benchmark::DoNotOptimize(n);
    }
    ours = median(our_times);
    peer = median(peer_times);
    // Reports the median of one lookup, in seconds, as the iteration's time in place of the length
    // of the whole pass.
    state.SetIterationTime(ours);
  }
  ::close(root_fd);
  ::close(vs_fd);
  for (const int fd : leaf_fds) ::close(fd);
  const char* which = tombstones ? "with 1M tombstones loaded" : "without tombstones";
  std::printf("get_by_anchor %s: p50 %.1f us, three preads p50 %.1f us\n", which, ours * 1e6, peer * 1e6);
  bench::report_ratio(std::string("get_by_anchor p50 ") + which + " vs three preads (target >= 0.33x)", ours, peer);
}
// Where the time goes: the verified whole-object GET of one leaf page (4,096
// entries, 184,324 bytes) against a pread of the same file.
void BM_LeafReadMedian(benchmark::State& state) {
  const Fixture& f = fixture();
  // Removes the store root and its slash to get back the object key. The last path component of
  // that key is the leaf's hash in base32, parsed on the next line.
  const std::string key = f.pk_leaf_files[0].substr(f.root.size() + 1);
  const Multihash leaf = must(Multihash::parse_base32(key.substr(key.rfind('/') + 1)), "leaf address");
  const int fd = ::open(f.pk_leaf_files[0].c_str(), O_RDONLY | O_CLOEXEC);
  const size_t len = std::filesystem::file_size(f.pk_leaf_files[0]);
  std::vector<uint8_t> buf(len);
  double ours = 0;
  double peer = 0;
  for (auto _ : state) {
    std::vector<double> our_times;
    std::vector<double> peer_times;
    // The two kinds of read alternate, so a slow spell on the machine tends to fall on both sets
    // of samples.
    for (int i = 0; i < 2000; ++i) {
      auto start = Clock::now();
      auto got = fetch::get_verified_object(*f.store, key, leaf, "pk leaf");
      our_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (!got) state.SkipWithError("leaf read failed");
      start = Clock::now();
      benchmark::DoNotOptimize(::pread(fd, buf.data(), len, 0));
      peer_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    ours = median(our_times);
    peer = median(peer_times);
    state.SetIterationTime(ours);
  }
  ::close(fd);
  std::printf("verified leaf GET p50 %.1f us, leaf pread p50 %.1f us\n", ours * 1e6, peer * 1e6);
}
// One iteration is enough because the loop body takes its own 2,000 samples, and manual time makes
// the median it sets the reported figure.
BENCHMARK(BM_LeafReadMedian)->Name("leaf page read p50 runs")->Iterations(1)->Repetitions(1)->UseManualTime();

// The arguments run the same picks twice, first with the plain manifest and then with the
// tombstone one.
BENCHMARK(BM_GetByAnchorMedian)
    ->Name("get_by_anchor p50 runs")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime();

}  // namespace
