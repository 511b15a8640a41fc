// ItemManifests.
#include "fuzz_util.h"
#include "protocol/track/item_manifest.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Decodes the input as an ItemManifest, encodes an accepted value and decodes that encoding again,
// which must give an equal value. Refused input ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = ItemManifest::decode(view(data, size));
  if (!manifest) return 0;
  accepted();
  auto bytes = manifest->to_canonical_cbor();
  KV_FUZZ_CHECK(bytes.has_value());
  auto again = ItemManifest::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value() && *again == *manifest);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  // The chunk lengths add up to the leading number: 10 alone, and 524288 + 524288 = 1048576.
  return {
      must(ItemManifest{10, {ItemChunk{10, hash_of("a")}}}.to_canonical_cbor(), "one chunk"),
      must(ItemManifest{1u << 20, {ItemChunk{1u << 19, hash_of("a")}, ItemChunk{1u << 19, hash_of("b")}}}
               .to_canonical_cbor(),
           "two chunks"),
  };
}
