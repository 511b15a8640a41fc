// The first half of a three-way union merge: comparing the lineage
// containers of trunk, branch and merge base into a MergePlan (the union of
// both binding graphs, the bindings that stay visible, the logical bindings
// that diverged and the registry keys the two sides disagree about). Pure:
// no storage access, the three Manifests are only read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/multihash.h"
#include "core/result.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/manifest.h"
#include "protocol/registry/registry.h"

namespace kelvora {

// A logical binding: (timeline, field). Ordered by the timeline's 33 bytes,
// then the field's bytes (unsigned, a proper prefix first).
struct LogicalBinding {
  Multihash timeline;
  std::string field;

  friend bool operator==(const LogicalBinding&, const LogicalBinding&) = default;
};

// A borrowed logical binding, for lookups.
struct LogicalBindingView {
  const Multihash& timeline;
  std::string_view field;
};

struct LogicalBindingLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (auto c = a.timeline <=> b.timeline; c != 0) return c < 0;
    return std::string_view(a.field) < std::string_view(b.field);
  }
};

// One side's active bindings by logical binding. The entries are borrowed
// from the side's Manifest.
using SideIndex = std::map<LogicalBinding, const TrackEntry*, LogicalBindingLess>;

// The diverged logical bindings, each with the exact parent its fused Track
// must derive from (none for a fusion of two base bindings).
using DivergedMap = std::map<LogicalBinding, std::optional<BindingRef>, LogicalBindingLess>;

// The child's writer text (operation word "union-merge") and timestamp in
// nanoseconds since the UNIX epoch, prepared by the merge verb.
struct WriterStamp {
  std::string writer;
  uint64_t ts = 0;
  friend bool operator==(const WriterStamp&, const WriterStamp&) = default;
};

// What fusion found, handed on unchanged to lineage::union_merge.
struct MergePlan {
  WriterStamp stamp;
  std::shared_ptr<const Manifest> trunk;
  std::shared_ptr<const Manifest> branch;
  std::shared_ptr<const Manifest> base;
  // Both sides' bindings and edges; no binding is flagged active yet.
  LineageGraph graph;
  // The keys of the bindings that stay query-visible.
  BindingKeySet merged_active;
  DivergedMap diverged;
  // Registry keys on which trunk and branch disagree, ascending.
  std::set<std::string> disputed_keys;
  Multihash trunk_address;
  Multihash branch_address;
};

namespace lineage {

// The active map of a lineage container. Two active bindings of one logical
// binding are ActiveLogicalCollision (a published container has at most one).
Result<SideIndex, LineageError> side_index(const LineageContainer& container);

// Fusion of trunk, branch and merge base (all three in a lineage form; a
// Legacy or Paged Manifest is refused by the caller beforehand and panics
// here). Errors: Validation for an indexed-epoch (lineage-v5) Manifest,
// ConflictingNode and ConflictingEdge from the union graph,
// DeleteModifyConflict, IllegalFusion and Modality per logical binding,
// Encode for a registry value that cannot be encoded, RegistryAliasConflict
// for a product key spelled both ways.
Result<MergePlan, LineageError> fuse_bindings(const VerifiedParent& trunk, const VerifiedParent& branch,
                                              std::shared_ptr<const Manifest> base, WriterStamp stamp);

}  // namespace lineage

namespace registry {

// The keys on which two registries disagree, ascending: a key is disputed
// unless both carry it the same number of times with byte-equal canonical
// encodings in the same order. Trunk values are encoded first; an encoder
// failure is LineageError::Encode.
Result<std::set<std::string>, LineageError> disputed_keys(RegistryView trunk, RegistryView branch);

}  // namespace registry
}  // namespace kelvora
