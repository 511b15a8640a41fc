// Bao outboards: encoding 1 GiB (root and outboard in one pass) against
// `b3sum --num-threads 1` on the same bytes (a page-cached file), and a 4 KiB
// verified read from a 1 GiB object on the memory backend against plain reads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "connector/bao.h"
#include "connector/memory.h"
#include "connector/verified_range.h"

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

const std::string& gib_file() {
  static const std::string path = [] {
    std::filesystem::path dir =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto p = dir / ("kelvora-bao-bench-1gib-" + std::to_string(::getpid()));
    std::ofstream f(p, std::ios::binary);
    const Bytes& d = gib_bytes();
    f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    return p.string();
  }();
  // Registered once `path` exists, so the removal runs before `path` is destroyed.
  static const bool cleanup = [] { return std::atexit([] { std::filesystem::remove(gib_file()); }) == 0; }();
  (void)cleanup;
  return path;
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
    if (!st->store.put_with_outboard("big", gib_bytes(), kelvora::PutPrecondition::create_only())) std::abort();
    return st;
  }();
  return *s;
}

// Unaligned 4 KiB ranges spread over the object (five chunks each).
ByteRange next_range(uint64_t& offset) {
  offset = (offset + 123456791) % (kGiB - kRead);
  return ByteRange{offset, offset + kRead};
}

void BM_Encode_Ours(benchmark::State& state) {
  const Bytes& d = gib_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(kelvora::bao::encode_outboard(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}

void BM_Encode_Peer(benchmark::State& state) {
  const std::string cmd = "b3sum --num-threads 1 --no-names '" + gib_file() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("b3sum failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
}

void BM_VerifiedRead_Ours(benchmark::State& state) {
  Stored& s = stored();
  uint64_t offset = 0;
  for (auto _ : state) {
    auto r = s.store.get_verified_range("big", s.root, next_range(offset));
    if (!r || r->size() != kRead) {
      state.SkipWithError("verified read failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

// A plain read of the same aligned span, copied out as the verified read's
// answer is.
void BM_VerifiedRead_PlainSpan(benchmark::State& state) {
  Stored& s = stored();
  uint64_t offset = 0;
  for (auto _ : state) {
    ByteRange want = next_range(offset);
    ByteRange span{want.start / 1024 * 1024, (want.end + 1023) / 1024 * 1024};
    auto r = s.store.get("big", span);
    if (!r) {
      state.SkipWithError("get failed");
      return;
    }
    Bytes out = Bytes::copy_from(r->bytes.view().subspan(want.start - span.start, kRead));
    benchmark::DoNotOptimize(out);
  }
}

// The requests a verified read issues (header, planned outboard nodes, data
// span), as plain reads without verification.
void BM_VerifiedRead_PlainRequests(benchmark::State& state) {
  Stored& s = stored();
  const std::string ob_path = kelvora::verified_range::outboard_path(s.root);
  uint64_t offset = 0;
  for (auto _ : state) {
    ByteRange want = next_range(offset);
    auto head = s.store.get(ob_path, ByteRange{0, 8});
    auto spans = kelvora::verified_range::validate_ranges(std::span(&want, 1), kGiB);
    if (!head || !spans) {
      state.SkipWithError("plain requests failed");
      return;
    }
    auto plan = kelvora::verified_range::plan_outboard_ranges(kGiB, *spans, 8);
    auto nodes = s.store.get_ranges(ob_path, plan);
    auto data = s.store.get("big", spans->front());
    if (!nodes || !data) {
      state.SkipWithError("plain requests failed");
      return;
    }
    Bytes out = Bytes::copy_from(data->bytes.view().subspan(want.start - spans->front().start, kRead));
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_Encode_Ours)->Name("outboard_encode_1gib/kelvora")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Peer)->Name("outboard_encode_1gib/peer")->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifiedRead_Ours)->Name("verified_read_4kib_vs_plain_span/kelvora")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifiedRead_PlainSpan)->Name("verified_read_4kib_vs_plain_span/peer")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifiedRead_Ours)->Name("verified_read_4kib_vs_same_requests/kelvora")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifiedRead_PlainRequests)->Name("verified_read_4kib_vs_same_requests/peer")->Unit(benchmark::kMicrosecond);
