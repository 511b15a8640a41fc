// Vector storage objects.
#include "fuzz_util.h"
#include "protocol/vector/vector_storage.h"

using namespace kelvora;
using namespace kelvora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)VectorStorage::parse_header(view(data, size), size);
  auto storage = VectorStorage::decode(copy(data, size));
  if (!storage) return 0;
  accepted();
  // Rewritten, it reads back the same; the bytes may differ where the
  // reader does not look (header padding, the modality after its NUL).
  std::vector<ByteView> records;
  for (const auto& r : storage->records) records.push_back(r.view());
  auto bytes = VectorStorage::encode(storage->modality, storage->record_size, records);
  KV_FUZZ_CHECK(bytes.has_value() && bytes->size() == size);
  auto again = VectorStorage::decode(Bytes(std::move(*bytes)));
  KV_FUZZ_CHECK(again.has_value() && *again == *storage);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const std::vector<uint8_t> a(16, 0x11), b(16, 0x22);
  const std::vector<ByteView> records{ByteView(a), ByteView(b)};
  return {must(VectorStorage::encode("embedding.f32.dim=4", 16, records), "two"),
          must(VectorStorage::encode("embedding.f32.dim=4", 16, {}), "empty")};
}
