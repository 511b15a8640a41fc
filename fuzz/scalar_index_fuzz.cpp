// Scalar index objects.
#include "fuzz_util.h"
#include "protocol/scalar/scalar_index.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Decodes the input as a ScalarIndex, then encodes an accepted index and decodes it again,
// expecting an equal one. Refused input ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = ScalarIndex::decode(view(data, size));
  if (!index) return 0;
  accepted();
  auto bytes = index->to_canonical_cbor();
  KV_FUZZ_CHECK(bytes.has_value());
  auto again = ScalarIndex::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value() && *again == *index);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  // The seeds cover two B-tree algorithms, over integers and strings, and a bitmap.
  return {must(ScalarIndex::default_btree(kBTreeInt64Algorithm, "count").to_canonical_cbor(), "int64"),
          must(ScalarIndex::default_btree(kBTreeStringAlgorithm, "name").to_canonical_cbor(), "string"),
          must(ScalarIndex::default_bitmap("flag").to_canonical_cbor(), "bitmap")};
}
