// Opening and committing on a local-directory store (a directory beside the
// build, on a real disk):
// - Dataset::open of a 20-field dataset against plain reads of the very
//   objects that open reads (recorded once through a wrapping connector),
//   each hashed with the BLAKE3 C library: the verified open's floor;
// - Dataset::commit of one staged Track against SQLite committing one
//   single-row INSERT with synchronous=FULL in a database file in the same
//   directory. Both sync what they write.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connector/fs.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/entropy.h"
#include "dataset/view.h"
#include "disk_peer.h"
#include "protocol/track/track.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;

// twenty_fields() aborts unless it builds exactly this many fields, so a change to its loops must
// change this number too.
constexpr int kFields = 20;

using bench::BenchDir;
using bench::read_and_hash;

// Forwards to a store and records the path of every read.
class ReadRecorder final : public Connector {
 public:
  explicit ReadRecorder(ConnectorHandle inner) : inner_(std::move(inner)) {}
  // Writes, listings, deletes and flushes pass straight through unrecorded, so the path list holds
  // only what get, get_bounded and head were asked for.
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    return inner_->put(path, std::move(body), precondition);
  }
  // The path is noted before the call is forwarded, so a read that fails is listed as well, and a
  // path read twice is listed twice.
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    record(path);
    return inner_->get(path, range);
  }
  Result<GetResult, ConnectorError> get_bounded(std::string_view path, uint64_t limit) override {
    record(path);
    return inner_->get_bounded(path, limit);
  }
  // A head counts as a read here, so an object that is only asked for its head still joins the
  // files the plain-read side reads in full.
  Result<ObjectHead, ConnectorError> head(std::string_view path) override {
    record(path);
    return inner_->head(path);
  }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }
  ConnectorResult flush() override { return inner_->flush(); }

  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // recording.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  // Stores its own string, because the view is only good for the length of the call. The lock
  // keeps concurrent reads from corrupting the vector.
  void record(std::string_view path) {
    std::lock_guard lock(mutex_);
    paths_.emplace_back(path);
  }
  ConnectorHandle inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

// 20 fields: 8 scalars, 4 images, 2 text, 3 typed arrays and 3 embeddings.
Schema twenty_fields() {
  Schema s;
  const ScalarValueType types[] = {ScalarType::Int,    ScalarType::Float,       ScalarType::Bool,
                                   ScalarType::String, ScalarType::Categorical, ScalarType::Timestamp};
  int n = 0;
  // One counter runs across all prefixes, which keeps every name unique: s0 to s7, img8 to img11,
  // txt12 and txt13, arr14 to arr16, emb17 to emb19.
  auto name = [&](const char* prefix) { return std::string(prefix) + std::to_string(n++); };
  // Eight scalars cycle through six types, so i = 6 and i = 7 come round to Int and Float again.
  for (int i = 0; i < 8; ++i) (void)s.add_field(SchemaField{name("s"), true, FieldKind::Scalar{types[i % 6]}});
  for (int i = 0; i < 4; ++i) (void)s.add_field(SchemaField{name("img"), true, FieldKind::Image{"jpeg", {}, {}}});
  for (int i = 0; i < 2; ++i) (void)s.add_field(SchemaField{name("txt"), true, FieldKind::Text{}});
  for (int i = 0; i < 3; ++i) {
    DenseArrayDescriptor d;
    d.shape = {16};
    auto kind = ArrayFieldKind::create(TypedArrayDeclaration(d), TrackKind::Event, ObjectKind::Unbucketed);
    (void)s.add_field(SchemaField{name("arr"), true, FieldKind::Array{std::move(*kind)}});
  }
  for (int i = 0; i < 3; ++i) {
    (void)s.add_field(
        SchemaField{name("emb"), true, FieldKind::Embedding{64, "kelvora.lsh-cosine", {}, {}, {}, false, {}}});
  }
  // The add_field results above are discarded, so this count is what catches a refused field: 8 +
  // 4 + 2 + 3 + 3 must come to 20.
  if (s.fields().size() != kFields) std::abort();
  return s;
}

// Sets up one dataset and learns which files an open touches. Members are destroyed in reverse
// order, so the store and the runtime go before the directory they work on.
struct OpenFixture {
  BenchDir dir{"kelvora-open-bench"};
  Runtime runtime{4};
  ConnectorHandle store;
  // The files open reads, once each, in the order it first reads them.
  std::vector<std::string> files;
  // Counts every recorded read, repeats included, so it can exceed files.size().
  size_t reads = 0;
  // Empty when setup succeeded. The constructor stops at the first failure and leaves its message
  // here, and both benchmarks check it before using anything else.
  std::string error;

  OpenFixture() {
    auto opened = FsConnector::open_root(dir.path());
    if (!opened) {
      error = "cannot open the store";
      return;
    }
    store = *opened;
    // Creation goes to the bare store, which keeps its own reads out of the recording.
    auto made = runtime.block_on([&] {
      return Dataset::create("bench", twenty_fields(), store, entropy::random_16().value(), Publisher::core_package());
    });
    if (!made) {
      error = made.error().display();
      return;
    }
    // Only this one open runs through the recorder. The timed opens use the bare store and so
    // don't pay for the lock and the string copies.
    auto recorder = std::make_shared<ReadRecorder>(store);
    auto ds = runtime.block_on([&] { return Dataset::open("bench", std::nullopt, recorder); });
    if (!ds) {
      error = ds.error().display();
      return;
    }
    const std::vector<std::string> read = recorder->paths();
    reads = read.size();
    for (const std::string& path : read) {
      const std::string file = dir.path() + "/" + path;
      // A linear search drops repeats but keeps first-read order: reads of a, b, a give reads = 3
      // and files = a, b.
      if (std::ranges::find(files, file) == files.end()) files.push_back(file);
    }
  }
};

OpenFixture& open_fixture() {
  // Built on the first call and then shared, so both sides of the comparison work on the same
  // dataset and the same file list.
  static OpenFixture fixture;
  return fixture;
}

void BM_Open(benchmark::State& state) {
  OpenFixture& f = open_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto ds = f.runtime.block_on([&] { return Dataset::open("bench", std::nullopt, f.store); });
    if (!ds) {
      state.SkipWithError(ds.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(ds);
  }
  state.counters["objects"] = static_cast<double>(f.files.size());
  state.counters["reads"] = static_cast<double>(f.reads);
  // What the objects are: the first segment of each key.
  std::string kinds;
  for (const std::string& file : f.files) {
    // Cuts off the root and the slash after it: with root /r, the file /r/x/y gives the key x/y,
    // and the label gets x. The label has one item per file, so a kind shared by several files is
    // repeated.
    const std::string key = file.substr(f.dir.path().size() + 1);
    kinds += (kinds.empty() ? "" : ",") + key.substr(0, key.find('/'));
  }
  state.SetLabel(kinds);
}
// Wall-clock time is used because CPU time would leave out waiting on the disk and any work done
// off this thread. A ratio of 0.67 lets an open take about 1.5 times as long as the plain reads.
BENCHMARK(BM_Open)
    ->Name("open 20-field dataset vs plain reads + BLAKE3 of the same objects (target >= 0.67x)/kelvora")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_PlainReadsOfOpen(benchmark::State& state) {
  OpenFixture& f = open_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::vector<uint8_t> buffer;
  std::array<uint8_t, 32> digest{};
  for (auto _ : state) {
    for (const std::string& file : f.files) {
      buffer = {};
      if (!read_and_hash(file, buffer, digest)) {
        state.SkipWithError(("plain read failed: " + file).c_str());
        return;
      }
      benchmark::DoNotOptimize(digest);
    }
  }
  state.counters["objects"] = static_cast<double>(f.files.size());
}
BENCHMARK(BM_PlainReadsOfOpen)
    ->Name("open 20-field dataset vs plain reads + BLAKE3 of the same objects (target >= 0.67x)/peer")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Times commit alone. Each call builds its own directory, store and dataset, so the repeated calls
// the framework makes to settle on an iteration count don't build on one another's commits.
void BM_CommitOneTrack(benchmark::State& state) {
  BenchDir dir{"kelvora-open-bench"};
  auto opened = FsConnector::open_root(dir.path());
  if (!opened) {
    state.SkipWithError("cannot open the store");
    return;
  }
  ConnectorHandle store = *opened;
  Runtime runtime(4);
  Schema schema;
  (void)schema.add_field(SchemaField{"img", true, FieldKind::Image{"jpeg", {}, {}}});
  auto made =
      Dataset::create("bench", std::move(schema), store, entropy::random_16().value(), Publisher::core_package());
  if (!made) {
    state.SkipWithError(made.error().display().c_str());
    return;
  }
  std::unique_ptr<Dataset> ds = std::move(*made);
  const std::string modality = ds->view()->field_tracks.at("img").modality;
  const ModalityTag tag = ModalityTag::parse(modality).value();
  // Address of the Track the dataset currently binds for img. It must follow each commit, since
  // the next round names it as the base it replaces.
  Multihash bound = ds->view()->field_tracks.at("img").track;
  uint64_t n = 1;
  for (auto _ : state) {
    // What an append leaves behind: a new version of the field's Track in
    // the store, staged on the handle over the bound one.
    state.PauseTiming();
    // Moves the Track's end on each round, 2 first and then 3, so no round stages the same Track
    // as an earlier one.
    ++n;
    const Track track{modality,    ds->view()->timeline, 0, n, ObjectIndex(TrackEntries(std::vector<FragmentEntry>{})),
                      std::nullopt};
    auto bytes = dataset::encode_track_with_init_segment(track);
    if (!bytes) {
      state.SkipWithError(bytes.error().display().c_str());
      return;
    }
    // The address must be taken before the put below, which moves the bytes away.
    const Multihash address = Multihash::hash_bytes(*bytes);
    if (!store->put(ObjectKey::track(ds->view()->timeline, tag, address).to_path(), Bytes(std::move(*bytes)),
                    PutPrecondition::create_only())) {
      state.SkipWithError("cannot store the staged Track");
      return;
    }
    // insert_or_assign replaces an entry for img if one is already staged, where a plain insert
    // would keep the old one.
    ds->staged().tracks.insert_or_assign(
        "img", StagedTrack{"img", address, ds->view()->timeline, modality, "continuous", {0, n}});
    // Records the Track that the staged one was built over, using the address from before this
    // round's commit.
    ds->staged().published_bases.insert_or_assign("img",
                                                  TrackBindingRecord{ds->view()->timeline, "img", modality, bound});
    // Encoding, hashing, storing and staging all lie outside the timer, leaving just the commit
    // inside it.
    state.ResumeTiming();

    auto committed = runtime.block_on([&] { return ds->commit(); });
    if (!committed) {
      state.SkipWithError(committed.error().display().c_str());
      return;
    }
    // Reached only after a successful commit, when the staged Track has become the bound one.
    // Without this, the second round would still name the original Track as its base.
    bound = address;
  }
}
BENCHMARK(BM_CommitOneTrack)
    ->Name("commit one staged Track vs SQLite single-row INSERT commit, synchronous=FULL (target >= 0.5x)/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SqliteInsertCommit(benchmark::State& state) {
  BenchDir dir{"kelvora-open-bench"};
  sqlite3* db = nullptr;
  const std::string file = dir.path() + "/commit.db";
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE TABLE tracks (t INTEGER PRIMARY KEY, v BLOB);", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tracks (t, v) VALUES (?1, ?2)", -1, &insert, nullptr);
  // Lives outside the loop because SQLITE_STATIC makes SQLite keep the pointer instead of copying
  // the bytes, so the row must outlast every step.
  const std::array<uint8_t, 34> row{};
  int64_t n = 0;
  for (auto _ : state) {
    // One autocommit statement: its own transaction, synced at commit.
    sqlite3_bind_int64(insert, 1, n++);
    sqlite3_bind_blob(insert, 2, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      // Leaves the loop instead of returning, so the statement and the database are still released
      // below.
      break;
    }
    // A stepped statement must be reset before new values can be bound to it for the next row.
    sqlite3_reset(insert);
  }
  // The statement goes first, since sqlite3_close refuses to close a connection that still has one
  // open.
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
// A target of 0.5 means that if an INSERT takes 2 ms, the commit may take up to 4 ms.
BENCHMARK(BM_SqliteInsertCommit)
    ->Name("commit one staged Track vs SQLite single-row INSERT commit, synchronous=FULL (target >= 0.5x)/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
