// Reference buckets.
#include "fuzz_util.h"
#include "protocol/vector/reference_bucket.h"

using namespace kelvora;
using namespace kelvora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bucket = ReferenceBucket::decode(copy(data, size));
  if (!bucket) return 0;
  accepted();
  // Rewritten, it reads back the same; the bytes may differ where the
  // reader does not look (header padding, the modality after its NUL).
  auto bytes = bucket->encode();
  KV_FUZZ_CHECK(bytes.has_value() && bytes->size() == size);
  auto again = ReferenceBucket::decode(Bytes(std::move(*bytes)));
  KV_FUZZ_CHECK(again.has_value() && *again == *bucket);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const ReferenceBucket plain{
      "embedding.f32.dim=4",
      hash_of("index"),
      std::nullopt,
      0,
      {ReferenceRecord{5, hash_of("vs"), 0, std::nullopt}, ReferenceRecord{9, hash_of("vs"), 16, std::nullopt}}};
  const ReferenceBucket coded{"embedding.f32.dim=4",
                              hash_of("index"),
                              hash_of("pq"),
                              3,
                              {ReferenceRecord{5, hash_of("vs"), 0, Bytes(std::vector<uint8_t>{1, 2, 3})}}};
  return {must(plain.encode(), "plain"), must(coded.encode(), "coded")};
}
