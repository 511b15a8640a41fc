/*
 * Checks the bookkeeping of index updates before any new state is returned. For a paged tree, it
 * derives the new PagedReference from the old one by subtracting what was replaced and adding what
 * is new, refusing results outside the integer range. For VideoItem lists, it removes the one old
 * tuple an update replaces and works out the Track's extent from what the list then holds.
 */
#include "dataset/pager/checks.h"

#include <algorithm>
#include <limits>
#include <string>

#include "dataset/text_cat.h"

namespace kelvora::pager {

using std::to_string;

Result<uint64_t, DatasetError> replace_page_count(const PagedReference& reference, uint64_t replaced, uint64_t added) {
  uint64_t out = 0;
  // The first test guards the subtraction in the second, which would wrap if more pages were
  // replaced than exist. Replacing 3 of 10 pages with 4 gives 11; replacing 11 of 10 is refused.
  if (replaced > reference.page_count || __builtin_add_overflow(reference.page_count - replaced, added, &out)) {
    return std::unexpected(DatasetError::protocol("copy-on-write page accounting cannot replace " +
                                                  to_string(replaced) + " pages in a tree of " +
                                                  to_string(reference.page_count)));
  }
  return out;
}

Result<PagedReference, DatasetError> copy_on_write_reference(const PagedReference& reference, const Multihash& new_root,
                                                             uint64_t replaced_pages, uint64_t added_pages,
                                                             uint64_t removed_items, uint64_t added_items,
                                                             uint32_t new_height, uint32_t widest_new_page) {
  // The two zeros are filled in below. Fanout can grow but not shrink: a tree at 64 becomes 70 for
  // a new page of width 70 and stays 64 for one of width 20.
  PagedReference out{new_root, 0, 0, new_height, std::max(reference.fanout, widest_new_page)};
  out.page_count = KV_TRY(replace_page_count(reference, replaced_pages, added_pages));
  // Same order of tests as for pages: removal is bounded first, then the addition is checked for
  // overflow while writing total_items.
  if (removed_items > reference.total_items ||
      __builtin_add_overflow(reference.total_items - removed_items, added_items, &out.total_items)) {
    return std::unexpected(
        DatasetError::protocol("paged index total_items out of range: " + to_string(reference.total_items) + " - " +
                               to_string(removed_items) + " + " + to_string(added_items)));
  }
  return out;
}

}  // namespace kelvora::pager

namespace kelvora::video_item {
namespace {

template <class Entry>
Result<void, DatasetError> replace_tuple(std::vector<Entry>& entries, const std::optional<Entry>& old,
                                         const char* what) {
  // No old tuple means nothing is being replaced, so the list is left as it is.
  if (!old) return {};
  // Counts full matches rather than stopping at the first, so a duplicate is refused as well as a
  // missing tuple. Either way the error comes before the erase and the list is unchanged.
  const auto found = static_cast<uint64_t>(std::ranges::count(entries, *old));
  if (found != 1) {
    return std::unexpected(DatasetError::protocol(
        text::cat("VideoItem ", what, " replacement expected one old tuple, found ", found)));
  }
  entries.erase(std::ranges::find(entries, *old));
  return {};
}

}  // namespace

Result<void, DatasetError> replace_key_tuple(std::vector<VideoItemKeyEntry>& entries,
                                             const std::optional<VideoItemKeyEntry>& old) {
  return replace_tuple(entries, old, "key");
}

Result<void, DatasetError> replace_time_tuple(std::vector<VideoItemEntry>& entries,
                                              const std::optional<VideoItemEntry>& old) {
  return replace_tuple(entries, old, "time");
}

Result<Extent, DatasetError> check_not_emptied(const std::vector<VideoItemEntry>& entries) {
  if (entries.empty()) return std::unexpected(DatasetError::config("a VideoItem update cannot leave the Track empty"));
  // Reads only the two ends of the list, so it relies on entries being in ascending time order. A
  // first start of 0 and a last entry starting at 30 with duration 10 give 0 to 40.
  Extent out{entries.front().t_start, 0};
  if (__builtin_add_overflow(entries.back().t_start, entries.back().duration, &out.end)) {
    return std::unexpected(DatasetError::protocol("VideoItem time entry extent overflowed"));
  }
  return out;
}

}  // namespace kelvora::video_item
