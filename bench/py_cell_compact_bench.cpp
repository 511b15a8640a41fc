// Dataset.compact_spatial_cells from Python on a local-directory store (a
// directory beside the build, on a real disk): 64 named cells of 20
// fragments (16 records of 1,032 bytes each) of an embedding field with an
// inline index, planted as the C++ cell compaction bench plants them.
// - Bytes: the files the run added to the store printed against the payload it rewrote (the byte_size of
//   every fragment of the compacted cells), with the report's output_bytes
//   (which also counts outboards and the Ref). Target <= 1.1x.
// - Time: the call, against shutil.copyfile of the files the first run
//   wrote into a fresh directory, each copy and the directory then synced as
//   the store syncs what it writes (target >= 0.5x); the same copies left
//   unsynced show without a target.
// Each timed run starts from the fragmented Track, bound again and opened
// from Python untimed. Quick mode: 16 cells.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "planted_cells.h"
#include "py_peer.h"
#include "ratio_main.h"
#include "spatial_entries.h"
#include "store_peer.h"

namespace {

using namespace kelvora;

constexpr uint64_t kFragments = 20;
constexpr uint64_t kRecordsPerFragment = 16;
const uint32_t kCells = bench::sized<uint32_t>(64, 16);

constexpr const char* kSyncedName =
    "compact_spatial_cells of fragmented cells from Python vs shutil.copyfile of the files it wrote, each copy and "
    "the directory synced (target >= 0.5x)";
constexpr const char* kPlainName =
    "compact_spatial_cells of fragmented cells from Python vs shutil.copyfile of the files it wrote, unsynced";

constexpr const char* kSetup =
    "import os, shutil\n"
    "backend = 'file://' + DIR\n"
    "AMPLE = {'threshold': 1, 'max_index_page_gets': 1000000, 'max_index_page_bytes': 2**40,\n"
    "         'max_payload_read_requests': 10**9, 'max_payload_read_bytes': 2**50, 'max_output_bytes': 2**50}\n"
    "state = {}\n"
    "WRITTEN = []\n"
    "def ours_prepare():\n"
    "    state['ds'] = Dataset.open('main', backend=backend)\n"
    "def ours():\n"
    "    r = state['ds'].compact_spatial_cells(MODALITY, CELLS, **AMPLE)\n"
    "    if len(r['compacted']) != len(CELLS):\n"
    "        raise RuntimeError('compacted %d of %d cells' % (len(r['compacted']), len(CELLS)))\n"
    "    state['report'] = r\n"
    "def copies_prepare():\n"
    "    shutil.rmtree(COPY_DIR, ignore_errors=True)\n"
    "    os.makedirs(COPY_DIR)\n"
    "def fsync_path(p):\n"
    "    fd = os.open(p, os.O_RDONLY)\n"
    "    try:\n"
    "        os.fsync(fd)\n"
    "    finally:\n"
    "        os.close(fd)\n"
    "def copies(synced):\n"
    "    for i, src in enumerate(WRITTEN):\n"
    "        dst = COPY_DIR + '/' + str(i)\n"
    "        shutil.copyfile(src, dst)\n"
    "        if synced:\n"
    "            fsync_path(dst)\n"
    "    if synced:\n"
    "        fsync_path(COPY_DIR)\n"
    "def synced_peer_prepare():\n"
    "    copies_prepare()\n"
    "def synced_peer():\n"
    "    copies(True)\n"
    "def plain_peer_prepare():\n"
    "    copies_prepare()\n"
    "def plain_peer():\n"
    "    copies(False)\n";

struct Fixture {
  bench::PlantedField field{"kelvora-py-cell-compact-bench", "store"};
  std::string cells_text;
  // Declared bytes of every fragment of the named cells.
  uint64_t payload = 0;
  std::string copy_dir = bench::run_dir("kelvora-py-cell-compact-bench", "copies");
  std::unique_ptr<bench::PyScript> script;
  // The files the first run added to the store, and their bytes.
  std::set<std::string> before;
  bench::WrittenFiles written;

  static Fixture& get() {
    static Fixture* f = new Fixture();
    return *f;
  }

  // The fragmented Track bound again and opened from Python.
  bool prepare() {
    field.reopen();
    field.rebind();
    PyObject* fn = script->get("ours_prepare");
    PyRef r = fn != nullptr ? PyRef::steal(PyObject_CallNoArgs(fn)) : PyRef();
    if (!r) PyErr_Print();
    return static_cast<bool>(r);
  }

 private:
  Fixture() {
    std::vector<SpatialBucketEntry> all;
    cells_text = "[";
    for (uint32_t c = 0; c < kCells; ++c) {
      const SpatialKey key = bench::cell_key(c);
      const std::vector<SpatialBucketEntry> cell =
          field.plant_cell(key, 1000 + c * kFragments * kRecordsPerFragment, kFragments, kRecordsPerFragment);
      for (const SpatialBucketEntry& e : cell) payload += e.byte_size;
      all.insert(all.end(), cell.begin(), cell.end());
      cells_text += "('" + key.to_base2() + "', None), ";
    }
    cells_text += "]";
    field.store_fragmented(std::move(all));
    if (field.paged) bench::PlantedField::fail("the field's index went paged");
    std::fprintf(stderr, "py_cell_compact: %u cells of %llu fragments (%llu records of %u bytes each), %llu bytes\n",
                 kCells, static_cast<unsigned long long>(kFragments),
                 static_cast<unsigned long long>(kRecordsPerFragment), bench::kRecordSize,
                 static_cast<unsigned long long>(payload));
    script = std::make_unique<bench::PyScript>(setup(), field.dir);
  }

  std::string setup() const {
    return "MODALITY = '" + field.modality + "'\nCELLS = " + cells_text + "\nCOPY_DIR = '" + copy_dir + "'\n" + kSetup;
  }
};

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void compact_ours(benchmark::State& state) {
  Fixture& f = Fixture::get();
  if (!f.script->error.empty()) {
    state.SkipWithError(f.script->error.c_str());
    return;
  }
  PyObject* fn = f.script->get("ours");
  double cpu_seconds = 0;
  uint64_t calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool ready = f.prepare();
    const bool first = f.written.files.empty();
    if (first) f.before = bench::files_under(f.field.dir);
    const double cpu_before = process_cpu_seconds();
    state.ResumeTiming();
    PyRef r = ready ? PyRef::steal(PyObject_CallNoArgs(fn)) : PyRef();
    state.PauseTiming();
    cpu_seconds += process_cpu_seconds() - cpu_before;
    ++calls;
    state.ResumeTiming();
    if (!r) {
      PyErr_Print();
      state.SkipWithError("compact_spatial_cells failed");
      return;
    }
    if (first) {
      state.PauseTiming();
      f.written = bench::files_added(f.field.dir, f.before);
      PyRef list = PyRef::steal(PyList_New(0));
      for (const auto& [rel, _] : f.written.files) {
        PyRef path = PyRef::steal(PyUnicode_FromString((f.field.dir + "/" + rel).c_str()));
        PyList_Append(f.script->get("WRITTEN"), path.get());
      }
      PyObject* report = PyDict_GetItemString(f.script->get("state"), "report");
      PyObject* estimate = report != nullptr ? PyDict_GetItemString(report, "output_bytes") : nullptr;
      const double ratio = static_cast<double>(f.written.bytes) / static_cast<double>(f.payload);
      std::fprintf(stderr,
                   "py_cell_compact: %zu files, %llu bytes written against %llu bytes of payload rewritten: %.3fx "
                   "(target <= 1.1x: %s); the report's output_bytes: %llu\n",
                   f.written.files.size(), static_cast<unsigned long long>(f.written.bytes),
                   static_cast<unsigned long long>(f.payload), ratio, ratio <= 1.1 ? "met" : "MISSED",
                   estimate != nullptr ? PyLong_AsUnsignedLongLong(estimate) : 0ULL);
      state.ResumeTiming();
    }
  }
  state.counters["bytes_written"] = static_cast<double>(f.written.bytes);
  // CPU time of every thread of the process per call, which the load of the
  // machine disturbs less than the real time.
  if (calls != 0) state.counters["cpu_ms"] = 1000 * cpu_seconds / static_cast<double>(calls);
}

void copies_peer(benchmark::State& state, const char* name) {
  Fixture& f = Fixture::get();
  if (f.written.files.empty()) {
    state.SkipWithError("the compaction ran first and recorded no file");
    return;
  }
  bench::run_prepared_calls(state, *f.script, name);
}

void synced_peer(benchmark::State& state) { copies_peer(state, "synced_peer"); }
void plain_peer(benchmark::State& state) { copies_peer(state, "plain_peer"); }

const int registered = [] {
  for (const char* name : {kSyncedName, kPlainName}) {
    // One call per repetition: each needs the fragmented Track bound again.
    benchmark::RegisterBenchmark((std::string(name) + "/kelvora").c_str(), compact_ours)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(bench::sized(9, 3));
    benchmark::RegisterBenchmark((std::string(name) + "/peer").c_str(), name == kSyncedName ? synced_peer : plain_peer)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(bench::sized(9, 3));
  }
  return 0;
}();

}  // namespace
