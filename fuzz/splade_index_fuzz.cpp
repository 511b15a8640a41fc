// SPLADE indexes.
#include "fuzz_util.h"
#include "protocol/text/splade_index.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Decodes an index, writes it as canonical CBOR and expects the second decode to equal the first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = SpladeIndex::decode(view(data, size));
  if (!index) return 0;
  accepted();
  auto bytes = index->to_canonical_cbor();
  // Whatever the decoder accepts the encoder must be able to write, so a refusal here counts as a
  // failure.
  KV_FUZZ_CHECK(bytes.has_value());
  auto again = SpladeIndex::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value() && *again == *index);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const std::vector<SpladeEntry> a{{3, 0.5f}, {70000, 1.25f}}, b{{3, 2.0f}, {9, 0.125f}}, c{};
  // Entry 3 occurs in two documents, and the last document has no entries.
  const std::vector<SpladeDocument> docs{{1, a}, {4, b}, {1u << 20, c}};
  return {must(SpladeIndex::build(docs, 30522, std::nullopt).to_canonical_cbor(), "plain"),
          must(SpladeIndex::build(docs, 100000, hash_of("encoder")).to_canonical_cbor(), "with encoder")};
}
