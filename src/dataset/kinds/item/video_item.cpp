/*
 * Finds VideoItems through a Track's two indexes, one by time and one by key, each either an
 * inline list or a tree of pages, and loads the item an index entry names. The Track is resolved
 * first, because its entry and decoded form feed both walks. A lookup by key takes the start found
 * in the key index, looks it up in the time index and loads the item only if both entries agree.
 * Tracks, pages and items are cached under their address, and a hit is used only after it is
 * compared with the current entry.
 */
#include "dataset/kinds/item/video_item.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/page_cursor.h"
#include "dataset/fetch/tree_cursor.h"
#include "dataset/fetch/tree_forms.h"
#include "dataset/fetch/verified.h"
#include "dataset/pager/checks.h"
#include "dataset/pager/video_item.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/session/cache.h"
#include "protocol/track/verified_decode.h"

namespace kelvora::fetch {
namespace {

template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(std::forward<A>(args)...);
}

using video_item::key_less;

// A key page as cached, with the texts it was decoded under.
struct CachedKeyPage {
  // Decoding a page depends on the entry as well as on the bytes. The address alone therefore does
  // not show that a cached page suits the present caller, and key_page compares both texts.
  std::string entry_modality;
  std::string track_modality;
  VideoItemKeyPage page;
};

// A time page as cached, with the entry and Track it was decoded under.
struct CachedTimePage {
  // These four values are compared in time_page; a difference in one of them leads to a new read,
  // not to an error.
  ObjectKind object_kind;
  TrackKind track_kind;
  std::string track_modality;
  std::string entry_modality;
  IndexPage page;
};

// The entry of a start-sorted list whose interval holds `anchor`.
std::optional<VideoItemEntry> search_time(const std::vector<VideoItemEntry>& entries, uint64_t anchor) {
  // Finds the first start after the anchor, so the entry before it is the last one that can hold
  // the anchor. With items covering 10 to 15 and 20 to 30, anchor 12 finds the first, 17 falls in
  // the gap and 5 precedes both. An empty list ends at the same test as 5.
  auto after = std::upper_bound(entries.begin(), entries.end(), anchor,
                                [](uint64_t a, const VideoItemEntry& e) { return a < e.t_start; });
  if (after == entries.begin()) return std::nullopt;
  const VideoItemEntry& e = *(after - 1);
  uint64_t end = 0;
  // The end is exclusive, so an item of zero duration holds no anchor. An end beyond uint64_t
  // counts as a miss here, not as an error.
  if (__builtin_add_overflow(e.t_start, e.duration, &end) || anchor >= end) return std::nullopt;
  return e;
}

// Needs entries sorted by key_less. The result is converted to the time index's entry type, so
// that video_item_by_key can compare the two lookups field by field.
std::optional<VideoItemEntry> search_key(const std::vector<VideoItemKeyEntry>& entries, const ItemKey& key) {
  auto at = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const VideoItemKeyEntry& e, const ItemKey& k) { return key_less(e.item_key, k); });
  // The search stops at the first key not less than the wanted one, which may be a larger key.
  if (at == entries.end() || at->item_key != key) return std::nullopt;
  return VideoItemEntry{at->item_key, at->t_start, at->duration, at->item_address};
}

Result<std::shared_ptr<const CachedTimePage>, DatasetError> time_page(const Dataset& dataset,
                                                                      const ResolvedTrackEntry& entry,
                                                                      const KeyedTrack& track, const ModalityTag& tag,
                                                                      const Multihash& address) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  if (auto hit = pinned->cache->get<CachedTimePage>(address)) {
    // A hit decoded under another entry or Track modality is not returned; the page is read and
    // decoded again for this entry, then inserted under the same address.
    if (hit->object_kind == entry.object_kind && hit->track_kind == entry.track_kind &&
        hit->track_modality == track.modality && hit->entry_modality == entry.modality) {
      return hit;
    }
  }
  size_t size = 0;
  IndexPage page = KV_TRY(fetch::page_source::video_item_time_page(*pinned, tag, entry, address, size));
  return pinned->cache->insert<CachedTimePage>(
      address, CachedTimePage{entry.object_kind, entry.track_kind, track.modality, entry.modality, std::move(page)},
      size);
}

Result<std::shared_ptr<const CachedKeyPage>, DatasetError> key_page(const Dataset& dataset,
                                                                    const ResolvedTrackEntry& entry,
                                                                    const KeyedTrack& track, const ModalityTag& tag,
                                                                    const Multihash& address) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  if (auto hit = pinned->cache->get<CachedKeyPage>(address)) {
    // A cached key page stores no object kind, so the current entry's kind is tested instead. An
    // entry of another kind goes on to the decoder, which receives that entry.
    if (entry.object_kind == ObjectKind::VideoItem && hit->entry_modality == entry.modality &&
        hit->track_modality == track.modality) {
      return hit;
    }
  }
  const std::string key = ObjectKey::video_item_key_index(pinned->timeline, tag, address).to_path();
  const Bytes bytes = KV_TRY(pager::read_video_item_page_bytes(*pinned->connector, key, address, "VideoItem key page"));
  auto page = fetch::VideoItemKeyPageForm::decode(entry, address, bytes.view());
  if (!page) {
    return std::unexpected(protocol(text::cat("decode VideoItem key page ", address.to_base32(), ": "), page.error()));
  }
  return pinned->cache->insert<CachedKeyPage>(address, CachedKeyPage{entry.modality, track.modality, std::move(*page)},
                                              bytes.size());
}

}  // namespace

// Returns the entry together with a shared pointer to the decoded Track, so callers can go on
// using the Track whatever the cache does later. The view is held for the whole call, which keeps
// the entry, cache, timeline and connector to one view.
Result<VideoItemTrack, DatasetError> video_item_track(const Dataset& dataset, const Multihash& track,
                                                      const ModalityTag& modality) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  ResolvedTrackEntry entry = KV_TRY(dataset.resolved_track_entry(*pinned, track));
  // Done before the cache and storage are consulted: the object path is built from the caller's
  // modality, while decoding goes by the entry's.
  if (entry.modality != modality.text()) {
    return std::unexpected(protocol(text::cat("VideoItem Track handle uses modality `", entry.modality,
                                              "`, caller addressed `", modality.text(), "`")));
  }
  if (auto hit = pinned->cache->get<KeyedTrack>(track)) {
    // The cached Track may have been decoded for a different entry, so its timeline, modality and
    // time bounds are checked against this one. A conflict is an error and not a reason to reload,
    // because the same address would bring the same content.
    auto agrees = track::check_entry(entry, hit->timeline, hit->modality, {hit->t_min, hit->t_max});
    if (!agrees) {
      return std::unexpected(protocol(
          text::cat("cached VideoItem track ", track.to_base32(), " contradicts the Manifest: "), agrees.error()));
    }
    return VideoItemTrack{std::move(entry), std::move(hit)};
  }
  const std::string key = ObjectKey::track(pinned->timeline, modality, track).to_path();
  const VerifiedBytes bytes = KV_TRY(get_verified_object(*pinned->connector, key, track, "VideoItem track"));
  auto decoded = track::decode_keyed(entry, bytes);
  if (!decoded) {
    return std::unexpected(protocol(text::cat("decode VideoItem track ", track.to_base32(), ": "), decoded.error()));
  }
  auto shared = pinned->cache->insert<KeyedTrack>(track, std::move(*decoded), bytes.size());
  return VideoItemTrack{std::move(entry), std::move(shared)};
}

// An empty optional means that no item covers the anchor, for instance in a gap between items; a
// malformed index is an error instead. Inline lists are searched directly, and paged ones are
// followed down to a single leaf.
Result<std::optional<VideoItemEntry>, DatasetError> walk_video_time_index(const Dataset& dataset,
                                                                          const ResolvedTrackEntry& entry,
                                                                          const KeyedTrack& track, uint64_t anchor) {
  if (const auto* list = std::get_if<std::vector<VideoItemEntry>>(&track.time_index)) return search_time(*list, anchor);
  const PagedReference& reference = std::get<PagedReference>(track.time_index);
  // The decode held the Track's modality to its entry's.
  const ModalityTag& tag = entry.tag;
  // Child ranges are half-open like item intervals: a child covering 0 to 100 holds 99 but not
  // 100.
  const auto holds = [&](const IndexChild& c) { return c.t_start <= anchor && anchor < c.t_end; };
  // One path from the root: the level rule bounds it by tree_height, and
  // page_count takes no part.
  fetch::Descent descent{
      .order = fetch::Descent::Order::DepthFirst,
      .too_wide =
          [](const Multihash& page, size_t, const PagedReference& r) {
            return protocol(text::cat("VideoItem time page ", page.to_base32(), " exceeds fanout=", r.fanout, " "));
          },
      .check = [&](const fetch::PageVisit& visit) -> Result<void, DatasetError> {
        return pager::check_video_item_time_page(*visit.page, visit.address, track, reference, visit.descriptor);
      },
      .children = [&](const fetch::PageVisit&, const std::vector<IndexChild>& children) -> Result<void, DatasetError> {
        // At most one child may hold the anchor, because only one leaf is read below. With
        // children covering 0 to 60 and 50 to 100, anchor 55 would otherwise be answered from one
        // branch while the item could be in the other.
        const auto found = std::find_if(children.begin(), children.end(), holds);
        if (found != children.end() && std::find_if(found + 1, children.end(), holds) != children.end()) {
          return std::unexpected(protocol("VideoItem time-index child ranges overlap"));
        }
        return {};
      },
      .descend = [&](const fetch::PageVisit&, const IndexChild& c) -> Result<bool, DatasetError> { return holds(c); }};
  fetch::PageCursor cursor(reference, std::move(descent),
                           [&](const Multihash& address) -> Result<fetch::LoadedPage, DatasetError> {
                             const auto cached = KV_TRY(time_page(dataset, entry, track, tag, address));
                             // The aliasing constructor points at the page but shares ownership of
                             // the whole cached record, so the page stays alive without a copy.
                             return fetch::LoadedPage(std::shared_ptr<const IndexPage>(cached, &cached->page));
                           });
  // One call is enough, since the descent follows a single path. Null means that it ended before a
  // leaf, as no child's range holds the anchor.
  const fetch::PageVisit* leaf = KV_TRY(cursor.next());
  if (leaf == nullptr) return std::optional<VideoItemEntry>{};
  if (const auto* entries = fetch::leaf_entries<VideoItemEntry>(*leaf)) return search_time(*entries, anchor);
  return std::unexpected(protocol("VideoItem time index reached Leaf leaf"));
}

// Mirrors the time walk for keys, with an empty optional for an absent key. The checks made on
// pages of the time index by a shared helper are written out here for key pages.
Result<std::optional<VideoItemEntry>, DatasetError> walk_video_key_index(const Dataset& dataset,
                                                                         const ResolvedTrackEntry& entry,
                                                                         const KeyedTrack& track, const ItemKey& key) {
  if (const auto* list = std::get_if<std::vector<VideoItemKeyEntry>>(&track.key_index)) return search_key(*list, key);
  const PagedReference& reference = std::get<PagedReference>(track.key_index);
  // The decode held the Track's modality to its entry's.
  const ModalityTag& tag = entry.tag;
  // Both bounds are inclusive, unlike those of the time index: a child whose last_key equals the
  // wanted key still holds it.
  const auto holds = [&](const KeyChild& c) { return !key_less(key, c.first_key) && !key_less(c.last_key, key); };
  using Cursor = fetch::TreeCursor<fetch::VideoItemKeyPageForm, DatasetError>;
  // One path from the root, no deeper than tree_height; page_count takes no
  // part.
  Cursor::Descent descent{
      .order = fetch::TreeOrder::DepthFirst,
      .levels = reference.tree_height,
      .too_deep =
          [&](const Multihash& address, uint32_t) {
            return protocol(
                text::cat("VideoItem key page ", address.to_base32(), " exceeds tree_height=", reference.tree_height));
          },
      .check = [&](const Cursor::Visit& visit) -> Result<void, DatasetError> {
        // Refuses the largest level, since a child one level deeper would have no number in
        // uint32_t.
        if (visit.level == std::numeric_limits<uint32_t>::max()) {
          return std::unexpected(protocol("VideoItem key-index depth overflowed"));
        }
        const VideoItemKeyPage& page = *visit.page;
        const pager::KeyRange range = KV_TRY(pager::key_range(page));
        // The root has no parent to describe it, so only its item count can be compared, with the
        // Track's total_items. A lower page must match its parent's descriptor exactly in first
        // key, last key and count; the parent chose the branch by those keys.
        if (!visit.descriptor) {
          if (range.item_count != reference.total_items) {
            return std::unexpected(protocol(text::cat("VideoItem key root describes ", range.item_count,
                                                      " items but the Track declares ", reference.total_items)));
          }
        } else if (range != pager::KeyRange{visit.descriptor->first_key, visit.descriptor->last_key,
                                            visit.descriptor->item_count}) {
          return std::unexpected(
              protocol(text::cat("VideoItem key child descriptor disagrees with page ", visit.address.to_base32())));
        }
        // With a tree_height of 3, a page at level 2 must be a leaf, and pages at levels 0 and 1
        // must be internal. The addition is done in 64 bits so that it cannot wrap.
        const bool leaf_level = uint64_t{visit.level} + 1 == reference.tree_height;
        const auto* internal = page.as_internal();
        if (internal == nullptr) {
          if (!leaf_level) return std::unexpected(protocol("VideoItem key page is a leaf before the declared leaf level"));
          return {};
        }
        if (leaf_level) return std::unexpected(protocol("VideoItem key page is internal at the declared leaf level"));
        const auto& children = internal->children;
        // Applies to the children of internal pages; leaves have returned above.
        if (children.size() > reference.fanout) {
          return std::unexpected(protocol(
              text::cat("VideoItem key page ", visit.address.to_base32(), " exceeds fanout=", reference.fanout)));
        }
        // As in the time walk, a second child holding the key is refused, because the loop below
        // answers from the first leaf it meets.
        const auto found = std::find_if(children.begin(), children.end(), holds);
        if (found != children.end() && std::find_if(found + 1, children.end(), holds) != children.end()) {
          return std::unexpected(protocol("VideoItem key-index child ranges overlap"));
        }
        return {};
      },
      .descend = [&](const Cursor::Visit&, const KeyChild& c) -> Result<bool, DatasetError> { return holds(c); }};
  // The empty optional is the root's missing descriptor, which the check above uses to tell the
  // root from its descendants.
  Cursor cursor(reference.root, std::nullopt, std::move(descent),
                [&](const Multihash& address, uint32_t, const std::optional<KeyChild>&)
                    -> Result<std::shared_ptr<const VideoItemKeyPage>, DatasetError> {
                  const auto cached = KV_TRY(key_page(dataset, entry, track, tag, address));
                  return std::shared_ptr<const VideoItemKeyPage>(cached, &cached->page);
                });
  while (const Cursor::Visit* visit = KV_TRY(cursor.next())) {
    // This cursor also yields the internal pages on the path, and the loop passes over them. The
    // first leaf settles the lookup: if the key is not in it, the result is empty.
    if (const auto* leaf = visit->page->as_leaf()) return search_key(leaf->entries, key);
  }
  // No child's range holds the key.
  return std::optional<VideoItemEntry>{};
}

Result<LoadedVideoItem, DatasetError> load_video_item(const Dataset& dataset, const ResolvedTrackEntry& entry,
                                                      const ModalityTag& modality, const VideoItemEntry& index_entry) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const Multihash& address = index_entry.item_address;
  if (auto hit = pinned->cache->get<VideoItem>(address)) {
    // The item must fit the entry, the caller's modality and the duration in the index entry.
    // Otherwise it is read again, and the decoder is given the index's duration to judge the bytes
    // by.
    if (entry.object_kind == ObjectKind::VideoItem && hit->modality == entry.modality &&
        hit->modality == modality.text() && hit->duration == index_entry.duration) {
      return LoadedVideoItem{index_entry, std::move(hit)};
    }
  }
  const std::string key = ObjectKey::video_item(pinned->timeline, modality, address).to_path();
  const VerifiedBytes bytes = KV_TRY(get_verified_object(*pinned->connector, key, address, "VideoItem"));
  auto item = track::decode_video_item(entry, address, index_entry.duration, bytes);
  if (!item) {
    return std::unexpected(protocol(text::cat("decode VideoItem ", address.to_base32(), ": "), item.error()));
  }
  // The index entry travels beside the shared item, so the key and start belong to this lookup and
  // not to the one that filled the cache.
  return LoadedVideoItem{index_entry, pinned->cache->insert<VideoItem>(address, std::move(*item), bytes.size())};
}

// The result is empty only when the key index lacks the key. Once that index names an item, a
// missing or different entry in the time index is an error, so a caller can tell an absent item
// from a Track whose indexes conflict.
Result<std::optional<LoadedVideoItem>, DatasetError> video_item_by_key(const Dataset& dataset, const Multihash& track,
                                                                       const ModalityTag& modality,
                                                                       const ItemKey& key) {
  const VideoItemTrack resolved = KV_TRY(video_item_track(dataset, track, modality));
  const auto by_key = KV_TRY(walk_video_key_index(dataset, resolved.entry, *resolved.track, key));
  if (!by_key) return std::optional<LoadedVideoItem>{};
  const auto by_time = KV_TRY(walk_video_time_index(dataset, resolved.entry, *resolved.track, by_key->t_start));
  if (!by_time) {
    return std::unexpected(
        protocol(text::cat("VideoItem key ", video_item::key_text(key), " has no time-index counterpart")));
  }
  // The time walk finds whichever item covers the start, not necessarily one that begins there. If
  // the key index says 20 and the time index has an item covering 10 to 30, the walk succeeds, and
  // only this comparison shows that the two differ.
  if (!(by_key->item_key == by_time->item_key && by_key->t_start == by_time->t_start &&
        by_key->duration == by_time->duration && by_key->item_address == by_time->item_address)) {
    return std::unexpected(
        protocol("VideoItem outer indexes disagree for key " + video_item::key_text(by_time->item_key)));
  }
  return std::optional<LoadedVideoItem>(KV_TRY(load_video_item(dataset, resolved.entry, modality, *by_time)));
}

}  // namespace kelvora::fetch
