/*
 * Stages planned pages one by one through the write queue, comparing the address each put returns
 * with the planned one, and gives back the index, moved out of the plan, once the loop has
 * succeeded.
 */
#include "dataset/pager/spatial_pages.h"

#include <utility>

namespace kelvora::pager {

Result<ObjectIndex, DatasetError> queue_spatial_pages(const DatasetView& view, BuiltIndex plan,
                                                      const ModalityTag& modality, WriteQueue& queue) {
  const QueuedKey key = QueuedKey::index_page(view.timeline, modality);
  for (PageBody& page : plan.pages) {
    const Multihash address = KV_TRY(queue.queue_put(Bytes(std::move(page.bytes)), key));
    if (address != page.address) {
      return std::unexpected(DatasetError::protocol("spatial page hash differs from planned address"));
    }
  }
  return std::move(plan.index);
}

}  // namespace kelvora::pager
