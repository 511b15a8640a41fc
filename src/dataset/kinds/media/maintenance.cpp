/*
 * Merges the two sides of a Fragment Track, trying the paged merge first and the list merge
 * otherwise.
 */
#include "dataset/kinds/media/maintenance.h"

#include <optional>

#include "dataset/track_merge/fragments.h"
#include "dataset/track_merge/lists.h"

namespace kelvora::kinds {

Result<MergedTrack, DatasetError> merge_fragment_sides(track_merge::MergeSides& sides) {
  UnionMergeContext& context = sides.context;
  // An empty optional means the paged merge does not apply and control falls through; an error
  // returns at once, without trying the lists.
  if (std::optional<track_merge::PagedFragmentMerge> paged = KV_TRY(track_merge::merge_paged_fragments(
          context.dataset, sides.trunk, sides.branch, sides.binding, context.queue))) {
    const Track frame = track_merge::merged_frame(sides);
    const Track track{
        frame.modality,    frame.timeline, paged->coverage.first, paged->coverage.second, ObjectIndex(paged->reference),
        frame.init_segment};
    return track_merge::queue_track(context.dataset, track, sides.trunk.tag, context.queue);
  }
  return track_merge::merge_fragment_lists(sides);
}

}  // namespace kelvora::kinds
