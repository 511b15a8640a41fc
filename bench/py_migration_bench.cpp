// Re-encoding and logical concept queries from Python on a local-directory
// store (a directory beside the build, on a real disk), each against a peer
// doing the same from the same state in the same embedded interpreter:
// - Dataset.reencode of 100,000 source vectors of 128 components through a
//   NumPy transform into a new embedding layer (1,024 per batch, one Manifest
//   each) against running the same transform over the same batches and
//   Dataset.append_embedding_layer of each output into a new layer (target
//   >= 0.9x);
// - Dataset.query_logical_concept over three versions of 20,000 vectors
//   against the three iter_vector queries run alone (target >= 0.83x).
// Printed as peer time / our time. Quick mode: 10,000 source vectors and
// 5,000 per version.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "disk_peer.h"
#include "py_peer.h"
#include "python/module.h"
#include "ratio_main.h"

namespace {

// Both pairs of cases share one Dataset, trained index and compressor, all made by a Python script
// that the fixture runs once. A case first goes through with_state, which names the setup function
// for its data and the flag shared with its peer, then runs its Python function. The re-encoding
// cases also have a prepare function that makes a new target layer, while the concept cases only
// query. A target of 0.9x lets our time reach about 1.11 times the peer's.
constexpr const char* kReencodeName =
    "reencode of 128-dim vectors through a NumPy transform from Python vs the same transform over the same batches "
    "and append_embedding_layer (target >= 0.9x)";
// At 0.83x our call may take about 1.2 times as long as the three separate queries together.
constexpr const char* kConceptName =
    "query_logical_concept over three versions from Python vs the three iter_vector queries (target >= 0.83x)";

// Needs DIM, ITEMS, CONCEPT_ITEMS and the two publishing functions defined ahead of it, which
// setup() does. Batches are built during setup, so the peer does not pay for that in its timed
// function: 100,000 items give 98 batches, the last holding 672. Concept anchors start at ITEMS,
// which keeps them clear of the source vectors at 0 to ITEMS - 1. Every layer gets a new name from
// the counter (dst0, dst1), so neither side writes into a layer filled by an earlier run.
constexpr const char* kSetup =
    "import itertools\n"
    "import numpy as np\n"
    "s = Schema()\n"
    "s.add_image('img', required=False)\n"
    "backend = 'file://' + DIR + '/store'\n"
    "rng = np.random.default_rng(7)\n"
    "sample = rng.normal(size=(256, DIM)).astype(np.float32)\n"
    "index = train_and_publish_ivf_centroids(backend, sample, DIM, 16)\n"
    "compressor = publish_rabitq_compressor(backend, DIM)\n"
    "for name in ('e', 'c1', 'c2', 'c3'):\n"
    "    s.add_embedding(name, DIM, required=False, algorithm='kelvora.ivf-cosine', spatial_index=index,\n"
    "                    compressor=compressor, rerank=True)\n"
    "ds = Dataset.create('main', s, backend)\n"
    "W = rng.normal(size=(DIM, DIM)).astype(np.float32)\n"
    "def transform(items):\n"
    "    out = np.array([v for _, v in items], dtype=np.float32) @ W\n"
    "    return [(a, row) for (a, _), row in zip(items, out)]\n"
    "def reencode_setup():\n"
    "    global batches\n"
    "    rows = rng.normal(size=(ITEMS, DIM)).astype(np.float32)\n"
    "    for start in range(0, ITEMS, 10000):\n"
    "        ds.append_many([{'_anchor': a, 'e': rows[a].tolist()} for a in range(start, min(ITEMS, start + 10000))])\n"
    "    # The batches the pass hands its transform, for the peer.\n"
    "    batches = [[(a, rows[a].tolist()) for a in range(start, min(ITEMS, start + 1024))]\n"
    "               for start in range(0, ITEMS, 1024)]\n"
    "runs = itertools.count()\n"
    "state = {}\n"
    "def new_layer():\n"
    "    name = 'dst%d' % next(runs)\n"
    "    ds.add_embedding_layer(name, 'img', DIM, 'kelvora.ivf-cosine', index, compressor, True, [])\n"
    "    return name\n"
    "def reencode_ours_prepare():\n"
    "    state['target'] = new_layer()\n"
    "def reencode_ours():\n"
    "    out = ds.reencode('e', state['target'], transform, 'model-2')\n"
    "    if out['items_done'] != ITEMS:\n"
    "        raise RuntimeError('short pass')\n"
    "def reencode_peer_prepare():\n"
    "    state['target'] = new_layer()\n"
    "def reencode_peer():\n"
    "    for batch in batches:\n"
    "        ds.append_embedding_layer(state['target'], transform(batch))\n"
    "def concept_setup():\n"
    "    rows = rng.normal(size=(3, CONCEPT_ITEMS, DIM)).astype(np.float32)\n"
    "    for start in range(0, CONCEPT_ITEMS, 10000):\n"
    "        ds.append_many([{'_anchor': ITEMS + a, 'c1': rows[0][a].tolist(), 'c2': rows[1][a].tolist(),\n"
    "                         'c3': rows[2][a].tolist()} for a in range(start, min(CONCEPT_ITEMS, start + 10000))])\n"
    "    global queries\n"
    "    queries = [(f, rng.normal(size=DIM).astype(np.float32).tolist()) for f in ('c1', 'c2', 'c3')]\n"
    "def concept_ours():\n"
    "    if len(ds.query_logical_concept(queries, top_k=10)) != 10:\n"
    "        raise RuntimeError('short ranking')\n"
    "def concept_peer():\n"
    "    for f, v in queries:\n"
    "        if sum(len(b['_time_anchors']) for b in ds.iter_vector(f, v, 10)) != 10:\n"
    "            raise RuntimeError('short ranking')\n";

// The sizes are passed as text because they are pasted into the script as Python assignments. The
// import has to come first: the script body calls both imported functions at its top level.
std::string setup() {
  const std::string items = kelvora::bench::sized<std::string>("100000", "10000");
  const std::string concept_items = kelvora::bench::sized<std::string>("20000", "5000");
  return "from kelvora_native import train_and_publish_ivf_centroids, publish_rabitq_compressor\nDIM = 128\n"
         "ITEMS = " + items + "\nCONCEPT_ITEMS = " + concept_items + "\n" + kSetup;
}

// The module's functions (the trainers) importable as `kelvora_native` in the
// embedded interpreter, before the script starts it.
struct ModuleInittab {
  // CPython accepts additions to its table of built-in modules only before it is initialized, so
  // nothing is added once an interpreter is running.
  ModuleInittab() {
    if (!Py_IsInitialized()) PyImport_AppendInittab("kelvora_native", &kelvora::native_module_def);
  }
};

// Member order matters. Members are built from top to bottom, so the module is registered and the
// directory exists before the script runs; they are destroyed in reverse, so the script goes
// before its directory.
struct Fixture {
  ModuleInittab inittab;
  kelvora::bench::BenchDir dir{"kv-bench-py-migration"};
  kelvora::bench::PyScript script{setup(), dir.path()};
  // One flag for each pair of cases, so that running only the concept cases does not require the
  // re-encoding data, and the other way round.
  bool reencode_ready = false;
  bool concept_ready = false;
};

// Built on the first call, so a run that selects none of these cases never trains the index.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The name stands for two script functions: reencode_ours goes with reencode_ours_prepare, which
// stores the new layer's name in the script's state dictionary for the timed function to pick up.
void run_prepared(benchmark::State& state, const char* name) {
  kelvora::bench::run_prepared_calls(state, fixture().script, name);
}

// The flag is taken by reference because both cases of a pair must see the same one; a copy would
// lose the record that their data is in place.
template <class Run>
void with_state(benchmark::State& state, bool& done, const char* setup_name, Run&& run) {
  kelvora::bench::with_shared_state(state, fixture().script, done, setup_name, std::forward<Run>(run));
}

void BM_Reencode_kelvora(benchmark::State& state) {
  with_state(state, fixture().reencode_ready, "reencode_setup", [&] { run_prepared(state, "reencode_ours"); });
}
// Uses the same flag and setup name as our side, so both transform the same rows, whichever case
// runs first.
void BM_Reencode_peer(benchmark::State& state) {
  with_state(state, fixture().reencode_ready, "reencode_setup", [&] { run_prepared(state, "reencode_peer"); });
}
// No prepare step is needed: the queries change nothing, and their vectors are fixed once by the
// setup.
void BM_Concept_kelvora(benchmark::State& state) {
  with_state(state, fixture().concept_ready, "concept_setup",
             [&] { kelvora::bench::run_python_calls(state, fixture().script, "concept_ours"); });
}
// Runs one iter_vector query for each of the three fields and checks that each yields 10 anchors,
// so a short result fails and is not timed as a fast one.
void BM_Concept_peer(benchmark::State& state) {
  with_state(state, fixture().concept_ready, "concept_setup",
             [&] { kelvora::bench::run_python_calls(state, fixture().script, "concept_peer"); });
}

}  // namespace

// A single iteration per repetition, since one pass already covers the whole source layer and
// fills its target.
BENCHMARK(BM_Reencode_kelvora)
    ->Name(std::string(kReencodeName) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(BM_Reencode_peer)
    ->Name(std::string(kReencodeName) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5);
// With no iteration count given, the library picks one from the measured time, which suits short
// queries that can be repeated on unchanged data.
BENCHMARK(BM_Concept_kelvora)
    ->Name(std::string(kConceptName) + "/kelvora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK(BM_Concept_peer)
    ->Name(std::string(kConceptName) + "/peer")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
