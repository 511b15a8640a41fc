// The SQL layer's reading of a statement's options and parameters (about
// 1 KiB of JSON) against nlohmann::json::parse of the same texts, and a get
// through the snapshot transport against the same get on the bare memory
// connector.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "connector/memory.h"
#include "core/multihash.h"
#include "sql/adapter.h"
#include "sql/options.h"
#include "sql/transport.h"

namespace {

using namespace kelvora;

// Built once, so no timed pass includes making the text. The id is a real hash in base32, made
// from a fixed seed, so the text is the same in each run.
const std::string& options_text() {
  static const std::string text = [] {
    const std::vector<uint8_t> seed = {1, 2, 3};
    return std::string(R"({"allow_scan": true, "max_candidates": 50000, "max_rows": 2000, "batch_size": 128,
 "max_requests": 20000, "max_bytes": 536870912, "max_sql_bytes": 32768, "timeout_ms": 30000,
 "rerank_mode": "exact", "rerank_pool_size": 400, "query_spec_id": ")") +
           Multihash::hash_bytes(seed).to_base32() + "\"}";
  }();
  return text;
}

// Mixes the forms a parameter can be written in: plain numbers up to the largest uint64, escaped
// text, integers carried as strings in typed objects, and a nested array of 48 numbers.
const std::string& params_text() {
  static const std::string text = [] {
    std::string t = R"([42, -7, 18446744073709551615, 3.25, -1e-3, true, false, null, "camera/front", "a \"quoted\" label",
 {"type": "uint", "value": "18446744073709551615"}, {"type": "int", "value": "-9223372036854775808"}, [)";
    // Steps of 1/64 from -0.375 at i = 0 through 0 at i = 24 to 0.359375 at i = 47. The six
    // decimals that to_string prints hold each of them exactly.
    for (int i = 0; i < 48; ++i) t += (i == 0 ? "" : ", ") + std::to_string(0.015625 * (i - 24));
    t += R"(], "2024-06-01T00:00:00Z", 1.5e10, 123456789012])";
    return t;
  }();
  return text;
}

void BM_ResolveOptionsParams_Ours(benchmark::State& state) {
  const std::string& options = options_text();
  const std::string& params = params_text();
  for (auto _ : state) {
    auto p = sql::adapter::parse_params(params);
    auto o = Options::from_json(options);
    // Both results are tested before o is dereferenced for resolve, the step that turns the
    // options into limits.
    if (!p || !o) {
      state.SkipWithError("refused");
      return;
    }
    auto l = o->resolve();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(l);
  }
  // Both sides count the same bytes, the two texts once per iteration, so their throughputs
  // compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (options.size() + params.size())));
  state.counters["text_bytes"] = static_cast<double>(options.size() + params.size());
}

void BM_ResolveOptionsParams_Peer(benchmark::State& state) {
  const std::string& options = options_text();
  const std::string& params = params_text();
  for (auto _ : state) {
    // parse throws on malformed text, so there is no result to test here.
    auto p = nlohmann::json::parse(params);
    auto o = nlohmann::json::parse(options);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (options.size() + params.size())));
}

constexpr size_t kObjectSize = 4096;

// Holds the 4 KiB object that both sides read, and refs/main for the transport that is opened
// under the name "main".
std::shared_ptr<MemoryConnector> store_with_object() {
  auto store = MemoryConnector::create();
  (void)store->put("spatial-bucket/x", Bytes(std::vector<uint8_t>(kObjectSize, 7)), PutPrecondition::none());
  (void)store->put("refs/main", Bytes(std::vector<uint8_t>(33, 1)), PutPrecondition::none());
  return store;
}

void BM_TransportGet_Ours(benchmark::State& state) {
  auto store = store_with_object();
  SqlLimits limits;
  // One transport serves all the iterations, so the budgets are set to their maximum; a finite one
  // could run out partway.
  limits.max_requests = UINT64_MAX;
  limits.max_bytes = UINT64_MAX;
  SqlSnapshotTransport transport("main", store, limits);
  // Pinned before the loop, so that step is not part of the timed gets.
  if (!transport.pin_ref()) state.SkipWithError("pin failed");
  for (auto _ : state) {
    auto r = transport.get("spatial-bucket/x", std::nullopt);
    if (!r) {
      state.SkipWithError("get failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_TransportGet_Peer(benchmark::State& state) {
  auto store = store_with_object();
  // Calls get through the Connector interface instead of the concrete type.
  Connector& bare = *store;
  for (auto _ : state) {
    auto r = bare.get("spatial-bucket/x", std::nullopt);
    if (!r) {
      state.SkipWithError("get failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_ResolveOptionsParams_Ours)->Name("resolve_options_params_1kib/kelvora");
BENCHMARK(BM_ResolveOptionsParams_Peer)->Name("resolve_options_params_1kib/peer");
BENCHMARK(BM_TransportGet_Ours)->Name("transport_get_4kib/kelvora");
BENCHMARK(BM_TransportGet_Peer)->Name("transport_get_4kib/peer");
