// Canonical CBOR encode and decode of a 10,000-entry map against
// nlohmann-json's CBOR codec on the same data.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/cbor.h"

namespace {

using kelvora::CborValue;

// `kind` selects which one of `number`, `text` and `bytes` carries the value; the other two stay
// zero or empty. Both codecs' trees are built from these records, so they hold equal data.
struct Entry {
  std::string key;
  int kind;  // 0 integer, 1 text, 2 bytes
  int64_t number;
  std::string text;
  std::vector<uint8_t> bytes;
};

// "key-000000" .. "key-009999" with a mix of integers, short texts and byte
// strings, in shuffled order (records are built in field order, not sorted).
const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = [] {
    // The constant seed gives the generator the same sequence in every run, so timings from
    // separate runs cover the same data.
    std::mt19937_64 rng(42);
    std::vector<Entry> out;
    for (int i = 0; i < 10000; ++i) {
      // Four prefix characters, six digits and the terminator take 11 of the 16 bytes.
      char key[16];
      std::snprintf(key, sizeof key, "key-%06d", i);
      Entry e{key, i % 3, 0, {}, {}};
      // Shifting by 0 to 63 bits spreads the magnitudes, so the CBOR integers take different
      // widths: a shift of 60 leaves 0 to 15, which fits in the initial byte. Odd `i` flips the
      // sign.
      if (e.kind == 0) e.number = static_cast<int64_t>(rng() >> (rng() % 64)) * (i % 2 ? -1 : 1);
      if (e.kind == 1) e.text = "value " + std::to_string(rng() % 100000);
      if (e.kind == 2) {
        // Gives 8 to 31 bytes. CBOR lengths above 23 need an extra length byte, so both header
        // forms can occur.
        e.bytes.resize(8 + rng() % 24);
        for (auto& b : e.bytes) b = static_cast<uint8_t>(rng());
      }
      out.push_back(std::move(e));
    }
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }();
  return all;
}

const CborValue& our_tree() {
  static const CborValue tree = [] {
    // Pairs are appended in the shuffled order of `entries()`, not in key order.
    CborValue::Map m;
    m.reserve(entries().size());
    for (const auto& e : entries()) {
      CborValue v = e.kind == 0   ? CborValue::integer(e.number)
                    : e.kind == 1 ? CborValue::text(e.text)
                                  : CborValue::bytes(e.bytes);
      m.emplace_back(CborValue::text(e.key), std::move(v));
    }
    return CborValue::map(std::move(m));
  }();
  return tree;
}

const nlohmann::json& peer_tree() {
  static const nlohmann::json tree = [] {
    // A default nlohmann object is a `std::map`, so the shuffled keys are already sorted before
    // encoding is timed.
    nlohmann::json j = nlohmann::json::object();
    for (const auto& e : entries()) {
      if (e.kind == 0) {
        j[e.key] = e.number;
      } else if (e.kind == 1) {
        j[e.key] = e.text;
      } else {
        // Without the `binary` wrapper the vector would become an array of numbers and be encoded
        // as a CBOR array, not a byte string.
        j[e.key] = nlohmann::json::binary(e.bytes);
      }
    }
    return j;
  }();
  return tree;
}

const std::vector<uint8_t>& our_bytes() {
  static const std::vector<uint8_t> b = kelvora::cbor::to_canonical_vec(our_tree()).value();
  return b;
}

const std::vector<uint8_t>& peer_bytes() {
  static const std::vector<uint8_t> b = nlohmann::json::to_cbor(peer_tree());
  return b;
}

void encode_ours(benchmark::State& state) {
  // Fetched ahead of the loop so that building the tree is never timed.
  const CborValue& tree = our_tree();
  for (auto _ : state) {
    auto out = kelvora::cbor::to_canonical_vec(tree);
    if (!out) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * our_bytes().size()));
}

void encode_peer(benchmark::State& state) {
  const nlohmann::json& tree = peer_tree();
  for (auto _ : state) {
    auto out = nlohmann::json::to_cbor(tree);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * peer_bytes().size()));
}

void decode_ours(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = our_bytes();
  for (auto _ : state) {
    // The decoded tree is destroyed at the end of each iteration, so the time includes freeing it
    // as well as parsing.
    auto v = kelvora::cbor::from_canonical_slice(bytes);
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void decode_peer(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = peer_bytes();
  for (auto _ : state) {
    auto v = nlohmann::json::from_cbor(bytes);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Runs during static initialisation. The comparison builds both trees and both encodings, so the
// cached data exists before a benchmark starts; a mismatch only prints a note and registration
// continues.
const bool registered = [] {
  // Both codecs write the same keys in the same order here (all keys have one
  // length), so the inputs are the same bytes.
  if (our_bytes() != peer_bytes()) std::fprintf(stderr, "note: encodings differ between the codecs\n");
  benchmark::RegisterBenchmark("encode_10k_map/kelvora", encode_ours)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("encode_10k_map/peer", encode_peer)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("decode_10k_map/kelvora", decode_ours)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("decode_10k_map/peer", decode_peer)->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
