// Bao outboards: encoding 1 GiB and 64 MiB (root and outboard in one pass)
// against the BLAKE3 C library hashing the same in-memory bytes on one thread,
// the single-thread floor of an outboard encoder; the encoder on all cores
// (target: at least 3x from 64 MiB on 8 cores) and held to one thread
// (target: at least 0.8x); and a 4 KiB verified read from a 1 GiB object on the
// memory backend against the same plain reads plus BLAKE3 of the data span.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "connector/bao.h"
#include "connector/memory.h"
#include "connector/outboard.h"
#include "connector/verified_range.h"

extern "C" {
#include <blake3.h>
}

namespace {

using kelvora::ByteRange;
using kelvora::Bytes;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kRead = 4096;

const Bytes& gib_bytes() {
  static const Bytes data = [] {
    std::vector<uint8_t> v(kGiB);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint64_t x = rng();
      std::memcpy(v.data() + i, &x, 8);
    }
    return Bytes(std::move(v));
  }();
  return data;
}

std::array<uint8_t, BLAKE3_OUT_LEN> blake3_c(const uint8_t* data, size_t len) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, len);
  std::array<uint8_t, BLAKE3_OUT_LEN> digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

// The 1 GiB object stored with its outboard.
struct Stored {
  kelvora::MemoryConnector store;
  kelvora::Multihash root = kelvora::Multihash::hash_bytes({});
};

Stored& stored() {
  static Stored* s = [] {
    auto* st = new Stored;
    st->root = kelvora::Multihash::hash_bytes(gib_bytes());
    if (!put_with_outboard(st->store, "big", gib_bytes(), kelvora::PutPrecondition::create_only())) std::abort();
    return st;
  }();
  return *s;
}

// Unaligned 4 KiB ranges spread over the object (five chunks each).
ByteRange next_range(uint64_t& offset) {
  offset = (offset + 123456791) % (kGiB - kRead);
  return ByteRange{offset, offset + kRead};
}

// ---- outboard encoding ------------------------------------------------------------

// Ours: the outboard and root of the buffer. Each side makes one untimed pass
// first, so neither gains from running second.
void BM_Encode_Ours(benchmark::State& state) {
  const Bytes& d = gib_bytes();
  benchmark::DoNotOptimize(kelvora::bao::encode_outboard(d));
  for (auto _ : state) benchmark::DoNotOptimize(kelvora::bao::encode_outboard(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}

// Floor: the BLAKE3 C library hashing the same buffer, without writing an outboard.
void BM_Encode_HashFloor(benchmark::State& state) {
  const Bytes& d = gib_bytes();
  benchmark::DoNotOptimize(blake3_c(d.data(), d.size()));
  for (auto _ : state) benchmark::DoNotOptimize(blake3_c(d.data(), d.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}

// The first `state.range(0)` bytes, on all cores and held to one thread.
void encode_size(benchmark::State& state, bool one_thread) {
  std::optional<tbb::global_control> limit;
  if (one_thread) limit.emplace(tbb::global_control::max_allowed_parallelism, 1);
  const kelvora::ByteView d = gib_bytes().view().first(static_cast<size_t>(state.range(0)));
  benchmark::DoNotOptimize(kelvora::bao::encode_outboard(d));
  for (auto _ : state) benchmark::DoNotOptimize(kelvora::bao::encode_outboard(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void BM_EncodeSize_Ours(benchmark::State& state) { encode_size(state, false); }
void BM_EncodeSizeOneThread_Ours(benchmark::State& state) { encode_size(state, true); }

void BM_EncodeSize_HashFloor(benchmark::State& state) {
  const kelvora::ByteView d = gib_bytes().view().first(static_cast<size_t>(state.range(0)));
  benchmark::DoNotOptimize(blake3_c(d.data(), d.size()));
  for (auto _ : state) benchmark::DoNotOptimize(blake3_c(d.data(), d.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

// ---- 4 KiB verified read ----------------------------------------------------------

// Ours: the verified read (header, planned outboard ranges, data span, proof).
void BM_VerifiedRead_Ours(benchmark::State& state) {
  Stored& s = stored();
  uint64_t offset = 0;
  for (auto _ : state) {
    auto r = kelvora::verified_range::get_verified_range(s.store, "big", s.root, next_range(offset));
    if (!r || r->size() != kRead) {
      state.SkipWithError("verified read failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

// Peer: the same plain gets (header, planned outboard ranges, data span), then
// BLAKE3 of the data span and a copy of the wanted bytes. The outboard ranges
// are fetched but not hashed: the plan joins the path's nodes into ranges of up
// to megabytes, of which the verified read hashes only the nodes on its path.
void BM_VerifiedRead_PlainReadsAndHash(benchmark::State& state) {
  Stored& s = stored();
  const std::string ob_path = kelvora::verified_range::outboard_path(s.root);
  uint64_t offset = 0;
  for (auto _ : state) {
    ByteRange want = next_range(offset);
    auto head = s.store.get(ob_path, ByteRange{0, kelvora::bao::kHeaderLen});
    auto spans = kelvora::verified_range::validate_ranges(std::span(&want, 1), kGiB);
    if (!head || !spans) {
      state.SkipWithError("plain reads failed");
      return;
    }
    auto plan = kelvora::verified_range::plan_outboard_ranges(kGiB, *spans, kelvora::bao::kHeaderLen);
    auto nodes = s.store.get_ranges(ob_path, plan);
    auto data = s.store.get("big", spans->front());
    if (!nodes || !data) {
      state.SkipWithError("plain reads failed");
      return;
    }
    benchmark::DoNotOptimize(blake3_c(data->bytes.data(), data->bytes.size()));
    Bytes out = Bytes::copy_from(data->bytes.view().subspan(want.start - spans->front().start, kRead));
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_Encode_Ours)->Name("outboard_encode_1gib_vs_blake3_floor/kelvora")->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_HashFloor)->Name("outboard_encode_1gib_vs_blake3_floor/peer")->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeSize_Ours)->Name("outboard_encode_vs_blake3_floor/kelvora")->Arg(64 << 20)->Arg(1 << 30)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeSize_HashFloor)->Name("outboard_encode_vs_blake3_floor/peer")->Arg(64 << 20)->Arg(1 << 30)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeSizeOneThread_Ours)->Name("outboard_encode_one_thread_vs_blake3_floor/kelvora")->Arg(64 << 20)->Arg(1 << 30)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeSize_HashFloor)->Name("outboard_encode_one_thread_vs_blake3_floor/peer")->Arg(64 << 20)->Arg(1 << 30)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifiedRead_Ours)->Name("verified_read_4kib_vs_reads_and_hash/kelvora")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifiedRead_PlainReadsAndHash)->Name("verified_read_4kib_vs_reads_and_hash/peer")->Unit(benchmark::kMicrosecond);
