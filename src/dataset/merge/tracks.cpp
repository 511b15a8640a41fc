/*
 * Loads both Tracks of a diverged binding, each with its own side's registry, and passes them to
 * the maintainer of their common Object kind, or to merge_entry_lists when the kinds differ or
 * have no maintainer.
 */
#include "dataset/merge/tracks.h"

#include "dataset/kinds/handler.h"
#include "dataset/track_merge/lists.h"

namespace kelvora::merge {

Result<MergedTrack, DatasetError> merge_tracks(UnionMergeContext& context, const MergeBinding& binding) {
  LoadedTrack trunk = KV_TRY(track_merge::load_track(*context.view, context.trunk_registry, binding.trunk));
  LoadedTrack branch = KV_TRY(track_merge::load_track(*context.view, context.branch_registry, binding.branch));
  track_merge::MergeSides sides{context, binding, trunk, branch};
  if (trunk.object_kind == branch.object_kind) {
    if (const kinds::FieldKindHandler* maintainer = kinds::maintainer_of(trunk.object_kind)) {
      return maintainer->merge_sides(sides);
    }
  }
  return track_merge::merge_entry_lists(sides);
}

}  // namespace kelvora::merge
