// Snapshot tags.
#include "fuzz_util.h"
#include "protocol/session/snapshot_tag.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Decodes a tag to the manifest hash it holds, then writes that hash back and expects the same
// hash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = SnapshotTag::decode(view(data, size));
  if (!manifest) return 0;
  accepted();
  auto bytes = SnapshotTag::to_canonical_cbor(*manifest);
  // The has_value test comes first because the size is read through the result; every written tag
  // has one fixed length.
  KV_FUZZ_CHECK(bytes.has_value() && bytes->size() == SnapshotTag::kEncodedLength);
  auto again = SnapshotTag::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value() && *again == *manifest);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() { return {must(SnapshotTag::to_canonical_cbor(hash_of("manifest")), "tag")}; }
