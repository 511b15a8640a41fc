// The checks a lineage container passes when it is read: the form rules that
// tie it to the registry and the Timelines, and the structural validation
// (order, binding sets, edges, origins, claims, roles, closure, registry
// agreement). Manifest::decode runs them after the wire decoding.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/result.h"
#include "protocol/lineage/manifest.h"

namespace kelvora::lineage {

// The form rules, on the decoded lists as they stand; all at WireOrType.
Result<void, DecodeError> check_form_rules(const LineageContainer& container, const std::vector<Multihash>& timelines,
                                           const ManifestFields& registry);

// The structural validation of a container against the Manifest's registry.
// Returns the container unchanged when it passes.
Result<LineageContainer, DecodeError> validate_container(LineageContainer container, const ManifestFields& registry);

}  // namespace kelvora::lineage
