// A million Dataset.current_manifest() calls from Python against a million
// reads of sqlite3.Connection.in_transaction, both in one embedded
// interpreter, each a loop over the same range: the cost of one small handle
// read through the method entry (borrow, address text, str) against a C
// getter of the standard library.
#include <benchmark/benchmark.h>

#include <string>

#include "py_peer.h"
#include "ratio_main.h"

namespace {

constexpr const char* kName = "1e6 Dataset.current_manifest() vs sqlite3.Connection.in_transaction (target >= 0.67x)";

constexpr const char* kSetup =
    "import sqlite3\n"
    "s = Schema()\n"
    "s.add_scalar_int('n')\n"
    "ds = Dataset.create('main', s, 'memory://')\n"
    "assert len(ds.current_manifest()) == 53\n"
    "con = sqlite3.connect(':memory:')\n"
    "assert con.in_transaction is False\n"
    "R = range(1_000_000)\n"
    "def ours():\n"
    "    for _ in R:\n"
    "        ds.current_manifest()\n"
    "def peer():\n"
    "    for _ in R:\n"
    "        con.in_transaction\n";

struct Fixture {
  kelvora::bench::PyScript script{kSetup};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CurrentManifest_kelvora(benchmark::State& state) {
  kelvora::bench::run_python_calls(state, fixture().script, "ours");
}
void BM_CurrentManifest_peer(benchmark::State& state) {
  kelvora::bench::run_python_calls(state, fixture().script, "peer");
}

}  // namespace

BENCHMARK(BM_CurrentManifest_kelvora)
    ->Name(std::string(kName) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK(BM_CurrentManifest_peer)
    ->Name(std::string(kName) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
