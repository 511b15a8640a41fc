// Publishing as another writer would: a child of a Ref's head with its
// registry patched, through a session of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/session/open.h"
#include "protocol/session/publish.h"

namespace kelvora::test {

// Publishes a child of Ref `ref`'s head with `upserts` and `removals`
// applied to its registry; returns the child's address.
inline Multihash publish_registry_patch(const ConnectorHandle& store, std::string_view ref, RegistryEntries upserts,
                                        std::vector<std::string> removals = {}) {
  auto opened = verbs::open(store, ref, std::make_shared<ObjectCache>()).value();
  const VerifiedParent parent = Manifest::verify_address(opened.manifest, *opened.session->current_manifest()).value();
  auto builder = LineageBuilder::from_parent(parent, "test", 7).value();
  builder = std::move(builder)
                .apply_registry_patch(RegistryPatch::create(std::move(upserts), std::move(removals)).value())
                .value();
  return verbs::publish(*opened.session, ref, std::move(builder).finish().value()).value();
}

}  // namespace kelvora::test
