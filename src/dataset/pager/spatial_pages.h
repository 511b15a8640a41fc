// Staging of the pages a SpatialBucket index plan produced.
#pragma once

#include "core/modality.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/pager/pager.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/track/track.h"

namespace kelvora::pager {

// Stages every planned page in `queue` under the Track's index-page key,
// proving on the way that each page hashes to the address the plan recorded
// (parents and the reference already name it). Returns the object index
// alone. On a mismatch the page at fault stays staged under its true
// address and the rest of the plan is dropped.
Result<ObjectIndex, DatasetError> queue_spatial_pages(const DatasetView& view, BuiltIndex plan,
                                                      const ModalityTag& modality, WriteQueue& queue);

}  // namespace kelvora::pager
