// Union-merge of a Fragment binding paged on both sides by copy-on-write:
// the Fragments only the branch holds are appended to the trunk's tree, so
// the pages both sides share are kept, not rewritten. A pair of trees that
// does not allow this safely is declined, for the caller to flatten and
// rebuild.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/track_merge/context.h"
#include "dataset/write_queue.h"
#include "protocol/track/track.h"

namespace kelvora {
class Dataset;
}  // namespace kelvora

namespace kelvora::track_merge {

// A merged paged Fragment index, its new pages already queued, with its
// coverage [t_min, t_max), t_max > t_min.
struct PagedFragmentMerge {
  PagedReference reference;
  std::pair<uint64_t, uint64_t> coverage;
  friend bool operator==(const PagedFragmentMerge&, const PagedFragmentMerge&) = default;
};

// Appends the branch's own Fragments to the trunk's paged index. Declines
// (none, not an error) unless both indexes are paged Fragment indexes, the
// trunk is ordered with exact page summaries, no branch Fragment collides
// with another trunk Fragment of the same start, and the new Fragments fall
// into at most half of the trunk's leaves. Reads the trunk's and branch's
// pages bounded by their references; writes nothing but the queued pages.
Result<std::optional<PagedFragmentMerge>, DatasetError> merge_paged_fragments(const Dataset& dataset,
                                                                              const LoadedTrack& trunk,
                                                                              const LoadedTrack& branch,
                                                                              const MergeBinding& binding,
                                                                              WriteQueue& queue);

}  // namespace kelvora::track_merge
