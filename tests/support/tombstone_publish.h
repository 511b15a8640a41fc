// A delete published by another writer: a child of the Ref's head whose
// tombstone head lists given anchors, for the readers that must see deletes
// made after their handle opened.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "support/lineage_fixture.h"
#include "support/publish_fixture.h"
#include "support/tombstone_fixture.h"

namespace kelvora::test {

// Writes the tombstone list to `raw` (the store under `store`) and publishes
// the child through a session over `store`.
inline void publish_deletes_elsewhere(const ConnectorHandle& store, Connector& raw, std::string_view ref,
                                      const std::vector<uint64_t>& anchors) {
  const Multihash list = put_tombstone_list(raw, anchors);
  RegistryEntries upserts;
  upserts.emplace_back("kelvora.tombstones", map_of({{"head", CborValue::bytes(list.as_bytes())}}));
  publish_registry_patch(store, ref, std::move(upserts));
}

}  // namespace kelvora::test
