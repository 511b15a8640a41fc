// The error path of decoders: objects refused on their first field (a map
// without it), so the time is the parse plus building the refusal, against
// the canonical parse of the same bytes alone. Run before and after a change
// to the error types: the ratio must not move beyond noise.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/cbor.h"
#include "core/multihash.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/track/index_page.h"

namespace {

using kelvora::CborValue;

// A map of `n` text keys that none of the decoders knows, sorted as the
// canonical form wants, so each decoder refuses it on its first field.
const std::vector<uint8_t>& bytes() {
  static const std::vector<uint8_t> b = [] {
    CborValue::Map pairs;
    for (int i = 0; i < 8; ++i) {
      pairs.emplace_back(CborValue::text("zz_unknown_" + std::to_string(i)), CborValue::integer(i));
    }
    return kelvora::cbor::to_canonical_vec(CborValue::map(std::move(pairs))).value();
  }();
  return b;
}

void scalar_index_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = kelvora::ScalarIndex::decode(bytes());
    if (decoded) state.SkipWithError("decode succeeded");
    benchmark::DoNotOptimize(decoded);
  }
}

void index_page_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = kelvora::IndexPage::decode(bytes(), kelvora::ObjectKind::from_name("spatial-bucket").value());
    if (decoded) state.SkipWithError("decode succeeded");
    benchmark::DoNotOptimize(decoded);
  }
}

void parse_peer(benchmark::State& state) {
  for (auto _ : state) {
    auto value = kelvora::cbor::from_canonical_slice(bytes());
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
}

const int registered = [] {
  benchmark::RegisterBenchmark("scalar_index_first_field/kelvora", scalar_index_ours);
  benchmark::RegisterBenchmark("scalar_index_first_field/peer", parse_peer);
  benchmark::RegisterBenchmark("index_page_first_field/kelvora", index_page_ours);
  benchmark::RegisterBenchmark("index_page_first_field/peer", parse_peer);
  return 0;
}();

}  // namespace
