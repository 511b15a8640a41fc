// IdList encode and decode of 1M anchors against CRoaring's own 64-bit
// portable serialization (Roaring64Map::write after adding the same ids, and
// Roaring64Map::readSafe plus extracting the ids), in this process.
// Anchors, in ascending order as writers produce them: 1M nanosecond stamps
// 1 to 2 us apart ("dense": one high half, bitset containers) and 1 ms apart
// with jitter ("sparse": about 230 high halves, one-element containers).
#include <benchmark/benchmark.h>
#include <roaring/roaring64map.hh>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dataset/id_list.h"

namespace {

// The generator has a fixed seed, so each run measures the same ids. Every gap is at least step,
// which keeps the ids strictly ascending: step 1000 gives gaps of 1000 to 1999 ns.
std::vector<uint64_t> make_anchors(uint64_t step) {
  std::vector<uint64_t> v;
  v.reserve(1000000);
  std::mt19937_64 rng(7);
  uint64_t t = 1700000000000000000ull;
  for (size_t i = 0; i < 1000000; ++i) {
    t += step + rng() % 1000;
    v.push_back(t);
  }
  return v;
}

// Input shared by the four benchmarks of one spacing. ids must stay declared before bytes, since
// members initialize in declaration order and bytes is serialized from ids.
struct Shape {
  std::vector<uint64_t> ids;
  std::vector<uint8_t> bytes;
  explicit Shape(uint64_t step) : ids(make_anchors(step)), bytes(kelvora::util::roaring_serialize_ids(ids)) {
    // Full round-trip comparison, done once outside the timed loops, which check only the number
    // of ids.
    if (kelvora::id_list::decode(bytes) != ids) std::abort();
  }
};

const Shape& dense() {
  static const Shape s(1000);
  return s;
}
const Shape& sparse() {
  static const Shape s(1000000);
  return s;
}

void encode_ours(benchmark::State& state, const Shape& shape) {
  for (auto _ : state) {
    auto bytes = kelvora::util::roaring_serialize_ids(shape.ids);
    benchmark::DoNotOptimize(bytes);
  }
}

void encode_peer(benchmark::State& state, const Shape& shape) {
  const auto& ids = shape.ids;
  for (auto _ : state) {
    Roaring64Map map;
    map.addMany(ids.size(), ids.data());
    // One extra byte leaves room for the leading 0x01. The portable flag must match the one given
    // to write, because the buffer is sized from it.
    std::vector<uint8_t> out(1 + map.getSizeInBytes(true));
    out[0] = 0x01;
    map.write(reinterpret_cast<char*>(out.data() + 1), true);
    benchmark::DoNotOptimize(out);
  }
}

void decode_ours(benchmark::State& state, const Shape& shape) {
  const auto& b = shape.bytes;
  for (auto _ : state) {
    auto ids = kelvora::id_list::decode(b);
    if (ids.size() != shape.ids.size()) state.SkipWithError("decode lost ids");
    benchmark::DoNotOptimize(ids);
  }
}

void decode_peer(benchmark::State& state, const Shape& shape) {
  const auto& b = shape.bytes;
  for (auto _ : state) {
    // Decodes the same buffer as decode_ours, stepping over the one byte ahead of the Roaring data
    // and shortening the length to match.
    Roaring64Map map = Roaring64Map::readSafe(reinterpret_cast<const char*>(b.data() + 1), b.size() - 1);
    // toUint64Array fills a caller-provided array without knowing its size, so the vector needs
    // its full cardinality first.
    std::vector<uint64_t> ids(map.cardinality());
    map.toUint64Array(ids.data());
    if (ids.size() != shape.ids.size()) state.SkipWithError("decode lost ids");
    benchmark::DoNotOptimize(ids);
  }
}

// Runs during static initialization, so both shapes are built and the benchmarks registered before
// main starts.
const int registered = [] {
  for (const auto& [name, shape] : {std::pair<const char*, const Shape*>{"dense", &dense()}, {"sparse", &sparse()}}) {
    const std::string n(name);
    // The lambdas run after this loop has ended, so they copy a plain pointer; its target is a
    // function-local static that outlives them.
    const Shape* sh = shape;
    benchmark::RegisterBenchmark(("id_list_encode_1m_" + n + "/kelvora").c_str(), [sh](benchmark::State& s) {
      encode_ours(s, *sh);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("id_list_encode_1m_" + n + "/peer").c_str(), [sh](benchmark::State& s) {
      encode_peer(s, *sh);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("id_list_decode_1m_" + n + "/kelvora").c_str(), [sh](benchmark::State& s) {
      decode_ours(s, *sh);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("id_list_decode_1m_" + n + "/peer").c_str(), [sh](benchmark::State& s) {
      decode_peer(s, *sh);
    })->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
