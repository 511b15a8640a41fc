// Media and geometry reads and writes from Python on a local-directory store
// (a directory beside the build, on a real disk), against plain file I/O of
// the same bytes measured in the same run:
//   read_video_item_range: one call reading a whole VideoItem of 100
//     Fragments of 1 MiB, against reading the stored Fragment files into a
//     buffer each, kept until the item is read, and hashing each with BLAKE3.
//   publish_prepared_video_item: an init segment and four fresh 1 MiB
//     Fragments published under one key (each call replaces the last item),
//     against Python writing as many fresh bytes as one file each, fsync of
//     each and of their directory. Both sides are timed call by call in one
//     loop, taking turns at going first, so that both meet the disk in the
//     same state (how fast syncs are here changes from run to run); each
//     repetition sums many calls of each, so one slow sync does not decide it.
//   extend_cell_prefix: a whole cell of 1 MB (the largest a cell may be)
//     through a fresh GeometryReader, released after its call as the peer
//     frees its buffer, against pread(2) of the same range of the stored
//     payload plus BLAKE3. (A reader keeps the payload's outboard, 62 KB
//     here; were every used reader kept, each call would land that on pages
//     never touched before, which on a virtual machine cost more than the
//     peer's whole call.) The call's bytes are verified by the call itself;
//     the timed function checks only their length, as the peer compares
//     nothing.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "disk_peer.h"
#include "init_segment.h"
#include "py_peer.h"
#include "ratio_main.h"

namespace {

namespace fsys = std::filesystem;
using kelvora::PyRef;
using kelvora::bench::run_python_calls;

constexpr const char* kRangeCase = "read_video_item_range 100x1MiB from Python vs read(2) + BLAKE3 (target >= 0.77x)";
constexpr const char* kPublishCase =
    "publish_prepared_video_item 4x1MiB from Python vs file writes + fsync (target >= 0.67x)";
constexpr const char* kExtendCase = "extend_cell_prefix 1MB from Python vs pread(2) + BLAKE3 (target >= 0.67x)";

// Calls per repetition and repetitions: every cell read needs a fresh reader.
constexpr int kRepetitions = 3;
int calls() { return kelvora::bench::sized(5, 2); }
// Publishing: repetitions, and calls of each side per repetition.
constexpr int kPublishRepetitions = 5;
int publish_calls() { return kelvora::bench::sized(20, 8); }

constexpr const char* kSetup =
    "import itertools, os\n"
    "SECOND = 1_000_000_000\n"
    "MiB = 1 << 20\n"
    "s = Schema()\n"
    "s.add_video_item('clips', 'h264')\n"
    "s.add_geometry('pts', 'point')\n"
    "ds = Dataset.create('main', s, 'file://' + DIR + '/store')\n"
    "init = open(DIR + '/init.mp4', 'rb').read()\n"
    "ds.publish_prepared_video_item('clips', b'whole', 0, 100 * SECOND, init,\n"
    "    [(os.urandom(MiB), i * SECOND, (i + 1) * SECOND) for i in range(100)])\n"
    "def range_ours():\n"
    "    got = ds.read_video_item_range('clips', b'whole', 0, 100 * SECOND)\n"
    "    assert len(got['fragments']) == 100\n"
    "def fresh_fragments():\n"
    "    return [(os.urandom(MiB), i * SECOND, (i + 1) * SECOND) for i in range(4)]\n"
    "def publish_prepare():\n"
    "    global ours_set, peer_set\n"
    "    ours_set, peer_set = fresh_fragments(), fresh_fragments()\n"
    "def publish_ours():\n"
    "    ds.publish_prepared_video_item('clips', b'pub', 1000 * SECOND, 4 * SECOND, init, ours_set)\n"
    "peer_n = itertools.count()\n"
    "def write_synced(path, data):\n"
    "    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
    "    try:\n"
    "        os.write(fd, data)\n"
    "        os.fsync(fd)\n"
    "    finally:\n"
    "        os.close(fd)\n"
    "def publish_peer():\n"
    "    out = DIR + f'/peer-{next(peer_n)}'\n"
    "    os.mkdir(out)\n"
    "    write_synced(out + '/init', init)\n"
    "    for i, (data, _, _) in enumerate(peer_set):\n"
    "        write_synced(out + f'/{i}', data)\n"
    "    fd = os.open(out, os.O_RDONLY)\n"
    "    try:\n"
    "        os.fsync(fd)\n"
    "    finally:\n"
    "        os.close(fd)\n"
    "records = os.urandom(100_000 * 10)\n"
    "ds.publish_geometry_cells('pts', 1, (0.0, 0.0, 0.0), (1.0, 1.0, 1.0), 'm', 0, records)\n"
    "cell = ds.open_geometry_item('pts', 1).extend_cell_prefix(0, len(records))\n"
    "readers = [ds.open_geometry_item('pts', 1) for _ in range(CALLS)]\n"
    "def extend_ours():\n"
    "    assert len(readers.pop().extend_cell_prefix(0, len(cell))) == len(cell)\n";

// The regular files under `root` whose contents pass `keep`.
std::vector<std::string> files_under(const std::string& root, const std::function<bool(const fsys::path&)>& keep) {
  std::vector<std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && keep(e.path())) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint8_t> contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-media"};
  kelvora::bench::PyScript script;
  // The stored Fragment files of item 'whole', found before anything else is
  // published: the store's only objects of exactly 1 MiB.
  std::vector<std::string> fragment_files;
  // The stored geometry payload and the range of its cell.
  std::string payload_file;
  uint64_t cell_offset = 0;
  size_t cell_size = 0;

  Fixture() : script(setup(dir.path()), dir.path()) {
    if (!script.error.empty()) return;
    const std::string store = dir.path() + "/store";
    fragment_files = files_under(store, [](const fsys::path& p) { return fsys::file_size(p) == (1u << 20); });
    PyObject* records = script.get("cell");
    const std::string_view cell(PyBytes_AsString(records), static_cast<size_t>(PyBytes_Size(records)));
    cell_size = cell.size();
    for (const std::string& f :
         files_under(store, [&](const fsys::path& p) { return fsys::file_size(p) >= cell.size(); })) {
      const std::vector<uint8_t> bytes = contents(f);
      const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (const size_t at = all.find(cell); at != std::string_view::npos) {
        payload_file = f;
        cell_offset = at;
      }
    }
  }

  // Writes the init segment the script reads; the script text with CALLS.
  static std::string setup(const std::string& dir) {
    const std::vector<uint8_t> init = kelvora::bench::init_segment();
    std::ofstream(dir + "/init.mp4", std::ios::binary)
        .write(reinterpret_cast<const char*>(init.data()), static_cast<std::streamsize>(init.size()));
    return "CALLS = " + std::to_string(calls() * kRepetitions) + "\n" + kSetup;
  }
};

Fixture& fixture() {
  // Destroyed at exit, which removes its directory.
  static Fixture f;
  return f;
}

void BM_Range_kelvora(benchmark::State& state) { run_python_calls(state, fixture().script, "range_ours"); }

void BM_Range_peer(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.fragment_files.size() != 100) {
    state.SkipWithError("stored Fragments not found");
    return;
  }
  std::array<uint8_t, 32> digest{};
  for (auto _ : state) {
    std::vector<std::vector<uint8_t>> fragments(f.fragment_files.size());
    for (size_t i = 0; i < fragments.size(); ++i) {
      if (!kelvora::bench::read_and_hash(f.fragment_files[i], fragments[i], digest)) {
        state.SkipWithError("plain read failed");
        return;
      }
      benchmark::DoNotOptimize(digest.data());
    }
    benchmark::DoNotOptimize(fragments.data());
  }
}

// Seconds taken by one call of `fn`; negative on a Python error.
double timed_call(PyObject* fn) {
  const auto start = std::chrono::steady_clock::now();
  PyRef r = PyRef::steal(PyObject_CallNoArgs(fn));
  const auto end = std::chrono::steady_clock::now();
  if (!r) {
    PyErr_Print();
    return -1;
  }
  return std::chrono::duration<double>(end - start).count();
}

// One pair of publishing calls on fresh Fragments (made untimed), `ours_first`
// saying which side goes first; false on a Python error.
bool publish_pair(const kelvora::bench::PyScript& script, bool ours_first, double& ours, double& peer) {
  PyRef prepared = PyRef::steal(PyObject_CallNoArgs(script.get("publish_prepare")));
  if (!prepared) {
    PyErr_Print();
    return false;
  }
  for (const bool our_turn : {ours_first, !ours_first}) {
    const double t = timed_call(script.get(our_turn ? "publish_ours" : "publish_peer"));
    if (t < 0) return false;
    (our_turn ? ours : peer) += t;
  }
  return true;
}

// Both sides of the publishing case in one loop; each repetition is reported
// as one sample of the case's ratio. An untimed pair comes first.
void BM_Publish(benchmark::State& state) {
  const kelvora::bench::PyScript& script = fixture().script;
  if (!script.error.empty()) {
    state.SkipWithError(script.error.c_str());
    return;
  }
  for (auto _ : state) {
    double ours = 0;
    double peer = 0;
    if (!publish_pair(script, true, ours, peer)) {
      state.SkipWithError("call failed");
      return;
    }
    for (int rep = 0; rep < kPublishRepetitions; ++rep) {
      ours = 0;
      peer = 0;
      for (int i = 0; i < publish_calls(); ++i) {
        if (!publish_pair(script, i % 2 == rep % 2, ours, peer)) {
          state.SkipWithError("call failed");
          return;
        }
      }
      kelvora::bench::report_ratio(kPublishCase, ours / publish_calls(), peer / publish_calls());
    }
  }
}

void BM_Extend_kelvora(benchmark::State& state) { run_python_calls(state, fixture().script, "extend_ours"); }

void BM_Extend_peer(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.payload_file.empty()) {
    state.SkipWithError("stored cell not found");
    return;
  }
  const int fd = ::open(f.payload_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::array<uint8_t, 32> digest{};
  for (auto _ : state) {
    std::vector<uint8_t> cell(f.cell_size);
    kelvora::bench::pread_all(fd, f.cell_offset, cell);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, cell.data(), cell.size());
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    benchmark::DoNotOptimize(digest.data());
  }
  ::close(fd);
}

void timed(benchmark::internal::Benchmark* b) {
  b->Iterations(calls())->Repetitions(kRepetitions)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Range_kelvora)->Name(std::string(kRangeCase) + "/kelvora")->Apply(timed);
BENCHMARK(BM_Range_peer)->Name(std::string(kRangeCase) + "/peer")->Apply(timed);
BENCHMARK(BM_Publish)
    ->Name("publish_prepared_video_item")
    ->Iterations(1)
    ->Repetitions(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Extend_kelvora)->Name(std::string(kExtendCase) + "/kelvora")->Apply(timed);
BENCHMARK(BM_Extend_peer)->Name(std::string(kExtendCase) + "/peer")->Apply(timed);
