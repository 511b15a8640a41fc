// Entity-key indexes.
#include <cstring>

#include "fuzz_util.h"
#include "protocol/track/entity_keys.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Decodes the input as an EntityKeyIndex and, when that succeeds, writes it back and demands the
// same bytes, so a second accepted spelling of one index aborts the run. The seeds cover string,
// byte and integer keys plus an index with no entries, and come from the same writer the check
// uses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = EntityKeyIndex::decode(view(data, size));
  if (!index) return 0;
  accepted();
  // The reader accepts exactly the writer's bytes.
  auto bytes = index->to_canonical_cbor();
  KV_FUZZ_CHECK(bytes.has_value() && bytes->size() == size && std::equal(data, data + size, bytes->begin()));
  return 0;
}

namespace {

EntityKeyEntry entry(EntityKey key, uint32_t n, bool deleted = false) {
  EntityKeyEntry e{std::move(key), {}, {}, n, deleted};
  // Byte 0 keeps an entity id apart from a revision built with the same n. The four bytes of n
  // follow it in host order, so entries with different n differ in both.
  e.entity_id[0] = 1;
  e.revision[0] = 2;
  std::memcpy(e.entity_id.data() + 1, &n, sizeof n);
  std::memcpy(e.revision.data() + 1, &n, sizeof n);
  return e;
}

}  // namespace

std::vector<Seed> kelvora::fuzz::seeds() {
  const Multihash tl = hash_of("timeline");
  return {
      must(
          EntityKeyIndex{
              tl, EntityKeyKind::String, {entry(EntityKey::text("ann"), 1), entry(EntityKey::text("bob"), 2, true)}}
              .to_canonical_cbor(),
          "text keys"),
      must(
          EntityKeyIndex{
              tl, EntityKeyKind::Bytes, {entry(EntityKey::bytes({0}), 7), entry(EntityKey::bytes({0, 1}), 9)}}
              .to_canonical_cbor(),
          "byte keys"),
      must(EntityKeyIndex{tl, EntityKeyKind::Int, {entry(EntityKey::integer(3), 3), entry(EntityKey::integer(40), 4)}}
               .to_canonical_cbor(),
           "int keys"),
      must(EntityKeyIndex{tl, EntityKeyKind::String, {}}.to_canonical_cbor(), "empty"),
  };
}
