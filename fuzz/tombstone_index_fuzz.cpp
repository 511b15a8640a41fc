// Tombstone index roots, and the head reader that dispatches on the kind.
#include "fuzz_util.h"
#include "protocol/scalar/tombstone_index.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Tries the head reader and the index root reader on the same bytes, and puts an accepted root
// through a canonical rewrite.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in = view(data, size);
  // A refused head does not end the run, and an accepted one counts even if the root reader then
  // refuses the bytes.
  if (tombstone::decode_head(in)) accepted();
  auto index = TombstoneIndex::decode(in);
  if (!index) return 0;
  accepted();
  auto bytes = index->to_canonical_cbor();
  KV_FUZZ_CHECK(bytes.has_value());
  auto again = TombstoneIndex::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value() && *again == *index);
  return 0;
}

// The last seed is a tombstone list rather than an index root, giving the head reader another kind
// to dispatch on.
std::vector<Seed> kelvora::fuzz::seeds() {
  return {
      must(must(TombstoneIndex::create(hash_of("t"), TombstoneSummary{3, 3, 1, 0, hash_of("p")},
                                       {hash_of("x"), hash_of("y")}, 9),
                "root")
               .to_canonical_cbor(),
           "root bytes"),
      must(must(TombstoneIndex::create(hash_of("t"), std::nullopt, {}, 0), "empty").to_canonical_cbor(), "empty bytes"),
      canonical(M({{"kind", T("kelvora.tombstone-list.v1")}, {"anchors", A({M({{"anchor", I(5)}})})}})),
  };
}
