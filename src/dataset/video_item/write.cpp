/*
 * Adds or replaces one item of a VideoItem field and publishes a Manifest that names the result.
 * prepare_publish first computes the objects and their addresses, then
 * publish_prepared_video_item_run writes them and updates the dataset's view; PreparedPublish
 * carries everything between the two. During preparation, plan_item groups the Fragments and
 * encodes the item, and the two outer indexes, by time and by key, are rewritten to form the next
 * Track. Writes go from referenced object to referring object with the Manifest last, and one
 * WriteContext spans them all.
 */
#include "dataset/video_item/write.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "connector/bao.h"
#include "core/echo.h"
#include "core/hasher.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/kinds/handler.h"
#include "dataset/kinds/item/video_item.h"
#include "dataset/kinds/item/video_item_media.h"
#include "dataset/kinds/item/video_item_read.h"
#include "dataset/kinds/media/fragment_key.h"
#include "dataset/layer/publish.h"
#include "dataset/pager/checks.h"
#include "dataset/pager/pager.h"
#include "dataset/pager/video_item.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/view_install.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/session/cache.h"

namespace kelvora::video_item_write {
namespace {

using pager::PageBody;

template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(text::cat(std::forward<A>(args)...));
}

// Orders by start, then by end. pack_fragments uses it in a stable sort, so Fragments with
// identical times keep their order in the request.
bool starts_before(const PreparedFragment& a, const PreparedFragment& b) {
  if (a.relative_start != b.relative_start) return a.relative_start < b.relative_start;
  return a.relative_end < b.relative_end;
}

// --- Index updates ----------------------------------------------------------

// A rewritten outer index: the inline list or the new paged reference, the
// pages to write, and (time index) the extent of every item.
template <class Entry>
struct UpdatedIndex {
  VideoItemIndex<Entry> index;
  std::vector<PageBody> pages;
  // Derived from the time index alone; update_key_index hands back the value it was given.
  video_item::Extent coverage;
};

// One internal level over the top pages of an update.
template <class Child>
struct TopLevel {
  std::vector<Child> roots;
  std::vector<PageBody> pages;
  // The largest page width reported for this level; finish_paged_update uses it to raise the
  // fanout of the next reference.
  uint32_t widest = 0;
};

// A paged index has at least a root page and one item, so a zero in any of the three counts
// contradicts the paged form. Checked before the root is followed.
Result<void, DatasetError> check_declared(const PagedReference& reference, std::string_view what) {
  if (reference.tree_height == 0 || reference.page_count == 0 || reference.total_items == 0) {
    return std::unexpected(protocol("paged VideoItem ", what, " index declares height=", reference.tree_height,
                                    " pages=", reference.page_count, " items=", reference.total_items));
  }
  return {};
}

// A replacement is a Remove of the complete old entry followed by an Insert; a new key is the
// Insert alone. finish_paged_update holds the tree step to these same counts.
std::vector<pager::VideoItemUpdate> updates_of(const std::optional<VideoItemEntry>& old, const VideoItemEntry& fresh) {
  std::vector<pager::VideoItemUpdate> out;
  if (old) out.push_back({pager::VideoItemUpdate::Kind::Remove, *old});
  out.push_back({pager::VideoItemUpdate::Kind::Insert, fresh});
  return out;
}

// Raises the roots of an update to one, a level at a time, and forms the
// next reference. `what` is "time" or "key"; `Tree` names the first word
// of the height message ("time-index" or "key-index").
template <class Child, class Step, class BuildLevel>
Result<std::pair<PagedReference, Child>, DatasetError> finish_paged_update(const PagedReference& reference, Step& step,
                                                                           bool replacing, std::string_view what,
                                                                           std::vector<PageBody>& pages,
                                                                           const BuildLevel& build_level) {
  // A replacement must report 1 removed and 1 inserted, a new key 0 and 1. Any other result means
  // the tree did not change as the earlier key lookup implied, and the publish ends before
  // anything is written.
  const uint64_t expected_removed = replacing ? 1 : 0;
  if (step.removed != expected_removed || step.inserted != 1) {
    return std::unexpected(protocol("VideoItem ", what, " update removed ", step.removed, " / inserted ", step.inserted,
                                    ", expected ", expected_removed, " / 1"));
  }
  // The code below takes roots.front(), so an empty result has to end here.
  if (step.descriptors.empty()) return std::unexpected(protocol("VideoItem ", what, " update produced no root"));
  pages = std::move(step.pages);
  std::vector<Child> roots = std::move(step.descriptors);
  uint32_t height = reference.tree_height;
  uint32_t widest = step.widest;
  // Each pass makes the current roots the children of new pages one level up. If 5 roots become 2
  // and then 1, a tree of height 3 ends at height 5. A single root skips the loop and keeps the
  // height. The count before and after each pass goes to the convergence check, because the loop
  // ends only if levels shrink.
  while (roots.size() > 1) {
    TopLevel<Child> level = KV_TRY(build_level(roots));
    KV_TRY(pager::check_level_converges(roots.size(), level.roots.size()));
    if (height == std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(protocol("VideoItem ", what, "-index height overflowed"));
    }
    ++height;
    widest = std::max(widest, level.widest);
    for (PageBody& body : level.pages) pages.push_back(std::move(body));
    roots = std::move(level.roots);
  }
  // The page and item counts are filled in below. The fanout takes the widest page seen but does
  // not drop below that of the old reference, since pages the update left alone may still be that
  // wide.
  PagedReference next{roots.front().child_address, 0, 0, height, std::max(reference.fanout, widest)};
  // By now `pages` holds the pages of the step and of each added level, so its size must be taken
  // after the loop.
  next.page_count = KV_TRY(pager::replace_page_count(reference, step.replaced, pages.size()));
  // The first test keeps the unsigned subtraction from wrapping. With 10 items, a replacement
  // gives 10 - 1 + 1 = 10 and a new key gives 10 - 0 + 1 = 11.
  if (step.removed > reference.total_items ||
      __builtin_add_overflow(reference.total_items - step.removed, step.inserted, &next.total_items)) {
    return std::unexpected(protocol("VideoItem ", what, " item count overflowed"));
  }
  return std::pair{next, std::move(roots.front())};
}

// Shared by both outer indexes. The time bounds are those of the Track before the update, matching
// the tree that is about to be walked.
pager::VideoItemUpdateContext update_context(const Dataset& dataset, const fetch::VideoItemTrack& track,
                                             const PagedReference& reference) {
  return pager::VideoItemUpdateContext{
      *dataset.view()->connector,      track.entry,      reference, {track.track->t_min, track.track->t_max},
      pager::VIDEO_ITEM_WRITE_FANOUT, pager::PAGE_BOUND};
}

// An inline list is rebuilt as a whole, while a paged index is updated from its root. Both paths
// also yield the coverage that update_key_index and the next Track need, so this has to run before
// the key index is updated.
Result<UpdatedIndex<VideoItemEntry>, DatasetError> update_time_index(const Dataset& dataset,
                                                                     const fetch::VideoItemTrack& track,
                                                                     const std::optional<VideoItemEntry>& old,
                                                                     const VideoItemEntry& fresh) {
  const KeyedTrack& keyed = *track.track;
  if (const auto* list = std::get_if<std::vector<VideoItemEntry>>(&keyed.time_index)) {
    std::vector<VideoItemEntry> entries;
    // Room for the appended entry is reserved first; assign keeps that capacity, so the later
    // push_back does not reallocate.
    entries.reserve(list->size() + 1);
    entries.assign(list->begin(), list->end());
    // The old tuple leaves before the fresh one is checked, so a replaced item does not meet its
    // own former entry. The fresh entry is simply appended, not placed by time: the check takes
    // the list over, and the list it returns is the one used from here on.
    KV_TRY(video_item::replace_time_tuple(entries, old));
    entries.push_back(fresh);
    entries = KV_TRY(pager::check_video_item_time_entries(std::move(entries)));
    const video_item::Extent extent = KV_TRY(video_item::check_not_emptied(entries));
    pager::VideoItemTimeBuild built = KV_TRY(pager::build_video_item_time_index(
        keyed.modality, extent.start, std::move(entries), pager::VIDEO_ITEM_WRITE_FANOUT));
    return UpdatedIndex<VideoItemEntry>{std::move(built.index), std::move(built.pages), extent};
  }
  const PagedReference& reference = std::get<PagedReference>(keyed.time_index);
  KV_TRY(check_declared(reference, "time"));
  pager::VideoItemTimeStep step =
      KV_TRY(pager::update_video_item_time_index(update_context(dataset, track, reference), reference.root,
                                                 reference.tree_height, std::nullopt, updates_of(old, fresh)));
  // Called by finish_paged_update only while more than one root remains, so roots.front() exists.
  // The children are checked before pages are built over them.
  const auto build_level = [&](const std::vector<IndexChild>& roots) -> Result<TopLevel<IndexChild>, DatasetError> {
    KV_TRY(pager::check_video_item_time_children(roots.front().child_address, roots,
                                                 std::numeric_limits<uint32_t>::max()));
    pager::InternalLevel level = KV_TRY(pager::build_internal_levels(
        keyed.modality, roots, pager::VIDEO_ITEM_WRITE_FANOUT, pager::PAGE_BOUND, pager::VIDEO_ITEM_PAGE_CAP));
    std::vector<IndexChild> above = KV_TRY(pager::level_summaries(level.level));
    return TopLevel<IndexChild>{std::move(above), std::move(level.pages), level.widest};
  };
  std::vector<PageBody> pages;
  auto [next, root] =
      KV_TRY(finish_paged_update<IndexChild>(reference, step, old.has_value(), "time", pages, build_level));
  // The single remaining root spans the whole index, so its start and end are the coverage and no
  // item entries have to be read for it.
  return UpdatedIndex<VideoItemEntry>{next, std::move(pages), {root.t_start, root.t_end}};
}

Result<UpdatedIndex<VideoItemKeyEntry>, DatasetError> update_key_index(const Dataset& dataset,
                                                                       const fetch::VideoItemTrack& track,
                                                                       const std::optional<VideoItemEntry>& old,
                                                                       const VideoItemEntry& fresh,
                                                                       const video_item::Extent& coverage) {
  const KeyedTrack& keyed = *track.track;
  // A key entry repeats the start, duration and item address of the time entry. That is what lets
  // prepare_publish compare the entries of the two indexes for one item.
  const auto key_entry = [](const VideoItemEntry& e) {
    return VideoItemKeyEntry{e.item_key, e.t_start, e.duration, e.item_address};
  };
  if (const auto* list = std::get_if<std::vector<VideoItemKeyEntry>>(&keyed.key_index)) {
    std::vector<VideoItemKeyEntry> entries;
    entries.reserve(list->size() + 1);
    entries.assign(list->begin(), list->end());
    KV_TRY(video_item::replace_key_tuple(entries, old ? std::optional(key_entry(*old)) : std::nullopt));
    // After any equal key, where a stable sort of the list with the entry
    // appended would put it: the list stays sorted and needs no sort.
    const auto at = std::upper_bound(
        entries.begin(), entries.end(), fresh.item_key,
        [](const ItemKey& k, const VideoItemKeyEntry& e) { return video_item::key_less(k, e.item_key); });
    entries.insert(at, key_entry(fresh));
    pager::VideoItemKeyBuild built =
        KV_TRY(pager::build_video_item_key_index(std::move(entries), coverage.start, pager::VIDEO_ITEM_WRITE_FANOUT));
    return UpdatedIndex<VideoItemKeyEntry>{std::move(built.index), std::move(built.pages), coverage};
  }
  // The paged path does not need the coverage to update the tree; it passes it through so that
  // both paths return the same shape.
  const PagedReference& reference = std::get<PagedReference>(keyed.key_index);
  KV_TRY(check_declared(reference, "key"));
  pager::VideoItemKeyStep step =
      KV_TRY(pager::update_video_item_key_index(update_context(dataset, track, reference), reference.root,
                                                reference.tree_height, std::nullopt, updates_of(old, fresh)));
  const auto build_level = [](const std::vector<KeyChild>& roots) -> Result<TopLevel<KeyChild>, DatasetError> {
    pager::VideoItemKeyLevel level =
        KV_TRY(pager::build_video_item_key_level(roots, pager::VIDEO_ITEM_WRITE_FANOUT, pager::PAGE_BOUND));
    return TopLevel<KeyChild>{std::move(level.children), std::move(level.pages), level.widest};
  };
  std::vector<PageBody> pages;
  auto [next, root] =
      KV_TRY(finish_paged_update<KeyChild>(reference, step, old.has_value(), "key", pages, build_level));
  return UpdatedIndex<VideoItemKeyEntry>{next, std::move(pages), coverage};
}

// --- Preparation ----------------------------------------------------------

// The Manifest's binding of the field must be the one the handle cached.
Result<void, DatasetError> check_cached_binding(const TrackEntry& bound, std::string_view field,
                                                const Multihash& timeline, const FieldTrack& cached) {
  if (bound.field != field || bound.timeline != timeline || bound.modality != cached.modality.text() ||
      bound.address != cached.track) {
    return std::unexpected(
        protocol("VideoItem publish: field ", echo_quoted(field), " cache does not match its bound parent Track"));
  }
  return {};
}

// The checks and computations that need no store read, in order.
struct PlannedItem {
  Multihash timeline;
  VideoItemModality modality;
  // Held by value, because the view it is copied from is pinned only for the duration of
  // plan_item.
  FieldTrack binding;
  std::vector<PayloadObject> payloads;
  std::vector<PageBody> fragment_pages;
  Multihash init_address;
  Bytes item;
  Multihash item_address;
};

// Everything one publish writes and publishes, computed before the first
// write.
struct PreparedPublish {
  LineageHead head;
  std::string field;
  uint64_t t_start = 0;
  PlannedItem planned;
  Bytes init;
  std::vector<PageBody> time_pages;
  std::vector<PageBody> key_pages;
  Bytes track;
  Multihash track_address;
  // The Track `track` encodes; decoding those bytes gives this value back.
  KeyedTrack next;
  Manifest child;
};

// Placement, schema, binding and init are checked before the costly packing and hashing. The
// request comes by reference and only its fragments are moved out: prepare_publish still reads the
// key, times, field and init afterwards.
Result<PlannedItem, DatasetError> plan_item(const Dataset& dataset, VideoItemPublishRequest& request) {
  KV_TRY(video_item::check_item_key(request.item_key));
  // `end` exists only for the overflow test: a start of 2^64 - 10 with a duration of 20 is
  // refused, as is a duration of 0.
  uint64_t end = 0;
  if (request.duration == 0 || __builtin_add_overflow(request.t_start, request.duration, &end)) {
    return std::unexpected(DatasetError::config("VideoItem placement must have a positive, representable duration"));
  }
  const std::string_view field = request.field;
  const std::shared_ptr<const DatasetView> view_pin = dataset.view();
  const DatasetView& view = *view_pin;
  const SchemaField* declared = view.schema.field(field);
  if (declared == nullptr) {
    return std::unexpected(
        DatasetError::schema(text::cat("VideoItem publish: field ", echo_quoted(field), " is not declared in the Schema")));
  }
  const kinds::FieldKindHandler& handler = kinds::handler_for(declared->kind);
  if (handler.item_internal()) KV_TRY(handler.check_declaration(*declared));
  const FieldKind::VideoItem* item_kind = declared->kind.get<FieldKind::VideoItem>();
  if (item_kind == nullptr) {
    return std::unexpected(
        DatasetError::schema(text::cat("VideoItem publish: field ", echo_quoted(field), " is not declared as VideoItem")));
  }
  VideoItemModality modality = KV_TRY(video_item_media::check_modality_codec(item_kind->codec));
  const auto bound = view.field_tracks.find(field);
  if (bound == view.field_tracks.end()) {
    return std::unexpected(
        DatasetError::schema(text::cat("VideoItem publish: field ", echo_quoted(field), " has no Track binding")));
  }
  // A reference into the pinned view. The modality derived from the Schema's codec must equal the
  // bound one, since its tag goes into the key of each object written later.
  const FieldTrack& binding = bound->second;
  if (binding.modality.text() != modality.tag_text) {
    return std::unexpected(protocol("VideoItem publish: Schema modality `", modality.tag_text,
                                    "` does not match field ", echo_quoted(field), " binding `", binding.modality.text(), "`"));
  }
  if (binding.index.get<FieldIndexEntry::None>() == nullptr) {
    return std::unexpected(protocol("VideoItem publish: field ", echo_quoted(field), " unexpectedly carries an index binding"));
  }
  KV_TRY(video_item_media::validate_init(item_kind->codec, request.init));

  // Packing comes before indexing because the index entries carry the object addresses and pack
  // offsets that packing decides. The payload objects stay in `plan` for the write phase.
  FragmentPlan plan = pack_fragments(std::move(request.fragments), request.fragment_pack_bytes);
  pager::VideoItemFragmentBuild fragments =
      KV_TRY(pager::build_video_item_fragment_index(modality.tag_text, request.duration, std::move(plan.entries)));
  // Addresses build on one another: the item encodes the init address and the Fragment index, so
  // both must be final before it is hashed. The resulting item address is what the two outer
  // indexes store.
  const Multihash init_address = Multihash::hash_bytes(request.init);
  const VideoItem object{modality.tag_text, request.duration, init_address, std::move(fragments.index)};
  auto encoded = object.encode();
  if (!encoded) return std::unexpected(DatasetError::protocol("encoding prepared VideoItem: ", encoded.error()));
  Bytes item(std::move(*encoded));
  const Multihash item_address = Multihash::hash_bytes(item);
  return PlannedItem{
      view.timeline, std::move(modality), binding,     std::move(plan.objects), std::move(fragments.pages),
      init_address,  std::move(item),     item_address};
}

// Nothing is written here, so a failed check or a failed read leaves no objects of this publish
// behind.
Result<PreparedPublish, DatasetError> prepare_publish(const Dataset& dataset, VideoItemPublishRequest request) {
  PlannedItem planned = KV_TRY(plan_item(dataset, request));
  const std::string_view field = request.field;
  const VideoItemEntry fresh{request.item_key, request.t_start, request.duration, planned.item_address};

  LineageHead head = KV_TRY(dataset.lineage_head(kLabel));
  const LineageContainer* container = head.manifest->tracks.as_lineage();
  // A head whose tracks are not in lineage form gives an empty span, so the search below has no
  // binding to find.
  const std::span<const TrackEntry> active =
      container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
  const TrackEntry* bound = KV_TRY(schema::find_active_binding(active, field, kLabel));
  // The plan was made from the dataset's cached view, while the head was read separately. If
  // field, timeline, modality or Track address differ between them, the indexes would be updated
  // from a Track that the head does not name.
  KV_TRY(check_cached_binding(*bound, field, planned.timeline, planned.binding));

  const fetch::VideoItemTrack track =
      KV_TRY(fetch::video_item_track(dataset, planned.binding.track, planned.modality.tag));
  std::optional<VideoItemEntry> old =
      KV_TRY(fetch::walk_video_key_index(dataset, track.entry, *track.track, request.item_key));
  // An item found by key must also be found by time, at its old start, with an agreeing entry.
  // Otherwise removing it would take different items out of the two indexes. No entry under the
  // key means a plain insert.
  if (old) {
    const auto by_time = KV_TRY(fetch::walk_video_time_index(dataset, track.entry, *track.track, old->t_start));
    if (!by_time) {
      return std::unexpected(
          protocol("VideoItem key ", video_item::key_text(request.item_key), " has no time-index counterpart"));
    }
    KV_TRY(video_item::check_outer_indexes_agree(*old, *by_time));
  }

  UpdatedIndex<VideoItemEntry> times = KV_TRY(update_time_index(dataset, track, old, fresh));
  UpdatedIndex<VideoItemKeyEntry> keys = KV_TRY(update_key_index(dataset, track, old, fresh, times.coverage));

  // The Track's time range is the coverage of the updated time index. Only the indexes are moved
  // out of `times` and `keys` here; their pages are moved further down.
  KeyedTrack next{track.track->modality, planned.timeline,       times.coverage.start,
                  times.coverage.end,    std::move(times.index), std::move(keys.index)};
  auto track_bytes = Track::encode_keyed(next, track.entry.track_kind, track.entry.object_kind);
  if (!track_bytes) {
    return std::unexpected(DatasetError::protocol(text::cat("encode track ", echo_quoted(field), ": "), track_bytes.error()));
  }
  Bytes track_object(std::move(*track_bytes));
  const Multihash track_address = Multihash::hash_bytes(track_object);
  // The child Manifest rebinds the field to the new Track address and range with an empty registry
  // patch. It is only formed here and is published after the objects it depends on.
  Manifest child =
      KV_TRY(layer::rebound_child(dataset, head, *bound, track_address, {times.coverage.start, times.coverage.end},
                                  KV_TRY(layer::built(RegistryPatch::create({}, {}))), kOperation));

  return PreparedPublish{std::move(head),       std::string(field),      request.t_start,
                         std::move(planned),    std::move(request.init), std::move(times.pages),
                         std::move(keys.pages), std::move(track_object), track_address,
                         std::move(next),       std::move(child)};
}

// --- Writing ------------------------------------------------------------------

// The bytes of a payload object: its one member, or its members joined.
Bytes payload_bytes(const PayloadObject& object) {
  if (object.members.size() == 1) return object.members.front();
  // pack_fragments sets `length` to the sum of the member sizes, so the joined bytes fill the
  // buffer exactly. Members of 40 and 50 bytes land at offsets 0 and 40 of 90.
  std::vector<uint8_t> joined(object.length);
  size_t at = 0;
  for (const Bytes& member : object.members) {
    if (member.size() != 0) std::memcpy(joined.data() + at, member.data(), member.size());
    at += member.size();
  }
  return Bytes(std::move(joined));
}

// Payloads do not refer to one another, so their puts may overlap, up to kPayloadPutsInFlight at a
// time.
Result<void, DatasetError> write_payloads(WriteContext& guard, const PreparedPublish& prepared) {
  return try_for_each_concurrent(
      prepared.planned.payloads, kPayloadPutsInFlight, [&](const PayloadObject& object) -> Result<void, DatasetError> {
        // The budget covers the outboard as well as the object's own bytes, whether or not the
        // outboard has been computed yet.
        const uint64_t sizes[] = {object.length, bao::outboard_size(object.length)};
        std::shared_ptr<WriteLease> lease = KV_TRY(WriteQueue::acquire_write_budget(guard, sizes));
        // The key uses the start of the item, not that of a Fragment, whose times are relative to
        // the item.
        const ObjectKey key = cmaf::fragment_key(prepared.planned.timeline, prepared.planned.modality.tag,
                                                 prepared.t_start, object.address);
        // A non-empty outboard exists only for a standalone object, whose encoding is handed over
        // for reuse. Packs, and single objects with an empty outboard, go through payload_bytes
        // instead.
        const Multihash written =
            KV_TRY(object.outboard.size() != 0
                       ? WriteQueue::put_direct(guard, key, object.members.front(),
                                                bao::Encoded{object.outboard, object.address}, std::move(lease))
                       : WriteQueue::put_direct(guard, key, payload_bytes(object), std::move(lease)));
        // The Fragment index already names the prepared address, so an object stored under another
        // hash could not be found through it.
        if (written != object.address) {
          return std::unexpected(protocol("VideoItem FragmentPack hashed to ", written.to_base32(), ", prepared as ",
                                          object.address.to_base32()));
        }
        return {};
      });
}

// One object the item refers to, written create-only under a lease for its
// bytes.
Result<void, DatasetError> write_object(WriteContext& guard, const ObjectKey& key, Bytes bytes) {
  // The size is read before `bytes` is moved into the put, and the lease travels with the put.
  const uint64_t sizes[] = {bytes.size()};
  std::shared_ptr<WriteLease> lease = KV_TRY(WriteQueue::acquire_write_budget(guard, sizes));
  KV_TRY(WriteQueue::put_direct_plain(guard, key, std::move(bytes), std::move(lease)));
  return {};
}

// Index pages in order, each under the key `key_of` gives its address.
template <class KeyOf>
Result<void, DatasetError> write_item_objects(WriteContext& guard, std::vector<PageBody>& pages, const KeyOf& key_of) {
  // The page bytes are moved out, so `pages` cannot be written a second time; the addresses stay
  // readable for the key.
  for (PageBody& page : pages) KV_TRY(write_object(guard, key_of(page.address), Bytes(std::move(page.bytes))));
  return {};
}

Result<PublishedVideoItem, DatasetError> publish_prepared_video_item_run(Dataset& dataset, WriteContext& guard,
                                                                         PreparedPublish prepared) {
  // Holds the view from before the publish, so the connector and cache used below stay alive
  // across the view edit.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  // These references point into `prepared.planned`, which is therefore never moved as a whole
  // below; only its other members are consumed.
  const Multihash& timeline = prepared.planned.timeline;
  const ModalityTag& tag = prepared.planned.modality.tag;
  // Payloads, Fragment index pages and init come before the item that names them, then the outer
  // index pages, then the Track that names those. A failure on the way returns early, before a
  // Manifest refers to an incomplete set.
  KV_TRY(write_payloads(guard, prepared));
  KV_TRY(write_item_objects(guard, prepared.planned.fragment_pages,
                            [&](const Multihash& a) { return ObjectKey::track_index_page(timeline, tag, a); }));
  KV_TRY(write_object(guard, ObjectKey::init(timeline, tag, prepared.planned.init_address), std::move(prepared.init)));
  KV_TRY(write_object(guard, ObjectKey::video_item(timeline, tag, prepared.planned.item_address),
                      std::move(prepared.planned.item)));
  KV_TRY(write_item_objects(guard, prepared.time_pages,
                            [&](const Multihash& a) { return ObjectKey::track_index_page(timeline, tag, a); }));
  KV_TRY(write_item_objects(guard, prepared.key_pages,
                            [&](const Multihash& a) { return ObjectKey::video_item_key_index(timeline, tag, a); }));
  // Taken now because the bytes are moved away in the next statement; the cache entry needs the
  // size further down.
  const uint64_t track_size = prepared.track.size();
  KV_TRY(write_object(guard, ObjectKey::track(timeline, tag, prepared.track_address), std::move(prepared.track)));
  // The Manifest is staged before the objects' flush: the local store then
  // makes both durable behind one barrier and names the Manifest after them.
  const auto flush_objects = [&]() -> Result<void, DatasetError> {
    if (auto flushed = pinned->connector->flush(); !flushed) {
      return std::unexpected(
          DatasetError::connector("VideoItem publish: flush referenced objects before Manifest: ", flushed.error()));
    }
    return {};
  };
  const Multihash published =
      KV_TRY(dataset.publish_manifest(*prepared.head.session, kLabel, std::move(prepared.child), flush_objects));
  // Reached only after the Manifest was published, so a failed write does not point the view at
  // the new Track. The Track address and the current Manifest change in one edit.
  ViewInstaller::edit(dataset, [&](DatasetView& v) {
    if (const auto it = v.field_tracks.find(prepared.field); it != v.field_tracks.end()) {
      it->second.track = prepared.track_address;
    }
    v.current_manifest = published;
  });
  // The next publish on this field starts from the Track just written, as
  // reading it back would give it. The Track it replaced leaves the cache:
  // kept, every publish would hold one more copy of the whole inline lists.
  ObjectCache& cache = *pinned->cache;
  cache.insert<KeyedTrack>(prepared.track_address, std::move(prepared.next), track_size);
  // A publish that changes nothing can give the same Track address. Erasing it then would drop the
  // entry inserted just above.
  if (prepared.planned.binding.track != prepared.track_address) {
    cache.erase<KeyedTrack>(prepared.planned.binding.track);
  }
  return PublishedVideoItem{prepared.planned.item_address, prepared.track_address, published};
}

}  // namespace

FragmentPlan pack_fragments(std::vector<PreparedFragment> fragments, uint64_t fragment_pack_bytes,
                            uint64_t max_pack_length) {
  // With packing off, or with fewer than two Fragments, the request order is kept. Otherwise
  // sorting puts neighbours in time next to each other, so that a pack covers a consecutive
  // stretch.
  if (fragment_pack_bytes != 0 && fragments.size() >= 2) {
    std::stable_sort(fragments.begin(), fragments.end(), starts_before);
  }
  // A fragment_pack_bytes of 0 makes the limit 0, which no non-empty Fragment can meet, so each
  // one becomes its own object.
  const uint64_t limit = std::min(fragment_pack_bytes, max_pack_length);
  // The groups [first, next) of consecutive Fragments, each one object.
  struct Group {
    size_t first = 0;
    size_t next = 0;
    uint64_t total = 0;
  };
  std::vector<Group> groups;
  size_t next = 0;
  // Greedy grouping in order. With a limit of 100, sizes 40, 50, 20, 0, 120 give a pack of 40 +
  // 50, then 20, 0 and 120 as objects of their own: 20 exceeds the 10 bytes left, an empty
  // Fragment ends a group, and 120 is over the limit.
  while (next < fragments.size()) {
    Group group{next, next + 1, fragments[next].data.size()};
    if (group.total != 0 && group.total <= limit) {
      while (group.next < fragments.size()) {
        const uint64_t size = fragments[group.next].data.size();
        // Comparing with the remaining room cannot wrap, since the total never exceeds the limit.
        // Empty Fragments stay out of packs; read_pack_range refuses an empty range, so such an
        // entry could not be read back.
        if (size == 0 || size > limit - group.total) break;
        group.total += size;
        ++group.next;
      }
    }
    next = group.next;
    groups.push_back(group);
  }
  // Objects are hashed in parallel: reading media bytes for the first time
  // can cost several times the hashing itself. A lone object is hashed on
  // the calling thread, without waking TBB's workers.
  std::vector<std::optional<Multihash>> addresses(groups.size());
  std::vector<Bytes> outboards(groups.size());
  auto hash_group = [&](size_t g) {
    // A standalone object is Bao-encoded here, its root the address: its
    // put then hashes nothing again.
    if (groups[g].next - groups[g].first == 1) {
      bao::Encoded encoded = bao::encode_outboard(fragments[groups[g].first].data);
      addresses[g] = encoded.root;
      outboards[g] = std::move(encoded.outboard);
      return;
    }
    // Feeding the members in order gives the hash of their joined bytes without joining them. The
    // outboard of a pack stays empty, which later selects the joining path in write_payloads.
    Blake3Hasher hasher;
    for (size_t i = groups[g].first; i < groups[g].next; ++i) hasher.update(fragments[i].data);
    addresses[g] = Multihash::from_hasher(hasher);
  };
  if (groups.size() < 2) {
    for (size_t g = 0; g < groups.size(); ++g) hash_group(g);
  } else {
    // A grain size of 1 with the simple partitioner splits down to single groups, so one large
    // object does not hold others back in its chunk.
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, groups.size(), 1),
        [&](const tbb::blocked_range<size_t>& range) {
          for (size_t g = range.begin(); g != range.end(); ++g) hash_group(g);
        },
        tbb::simple_partitioner());
  }
  FragmentPlan plan;
  plan.entries.reserve(fragments.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    const bool packed = groups[g].next - groups[g].first > 1;
    PayloadObject object{packed ? PayloadObject::Kind::Pack : PayloadObject::Kind::Standalone,
                         *addresses[g],
                         {},
                         groups[g].total,
                         std::move(outboards[g])};
    // Runs over the members in hashing order: sizes 40 and 50 give offsets 0 and 40. A standalone
    // entry keeps no offset, which tells readers to fetch the whole object.
    uint64_t offset = 0;
    for (size_t i = groups[g].first; i < groups[g].next; ++i) {
      PreparedFragment& f = fragments[i];
      FragmentEntry entry{f.relative_start, f.relative_end, f.data.size(), object.address, false, std::nullopt};
      // An offset stays below the pack limit and so below max_pack_length; a caller that raises
      // that cap must keep it within 32 bits for this cast to be lossless.
      if (packed) entry.pack_offset = static_cast<uint32_t>(offset);
      offset += f.data.size();
      plan.entries.push_back(std::move(entry));
      // The bytes move into the object only after their size was read for the entry and the
      // offset.
      object.members.push_back(std::move(f.data));
    }
    plan.objects.push_back(std::move(object));
  }
  return plan;
}

Result<PublishedVideoItem, DatasetError> publish_prepared_video_item_poll(Dataset& dataset, WriteContext& guard,
                                                                          VideoItemPublishRequest request) {
  // The lambda gathers failures of both halves into one result, since KV_TRY returns from it and
  // not from the surrounding function.
  auto published = [&]() -> Result<PublishedVideoItem, DatasetError> {
    PreparedPublish prepared = KV_TRY(prepare_publish(dataset, std::move(request)));
    return publish_prepared_video_item_run(dataset, guard, std::move(prepared));
  }();
  // Once the guard records a direct write, puts may have been started, so the error goes through
  // the queue's drain before it is returned. An earlier failure, such as a refused placement, is
  // returned as it is.
  if (!published && guard.direct_write.load(std::memory_order_acquire)) {
    return std::unexpected(WriteQueue::drain_after_failure(*guard.connector, kLabel, std::move(published.error())));
  }
  return published;
}

Result<PublishedVideoItem, DatasetError> publish_prepared_video_item(Dataset& dataset,
                                                                     VideoItemPublishRequest request) {
  // The guard lives in this frame and outlasts the whole publish, which completes before the call
  // returns.
  WriteContext guard(dataset.view()->connector, std::string(kLabel));
  return publish_prepared_video_item_poll(dataset, guard, std::move(request));
}

}  // namespace kelvora::video_item_write
