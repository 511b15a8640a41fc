// One sample per anchor across a union-merge. Each side holds at most one
// sample of a field at an anchor, so the merged list can hold two only where
// an entry the trunk alone added and an entry the branch alone added share
// an anchor. Those additions are compared here, reading only the objects of
// entries whose time spans meet the other side's; anchors deleted on either
// side are left alone, since the merged tombstone set hides every sample
// there.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/track_merge/context.h"
#include "protocol/track/track.h"

namespace kelvora::track_merge {

// The entries of one field that only the trunk, and only the branch, added
// since the merge base.
template <class Entry>
struct Additions {
  std::vector<const Entry*> trunk;
  std::vector<const Entry*> branch;
};

// The SpatialBucket entries each side holds that neither the base nor the
// other side holds (entries are the same when all their fields are).
Additions<SpatialBucketEntry> spatial_additions(const std::vector<SpatialBucketEntry>& base,
                                                const std::vector<SpatialBucketEntry>& trunk,
                                                const std::vector<SpatialBucketEntry>& branch);

// Protocol "union-merge of field `{}`: trunk and branch each wrote a sample
// at {} anchor(s) ..." naming the count and the first few anchors where both
// sides' additions hold a sample of the binding's field and neither side
// deleted the anchor. A Fragment holds its t_start; ScalarBucket packs and
// SpatialBuckets are read (as the merged Track names them: the trunk's
// modality `trunk_tag`, the handle's Timeline) and checked against their
// addresses.
Result<void, DatasetError> check_one_sample_per_anchor(const UnionMergeContext& context, const MergeBinding& binding,
                                                       const Additions<FragmentEntry>& additions);
Result<void, DatasetError> check_one_sample_per_anchor(const UnionMergeContext& context, const MergeBinding& binding,
                                                       const ModalityTag& trunk_tag,
                                                       const Additions<ScalarBucketEntry>& additions);
Result<void, DatasetError> check_one_sample_per_anchor(const UnionMergeContext& context, const MergeBinding& binding,
                                                       const ModalityTag& trunk_tag,
                                                       const Additions<SpatialBucketEntry>& additions);

}  // namespace kelvora::track_merge
