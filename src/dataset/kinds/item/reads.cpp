/*
 * Collects the start times of a VideoItem field's items that lie in a window. The field's modality
 * is parsed and its Track resolved first; the Track's time index then decides the path, either a
 * filter over an inline list or a walk over pages. Starts are appended to the caller's vector
 * after the last check that can return an error, so a returned error leaves that vector as it was.
 */
#include "dataset/kinds/item/reads.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/modality.h"
#include "dataset/dataset.h"
#include "dataset/fetch/page_cursor.h"
#include "dataset/fetch/paged.h"
#include "dataset/kinds/common.h"
#include "dataset/kinds/item/video_item.h"
#include "dataset/pager/checks.h"
#include "dataset/pager/video_item.h"
#include "dataset/text_cat.h"
#include "protocol/track/index_page.h"

namespace kelvora::kinds {
namespace {

template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(std::forward<A>(args)...);
}

// The breadth-first walk of a paged VideoItem time index, bounded by its
// declared page count; every page is checked against the Track or its
// parent's descriptor before its entries or children are used.
Result<void, DatasetError> walk_video_time_pages(const Dataset& dataset, const fetch::VideoItemTrack& resolved,
                                                 const ModalityTag& tag, const PagedReference& reference,
                                                 AnchorWindow window, std::vector<uint64_t>& out) {
  const KeyedTrack& track = *resolved.track;
  fetch::Descent descent{
      .order = fetch::Descent::Order::BreadthFirst,
      .over_budget = [](const PagedReference&) { return protocol("VideoItem time range walk exceeded page_count"); },
      .too_wide =
          [](const Multihash& page, size_t, const PagedReference& r) {
            return protocol(text::cat("VideoItem time page ", page.to_base32(), " exceeds fanout=", r.fanout));
          },
      .check = [&](const fetch::PageVisit& visit) -> Result<void, DatasetError> {
        return pager::check_video_item_time_page(*visit.page, visit.address, track, reference, visit.descriptor);
      },
      // A child's t_end is exclusive.
      .descend = [&](const fetch::PageVisit&, const IndexChild& c) -> Result<bool, DatasetError> {
        // Skips subtrees that cannot overlap the window. For a window from 100 to 200, a child
        // ending at 100 or starting at 200 is passed over, while one covering 50 to 101 is
        // entered.
        return c.t_start < window.end && c.t_end > window.start;
      }};
  fetch::PageCursor cursor(reference, std::move(descent),
                           fetch::page_source::video_item_time(dataset.view(), tag, resolved.entry));
  std::vector<VideoItemEntry> collected;
  while (const fetch::PageVisit* visit = KV_TRY(cursor.next())) {
    const auto* leaf = fetch::leaf_entries<VideoItemEntry>(*visit);
    // Null means that the leaf holds something other than VideoItemEntry records.
    if (leaf == nullptr) return std::unexpected(protocol("VideoItem time index reached Leaf leaf"));
    collected.insert(collected.end(), leaf->begin(), leaf->end());
  }
  // The overlap check below compares neighbours only, so it needs the entries of all visited pages
  // in order of start. The sort also makes the appended anchors ascend.
  std::ranges::sort(collected, {}, &VideoItemEntry::t_start);
  // Ends are exclusive: an item at 10 with duration 5 may be followed by one at 15, but not by one
  // at 14. The last entry has no successor and is tested for overflow alone.
  for (size_t i = 0; i < collected.size(); ++i) {
    uint64_t end = 0;
    if (__builtin_add_overflow(collected[i].t_start, collected[i].duration, &end) ||
        (i + 1 < collected.size() && end > collected[i + 1].t_start)) {
      return std::unexpected(protocol("VideoItem time pages contain overlapping entries"));
    }
  }
  // A page is entered when its range overlaps the window, so it can also hold items that start
  // outside. An item that begins earlier and reaches into the window is not reported.
  for (const VideoItemEntry& e : collected) {
    if (window.holds(e.t_start)) out.push_back(e.t_start);
  }
  return {};
}

}  // namespace

Result<void, DatasetError> video_item_track_anchors(const Dataset& dataset, const SchemaField& field,
                                                    const FieldTrack& binding, AnchorWindow window,
                                                    std::vector<uint64_t>& out) {
  const ModalityTag tag = KV_TRY(checked_tag(
      binding.modality.parsed(), [&] { return text::cat("parse VideoItem modality for `", field.name, "`: "); }));
  const fetch::VideoItemTrack resolved = KV_TRY(fetch::video_item_track(dataset, binding.track, tag));
  // An inline list needs no page reads, and its anchors keep the stored order.
  if (const auto* list = std::get_if<std::vector<VideoItemEntry>>(&resolved.track->time_index)) {
    for (const VideoItemEntry& e : *list) {
      if (window.holds(e.t_start)) out.push_back(e.t_start);
    }
    return {};
  }
  return walk_video_time_pages(dataset, resolved, tag, std::get<PagedReference>(resolved.track->time_index), window,
                               out);
}

}  // namespace kelvora::kinds
