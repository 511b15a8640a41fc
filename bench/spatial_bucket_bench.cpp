// SpatialBuckets of 4 MiB, at two vector widths:
// - encoding (SpatialBucket::encode from per-record payload views into a new
//   buffer) against a new buffer of the same size filled by memcpy of the
//   same record bytes, laid out contiguously;
// - decoding and iterating (SpatialBucket::decode, then a walk over every
//   record's anchor and the first byte of its payload) against memcpy of the
//   bucket's records into a buffer, the least a copying reader does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/endian.h"
#include "protocol/vector/spatial_bucket.h"

namespace {

using kelvora::BucketRecordInput;
using kelvora::Bytes;
using kelvora::Multihash;
using kelvora::SpatialBucket;

// Each benchmark body asks `fixture` for the data of its width before its timed loop starts, so
// building the data is not measured. The first request for a width fills the payloads, cuts them
// into record views and encodes them into one bucket; later requests return the same object. The
// encode pair works from the views and the finished bucket's size, the decode pair from the bucket
// itself. Each side reports its throughput over the full bucket size, so the rates of a pair
// compare directly.
constexpr size_t kBucketBytes = size_t{4} << 20;

struct Fixture {
  uint32_t record_size = 0;
  std::string modality;
  Multihash index = Multihash::hash_bytes(kelvora::as_bytes("spatial index"));
  std::vector<uint8_t> payloads;           // every payload, back to back
  std::vector<BucketRecordInput> records;  // views into payloads
  Bytes bucket;                            // the encoded bucket
};

// The fixture lives behind a unique_ptr in a static map, so references handed out stay valid when
// another width is added. The map has no lock, so calls must come from one thread.
const Fixture& fixture(uint32_t dim) {
  static std::map<uint32_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[dim];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  // A record is an 8-byte time anchor plus `dim` 4-byte floats: 520 bytes at 128 dimensions, 3080
  // at 768. The division below rounds down, so the records and header together stay within
  // kBucketBytes.
  f.record_size = 8 + 4 * dim;
  f.modality = "embedding.f32.dim=" + std::to_string(dim) + ".bucketed";
  const size_t count = (kBucketBytes - kelvora::kSpatialBucketHeaderSize) / f.record_size;
  const size_t payload_size = f.record_size - 8;
  // The buffer gets its final size before any view is taken; resizing it later would leave the
  // views in `records` dangling.
  f.payloads.resize(count * payload_size);
  uint32_t x = 12345;
  for (size_t i = 0; i < f.payloads.size(); i += 4) {
    // Unsigned arithmetic wraps modulo 2^32, and the fixed seed gives the same bytes on every run.
    // The payload size is a multiple of 4, so the last store ends exactly at the end of the
    // buffer.
    x = x * 1664525u + 1013904223u;
    kelvora::store_le<uint32_t>(f.payloads.data() + i, x);
  }
  for (size_t i = 0; i < count; ++i) {
    f.records.emplace_back(kelvora::ByteView(f.payloads).subspan(i * payload_size, payload_size),
                           1700000000000000000ull + i * 1000);
  }
  f.bucket = Bytes(SpatialBucket::encode(f.modality, f.record_size, f.index, std::nullopt, f.records).value());
  std::fprintf(stderr, "dim %u: %zu records of %u bytes, bucket %zu bytes\n", dim, count, f.record_size,
               f.bucket.size());
  return f;
}

void encode_ours(benchmark::State& state, uint32_t dim) {
  const Fixture& f = fixture(dim);
  for (auto _ : state) {
    auto out = SpatialBucket::encode(f.modality, f.record_size, f.index, std::nullopt, f.records);
    if (!out) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bucket.size()));
}

void encode_peer(benchmark::State& state, uint32_t dim) {
  const Fixture& f = fixture(dim);
  const uint8_t* records = f.bucket.data() + kelvora::kSpatialBucketHeaderSize;
  const size_t len = f.bucket.size() - kelvora::kSpatialBucketHeaderSize;
  for (auto _ : state) {
    // This form of `new` leaves the bytes uninitialised, so the memcpy is the only write.
    // Allocation and release fall inside the timed loop, as they do for the encoder's output.
    std::unique_ptr<uint8_t[]> out(new uint8_t[f.bucket.size()]);
    std::memcpy(out.get() + kelvora::kSpatialBucketHeaderSize, records, len);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bucket.size()));
}

void decode_ours(benchmark::State& state, uint32_t dim) {
  const Fixture& f = fixture(dim);
  for (auto _ : state) {
    auto bucket = SpatialBucket::decode(f.bucket);
    if (!bucket) state.SkipWithError("decode failed");
    uint64_t fold = 0;
    // Folding one payload byte and the anchor of every record into a value that is then kept stops
    // the compiler from dropping the walk.
    for (const auto& r : bucket->records) fold += r.time_anchor ^ r.payload[0];
    benchmark::DoNotOptimize(fold);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bucket.size()));
}

void decode_peer(benchmark::State& state, uint32_t dim) {
  const Fixture& f = fixture(dim);
  const uint8_t* records = f.bucket.data() + kelvora::kSpatialBucketHeaderSize;
  const size_t len = f.bucket.size() - kelvora::kSpatialBucketHeaderSize;
  // Allocated once outside the loop, so this peer times the copy alone.
  std::vector<uint8_t> out(len);
  for (auto _ : state) {
    std::memcpy(out.data(), records, len);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bucket.size()));
}

// The initialiser runs before main and only registers names such as
// "spatial_bucket_encode_4mib_d128/kelvora". No fixture is built here, so a width that is filtered
// out costs nothing.
const int registered = [] {
  for (uint32_t dim : {128u, 768u}) {
    const std::string d = "_d" + std::to_string(dim);
    benchmark::RegisterBenchmark(("spatial_bucket_encode_4mib" + d + "/kelvora").c_str(), encode_ours, dim);
    benchmark::RegisterBenchmark(("spatial_bucket_encode_4mib" + d + "/peer").c_str(), encode_peer, dim);
    benchmark::RegisterBenchmark(("spatial_bucket_decode_iterate_4mib" + d + "/kelvora").c_str(), decode_ours, dim);
    benchmark::RegisterBenchmark(("spatial_bucket_decode_iterate_4mib" + d + "/peer").c_str(), decode_peer, dim);
  }
  return 0;
}();

}  // namespace
