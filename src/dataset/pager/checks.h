// Checks shared by every walker of a paged index tree and the accounting by
// which copy-on-write writers derive the next reference; the entry-list
// edits of VideoItem index updates.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/fetch/page_reads.h"
#include "dataset/pager/pager.h"
#include "protocol/track/index_page.h"
#include "protocol/track/track.h"
#include "protocol/track/video_item.h"

namespace kelvora::pager {

// page_count - replaced + added, refused when it would leave the u64 range.
Result<uint64_t, DatasetError> replace_page_count(const PagedReference& reference, uint64_t replaced, uint64_t added);

// The reference after a copy-on-write rewrite; fanout only grows.
Result<PagedReference, DatasetError> copy_on_write_reference(const PagedReference& reference, const Multihash& new_root,
                                                             uint64_t replaced_pages, uint64_t added_pages,
                                                             uint64_t removed_items, uint64_t added_items,
                                                             uint32_t new_height, uint32_t widest_new_page);

}  // namespace kelvora::pager

namespace kelvora::video_item {

// Removes the one entry equal to `old` in every field, keeping the others'
// order; nothing changes without an old tuple. Any other match count is
// refused and the list left as it was.
Result<void, DatasetError> replace_key_tuple(std::vector<VideoItemKeyEntry>& entries,
                                             const std::optional<VideoItemKeyEntry>& old);
Result<void, DatasetError> replace_time_tuple(std::vector<VideoItemEntry>& entries,
                                              const std::optional<VideoItemEntry>& old);

// The half-open extent of a VideoItem Track.
struct Extent {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

// The extent of a time-ordered entry list that an update leaves behind:
// the first start to the last entry's end. An empty list is Config.
Result<Extent, DatasetError> check_not_emptied(const std::vector<VideoItemEntry>& entries);

}  // namespace kelvora::video_item
