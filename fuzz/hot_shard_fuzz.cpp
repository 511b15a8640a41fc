// Hot shards: the lenient version 1 reader and the closed version 2 reader.
#include <bit>
#include <cstring>

#include "core/endian.h"
#include "fuzz_util.h"
#include "protocol/track/hot_shard/typed.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Gives the same input to two readers in turn. The HotShard reader only has to get through it and
// have a success counted, while the TypedHotShard reader may accept only bytes that its writer
// gives back. The seeds are one hand-built version 1 shard and an int, a float and a bool shard
// from the typed writer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in = view(data, size);
  // A refusal here does not end the run, because the typed reader gets the input whatever this one
  // decides.
  if (HotShard::decode(in)) accepted();
  auto typed = TypedHotShard::decode(in);
  if (!typed) return 0;
  accepted();
  // Canonical bytes only: the writer gives back the input.
  auto bytes = typed->to_canonical_cbor();
  KV_FUZZ_CHECK(bytes.has_value() && bytes->size() == size && std::equal(data, data + size, bytes->begin()));
  return 0;
}

namespace {

// Int and float items both hold the eight little-endian bytes of a 64-bit pattern: 5 becomes 05
// and seven zero bytes, and 3.25 is passed in by its bits.
std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> out(8);
  store_le(out.data(), v);
  return out;
}

TypedHotShard typed(ScalarType kind, std::vector<TypedHotShardItem> items) {
  return TypedHotShard{.items = std::move(items),
                       .published_at = 99,
                       .flush_threshold = 100,
                       .ttl_seconds = 30,
                       .field_kind = kind,
                       .parent_track = hash_of("cold track")};
}

}  // namespace

std::vector<Seed> kelvora::fuzz::seeds() {
  std::vector<Seed> out;
  out.push_back(canonical(M({{"version", I(1)},
                             {"parent_track", H("cold track")},
                             {"published_at", I(1700000000000000000)},
                             {"flush_threshold", I(10000)},
                             {"ttl_seconds", I(30)},
                             {"items", A({A({I(7), B({1, 2})}), A({I(3), B({})})})}})));
  out.push_back(must(typed(ScalarType::Int, {{le64(5), 1}, {le64(~uint64_t{0}), 2}}).to_canonical_cbor(), "int"));
  out.push_back(
      must(typed(ScalarType::Float, {{le64(std::bit_cast<uint64_t>(3.25)), 10}}).to_canonical_cbor(), "float"));
  out.push_back(must(typed(ScalarType::Bool, {{{0}, 1}, {{1}, 5}}).to_canonical_cbor(), "bool"));
  return out;
}
