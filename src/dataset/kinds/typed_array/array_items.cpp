/*
 * Reads typed-array fields back. array_field_track resolves a schema field to its Track,
 * array_track_items lists the index entries as ArrayItemRef values from an inline list or a page
 * walk, and fetch_array_item turns one such reference into checked payload bytes. array_item_maps
 * runs the first two steps for many fields and keys the result by anchor, while
 * get_array_item_bytes looks up a single anchor and honours tombstones. Two items at one anchor
 * are an error wherever a lookup or map is built, because a row is addressed by its anchor alone.
 */
#include "dataset/kinds/typed_array/array_items.h"

#include <algorithm>
#include <new>
#include <set>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/debug.h"
#include "core/echo.h"
#include "core/hash_mix.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/page_cursor.h"
#include "dataset/fetch/paged.h"
#include "dataset/fetch/verified.h"
#include "dataset/pager/checks.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/typed_array/structured.h"
#include "protocol/track/index_page.h"

namespace kelvora::iter {
namespace {

constexpr std::string_view kItemLabel = "typed-array Item";

template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(std::forward<A>(args)...);
}

DatasetError incompatible_index(std::string_view field, const ObjectIndex& index) {
  return protocol(text::cat("typed-array field ", echo_quoted(field), " has incompatible Track index ", index.summary()));
}

DatasetError incompatible_page(std::string_view field, PageKind kind) {
  return protocol(text::cat("typed-array field ", echo_quoted(field), " has an incompatible index page ", debug_string(kind)));
}

DatasetError repeated_anchor(std::string_view field, uint64_t anchor) {
  return protocol(text::cat("typed-array field ", echo_quoted(field), " repeats time anchor ", anchor));
}

// An Item has no time bucket; the 0 is a filler that fetch_array_item does not read for this form.
ArrayItemRef ref_of(const UnbucketedEntry& e) {
  return ArrayItemRef{ArrayItemRef::Form::Item, e.item_hash, e.time_anchor, 0};
}
// Keeps the time bucket beside the anchor, since the stored object is found under the bucket while
// rows are matched by t_start.
ArrayItemRef ref_of(const TimeBatchEntry& e) {
  return ArrayItemRef{ArrayItemRef::Form::Batch, e.batch_address, e.t_start, e.time_bucket};
}

// The leaf entries of a page of `field`, as items; Protocol for a leaf of
// another form or an entry outside the page's bounds.
Result<void, DatasetError> leaf_items(const ArrayFieldTrack& field, const IndexPage& page,
                                      std::vector<ArrayItemRef>& out) {
  // Shared by both entry forms through ref_of. Items are added behind what `out` already holds,
  // which lets a walk collect all its leaves in one list; after an error `out` may hold part of a
  // leaf.
  const auto take = [&](const auto& entries) -> Result<void, DatasetError> {
    for (const auto& e : entries) {
      const ArrayItemRef item = ref_of(e);
      // The bounds are half-open: a page of [10, 20) accepts anchors 10 and 19 and refuses 20. An
      // entry outside them could be missed by a range walk, which picks pages by their bounds.
      if (item.anchor < page.t_min || item.anchor >= page.t_max) {
        return std::unexpected(
            protocol(text::cat("typed-array field `", field.name, "` has an index entry at ", item.anchor,
                               " outside its page's declared bounds [", page.t_min, ", ", page.t_max, ")")));
      }
      out.push_back(item);
    }
    return {};
  };
  const ObjectKind kind = field.kind.object_kind();
  if (kind == ObjectKind::Unbucketed) {
    if (const auto* items = std::get_if<std::vector<UnbucketedEntry>>(&page.entries)) return take(*items);
  } else if (kind == ObjectKind::TimeBucketedBatch) {
    if (const auto* batches = std::get_if<std::vector<TimeBatchEntry>>(&page.entries)) return take(*batches);
  }
  // Reached when the page's entries are of another form than the field's object kind, and for any
  // object kind other than these two.
  return std::unexpected(incompatible_page(field.name, page.kind()));
}

// The pages of the field's Track: verified, decoded under the field's object
// kind, their modality held against the Track's.
fetch::PageSource pages_of(const DatasetView& view, const ArrayFieldTrack& field) {
  return fetch::page_source::typed_array(view.pin(), field.modality, field.kind.object_kind(), field.track->modality);
}

// Whether a page matches what its parent said of it.
bool matches_descriptor(const IndexChild& descriptor, const Multihash& address, const IndexPage& page) {
  // Both ends must agree exactly: a parent that says [10, 20) does not match a page whose extent
  // is [10, 19). A page without an extent counts as a mismatch, and the summary is compared only
  // once the bounds agree.
  const auto extent = pager::entries_extent(page);
  if (!extent || extent->first != descriptor.t_start || extent->second != descriptor.t_end) return false;
  return pager::check_child_summary(descriptor, address, page);
}

// Lists every item of a paged Track, depth first, and notes on the way whether the parents'
// descriptions fit their pages.
Result<ArrayTrackItems, DatasetError> whole_walk(const DatasetView& view, const ArrayFieldTrack& field,
                                                 const PagedReference& reference) {
  ArrayTrackItems out;
  // total_items comes from the store: it sizes a bounded first reservation
  // and is compared with what the walk counted, nothing more.
  const uint64_t reserve = std::max<uint64_t>(std::min(reference.total_items, kArrayWalkMaxReserve), 4);
  try {
    out.items.reserve(static_cast<size_t>(reserve));
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        protocol(text::cat("paged typed-array track cannot reserve space for ", reference.total_items, " entries")));
  }

  // A page that differs from its descriptor does not fail the walk. It only clears
  // summaries_match, which array_item_maps passes on so that the caller can decide what to make of
  // it. A visit without a descriptor has nothing to be compared with.
  fetch::Descent descent{.order = fetch::Descent::Order::DepthFirst,
                         .over_budget = fetch::walk_over_budget,
                         .too_wide = fetch::walk_too_wide,
                         .check = [&](const fetch::PageVisit& visit) -> Result<void, DatasetError> {
                           if (visit.descriptor && !matches_descriptor(*visit.descriptor, visit.address, *visit.page)) {
                             out.summaries_match = false;
                           }
                           return {};
                         }};
  fetch::PageCursor cursor(reference, std::move(descent), pages_of(view, field));
  while (const fetch::PageVisit* visit = KV_TRY(cursor.next())) KV_TRY(leaf_items(field, *visit->page, out.items));
  // Possible only because this walk skips no page; range_walk leaves pages out, so its count says
  // nothing about the total.
  KV_TRY(cursor.check_complete(out.items.size()));
  return out;
}

// Visits only the subtrees that overlap the range, but takes each leaf it reaches whole. With a
// range of [15, 30), a leaf covering [10, 20) also delivers its item at 12, so the result can hold
// anchors outside the range.
Result<ArrayTrackItems, DatasetError> range_walk(const DatasetView& view, const ArrayFieldTrack& field,
                                                 const PagedReference& reference, AnchorRange range) {
  // Anchors are unsigned: a negative start wants everything from 0, a
  // negative end nothing.
  const uint64_t start = range.start_ns < 0 ? 0 : static_cast<uint64_t>(range.start_ns);
  // A range of -5 to 30 becomes [0, 30). An end of 0 or below gives 0, and since no unsigned
  // t_start is less than 0, no child is then descended into.
  const uint64_t end = range.end_ns < 0 ? 0 : static_cast<uint64_t>(range.end_ns);
  ArrayTrackItems out;
  fetch::Descent descent{
      .order = fetch::Descent::Order::DepthFirst,
      .over_budget = fetch::lookup_over_budget,
      .too_wide = fetch::lookup_too_wide,
      .children = [](const fetch::PageVisit& page, const std::vector<IndexChild>& children) -> Result<void, DatasetError> {
        // Looks at each child listed, also at those outside the range. Without this, an empty
        // child such as [20, 20) would simply be passed over for a range starting at 20.
        for (const IndexChild& child : children) {
          if (child.t_start >= child.t_end) return std::unexpected(fetch::empty_child_bounds(page.address, child));
        }
        return {};
      },
      .descend = [&](const fetch::PageVisit&, const IndexChild& child) -> Result<bool, DatasetError> {
        // Overlap of two half-open intervals. For the range [20, 30), a child [10, 20) is skipped
        // because it ends where the range starts, while [29, 40) is visited for anchor 29.
        return child.t_start < end && start < child.t_end;
      }};
  fetch::PageCursor cursor(reference, std::move(descent), pages_of(view, field));
  while (const fetch::PageVisit* visit = KV_TRY(cursor.next())) KV_TRY(leaf_items(field, *visit->page, out.items));
  return out;
}

// Turns an inline list into items in stored order. It checks the entry form but not repeated
// anchors, which is left to to_map and inline_item.
Result<ArrayTrackItems, DatasetError> inline_items(const ArrayFieldTrack& field, const TrackEntries& entries) {
  ArrayTrackItems out;
  const ObjectKind kind = field.kind.object_kind();
  if (kind == ObjectKind::Unbucketed) {
    if (const auto* items = entries.get<std::vector<UnbucketedEntry>>()) {
      out.items.reserve(items->size());
      for (const UnbucketedEntry& e : *items) out.items.push_back(ref_of(e));
      return out;
    }
  } else if (kind == ObjectKind::TimeBucketedBatch) {
    if (const auto* batches = entries.get<std::vector<TimeBatchEntry>>()) {
      out.items.reserve(batches->size());
      for (const TimeBatchEntry& e : *batches) out.items.push_back(ref_of(e));
      return out;
    }
  }
  return std::unexpected(incompatible_index(field.name, field.track->object_index));
}

Result<ArrayItemMap, DatasetError> to_map(std::string_view field, const std::vector<ArrayItemRef>& items) {
  ArrayItemMap map;
  map.reserve(items.size());
  for (const ArrayItemRef& item : items) {
    // emplace keeps the first item and reports the clash, so a repeat becomes an error instead of
    // one value hiding the other. As the items of all visited leaves come in one list, a repeat
    // across two leaves is found too.
    if (!map.emplace(item.anchor, item).second) return std::unexpected(repeated_anchor(field, item.anchor));
  }
  return map;
}

// The item at `anchor` of a paged Track, reading only the leaves that can
// hold it.
Result<std::optional<ArrayItemRef>, DatasetError> paged_item(const DatasetView& view, const ArrayFieldTrack& field,
                                                             const PagedReference& reference, uint64_t anchor) {
  const std::vector<IndexPage> leaves =
      KV_TRY(fetch::paged_track_lookup(view, *field.track, field.modality, reference, std::set<uint64_t>{anchor}));
  std::optional<ArrayItemRef> found;
  std::vector<ArrayItemRef> items;
  // Goes through leaf_items, so a lookup applies the same form and bounds checks as a walk.
  for (const IndexPage& leaf : leaves) {
    items.clear();
    KV_TRY(leaf_items(field, leaf, items));
    for (const ArrayItemRef& item : items) {
      if (item.anchor != anchor) continue;
      // The loops run on after a match so that a second entry at the wanted anchor is noticed,
      // even in another leaf. Repeats at other anchors are not looked for, unlike in inline_item.
      if (found) return std::unexpected(repeated_anchor(field.name, anchor));
      found = item;
    }
  }
  return found;
}

Result<std::optional<ArrayItemRef>, DatasetError> inline_item(const ArrayFieldTrack& field, const TrackEntries& entries,
                                                              uint64_t anchor) {
  const ArrayTrackItems all = KV_TRY(inline_items(field, entries));
  // Every anchor is checked, wanted or not.
  std::vector<uint64_t> anchors;
  // Sorting a copy of the anchors brings equal ones together, so one pass over neighbours finds
  // any repeat.
  anchors.reserve(all.items.size());
  for (const ArrayItemRef& item : all.items) anchors.push_back(item.anchor);
  std::ranges::sort(anchors);
  const auto repeat = std::ranges::adjacent_find(anchors);
  if (repeat != anchors.end()) return std::unexpected(repeated_anchor(field.name, *repeat));
  for (const ArrayItemRef& item : all.items) {
    if (item.anchor == anchor) return std::optional<ArrayItemRef>(item);
  }
  return std::optional<ArrayItemRef>();
}

}  // namespace

// Nullopt means the field has no Track to read here: it is not an array, or its value is Constant.
// An array field that should have a Track but has no binding, or one whose modality does not
// parse, is an error instead.
Result<std::optional<ArrayFieldTrack>, DatasetError> array_field_track(const Dataset& dataset, const DatasetView& view,
                                                                       const SchemaField& field) {
  const auto* array = field.kind.get<FieldKind::Array>();
  if (array == nullptr || array->kind.object_kind() == ObjectKind::Constant) return std::nullopt;
  const auto bound = view.field_tracks.find(field.name);
  if (bound == view.field_tracks.end()) {
    return std::unexpected(protocol(text::cat("typed-array field `", field.name, "` has no active Track")));
  }
  auto tag = bound->second.modality.parsed();
  if (!tag) {
    return std::unexpected(
        protocol(text::cat("typed-array field `", field.name, "` has malformed modality: "), tag.error()));
  }
  std::shared_ptr<const Track> track = KV_TRY(dataset.cached_track(view, bound->second.track, *tag));
  return ArrayFieldTrack{field.name, array->kind, bound->second, std::move(*tag), std::move(track)};
}

Result<ArrayTrackItems, DatasetError> array_track_items(const Dataset& dataset, const ArrayFieldTrack& field,
                                                        const std::optional<AnchorRange>& range) {
  // Takes whatever view is current at the time of the call. To read several fields from one state,
  // take a view once and use the other overload.
  return array_track_items(*dataset.view(), field, range);
}

Result<ArrayTrackItems, DatasetError> array_track_items(const DatasetView& view, const ArrayFieldTrack& field,
                                                        const std::optional<AnchorRange>& range) {
  const ObjectIndex& index = field.track->object_index;
  // The range is not applied to an inline index: the whole list comes back, so here too a caller
  // can receive anchors outside the range.
  if (const auto* entries = index.get<TrackEntries>()) return inline_items(field, *entries);
  if (const auto* paged = index.get<PagedReference>()) {
    // Without a range the full walk runs, which also checks the item count and the page summaries;
    // a ranged read does neither.
    if (range) return range_walk(view, field, *paged, *range);
    return whole_walk(view, field, *paged);
  }
  return std::unexpected(incompatible_index(field.name, index));
}

Result<std::vector<ArrayFieldItems>, DatasetError> array_item_maps(const std::optional<AnchorRange>& range,
                                                                   const Dataset& dataset,
                                                                   const std::optional<FieldNameSet>& fields) {
  return array_item_maps(range, dataset, *dataset.view(), fields);
}

// Gives one entry per nonconstant array field, in schema order. Tombstones are not consulted, so
// the maps can contain anchors that get_array_item_bytes would report as absent.
Result<std::vector<ArrayFieldItems>, DatasetError> array_item_maps(const std::optional<AnchorRange>& range,
                                                                   const Dataset& dataset, const DatasetView& view,
                                                                   const std::optional<FieldNameSet>& fields) {
  std::vector<ArrayFieldItems> out;
  for (const SchemaField& field : view.schema.fields()) {
    // No field set means all fields. A name in the set that the schema lacks is passed over
    // without an error.
    if (fields && !fields->contains(field.name)) continue;
    std::optional<ArrayFieldTrack> resolved = KV_TRY(array_field_track(dataset, view, field));
    if (!resolved) continue;
    const ArrayTrackItems walked = KV_TRY(array_track_items(view, *resolved, range));
    // Done per field, so two fields may share an anchor; only a repeat within one field is
    // refused.
    ArrayItemMap map = KV_TRY(to_map(field.name, walked.items));
    out.push_back(ArrayFieldItems{std::move(*resolved), std::move(map), walked.summaries_match});
  }
  return out;
}

Result<Bytes, DatasetError> fetch_array_item(const DatasetView& view, const ArrayFieldTrack& field,
                                             const ArrayItemRef& item) {
  // Items sit under their anchor, batches under their time bucket.
  const uint64_t number = item.form == ArrayItemRef::Form::Item ? item.anchor : item.time_bucket;
  const std::string key = ObjectKey::time_batch(view.timeline, field.modality, number, item.address).to_path();
  Bytes bytes = KV_TRY(fetch::get_verified_object(*view.connector, key, item.address, kItemLabel));
  // Matching the address shows that these are the bytes the index means, not that they form a
  // valid value of the field's item type, so the payload is checked separately.
  if (auto checked = typed_array::check_payload(field.kind.item_type(), bytes.view()); !checked) {
    return std::unexpected(
        protocol(text::cat("typed-array field `", field.name, "` anchor ", item.anchor, ": "), checked.error()));
  }
  return bytes;
}

Result<std::optional<Bytes>, DatasetError> read_array_item(const DatasetView& view, const ArrayFieldTrack& field,
                                                           const ArrayItemMap& items, uint64_t anchor) {
  const auto found = items.find(anchor);
  // An anchor missing from the map is an ordinary absence and gives nullopt; a listed item that
  // cannot be fetched or checked is an error.
  if (found == items.end()) return std::optional<Bytes>();
  return std::optional<Bytes>(KV_TRY(fetch_array_item(view, field, found->second)));
}

// Reads one value without listing a paged index. Nullopt means that the anchor has no item or is
// tombstoned.
Result<std::optional<Bytes>, DatasetError> get_array_item_bytes(const Dataset& dataset, std::string_view name,
                                                                uint64_t anchor) {
  // One Config error serves an unknown name, a field that is not an array and a Constant one, as
  // in all three the caller asked for a field this read does not cover.
  const auto not_array = [&] {
    return DatasetError::config(text::cat("", echo_quoted(name), " is not a nonconstant array field"));
  };
  // Holding this pointer keeps one view alive for the whole read, so index, tombstones and payload
  // are taken from the same state.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const DatasetView& view = *pinned;
  const SchemaField* declared = view.schema.field(name);
  if (declared == nullptr) return std::unexpected(not_array());
  const std::optional<ArrayFieldTrack> field = KV_TRY(array_field_track(dataset, view, *declared));
  if (!field) return std::unexpected(not_array());

  std::optional<ArrayItemRef> item;
  if (const auto* paged = field->track->object_index.get<PagedReference>()) {
    item = KV_TRY(paged_item(view, *field, *paged, anchor));
  } else if (const auto* entries = field->track->object_index.get<TrackEntries>()) {
    item = KV_TRY(inline_item(*field, *entries, anchor));
  } else {
    return std::unexpected(incompatible_index(field->name, field->track->object_index));
  }
  // Asked after the index lookup, so a damaged index is reported even for a tombstoned anchor, and
  // before the fetch, so no payload is read for a row that is gone.
  const bool tombstoned = KV_TRY(Dataset::is_tombstoned(view, anchor));
  if (!item || tombstoned) return std::optional<Bytes>();
  return std::optional<Bytes>(KV_TRY(fetch_array_item(view, *field, *item)));
}

namespace {

// Anchors come from stored bytes: a seeded hash keeps a crafted list from
// colliding on purpose.
struct AnchorHash {
  size_t operator()(uint64_t anchor) const { return static_cast<size_t>(seeded_mix64(anchor)); }
};

// Searches an inline list for one anchor while checking all of them. It does not stop at the
// match: in 3, 8, 3 a search for 8 still fails on the second 3. Since repeats are refused, `found`
// runs at most once.
template <class Entry, class AnchorOf, class Found>
Result<InlineArrayItem, DatasetError> scan(std::string_view field, const std::vector<Entry>& entries, uint64_t anchor,
                                           AnchorOf anchor_of, Found found) {
  std::unordered_set<uint64_t, AnchorHash> seen;
  seen.reserve(entries.size());
  InlineArrayItem item;
  item.anchor = anchor;
  for (const Entry& e : entries) {
    const uint64_t a = anchor_of(e);
    if (!seen.insert(a).second) {
      return std::unexpected(
          DatasetError::protocol(text::cat("typed-array field ", echo_quoted(field), " repeats time anchor ", a)));
    }
    if (a == anchor) found(e, item);
  }
  // Without a match only the anchor has been set, and the other members keep their defaults.
  return item;
}

}  // namespace

// Needs nothing but the Track in memory: it reads no page and no payload. A paged index is
// therefore refused as incompatible, as is an inline list whose form differs from `storage`.
Result<InlineArrayItem, DatasetError> find_inline_array_item(std::string_view field, ObjectKind storage,
                                                             const Track& track, uint64_t anchor) {
  const TrackEntries* entries = track.object_index.get<TrackEntries>();
  if (entries != nullptr && storage == ObjectKind::Unbucketed) {
    if (const auto* items = entries->get<std::vector<UnbucketedEntry>>()) {
      return scan(
          field, *items, anchor, [](const UnbucketedEntry& e) { return e.time_anchor; },
          [](const UnbucketedEntry& e, InlineArrayItem& out) {
            out.found = InlineArrayItem::Found::Unbucketed;
            out.address = e.item_hash;
          });
    }
  }
  if (entries != nullptr && storage == ObjectKind::TimeBucketedBatch) {
    if (const auto* batches = entries->get<std::vector<TimeBatchEntry>>()) {
      return scan(
          field, *batches, anchor, [](const TimeBatchEntry& e) { return e.t_start; },
          [](const TimeBatchEntry& e, InlineArrayItem& out) {
            out.found = InlineArrayItem::Found::TimeBatch;
            out.address = e.batch_address;
            // Needed along with the address, because a batch object's key is formed from its time
            // bucket; the Unbucketed case above leaves it unset, its key using the anchor.
            out.time_bucket = e.time_bucket;
          });
    }
  }
  return std::unexpected(DatasetError::protocol(text::cat(
      "typed-array field ", echo_quoted(field), " has incompatible Track index ", track.object_index.summary())));
}

}  // namespace kelvora::iter
