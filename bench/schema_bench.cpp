// Encode plus decode of a 1,000-field Schema (Schema::to_canonical_vec,
// which writes the bytes without a tree, then canonical decode and
// Schema::decode) against the generic canonical encode and decode of the
// same value tree (core/cbor.h) alone. Target: at most 1.5x the generic
// codec's time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "dataset/schema.h"

namespace {

using kelvora::CborValue;
using kelvora::FieldKind;
using kelvora::Schema;
using kelvora::SchemaField;

// 1,000 fields of every kind but array, with their optional parameters set
// about half the time, declared in shuffled order.
const Schema& schema() {
  // The lambda runs once, on the first call, and every later call returns the same Schema, so all
  // benchmarks here work on identical fields.
  static const Schema s = [] {
    // The fixed seed gives the same fields on every run. The coin() calls inside the braced
    // initializers below are evaluated left to right, so reordering those arguments or adding a
    // draw changes every field that follows.
    std::mt19937_64 rng(7);
    const auto coin = [&rng] { return (rng() & 1) != 0; };
    std::vector<SchemaField> fields;
    for (int i = 0; i < 1000; ++i) {
      // The random part scatters the names out of sorted order, and the index at the end keeps
      // them unique when two draws coincide: a draw of 1234 at i = 3 and i = 12 gives field_1234_3
      // and field_1234_12.
      std::string name = "field_" + std::to_string(rng() % 1000000) + "_" + std::to_string(i);
      const bool required = coin();
      // The kinds rotate with i. As 1000 = 111 * 9 + 1, case 0 gets 112 fields and the other kinds
      // 111 each; default stands for remainder 8 alone.
      switch (i % 9) {
        case 0: fields.push_back({name, required, FieldKind::Geometry{kelvora::GeometryFamily::Point}}); break;
        case 1:
          fields.push_back({name, required,
                            FieldKind::Image{"jpeg", coin() ? std::optional<uint64_t>(65536) : std::nullopt,
                                             coin() ? std::optional<uint32_t>(16) : std::nullopt}});
          break;
        case 2: fields.push_back({name, required, FieldKind::Audio{"wav", {}, {}}}); break;
        case 3: fields.push_back({name, required, FieldKind::Video{"mp4", uint64_t{1} << 20, {}}}); break;
        case 4: fields.push_back({name, required, FieldKind::VideoItem{"h264"}}); break;
        case 5: fields.push_back({name, required, FieldKind::Text{}}); break;
        case 6: fields.push_back({name, required, FieldKind::Constant{"text.utf8"}}); break;
        case 7: {
          // Hashing the name gives each embedding field its own hash; a coin toss below decides
          // whether the field keeps it.
          const auto h = kelvora::Multihash::hash_bytes(kelvora::as_bytes(name));
          fields.push_back(
              {name, required,
               FieldKind::Embedding{384, "kelvora.lsh-cosine", coin() ? std::optional<uint32_t>(20) : std::nullopt,
                                    coin() ? std::optional(h) : std::nullopt, std::nullopt, coin(),
                                    coin() ? std::optional<uint64_t>(8u << 20) : std::nullopt}});
          break;
        }
        default: fields.push_back({name, required, FieldKind::Scalar{kelvora::ScalarType::Float}}); break;
      }
    }
    Schema out;
    for (auto& f : fields) {
      // A refused field ends the run, because ours() expects exactly 1000 fields after the round
      // trip.
      if (!out.add_field(std::move(f))) std::abort();
    }
    return out;
  }();
  return s;
}

void ours(benchmark::State& state) {
  // Fetched before the loop so that building the Schema is not timed.
  const Schema& s = schema();
  for (auto _ : state) {
    auto bytes = s.to_canonical_vec();
    auto tree = kelvora::cbor::from_canonical_slice(*bytes);
    auto back = Schema::decode(*tree);
    // Checks the field count only, which keeps the check cheap inside the timed loop.
    if (!back || back->fields().size() != 1000) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(back);
  }
}

void peer(benchmark::State& state) {
  // The tree is made once, outside the timing, so this side pays for neither the walk over the
  // Schema nor the decode back into one.
  const CborValue value = schema().to_cbor();
  for (auto _ : state) {
    auto bytes = kelvora::cbor::to_canonical_vec(value);
    auto tree = kelvora::cbor::from_canonical_slice(*bytes);
    benchmark::DoNotOptimize(tree);
  }
}

BENCHMARK(ours)->Name("schema_1000_fields_encode_decode/kelvora")->Unit(benchmark::kMicrosecond);
BENCHMARK(peer)->Name("schema_1000_fields_encode_decode/peer")->Unit(benchmark::kMicrosecond);

}  // namespace
// The two halves of our side alone, and the generic encode, for reading
// where the time goes (no ratio).
namespace {

void part_to_cbor(benchmark::State& state) {
  // The temporary tree is destroyed within the iteration, so the time covers freeing it as well as
  // building it.
  for (auto _ : state) benchmark::DoNotOptimize(schema().to_cbor());
}

void part_direct_encode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(schema().to_canonical_vec());
}

void part_decode(benchmark::State& state) {
  // Starting from a ready tree leaves out the parsing of bytes, so only the step from tree to
  // Schema is timed.
  const CborValue v = schema().to_cbor();
  for (auto _ : state) benchmark::DoNotOptimize(Schema::decode(v));
}

// Encodes from a ready tree; set against part_direct_encode, it shows how writing straight from
// the Schema compares.
void part_encode(benchmark::State& state) {
  const CborValue v = schema().to_cbor();
  for (auto _ : state) benchmark::DoNotOptimize(kelvora::cbor::to_canonical_vec(v));
}

// These names carry no /kelvora or /peer suffix, as none of them is one side of a pair.
BENCHMARK(part_to_cbor)->Name("schema_1000_fields_to_cbor_only")->Unit(benchmark::kMicrosecond);
BENCHMARK(part_direct_encode)->Name("schema_1000_fields_direct_encode_only")->Unit(benchmark::kMicrosecond);
BENCHMARK(part_decode)->Name("schema_1000_fields_decode_only")->Unit(benchmark::kMicrosecond);
BENCHMARK(part_encode)->Name("schema_1000_fields_generic_encode_only")->Unit(benchmark::kMicrosecond);

}  // namespace
