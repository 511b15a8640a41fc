// Tombstone lists (versions 1 and 2).
#include "fuzz_util.h"
#include "protocol/scalar/tombstone_index.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Decodes a list and checks the order of its anchors; nothing is written back. Equal neighbours
// fail too, so an accepted list holds no duplicate anchor.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = TombstoneList::decode(view(data, size));
  if (!list) return 0;
  accepted();
  // Anchors strictly ascending.
  for (size_t i = 1; i < list->anchors.size(); ++i)
    KV_FUZZ_CHECK(list->anchors[i - 1].anchor < list->anchors[i].anchor);
  return 0;
}

// The second list gives the order check one comparison, 1 < 7; the empty list and the
// single-anchor list give it none.
std::vector<Seed> kelvora::fuzz::seeds() {
  return {
      canonical(M({{"kind", T("kelvora.tombstone-list.v1")}, {"anchors", A({})}})),
      canonical(M(
          {{"kind", T("kelvora.tombstone-list.v1")},
           {"anchors", A({M({{"anchor", I(1)}}), M({{"anchor", I(7)}, {"deleted_at", I(11)}, {"reason", T("gdpr")}})})},
           {"parents", A({H("a"), H("b")})},
           {"issued_at", I(42)}})),
      canonical(M({{"kind", T("kelvora.tombstone-list.v2")},
                   {"anchors", A({M({{"anchor", I(3)}})})},
                   {"timeline", H("timeline")}})),
  };
}
