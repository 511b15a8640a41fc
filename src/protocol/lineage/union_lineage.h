// The second half of a three-way union merge: checking the merge verb's fused
// bindings and registry resolution against the MergePlan, the state a merge
// cannot reconcile (claims, entity keys, open fields, space_config), and the
// LineageBuilder of the merged Manifest, whose parents are trunk and branch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/fusion.h"

namespace kelvora {

// The Track the merge verb made for one diverged logical binding.
struct FusedBinding {
  std::string field;
  Multihash timeline;
  // Modality tag of the fused Track.
  std::string modality;
  // Address of the new fused Track.
  Multihash address;
  // TrackKind wire word.
  std::string kind;
  // [t_min, t_max).
  std::pair<uint64_t, uint64_t> coverage;
  // The exact parent the fused Track derives from: the plan's expected one.
  std::optional<BindingRef> parent;

  BindingRef ref() const { return BindingRef{field, timeline, modality, address}; }
  friend bool operator==(const FusedBinding&, const FusedBinding&) = default;
};

// A Manifest's optional `space_config`: a map of text keys, each once, to
// values the lineage model does not interpret.
class SpaceConfig {
 public:
  // SpaceConfigNotMap, NonTextKey or DuplicateKey within "space_config".
  static Result<SpaceConfig, LineageError> try_new(const CborValue& value);
  // Neither side: none. One side: a copy of it. Both: the union by key, a
  // key on both sides with canonically equal values only (else
  // RetainedStateConflict naming "space_config.<key>"), ascending by key.
  static Result<std::optional<CborValue>, LineageError> merge(const std::optional<CborValue>& trunk,
                                                              const std::optional<CborValue>& branch);

  // In map order.
  const std::vector<std::pair<std::string, CborValue>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, CborValue>> entries_;
};

namespace lineage {

// The trunk's open extensions, then each branch extension the trunk lacks;
// a key on both sides must carry canonically equal values
// (RetainedStateConflict naming the key). The result passes
// Manifest::open_fields.
Result<ManifestFields, LineageError> merge_open_fields(const ManifestFields& trunk, const ManifestFields& branch);

// Checks the fused bindings (one per diverged logical binding, each new and
// over the plan's expected parent) and the registry resolution (upserts of
// disputed keys only, after which both registries are canonically equal),
// then the retained state both sides must agree on, and returns the builder
// of the merged Manifest for LineageBuilder::finish.
Result<LineageBuilder, LineageError> union_merge(MergePlan plan, std::vector<FusedBinding> fused,
                                                 RegistryEntries resolution);

}  // namespace lineage
}  // namespace kelvora
