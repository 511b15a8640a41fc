// Over-limit inputs from Python, each refused on its size before it is
// converted, copied or parsed: a 64 MiB string for a B-tree-keyed field
// through append_many, append_hot and upsert_entity, a 64 MiB SQL text and a
// 64 MiB `$1` parameter. Each refusal is timed alone against a budget of
// 50 ms (the ratio is 50 ms / our time, so 1x is the budget). After the
// rows, the growth of the process's peak resident set over every refusal is
// printed beside the largest limit involved (the 8 KiB key limit, the 1 MiB
// parameter bound): the inputs themselves are built before it is read.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "disk_peer.h"
#include "py_peer.h"
#include "ratio_main.h"

namespace {

constexpr double kBudgetSeconds = 0.050;
constexpr int kCalls = 5;

constexpr const char* kSetup =
    "import json\n"
    "MiB = 1 << 20\n"
    "schema = Schema()\n"
    "schema.add_scalar_int('n', required=False)\n"
    "schema.add_scalar_string('s', required=False)\n"
    "STORE = 'file://' + DIR + '/store'\n"
    "ds = Dataset.create('main', schema, STORE)\n"
    "ds.append_many([{'n': 1, 's': 'a'}])\n"
    "keyed = Dataset.create('keyed', schema, STORE)\n"
    "keyed.enable_entity_keys('string')\n"
    "keyed.upsert_entity('k', {'n': 1, 's': 'a'})\n"
    "session = SqlSession.open('main', STORE)\n"
    "HUGE = 'x' * (64 * MiB)\n"
    "SQL_TEXT = 'SELECT n FROM dataset WHERE s = $1' + ' ' * (64 * MiB)\n"
    "PARAMS = json.dumps([HUGE])\n"
    "def refused(call, kind):\n"
    "    try:\n"
    "        call()\n"
    "    except kind:\n"
    "        return None\n"
    "    raise RuntimeError('accepted an over-limit input')\n"
    "CASES = {\n"
    "    'append_many': lambda: refused(lambda: ds.append_many([{'s': HUGE}]), ValueError),\n"
    "    'append_hot': lambda: refused(lambda: ds.append_hot([{'s': HUGE}]), ValueError),\n"
    "    'upsert_entity': lambda: refused(lambda: keyed.upsert_entity('k', {'s': HUGE}), ValueError),\n"
    "    'sql_text': lambda: refused(lambda: session.query(SQL_TEXT, '[\"a\"]', '{}'), ValueError),\n"
    "    'sql_param': lambda: refused(lambda: session.query('SELECT n FROM dataset WHERE s = $1', PARAMS,\n"
    "                                                         '{\"max_sql_bytes\": 1099511627776}'), ValueError),\n"
    "}\n"
    "def refuse(name):\n"
    "    return CASES[name]()\n";

struct Case {
  const char* key;
  const char* name;
};

constexpr Case kCases[] = {
    {"append_many", "append_many of a 64 MiB B-tree-keyed string refused vs a 50 ms budget (target >= 1x)"},
    {"append_hot", "append_hot of a 64 MiB B-tree-keyed string refused vs a 50 ms budget (target >= 1x)"},
    {"upsert_entity", "upsert_entity of a 64 MiB B-tree-keyed string refused vs a 50 ms budget (target >= 1x)"},
    {"sql_text", "SQL text of 64 MiB refused vs a 50 ms budget (target >= 1x)"},
    {"sql_param", "SQL $1 parameter of 64 MiB refused vs a 50 ms budget (target >= 1x)"},
};

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_Refusals(benchmark::State& state) {
  static const kelvora::bench::BenchDir dir{"kv-bench-py-refusal"};
  static const kelvora::bench::PyScript script{kSetup, dir.path()};
  if (!script.error.empty()) {
    state.SkipWithError(script.error.c_str());
    return;
  }
  PyObject* refuse = script.get("refuse");
  for (auto _ : state) {
    const long rss_before = peak_rss_kib();
    for (const Case& c : kCases) {
      kelvora::PyRef key = kelvora::PyRef::steal(PyUnicode_FromString(c.key));
      for (int i = 0; i < kCalls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        kelvora::PyRef r = kelvora::PyRef::steal(PyObject_CallFunctionObjArgs(refuse, key.get(), nullptr));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r) {
          PyErr_Print();
          state.SkipWithError("a refusal failed");
          return;
        }
        kelvora::bench::report_ratio(c.name, took, kBudgetSeconds);
      }
    }
    std::printf("peak resident set growth over every refusal: %ld KiB (limits: 8 KiB key, 1024 KiB parameters)\n",
                peak_rss_kib() - rss_before);
  }
}

}  // namespace

BENCHMARK(BM_Refusals)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
