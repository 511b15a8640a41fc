/*
 * Walks paged Track indexes from a PagedReference down to their leaves, and compares pages with
 * what their parents declare of them. Each walk puts its rules into a Descent of callbacks, moves
 * that into a PageCursor and pulls visits until next() gives null. The anchor lookup prunes
 * children by their time bounds; the full walks go breadth first and must end with check_complete
 * on the items they counted. The fragment walk shares its item count and its verdict between
 * callbacks and loop, so leaves read and leaves taken from records add up to one total. Overloads
 * without a view take the Dataset's view once and use it for the whole call.
 */
#include "dataset/fetch/paged.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>

#include "core/checked.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/fetch/page_cursor.h"
#include "dataset/fetch/page_reads.h"
#include "dataset/fetch/verified.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"

namespace kelvora {

namespace {

constexpr std::string_view kSpatialTrackLabel = "spatial track";
// A whole-tree walk reads a window of queued pages at a time, several at
// once, and the next window while it takes the last: reading, verifying and
// decoding a page costs far more than the walk's own work on it.
constexpr size_t kWalkPageWindow = 256;
constexpr size_t kWalkPagesInFlight = 8;

// The walk's window: off a runtime its reads would run one after another
// anyway, and a page is best taken while its decode is fresh in cache.
size_t walk_window() { return Runtime::current() != nullptr ? kWalkPageWindow : 1; }

// Names the kind of the page actually met, so that a leaf of another type can be told from a
// decoding failure.
DatasetError unexpected_leaf(std::string_view leaf_word, const IndexPage& page) {
  return DatasetError::protocol(
      text::cat("expected ", leaf_word, " leaf or Internal page, got ", debug_string(page.kind())));
}

// The start of the first anchor at or after `start` lies before `end`.
bool holds_anchor_in(const std::set<uint64_t>& anchors, uint64_t start, uint64_t end) {
  // The smallest anchor at or after start decides alone: if it is not before end, no later one is.
  // With anchors 5 and 20, the range 6 to 20 finds 20 and fails, because end is exclusive, while 5
  // to 6 finds 5 and holds.
  const auto it = anchors.lower_bound(start);
  return it != anchors.end() && *it < end;
}

// Walks the whole tree `reference` names breadth first, so leaves arrive
// left to right, and ends at exactly the declared page count, item count and
// height. Every page goes to `on_page` with its parent's descriptor; every
// leaf of `Entry` entries to `on_leaf`. Other leaves are refused, naming
// `leaf_word`.
template <class Entry, class OnPage, class OnLeaf>
Result<void, DatasetError> walk_leaves(const PagedReference& reference, fetch::PageSource source,
                                       std::string_view leaf_word, OnPage on_page, OnLeaf on_leaf) {
  // No descend callback is set here, as this walk is meant to leave no child out; check only
  // forwards the page and never fails it.
  fetch::Descent descent{.order = fetch::Descent::Order::BreadthFirst,
                         .over_budget = fetch::walk_over_budget,
                         .too_wide = fetch::walk_too_wide,
                         .check = [&](const fetch::PageVisit& visit) -> Result<void, DatasetError> {
                           on_page(visit.address, *visit.page, visit.descriptor);
                           return {};
                         },
                         .window = walk_window(),
                         .in_flight = kWalkPagesInFlight,
                         .read_ahead = true};
  fetch::PageCursor cursor(reference, std::move(descent), std::move(source));
  uint64_t collected = 0;
  while (const fetch::PageVisit* visit = KV_TRY(cursor.next())) {
    // None means the visited page does not hold entries of this type, which ends the walk with an
    // error.
    std::optional<std::vector<Entry>> leaf = fetch::take_leaf_entries<Entry>(*visit);
    if (!leaf) return std::unexpected(unexpected_leaf(leaf_word, *visit->page));
    // Counted before on_leaf, which gets the list by mutable reference and may empty it.
    collected += leaf->size();
    on_leaf(visit->address, *leaf);
  }
  // Meaningful only once next() has given null; before that the counts are still partial.
  return cursor.check_complete(collected);
}

}  // namespace

namespace fetch {

Result<std::vector<IndexPage>, DatasetError> paged_track_lookup(const Dataset& dataset, const Track& track,
                                                                const ModalityTag& modality,
                                                                const PagedReference& reference,
                                                                const std::set<uint64_t>& anchors) {
  // The temporary from view() lives until this full expression ends, so the view it refers to is
  // held until the lookup has returned.
  return paged_track_lookup(*dataset.view(), track, modality, reference, anchors);
}

Result<std::vector<IndexPage>, DatasetError> paged_track_lookup(const DatasetView& view, const Track& track,
                                                                const ModalityTag& modality,
                                                                const PagedReference& reference,
                                                                const std::set<uint64_t>& anchors) {
  const auto registry = KV_TRY(Dataset::track_type_registry(view));
  // The kinds are resolved before any page is read, so a modality the registry cannot resolve
  // fails here, reported against the root's address.
  auto kinds = registry->resolve_kinds(track.modality);
  if (!kinds) {
    return std::unexpected(
        DatasetError::protocol(text::cat("decode index page ", reference.root.to_base32(), ": "), kinds.error()));
  }
  fetch::Descent descent{
      .order = Descent::Order::DepthFirstRightmost,
      .over_budget = lookup_over_budget,
      .too_wide = lookup_too_wide,
      .descend = [&](const PageVisit& parent, const IndexChild& child) -> Result<bool, DatasetError> {
        // Empty or reversed bounds must be refused before the anchor test. A child from 10 to 10
        // can hold no anchor, so the test would silently prune it and the bad descriptor would go
        // unnoticed.
        if (child.t_start >= child.t_end) return std::unexpected(empty_child_bounds(parent.address, child));
        // False leaves out the child's whole subtree, so the descriptor's bounds alone decide what
        // is read.
        return holds_anchor_in(anchors, child.t_start, child.t_end);
      }};
  PageCursor cursor(reference, std::move(descent),
                    page_source::track(view.pin(), modality, kinds->object_kind, track.modality));
  std::vector<IndexPage> leaves;
  while (const PageVisit* visit = KV_TRY(cursor.next())) {
    // A page with an owned form is moved out of the visit; otherwise it can only be copied.
    leaves.push_back(visit->owned != nullptr ? std::move(*visit->owned) : *visit->page);
  }
  // A pruned walk need not meet every declared page or item, so check_complete has no place here.
  return leaves;
}

Result<std::vector<SpatialBucketEntry>, DatasetError> walk_spatial_track(const Dataset& dataset, const Multihash& track,
                                                                         const ModalityTag& modality) {
  return walk_spatial_track(dataset, *dataset.view(), track, modality);
}

Result<std::vector<SpatialBucketEntry>, DatasetError> walk_spatial_track(const Dataset& dataset,
                                                                         const DatasetView& view,
                                                                         const Multihash& track,
                                                                         const ModalityTag& modality) {
  const std::string key = ObjectKey::track(view.timeline, modality, track).to_path();
  const Bytes bytes = KV_TRY(get_verified_object(*view.connector, key, track, kSpatialTrackLabel));
  // The resolved entry is needed twice: to decode the Track, and below for the object kind and
  // modality its pages are read with.
  const ResolvedTrackEntry entry = KV_TRY(dataset.resolved_track_entry(view, track));
  // The read above has checked these bytes against the address.
  auto decoded = Track::decode_hash_checked(entry, bytes.view());
  if (!decoded) {
    return std::unexpected(
        DatasetError::protocol(text::cat("decode spatial track ", track.to_base32(), ": "), decoded.error()));
  }

  const ObjectIndex& index = decoded->object_index;
  // Each form but Paged returns inside the switch. The unchecked get calls rely on form() agreeing
  // with the alternative held.
  switch (index.form()) {
    case ObjectIndex::Form::ScalarBTree:
    case ObjectIndex::Form::HotOverlay:
      return std::unexpected(DatasetError::protocol("SpatialBucket field resolved to a scalar-only Track"));
    case ObjectIndex::Form::Inline: {
      const TrackEntries& inline_entries = *index.get<TrackEntries>();
      // Copied, because the list belongs to the local decoded Track.
      if (const auto* buckets = inline_entries.get<std::vector<SpatialBucketEntry>>()) return *buckets;
      return std::unexpected(
          DatasetError::protocol(text::cat("expected SpatialBucket track, got ", inline_entries.summary())));
    }
    case ObjectIndex::Form::Paged: break;
  }
  const PagedReference& reference = *index.get<PagedReference>();

  std::vector<SpatialBucketEntry> entries;
  // A declared total of 0 skips only the reservation; the walk still runs and checks the tree.
  if (reference.total_items != 0) {
    // total_items is read from the store: it bounds nothing until the walk
    // has counted the entries, so it only sizes a bounded first reservation.
    const uint64_t reserve = std::max<uint64_t>(std::min(reference.total_items, kMaxInitialReserve), 4);
    // The size stays between 4 and kMaxInitialReserve: a total of 1 reserves 4, 500 reserves 500,
    // and 1000000 reserves 65536.
    try {
      entries.reserve(static_cast<size_t>(reserve));
    } catch (const std::bad_alloc&) {
      return std::unexpected(DatasetError::protocol(
          text::cat("paged SpatialBucket track cannot reserve space for ", reference.total_items, " entries")));
    }
  }

  // The page callback is empty: this walk takes entries only and gives no verdict on the
  // descriptors. An error leaves the function here, so a partly filled list is never returned.
  KV_TRY(walk_leaves<SpatialBucketEntry>(
      reference, page_source::track(view.pin(), modality, entry.object_kind, entry.modality), "SpatialBucket",
      [](const Multihash&, const IndexPage&, const std::optional<IndexChild>&) {},
      [&](const Multihash&, std::vector<SpatialBucketEntry>& leaf) {
        // Appending keeps the order in which leaves arrive. The elements are moved, so the leaf's
        // entries must not be used afterwards.
        entries.insert(entries.end(), std::make_move_iterator(leaf.begin()), std::make_move_iterator(leaf.end()));
      }));
  return entries;
}

Result<bool, DatasetError> walk_fragment_track(const Dataset& dataset, const ModalityTag& modality,
                                               const PagedReference& reference, const FragmentLeafCollector& collect,
                                               WalkedFragmentLeaves* learned, const WalkedFragmentLeaves* known) {
  return walk_fragment_track(*dataset.view(), modality, reference, collect, learned, known);
}

Result<bool, DatasetError> walk_fragment_track(const DatasetView& view, const ModalityTag& modality,
                                               const PagedReference& reference, const FragmentLeafCollector& collect,
                                               WalkedFragmentLeaves* learned, const WalkedFragmentLeaves* known) {
  // Only ever goes from true to false, so a single mismatch settles the result while the walk
  // carries on.
  bool consistent = true;
  // Fed from two places: the loop adds leaves that were read, and descend adds leaves taken from
  // known. Each leaf must be added by just one of them.
  uint64_t collected = 0;
  // The descend callback needs the cursor, but the cursor is built from the Descent that holds the
  // callback. The pointer breaks the circle and is set once the cursor exists.
  PageCursor* cursor = nullptr;
  // Levels below the root; the leaves' level when the height is sound.
  const uint64_t leaf_level = uint64_t{reference.tree_height} - 1;
  // With a height of 3, leaf_level is 2, and children of a parent at level 1 match it. A height of
  // 0 wraps to UINT64_MAX, so no child is taken from known.
  bool leaf_level_queued = false;
  Descent descent{
      .order = Descent::Order::BreadthFirst,
      .over_budget = walk_over_budget,
      .too_wide = walk_too_wide,
      .check = [&](const PageVisit& visit) -> Result<void, DatasetError> {
        const bool record = learned != nullptr && visit.leaf();
        // Once the verdict is false, further comparisons cannot change it, so they are skipped
        // unless the page still has to be recorded.
        if (!consistent && !record) return {};
        const IndexPage& page = *visit.page;
        const auto extent = pager::entries_extent(page);
        // A page without an extent, such as one with no entries, counts as a mismatch.
        const bool extent_matches = extent && extent->first == page.t_min && extent->second == page.t_max;
        std::optional<IndexChild> summary;
        // The summary is computed only if something uses it: the record, or the comparison with a
        // parent's descriptor. A page without a descriptor is judged by its extent alone.
        if (record || visit.descriptor) summary = page.child_summary(visit.address);
        if (!extent_matches || (visit.descriptor && !pager::summary_matches(*visit.descriptor, summary))) {
          consistent = false;
        }
        if (record) {
          const auto* entries = fetch::leaf_entries<FragmentEntry>(visit);
          if (entries != nullptr) {
            // Records are keyed by content address, so meeting the same leaf again merely replaces
            // its record.
            learned->insert_or_assign(visit.address, WalkedFragmentLeaf{entries->size(), extent_matches, summary});
          }
        }
        return {};
      },
      .window = walk_window(),
      .in_flight = kWalkPagesInFlight,
      .read_ahead = true};
  if (known != nullptr) {
    // Returning true has the page read as usual; returning false means it has been fully accounted
    // for here.
    descent.descend = [&](const PageVisit& parent, const IndexChild& child) -> Result<bool, DatasetError> {
      if (uint64_t{parent.level} + 1 != leaf_level) return true;
      // If known holds all three leaves of a tree with 10 items each, the first is still read and
      // collected, and the other two add 20 from their records. The loop adds the last 10, for a
      // total of 30.
      if (!leaf_level_queued) {
        leaf_level_queued = true;
        return true;
      }
      const auto hit = known->find(child.child_address);
      if (hit == known->end()) return true;
      // The budget a read of the page would spend, spent now.
      if (cursor->pages_read() >= reference.page_count) return std::unexpected(walk_over_budget(reference));
      // Charged after the limit test: with page_count 4 and 4 pages counted, a fifth is refused
      // even though it needs no read.
      cursor->charge(1);
      const WalkedFragmentLeaf& leaf = hit->second;
      // Saturates, since a wrapped sum could come out small and happen to equal the declared
      // total.
      if (__builtin_add_overflow(collected, leaf.items, &collected)) collected = UINT64_MAX;
      // The record holds the page's own summary, so it is compared afresh with this parent's
      // descriptor, which may differ from the one in the tree where the leaf was learned.
      if (!leaf.extent_matches || !pager::summary_matches(child, leaf.summary)) consistent = false;
      return false;
    };
  }
  PageCursor walk(reference, std::move(descent),
                  page_source::track(view.pin(), modality, ObjectKind::Fragment, std::string(modality.text())));
  // Must come before the first next(), because descend dereferences the pointer.
  cursor = &walk;
  while (const PageVisit* visit = KV_TRY(walk.next())) {
    std::optional<std::vector<FragmentEntry>> leaf = fetch::take_leaf_entries<FragmentEntry>(*visit);
    if (!leaf) return std::unexpected(unexpected_leaf("Fragment", *visit->page));
    if (__builtin_add_overflow(collected, leaf->size(), &collected)) collected = UINT64_MAX;
    // Called after the size is taken, as the collector may move the entries away.
    collect(visit->address, *leaf);
  }
  // Wrong totals fail the walk with an error, whereas a mismatch of extents or summaries only
  // makes the result false.
  KV_TRY(walk.check_complete(collected));
  return consistent;
}

Result<std::vector<FragmentEntry>, DatasetError> read_fragment_leaf(const Dataset& dataset, const ModalityTag& modality,
                                                                    const Multihash& address) {
  return read_fragment_leaf(*dataset.view(), modality, address);
}

Result<std::vector<FragmentEntry>, DatasetError> read_fragment_leaf(const DatasetView& view,
                                                                    const ModalityTag& modality,
                                                                    const Multihash& address) {
  // Builds a page source for one read. With no walk around it, there is no level or parent
  // descriptor to check, only the kind of the entries.
  const LoadedPage loaded =
      KV_TRY(page_source::track(view.pin(), modality, ObjectKind::Fragment, std::string(modality.text()))(address));
  const auto* leaf = std::get_if<std::vector<FragmentEntry>>(&loaded.page->entries);
  if (leaf == nullptr) return std::unexpected(unexpected_leaf("Fragment", *loaded.page));
  // Without an owned page the entries are copied, since loaded.page is not this function's to
  // empty.
  if (loaded.owned == nullptr) return *leaf;
  // The unchecked alternative relies on owned being the same page whose kind was tested through
  // loaded.page.
  return std::move(std::get<std::vector<FragmentEntry>>(loaded.owned->entries));
}

}  // namespace fetch

namespace pager {

namespace {

template <class Entry, class Start, class End>
std::optional<std::pair<uint64_t, uint64_t>> extent_of(const std::vector<Entry>& entries, Start start, End end) {
  // Without this, an empty list would give the start values back as a reversed extent.
  if (entries.empty()) return std::nullopt;
  uint64_t lo = UINT64_MAX;
  uint64_t hi = 0;
  // Scans every entry, since the last one need not end last: 5 to 9, 7 to 30 and 8 to 12 give 5
  // and 30.
  for (const Entry& e : entries) {
    lo = std::min(lo, start(e));
    hi = std::max(hi, end(e));
  }
  return std::pair{lo, hi};
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> entries_extent(const IndexPage& page) {
  const auto t_start = [](const auto& e) { return e.t_start; };
  const auto t_end = [](const auto& e) { return e.t_end; };
  // The entry type picks the branch at compile time, so each list is read only through fields its
  // type has.
  return std::visit(
      [&](const auto& list) -> std::optional<std::pair<uint64_t, uint64_t>> {
        using E = typename std::decay_t<decltype(list)>::value_type;
        if constexpr (std::is_same_v<E, FragmentEntry> || std::is_same_v<E, SpatialBucketEntry> ||
                      std::is_same_v<E, TimeBatchEntry> || std::is_same_v<E, IndexChild>) {
          return extent_of(list, t_start, t_end);
        } else if constexpr (std::is_same_v<E, VideoItemEntry>) {
          // An end that wrapped past 64 bits would fall below its start and be lost in the
          // maximum; saturating keeps it at UINT64_MAX.
          return extent_of(list, t_start,
                           [](const VideoItemEntry& e) { return saturating_add(e.t_start, e.duration); });
        } else if constexpr (std::is_same_v<E, UnbucketedEntry>) {
          // An anchor is treated as a range one unit long, so a single anchor of 7 gives 7 and 8.
          return extent_of(
              list, [](const UnbucketedEntry& e) { return e.time_anchor; },
              [](const UnbucketedEntry& e) { return saturating_add(e.time_anchor, 1); });
        } else {
          return std::nullopt;
        }
      },
      page.entries);
}

// For callers holding only the page. The fragment walk calls summary_matches directly, because it
// also stores the summary it computed.
bool check_child_summary(const IndexChild& descriptor, const Multihash& address, const IndexPage& child) {
  // child_summary() gives none exactly when an internal page's counts
  // overflow; no summary is computed then.
  return summary_matches(descriptor, child.child_summary(address));
}

bool summary_matches(const IndexChild& descriptor, const std::optional<IndexChild>& summary) {
  if (!summary) return false;
  // Bounds must be equal, not merely contain the child: a descriptor of 0 to 100 over a child of 0
  // to 90 does not match.
  return summary->t_start == descriptor.t_start && summary->t_end == descriptor.t_end &&
         summary->item_count == descriptor.item_count && summary->child_address == descriptor.child_address &&
         summary->min_key == descriptor.min_key && summary->max_key == descriptor.max_key;
}

}  // namespace pager
}  // namespace kelvora
