// Scalar B-tree pages: decoding and validating a full 64 KiB leaf page (int64
// and string keys) against cbor::check_canonical over the same bytes, the
// bare walk any reader of the page pays; and the typed key of one value.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/scalar/scalar_index.h"

namespace {

using kelvora::Bytes;
using kelvora::CborValue;
using kelvora::ScalarBTreePage;
using kelvora::ScalarBucketEntry;

// Fills a leaf with entries from `value_of(i)` (in key order) until one more
// would pass 65536 bytes.
template <class ValueOf>
Bytes full_leaf(std::string_view algorithm, ValueOf value_of) {
  std::vector<ScalarBucketEntry> entries;
  // Map head, keys, type word, level, array head and algorithm.
  uint64_t len = 1 + 5 + 5 + 6 + 1 + 8 + 3 + 10 + 1 + algorithm.size();
  // The size check below is the only way out of this loop, and the entry that fails it is dropped.
  for (uint64_t i = 0;; ++i) {
    // Entry i gets the bounds i * 1000 and i * 1000 + 999, so neighbours do not overlap: entry 2
    // has 2000 and 2999, entry 3 starts at 3000. The hashes repeat after 97 entries.
    ScalarBucketEntry e{Bytes(value_of(i)), i * 1000,
                        i * 1000 + 999,     kelvora::Multihash::hash_bytes(kelvora::as_bytes(std::to_string(i % 97))),
                        std::nullopt,       std::nullopt};
    // One entry in five carries both pack fields, so the page mixes the two entry shapes. The cast
    // cannot overflow: a 64 KiB page holds fewer than 65536 entries, which keeps the offset below
    // 4 MiB.
    if (i % 5 == 0) {
      e.pack_offset = static_cast<uint32_t>(i * 64);
      e.byte_size = 64;
    }
    // Measured only after the pack fields are set, since the length has to include them.
    const uint64_t n = ScalarBucketEntry::encoded(e).value();
    if (len + n > ScalarBTreePage::kMaxEncodedLen) break;
    len += n;
    entries.push_back(std::move(e));
  }
  ScalarBTreePage page{std::move(entries), std::string(algorithm), 0};
  auto bytes = ScalarBTreePage::to_canonical_cbor(page);
  if (!bytes) {
    std::fprintf(stderr, "page: %s\n", bytes.error().display().c_str());
    std::abort();
  }
  return Bytes(std::move(*bytes));
}

// Built on the first call and then kept, so the decode and check benchmarks read the same bytes.
// The callers evaluate it as an argument, before the timed loop starts.
const Bytes& int64_page() {
  static const Bytes page = full_leaf(kelvora::kBTreeInt64Algorithm, [](uint64_t i) {
    // The keys ascend by a fixed step and change sign on the way: i = 499 gives -998,503 and i =
    // 500 gives 1,500.
    return kelvora::cbor::to_canonical_vec(CborValue::integer(static_cast<int64_t>(i) * 1'000'003 - 500'000'000))
        .value();
  });
  return page;
}

const Bytes& string_page() {
  static const Bytes page = full_leaf(kelvora::kBTreeStringAlgorithm, [](uint64_t i) {
    char buf[40];
    // Zero padding makes text order match the order of i; unpadded, site-10 would sort before
    // site-9. Each string is 26 characters up to i = 999,999, well within buf.
    std::snprintf(buf, sizeof buf, "sensor/site-%06llu/channel", static_cast<unsigned long long>(i));
    return kelvora::cbor::to_canonical_vec(CborValue::text(buf)).value();
  });
  return page;
}

void decode_page(benchmark::State& state, const Bytes& bytes) {
  for (auto _ : state) {
    auto page = ScalarBTreePage::decode(bytes);
    if (!page) {
      state.SkipWithError(page.error().display().c_str());
      return;
    }
    // Keeps the compiler from dropping a decode whose result is otherwise unused.
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void check_page(benchmark::State& state, const Bytes& bytes) {
  for (auto _ : state) {
    auto r = kelvora::cbor::check_canonical(bytes);
    if (!r) {
      state.SkipWithError("check_canonical refused the page");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Int64Page_Ours(benchmark::State& state) { decode_page(state, int64_page()); }
void BM_Int64Page_Peer(benchmark::State& state) { check_page(state, int64_page()); }
void BM_StringPage_Ours(benchmark::State& state) { decode_page(state, string_page()); }
void BM_StringPage_Peer(benchmark::State& state) { check_page(state, string_page()); }

// Times one key_of call per iteration on a fixed value; with no byte count set, only the time per
// call is reported.
void BM_DecodeKeyFloat(benchmark::State& state) {
  const uint8_t value[] = {0xfa, 0x3f, 0x8c, 0xcc, 0xcd};
  for (auto _ : state) {
    auto key = kelvora::scalar_btree::key_of(kelvora::ScalarKeyType::Float64, value);
    benchmark::DoNotOptimize(key);
  }
}

}  // namespace

BENCHMARK(BM_Int64Page_Ours)->Name("int64_page_64kib/kelvora");
BENCHMARK(BM_Int64Page_Peer)->Name("int64_page_64kib/peer");
BENCHMARK(BM_StringPage_Ours)->Name("string_page_64kib/kelvora");
BENCHMARK(BM_StringPage_Peer)->Name("string_page_64kib/peer");
BENCHMARK(BM_DecodeKeyFloat)->Name("decode_key_float");
