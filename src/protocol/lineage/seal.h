// Sealing a child whose kept bindings a writer has assembled itself, from a
// source it checked in the same call, without a LineageBuilder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "protocol/lineage/manifest.h"
#include "protocol/lineage/validate.h"

namespace kelvora::lineage {

// A child as LineageBuilder::finish would hold it after pruning: every
// binding kept, the active and lineage lists ascending by key and disjoint,
// edges and claims those of kept bindings, no open fields and no
// space_config.
struct KeptChild {
  std::vector<Multihash> parents;
  uint64_t ts = 0;
  std::string writer;
  // As listed; may repeat.
  std::vector<Multihash> timelines;
  // Has passed Registry::validate, and its values have passed
  // Manifest::check_open_values.
  ManifestFields registry;
  LineageContainer container;
};

// The rest of LineageBuilder::finish, in its order and with its errors:
// registry use of the active bindings, every Timeline listed, the size
// limit, the form rules and the container validation, whose registry
// agreement takes the kinds the writer resolved through `child.registry`,
// one per binding, active then lineage.
Result<Manifest, LineageError> seal_kept(KeptChild child, std::span<const TrackKind> kinds);

}  // namespace kelvora::lineage
