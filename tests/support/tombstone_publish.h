// A delete published by another writer: a child of the Ref's head whose
// tombstone head lists given anchors, for the readers that must see deletes
// made after their handle opened.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/session/open.h"
#include "protocol/session/publish.h"
#include "support/lineage_fixture.h"
#include "support/tombstone_fixture.h"

namespace kelvora::test {

// Writes the tombstone list to `raw` (the store under `store`) and publishes
// the child through a session over `store`.
inline void publish_deletes_elsewhere(const ConnectorHandle& store, Connector& raw, std::string_view ref,
                                      const std::vector<uint64_t>& anchors) {
  const Multihash list = put_tombstone_list(raw, anchors);
  auto opened = verbs::open(store, ref, std::make_shared<ObjectCache>()).value();
  const VerifiedParent parent = Manifest::verify_address(opened.manifest, *opened.session->current_manifest()).value();
  RegistryEntries upserts;
  upserts.emplace_back("kelvora.tombstones", map_of({{"head", CborValue::bytes(list.as_bytes())}}));
  auto builder = LineageBuilder::from_parent(parent, "test", 7).value();
  builder = std::move(builder).apply_registry_patch(RegistryPatch::create(std::move(upserts), {}).value()).value();
  ASSERT_TRUE(verbs::publish(*opened.session, ref, std::move(builder).finish().value()).has_value());
}

}  // namespace kelvora::test
