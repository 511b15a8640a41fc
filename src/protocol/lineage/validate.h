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
#include "core/modality.h"
#include "core/result.h"
#include "protocol/lineage/manifest.h"

namespace kelvora::lineage {

// The form rules, on the decoded lists as they stand; all at WireOrType.
Result<void, DecodeError> check_form_rules(const LineageContainer& container, const std::vector<Multihash>& timelines,
                                           const ManifestFields& registry);

// Registry::check_declarations, the reader's check of the registry's type
// declarations; a refusal is DecodeError::registry.
Result<void, DecodeError> check_registry_declarations(const ManifestFields& registry);

// The structural validation of a container against the Manifest's registry.
// Returns the container unchanged when it passes.
Result<LineageContainer, DecodeError> validate_container(LineageContainer container, const ManifestFields& registry);

// The same validation for a writer whose registry has passed
// Registry::validate (so it passes the reader's declaration check) and which
// has resolved every binding's modality through it: `kinds` holds the Track
// kind of each binding, active then lineage, and the registry agreement
// compares kind words with it.
Result<LineageContainer, DecodeError> validate_resolved_container(LineageContainer container,
                                                                std::span<const TrackKind> kinds);

// role == "layer-of:" + the base32 text of `base`.
bool role_names(std::string_view role, const Multihash& base);

// A binding identity borrowed from a binding or a reference.
struct IdentityView {
  const Multihash* timeline;
  std::string_view field, modality;
  const Multihash* address;

  static IdentityView of(const TrackEntry& e) { return {&e.timeline, e.field, e.modality, &e.address}; }
  static IdentityView of(const BindingRef& r) { return {&r.timeline, r.field, r.modality, &r.address}; }
};

// The order validation checks lists by: member by member (timeline, field,
// modality, address), each bytewise with a shorter text first. The sign is
// the order; the magnitude is the first member that differs (1 timeline, 2
// field, 3 modality, 4 address), 0 for equal identities. Where no field or
// modality holds a NUL byte it is the order of the BindingOrderKey bytes.
int compare_identity(const IdentityView& a, const IdentityView& b);

}  // namespace kelvora::lineage
