// The checks a lineage container passes when it is read: the form rules that
// tie it to the registry and the Timelines, and the structural validation
// (order, binding sets, edges, origins, claims, roles, closure, registry
// agreement). Also the full read of a stored Manifest.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/result.h"
#include "protocol/lineage.h"

namespace kelvora::lineage {

// The Multihash bound under `kelvora.entity_keys`; none when no entry has
// that key. Errors: "registry index must be a multihash", "registry
// multihash", "duplicate registry binding".
Result<std::optional<Multihash>, std::string> entity_key_index(std::span<const std::pair<std::string, CborValue>> registry);

// The form rules, on the decoded lists as they stand; all at WireOrType.
Result<void, DecodeError> check_form_rules(const LineageContainer& container, const std::vector<Multihash>& timelines,
                                           const ManifestFields& registry);

// The structural validation of a container against the Manifest's registry.
// Returns the container unchanged when it passes.
Result<LineageContainer, DecodeError> validate_container(LineageContainer container, const ManifestFields& registry);

// The complete read of stored Manifest bytes: wire decoding, then for the
// lineage forms the form rules and validate_container.
Result<Manifest, DecodeError> decode_manifest(ByteView bytes);
Result<Manifest, DecodeError> manifest_from_value(CborValue value);

}  // namespace kelvora::lineage
