// Global Constants of 1 MiB from Python on a local-directory store (a
// directory beside the build, on a real disk), both sides Python calls in one
// embedded interpreter:
// - add_constant_bytes (one published Manifest, everything it writes synced)
//   against writing the same bytes to a new file, flushed and fsynced;
// - get_constant_bytes (Track and Object read, the Object's address checked)
//   against reading that file into a bytes object, and against the
//   verified-read floor: the same file read with read(2), hashed with the
//   BLAKE3 C library and copied into a bytes object.
// Every write is a new field whose value differs in its first eight bytes,
// so neither side finds its work already done.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "disk_peer.h"
#include "py_peer.h"
#include "ratio_main.h"

namespace {

using kelvora::PyRef;

constexpr const char* kWrite = "add_constant_bytes 1 MiB on file:// vs write + fsync of a file (target >= 0.5x)";
constexpr const char* kRead = "get_constant_bytes 1 MiB on file:// vs read of the file (target >= 0.5x)";
constexpr const char* kVerifiedRead = "get_constant_bytes 1 MiB on file:// vs read + BLAKE3 of the file into bytes";

constexpr const char* kSetup =
    "import os\n"
    "BASE = bytearray(os.urandom(1 << 20))\n"
    "s = Schema()\n"
    "s.add_scalar_int('n')\n"
    "ds = Dataset.create('main', s, 'file://' + DIR + '/store')\n"
    "os.mkdir(DIR + '/peer')\n"
    "count = [0, 0]\n"
    "def value(i):\n"
    "    BASE[:8] = i.to_bytes(8, 'little')\n"
    "    return bytes(BASE)\n"
    "ds.add_constant_bytes('read', 'source.bin', value(1 << 62))\n"
    "with open(DIR + '/peer/read', 'wb') as f:\n"
    "    f.write(value(1 << 62))\n"
    "    f.flush()\n"
    "    os.fsync(f.fileno())\n"
    "def write_ours(v):\n"
    "    i = count[0]; count[0] += 1\n"
    "    ds.add_constant_bytes(f'c{i}', f'description.bin.n={i}', v)\n"
    "def write_peer(v):\n"
    "    i = count[1]; count[1] += 1\n"
    "    with open(f'{DIR}/peer/c{i}', 'wb') as f:\n"
    "        f.write(v)\n"
    "        f.flush()\n"
    "        os.fsync(f.fileno())\n"
    "def read_ours():\n"
    "    return len(ds.get_constant_bytes('read'))\n"
    "def read_peer():\n"
    "    with open(DIR + '/peer/read', 'rb') as f:\n"
    "        return len(f.read())\n";

struct Fixture {
  kelvora::bench::BenchDir dir{"kv-bench-py-constant"};
  kelvora::bench::PyScript script{kSetup, dir.path()};
  const std::string& error() const { return script.error; }
  PyObject* fn(const char* name) const { return script.get(name); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Times fn(value(k)) with a fresh value per call; building the value is
// outside the timed region.
void run_write(benchmark::State& state, const char* name) {
  Fixture& f = fixture();
  if (!f.error().empty()) {
    state.SkipWithError(f.error().c_str());
    return;
  }
  uint64_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PyRef arg = PyRef::steal(PyObject_CallFunction(f.fn("value"), "K", static_cast<unsigned long long>(k++)));
    state.ResumeTiming();
    PyRef r = arg ? PyRef::steal(PyObject_CallFunctionObjArgs(f.fn(name), arg.get(), nullptr)) : PyRef();
    if (!r) {
      PyErr_Print();
      state.SkipWithError("call failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}

void run_read(benchmark::State& state, const char* name) {
  kelvora::bench::run_python_calls(state, fixture().script, name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}

void BM_Read_hash_peer(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error().empty()) {
    state.SkipWithError(f.error().c_str());
    return;
  }
  const std::string file = f.dir.path() + "/peer/read";
  std::vector<uint8_t> buffer;
  std::array<uint8_t, 32> digest{};
  for (auto _ : state) {
    // A fresh buffer each time, as the read under test allocates one.
    std::vector<uint8_t>().swap(buffer);
    if (!kelvora::bench::read_and_hash(file, buffer, digest)) {
      state.SkipWithError("peer read failed");
      return;
    }
    PyRef out = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.data()),
                                                       static_cast<Py_ssize_t>(buffer.size())));
    if (!out) {
      PyErr_Print();
      state.SkipWithError("bytes failed");
      return;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}

void BM_Write_kelvora(benchmark::State& state) { run_write(state, "write_ours"); }
void BM_Write_peer(benchmark::State& state) { run_write(state, "write_peer"); }
void BM_Read_kelvora(benchmark::State& state) { run_read(state, "read_ours"); }
void BM_Read_peer(benchmark::State& state) { run_read(state, "read_peer"); }

}  // namespace

// A bounded number of writes: each one adds a field to the dataset.
BENCHMARK(BM_Write_kelvora)
    ->Name(std::string(kWrite) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(3);
BENCHMARK(BM_Write_peer)
    ->Name(std::string(kWrite) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(3);
BENCHMARK(BM_Read_kelvora)
    ->Name(std::string(kRead) + "/kelvora")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_Read_peer)
    ->Name(std::string(kRead) + "/peer")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_Read_kelvora)
    ->Name(std::string(kVerifiedRead) + "/kelvora")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_Read_hash_peer)
    ->Name(std::string(kVerifiedRead) + "/peer")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(3);
