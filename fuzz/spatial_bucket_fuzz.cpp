// Spatial buckets: the header alone and whole buckets.
#include "fuzz_util.h"
#include "protocol/vector/spatial_bucket.h"

using namespace kelvora;
using namespace kelvora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)SpatialBucket::parse_header(view(data, size), size);
  auto bucket = SpatialBucket::decode(copy(data, size));
  if (!bucket) return 0;
  accepted();
  // Rewritten, it reads back the same; the bytes may differ where the
  // reader does not look (header padding, the modality after its NUL).
  std::vector<BucketRecordInput> records;
  for (const auto& r : bucket->records) records.emplace_back(r.payload.view(), r.time_anchor);
  const auto& h = bucket->header;
  auto bytes =
      SpatialBucket::encode(h.modality, h.record_size, h.spatial_index_hash, h.vector_compressor_hash, records);
  KV_FUZZ_CHECK(bytes.has_value() && bytes->size() == size);
  auto again = SpatialBucket::decode(Bytes(std::move(*bytes)));
  KV_FUZZ_CHECK(again.has_value() && *again == *bucket);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const std::vector<uint8_t> a(16, 0x11), b(16, 0x22);
  const std::vector<BucketRecordInput> records{{ByteView(a), 5}, {ByteView(b), 9}};
  return {
      must(SpatialBucket::encode("embedding.f32.dim=4", 24, hash_of("index"), std::nullopt, records), "plain"),
      must(SpatialBucket::encode("embedding.f32.dim=4", 24, hash_of("index"), hash_of("pq"), records), "compressed"),
      must(SpatialBucket::encode("embedding.f32.dim=4", 8, hash_of("index"), std::nullopt, {}), "empty"),
  };
}
