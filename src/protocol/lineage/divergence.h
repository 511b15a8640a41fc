// Divergence resolution of a three-way union merge: each diverged logical
// binding paired with the bindings that trunk, branch and merge base hold for
// it, and with the fused decision taken for it.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "protocol/lineage/fusion.h"

namespace kelvora {

namespace lineage {

// The diverged logical bindings with their fused decisions: the binding
// chosen for the merged Manifest, or none when no fusion was chosen.
using DivergenceSet = std::map<LogicalBinding, std::optional<BindingRef>, LogicalBindingLess>;

struct DivergenceContext {
  const SideIndex& trunk;
  const SideIndex& branch;
  // None when the merge has no base.
  const SideIndex* base = nullptr;
  const DivergenceSet& divergences;
};

// One diverged logical binding. The bindings are borrowed from the side
// indexes' Manifests.
struct DivergentBinding {
  std::optional<BindingRef> fused;
  // Never null.
  const TrackEntry* trunk = nullptr;
  const TrackEntry* branch = nullptr;
  // Null when there is no base or the base lacks the logical binding.
  const TrackEntry* base = nullptr;
};

// One row per divergence, in logical order. A divergence is only recorded
// where both sides hold an active binding: a key missing from the trunk or
// the branch index is a caller bug and panics.
std::vector<DivergentBinding> resolve_divergence(const DivergenceContext& context);

}  // namespace lineage
}  // namespace kelvora
