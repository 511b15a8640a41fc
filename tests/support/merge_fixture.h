// Three-way merge fixtures: a merge base and two children of it (trunk and
// branch), each derived through the lineage builder and sealed.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "protocol/lineage/builder.h"
#include "protocol/lineage/fusion.h"
#include "support/lineage_fixture.h"

namespace kelvora::test {

using BuilderEdit = std::function<LineageBuilder(LineageBuilder)>;

inline LineageBuilder unchanged(LineageBuilder b) { return b; }

// `parent` after `edit`, sealed and verified.
inline VerifiedParent child_of(const VerifiedParent& parent, const BuilderEdit& edit) {
  // Both sides of a merge get the base's `ts` plus one: a base at 1000 gives trunk and branch 1001
  // each, so `ts` never tells them apart.
  LineageBuilder b = LineageBuilder::from_parent(parent, "kelvora/test edit", parent.manifest->ts + 1).value();
  return verified(std::move(edit(std::move(b))).finish().value());
}

struct MergeSides {
  VerifiedParent base;
  VerifiedParent trunk;
  VerifiedParent branch;

  // `b` is copied into `base`, not moved, because both `child_of` calls still read the parameter
  // afterwards.
  MergeSides(VerifiedParent b, const BuilderEdit& on_trunk, const BuilderEdit& on_branch)
      : base(b), trunk(child_of(b, on_trunk)), branch(child_of(b, on_branch)) {}

  // Hands back the Result unopened, unlike the edits below, so a test can inspect a refused merge
  // as well as a plan.
  Result<MergePlan, LineageError> fuse() const {
    return lineage::fuse_bindings(trunk, branch, base.manifest, WriterStamp{"kelvora/test union-merge", 100});
  }
};

// LineageBuilder edits used by the merge tables.
inline BuilderEdit replacing(TrackEntry old, TrackEntry entry, std::optional<BindingRef> parent = std::nullopt) {
  // The captures are const copies, so one edit can run on several builders; `old` is looked up by
  // its ref in whichever builder arrives.
  return [=](LineageBuilder b) { return std::move(b).replace_active_binding(old.ref(), entry, parent).value(); };
}
inline BuilderEdit adding(TrackEntry entry, std::optional<BindingRef> parent = std::nullopt) {
  return [=](LineageBuilder b) { return std::move(b).add_active_binding(entry, parent).value(); };
}
inline BuilderEdit removing(TrackEntry old) {
  return [=](LineageBuilder b) { return std::move(b).remove_active_binding(old.ref()).value(); };
}
inline BuilderEdit patching(RegistryEntries upserts, std::vector<std::string> removals = {}) {
  return [=](LineageBuilder b) {
    return std::move(b).apply_registry_patch(RegistryPatch::create(upserts, removals).value()).value();
  };
}
inline BuilderEdit then(BuilderEdit first, BuilderEdit second) {
  // `second` receives the builder `first` returned, so in then(adding(a), removing(a)) the removal
  // names a binding added just before.
  return [=](LineageBuilder b) { return second(first(std::move(b))); };
}

}  // namespace kelvora::test
