/*
 * Chooses how two sides of a spatial Track are merged by the form of their object indexes; one
 * paged side is enough to send both through the paged merge.
 */
#include "dataset/kinds/embedding/maintenance.h"

#include "dataset/track_merge/lists.h"
#include "dataset/track_merge/spatial.h"

namespace kelvora::kinds {

Result<MergedTrack, DatasetError> merge_spatial_sides(track_merge::MergeSides& sides) {
  if (sides.trunk.track.object_index.form() == ObjectIndex::Form::Paged ||
      sides.branch.track.object_index.form() == ObjectIndex::Form::Paged) {
    return track_merge::merge_paged_spatial_tracks(sides.trunk, sides.branch, sides.binding, sides.context);
  }
  return track_merge::merge_spatial_lists(sides);
}

}  // namespace kelvora::kinds
