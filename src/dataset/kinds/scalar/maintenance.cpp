/*
 * Merges the two sides of a scalar track by first preparing shared state from both bindings, then
 * merging the lists with it.
 */
#include "dataset/kinds/scalar/maintenance.h"

#include "dataset/track_merge/lists.h"
#include "dataset/track_merge/scalar.h"

namespace kelvora::kinds {

Result<MergedTrack, DatasetError> merge_scalar_sides(track_merge::MergeSides& sides) {
  const track_merge::ScalarState scalar = KV_TRY(
      track_merge::prepare_scalar(sides.context, sides.binding.trunk, sides.binding.branch, sides.trunk, sides.branch));
  return track_merge::merge_scalar_lists(sides, scalar);
}

}  // namespace kelvora::kinds
