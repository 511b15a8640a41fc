/*
 * Walks the forms a Track index can take and marks the Objects they name, so that the collector
 * keeps them. walk_object_index picks the walk for inline lists, paged trees, scalar B-trees and
 * hot overlays from the edges the object graph gives for a decoded Track; VideoItem and geometry
 * Tracks have entry points of their own. Paged and scalar trees must match their declared page and
 * entry counts exactly, as an unvisited page would leave live Objects unmarked. Marks, gaps and
 * the totals of finished paged subtrees live in the Walk, so later Tracks of the run build on
 * earlier ones.
 */
#include "dataset/gc/index.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "connector/object_read.h"
#include "core/object_key.h"
#include "dataset/fetch/page_cursor.h"
#include "dataset/fetch/tree_cursor.h"
#include "dataset/fetch/tree_forms.h"
#include "dataset/record_checks.h"
#include "dataset/text_cat.h"
#include "protocol/object_graph.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/track/hot_shard/typed.h"
#include "protocol/track/index_page.h"
#include "protocol/track/verified_decode.h"

namespace kelvora::gc {

namespace {

GcError fail(std::string text) { return GcError::abort(std::move(text)); }

using object_graph::Named;

// Refusal for VideoItem entries met by the general leaf and paged walks; walk_video_item_track is
// the walk that follows them.
GcError video_item_leaves(const TrackContext& track) {
  return fail(text::cat("[gc] VideoItem Track closure walking is not implemented for modality=", track.entry.modality,
                        "; aborting before delete"));
}

// Marks what one leaf entry of an index list or page names (`edge`, as the
// object graph describes it), reading a chunked payload or a SpatialBucket;
// `spatial` is the list when it holds SpatialBucket entries. `chunked` is
// set when a Fragment payload needed its ItemManifest read.
GcResult mark_leaf(const Walk& walk, const TrackContext& track, const object_graph::Edge& edge,
                   const std::vector<SpatialBucketEntry>* spatial, bool& chunked) {
  const auto unexpected_leaf = [&] {
    return fail(text::cat("[gc] an index leaf of modality=", track.entry.modality,
                          " names an object no leaf list holds; aborting before delete"));
  };
  switch (edge.kind) {
    case Named::Object:
    case Named::ItemManifest:
      // The flag is passed on and not reset here, so one variable gathers the answer for a whole
      // list of edges.
      return mark_payload(walk, track.timeline(), track.tag, edge, &chunked);
    case Named::SpatialBucket:
      // The position is checked before it is used as a subscript, because the edge and the list
      // come in as separate arguments.
      if (spatial == nullptr || edge.entry >= spatial->size()) return std::unexpected(unexpected_leaf());
      return mark_spatial_bucket(walk, track.timeline(), track.tag, (*spatial)[edge.entry]);
    case Named::VideoItem:
      return std::unexpected(video_item_leaves(track));
    default:
      return std::unexpected(unexpected_leaf());
  }
}

// mark_leaf for each of `edges`, in order.
GcResult mark_leaves(const Walk& walk, const TrackContext& track, const object_graph::Edges& edges,
                     const std::vector<SpatialBucketEntry>* spatial, bool& chunked) {
  for (const object_graph::Edge& edge : edges) KV_TRY(mark_leaf(walk, track, edge, spatial, chunked));
  return {};
}

// Most addresses a tree's declared counts reserve room for in the reachable
// set. The counts are stored bytes: a larger declaration gets this much,
// and the set grows past it only as the walk really marks.
constexpr uint64_t kReserveCap = uint64_t{1} << 20;

// Room in the reachable set for the pages and leaf entries a tree declares,
// so that a large walk does not grow the set page after page.
void reserve_declared(const Walk& walk, uint64_t pages, uint64_t items) {
  // Saturates instead of wrapping: 2^64 - 1 pages and 5 items would wrap to 4, but here they ask
  // for the full cap of 1,048,576.
  uint64_t declared = 0;
  if (__builtin_add_overflow(pages, items, &declared)) declared = UINT64_MAX;
  walk.reachable.reserve(static_cast<size_t>(std::min(declared, kReserveCap)));
}

// A page of the paged walk whose subtree is still being walked.
struct Frame {
  Multihash address;
  uint32_t depth = 0;
  // Starts with the page itself and grows as each child subtree completes.
  SubtreeTotals totals;
  // Compared with the gap count at completion: a difference means something below could not be
  // marked.
  size_t gaps_at_start = 0;
  // Cleared once a leaf below had a chunked payload. Such a subtree, and with it each page above,
  // is read again when it is met again.
  bool memoizable = true;
};

// The paged walk: the tree is read through the page cursor, depth first and
// left to right, under the collector's own bounds (the declared height plus
// a margin, the declared page and item counts; no level or width rule). A
// subtree already walked completely in this run is not read again: its
// recorded totals count instead.
class PagedWalk {
 public:
  // Finished subtrees are recorded per modality, object kind, track kind and Timeline, so a page
  // address finished under one form does not count as finished under another. The depth limit
  // saturates; a declared height of 3 gives a limit of 5.
  PagedWalk(const Walk& walk, const TrackContext& track, const PagedReference& reference)
      : walk_(walk),
        track_(track),
        ref_(reference),
        max_depth_(saturating_add(reference.tree_height, 2)),
        memo_(walk.state.paged_subtrees[track.entry.modality][PagedTreeKey{
            track.entry.object_kind, track.entry.track_kind, track.timeline()}]) {}

  // A root finished earlier in the run is counted without a cursor, yet its recorded totals must
  // still equal the counts this reference declares.
  GcResult run() {
    if (auto hit = memo_.find(ref_.root); hit != memo_.end()) {
      KV_TRY(count_known(0, hit->second));
    } else {
      reserve_declared(walk_, ref_.page_count, ref_.total_items);
      KV_TRY(walk_pages());
    }
    // count() already stops an excess as it happens, so this comparison is what catches a walk
    // that ended short.
    if (pages_ != ref_.page_count || items_ != ref_.total_items) return std::unexpected(incomplete(pages_));
    return {};
  }

 private:
  // Runs the cursor with callbacks that supply the collector's rules: `check` accounts for a page
  // after it is read, and `descend` decides whether a child is read at all. The visiting itself
  // happens in visit(), reached through `check`, so the loop only has to pull pages until none is
  // left.
  GcResult walk_pages() {
    fetch::Descent descent{
        .order = fetch::Descent::Order::DepthFirst,
        .placement = fetch::Descent::Placement::Margin,
        .over_budget = [&](const PagedReference&) { return carry(incomplete(pages_ + 1)); },
        .too_deep = [&](uint64_t depth) { return carry(depth_error(depth)); },
        .check = [&](const fetch::PageVisit& page) -> Result<void, DatasetError> {
          if (auto visited = visit(page); !visited) return std::unexpected(carry(std::move(visited.error())));
          return {};
        },
        .descend = [&](const fetch::PageVisit& parent, const IndexChild& child) -> Result<bool, DatasetError> {
          // A recorded child is counted during this call and then not descended into, hence the
          // negated answer.
          auto known = this->known(child.child_address, saturating_add(parent.level, 1));
          if (!known) return std::unexpected(carry(std::move(known.error())));
          return !*known;
        },
    };
    fetch::PageCursor cursor(
        ref_, std::move(descent), [&](const Multihash& address) -> Result<fetch::LoadedPage, DatasetError> {
          auto got = walk_.read_track_object(
              ObjectKey::track_index_page(track_.timeline(), track_.tag, address).to_path(), address);
          if (!got) return std::unexpected(carry(std::move(got.error())));
          // The leaf's payloads, read in place, wait here for the visit that
          // follows this read.
          payloads_.clear();
          // Remembers whose payloads are held, so that visit() can tell that they belong to the
          // page it is given.
          payloads_page_ = address;
          auto page = IndexPage::decode_hash_checked(track_.entry, *got, &payloads_);
          if (!page) return std::unexpected(carry(GcError::from(page.error())));
          return fetch::LoadedPage(std::move(*page));
        });
    // Published so that count_known can charge recorded pages to the cursor. The cursor is local,
    // so the pointer must not be used after this function returns.
    cursor_ = &cursor;
    while (true) {
      auto next = cursor.next();
      if (!next) return std::unexpected(take(next.error()));
      if (*next == nullptr) break;
    }
    cursor_ = nullptr;
    // Pages still open on the right-hand edge of the tree have no later visit to close them. Depth
    // 0 completes them all, the root last.
    return close_frames(0);
  }

  GcError depth_error(uint64_t depth) const {
    return fail(text::cat("[gc] paged track tree exceeded declared tree_height=", ref_.tree_height,
                          " +2 safety margin at depth ", depth, " (modality=", track_.entry.modality,
                          "); aborting before delete"));
  }

  // The page count is a parameter because the over-budget callback reports one page more than was
  // counted, the one it refuses.
  GcError incomplete(uint64_t pages) const {
    return fail(text::cat("[gc] paged track walk is incomplete (modality=", track_.entry.modality, "): visited ",
                          pages, " pages / ", items_, " leaf entries, but the index declares page_count=",
                          ref_.page_count, " total_items=", ref_.total_items,
                          ". Aborting before delete - sweeping now would treat the unvisited leaves' Objects as "
                          "orphans and delete live data."));
  }

  // The cursor's callbacks can fail only with a DatasetError, so a GcError is wrapped on the way
  // in and recovered by take() when the cursor hands the failure back.
  DatasetError carry(GcError error) { return carried_.carry(std::move(error)); }
  GcError take(const DatasetError& error) { return carried_.take(error); }

  // Counts reached pages and items; more than declared can never complete,
  // so the walk stops there rather than revisit shared pages without end.
  GcResult count(uint64_t pages, uint64_t items) {
    // Overflow is caught before the comparison, since a wrapped sum could drop back under the
    // declared count.
    KV_TRY(add_count(pages_, pages, "[gc] paged track page count overflow"));
    KV_TRY(add_count(items_, items, "[gc] paged track item count overflow"));
    if (pages_ > ref_.page_count || items_ > ref_.total_items) return std::unexpected(incomplete(pages_));
    return {};
  }

  // A subtree at `depth` whose totals this run recorded: counted, not read.
  GcResult count_known(uint64_t depth, const SubtreeTotals& totals) {
    // The deepest page lies at depth + height - 1: a subtree of height 3 met at depth 2 reaches
    // depth 4. A height of 0 is refused, as even a single page has height 1.
    const uint64_t deepest = depth + totals.height - 1;
    if (totals.height == 0 || deepest > max_depth_) return std::unexpected(depth_error(deepest));
    KV_TRY(count(totals.pages, totals.items));
    // Recorded pages use up the cursor's page budget just as read ones do. There is no cursor when
    // the root itself was recorded.
    if (cursor_ != nullptr) cursor_->charge(totals.pages);
    // Passing true is right because complete() records only memoizable subtrees.
    return add_to_parent(totals, true);
  }

  // Whether the child at `depth` is a subtree already walked, counted here.
  Result<bool, GcError> known(const Multihash& address, uint32_t depth) {
    // Tested ahead of the lookup, so a child that lies too deep is refused whether or not it was
    // recorded.
    if (depth > max_depth_) return std::unexpected(depth_error(depth));
    auto hit = memo_.find(address);
    if (hit == memo_.end()) return false;
    KV_TRY(count_known(depth, hit->second));
    return true;
  }

  // Accounts for one page just read. An internal page opens a frame that its children fill in; a
  // leaf has its entries marked and is completed at once.
  GcResult visit(const fetch::PageVisit& visit) {
    // Pages arrive depth first: every open page at this depth or below has
    // had its whole subtree walked.
    KV_TRY(close_frames(visit.level));
    walk_.mark(visit.address);
    KV_TRY(count(1, 0));
    const IndexPage& page = *visit.page;
    // Taken before any entry is marked, so that a gap raised below this page keeps it out of the
    // record.
    const size_t gaps = walk_.gap_count();
    if (page.kind() == PageKind::Internal) {
      // One page, no items, height 1: the totals of the page before any child is added.
      stack_.push_back(Frame{visit.address, visit.level, SubtreeTotals{1, 0, 1}, gaps, true});
      return {};
    }
    // A VideoItem leaf is refused even when it is empty.
    if (std::holds_alternative<std::vector<VideoItemEntry>>(page.entries)) {
      return std::unexpected(video_item_leaves(track_));
    }
    bool chunked = false;
    KV_TRY(mark_leaves(walk_, track_, object_graph::named(page),
                       std::get_if<std::vector<SpatialBucketEntry>>(&page.entries), chunked));
    // A depth-first cursor visits each page right after reading it.
    if (payloads_page_ != visit.address) throw std::logic_error("gc paged walk: leaf visited out of read order");
    // Payloads set aside while decoding are marked apart from the page's entries, and the count
    // below adds both: a leaf with no entries and 40 payloads counts as 40 items.
    KV_TRY(mark_fragment_payloads(walk_, track_.timeline(), track_.tag, payloads_, &chunked));
    const uint64_t entries = page.size() + payloads_.size();
    KV_TRY(count(0, entries));
    return complete(visit.address, SubtreeTotals{1, entries, 1}, !chunked, gaps);
  }

  // Completes the open pages at `depth` or deeper, deepest first.
  GcResult close_frames(uint32_t depth) {
    // With pages open at depths 0, 1 and 2, a visit at depth 1 completes depth 2, then depth 1,
    // and leaves the root open.
    while (!stack_.empty() && stack_.back().depth >= depth) {
      Frame done = std::move(stack_.back());
      // Popped before complete() runs, so that the top of the stack is then the parent that
      // receives the totals.
      stack_.pop_back();
      KV_TRY(complete(done.address, done.totals, done.memoizable, done.gaps_at_start));
    }
    return {};
  }

  GcResult complete(const Multihash& address, const SubtreeTotals& totals, bool memoizable, size_t gaps_at_start) {
    // Recording a subtree means that later meetings count it without reading or marking. That
    // holds only if this walk marked all of it, so one new gap since it was begun rules it out.
    if (memoizable && walk_.gap_count() == gaps_at_start) memo_.insert_or_assign(address, totals);
    // The flag goes up unchanged even when a gap kept this subtree out of the record: the parent
    // took its own gap count earlier and will see the same gap.
    return add_to_parent(totals, memoizable);
  }

  GcResult add_to_parent(const SubtreeTotals& child, bool memoizable) {
    // With no open page left, the subtree just finished was the root.
    if (stack_.empty()) return {};
    Frame& parent = stack_.back();
    KV_TRY(add_count(parent.totals.pages, child.pages, "[gc] paged track page count overflow"));
    KV_TRY(add_count(parent.totals.items, child.items, "[gc] paged track item count overflow"));
    uint32_t height = 0;
    if (__builtin_add_overflow(child.height, 1U, &height)) {
      return std::unexpected(fail("[gc] paged track height overflow"));
    }
    // One more than the tallest child: children of heights 1 and 3 make the parent 4 high.
    parent.totals.height = std::max(parent.totals.height, height);
    parent.memoizable = parent.memoizable && memoizable;
    return {};
  }

  // Borrowed, like the Track context and the reference below; all three must outlive this object.
  const Walk& walk_;
  const TrackContext& track_;
  const PagedReference& ref_;
  const uint32_t max_depth_;
  // The subtrees this run walked completely under the Track's form.
  MarkState::PagedSubtrees& memo_;
  // The open internal pages from the root down, each deeper than the one before it. Leaves are
  // never pushed.
  std::vector<Frame> stack_;
  // Set while walk_pages reads; null when the root's totals were already recorded.
  fetch::PageCursor* cursor_ = nullptr;
  // The Fragment payloads of the page last read, and its address.
  std::vector<FragmentPayload> payloads_;
  std::optional<Multihash> payloads_page_;
  CarriedError carried_;
  // Pages reached so far, including those of recorded subtrees that were not read again.
  uint64_t pages_ = 0;
  uint64_t items_ = 0;
};

}  // namespace

GcResult walk_inline_index(const Walk& walk, const TrackContext& track, const TrackEntries& entries) {
  // mark_leaves requires the flag, but its value is dropped here: an inline list has no subtree to
  // record.
  bool chunked = false;
  return mark_leaves(walk, track, object_graph::named(entries), entries.get<std::vector<SpatialBucketEntry>>(), chunked);
}

GcResult walk_paged_index(const Walk& walk, const TrackContext& track, const PagedReference& reference) {
  return PagedWalk(walk, track, reference).run();
}

// Reads the tree breadth first, marking each page as it is loaded and each bucket a leaf names.
// The declared page count is the cursor's budget and a repeated address is refused, so a tree that
// shares or loops back to a page fails instead of being counted twice.
GcResult walk_scalar_btree(const Walk& walk, const TrackContext& track, const ScalarBTreeReference& reference) {
  // Refused up front; a tree_height of 0 would make the expected level of the root wrap.
  if (reference.tree_height == 0 || reference.page_count == 0 || reference.total_entries == 0) {
    return std::unexpected(fail("[gc] scalar B-tree reference contains a zero count"));
  }
  using Cursor = fetch::TreeCursor<fetch::ScalarBTreePageForm, GcError>;
  // Set by the first page checked, which is the root, and required of each page after it.
  std::optional<std::string> algorithm;
  uint64_t entries = 0;
  Cursor::Descent descent{
      .order = fetch::TreeOrder::BreadthFirst,
      .budget = reference.page_count,
      .over_budget = [] { return fail("[gc] scalar B-tree exceeds its declared page_count"); },
      .revisit = fetch::Revisit::Refuse,
      .revisited = [](const Multihash&) { return fail("[gc] scalar B-tree repeats a page address"); },
      .check = [&](const Cursor::Visit& visit) -> GcResult {
        // Levels count down from tree_height - 1 at the root, wrapping below
        // zero as a page no stored level matches.
        const uint32_t level = reference.tree_height - 1 - visit.level;
        // With tree_height 3 the root must store level 2, its children 1 and the pages below those
        // 0.
        if (visit.page->level != level) {
          return std::unexpected(
              fail(text::cat("[gc] scalar B-tree page level ", visit.page->level, " does not match expected ", level)));
        }
        if (!algorithm) algorithm = visit.page->algorithm;
        if (*algorithm != visit.page->algorithm) return std::unexpected(fail("[gc] scalar B-tree mixes algorithms"));
        return {};
      }};
  Cursor cursor(reference.root, std::nullopt, std::move(descent),
                [&](const Multihash& address, uint32_t, const std::optional<ScalarBTreeInternalEntry>&)
                    -> Result<std::shared_ptr<const ScalarBTreePage>, GcError> {
                  walk.mark(address);
                  const Bytes bytes = KV_TRY(walk.get_checked(
                      ObjectKey::track_index_page(track.timeline(), track.tag, address).to_path(), address,
                      text::cat("[gc] scalar B-tree page ", address.to_base32(), " failed hash verification")));
                  auto page = fetch::ScalarBTreePageForm::decode(bytes);
                  if (!page) return std::unexpected(GcError::from(page.error()));
                  return std::make_shared<const ScalarBTreePage>(std::move(*page));
                });
  while (const Cursor::Visit* visit = KV_TRY(cursor.next())) {
    const auto* leaf = visit->page->entries.leaf();
    // Internal pages add nothing to the entry count, and their children are marked when the cursor
    // loads them.
    if (leaf == nullptr) continue;
    KV_TRY(add_count(entries, leaf->size(), "[gc] scalar B-tree entry count overflow"));
    // The buckets are marked by address alone and not read.
    for (const object_graph::Edge& bucket : object_graph::named(*visit->page)) walk.mark(bucket.address);
  }
  const uint64_t pages = cursor.pages_read();
  // Surplus and repeated pages already failed in the cursor, so this catches missing pages, and an
  // entry count that is off in either direction.
  if (pages != reference.page_count || entries != reference.total_entries) {
    return std::unexpected(fail(text::cat("[gc] scalar B-tree walk is incomplete: visited ", pages, " pages / ",
                                          entries, " entries, declared ", reference.page_count, " / ",
                                          reference.total_entries)));
  }
  return {};
}

namespace {

GcError overlay_mismatch() { return fail("hot overlay Track content hash mismatch"); }

// The overlay's base and hot shard, once its own bytes are known to be its
// entry's.
GcResult check_overlay_base(const Walk& walk, const std::shared_ptr<const Manifest>& manifest,
                            const TrackContext& track, const ObjectIndex::HotOverlay& overlay) {
  // The base must be an entry the Manifest itself retains, matched by address, Timeline and
  // modality together. The matching view also supplies the kind and coverage that decoding the
  // base needs.
  std::optional<TrackEntryIter> entries = Manifest::retained_entries(manifest);
  std::optional<TrackEntryView> base_binding;
  while (entries && !base_binding) {
    auto item = entries->next();
    if (!item) break;
    const TrackEntryView& view = item->view;
    if (*view.address == overlay.base_track && *view.timeline == track.timeline() &&
        view.modality == track.entry.modality) {
      base_binding = view;
    }
  }
  if (!base_binding) return std::unexpected(fail("hot overlay cold base is not retained by the Manifest"));
  const VerifiedBytes base_bytes =
      KV_TRY(walk.get_checked(ObjectKey::track(track.timeline(), track.tag, overlay.base_track).to_path(),
                              overlay.base_track, "hot overlay base hash mismatch"));
  // Rebuilds the base's resolved entry from the retained view and the Manifest's registry, because
  // track::decode works from an entry as well as the bytes.
  auto base_entry =
      ResolvedTrackEntry::create(manifest->registry, std::string(base_binding->modality), overlay.base_track,
                                 track.timeline(), std::string(base_binding->kind), base_binding->coverage);
  if (!base_entry) return std::unexpected(GcError::from(base_entry.error()));
  auto base = track::decode(*base_entry, base_bytes);
  if (!base) return std::unexpected(GcError::from(base.error()));
  const TrackEntries* inline_entries = base->object_index.get<TrackEntries>();
  // Either scalar form will do, a B-tree or an inline list of buckets. An overlay is neither, so
  // one overlay cannot rest on another.
  const bool cold_scalar = base->object_index.get<ScalarBTreeReference>() != nullptr ||
                           (inline_entries != nullptr && inline_entries->get<std::vector<ScalarBucketEntry>>() != nullptr);
  if (!cold_scalar) return std::unexpected(fail("hot overlay requires a cold scalar base, not another overlay"));
  const Bytes shard_bytes =
      KV_TRY(walk.get_checked(ObjectKey::hot_shard(track.timeline(), track.tag, overlay.hot_shard).to_path(),
                              overlay.hot_shard, "typed hot shard hash mismatch"));
  auto shard = TypedHotShard::decode(shard_bytes.view());
  if (!shard) return std::unexpected(GcError::from(shard.error()));
  // The overlay and its shard must name the same base; a shard made for a different Track is
  // refused here.
  if (shard->parent_track != overlay.base_track) return std::unexpected(fail("typed hot shard parent mismatch"));
  // Marking waits until every check has passed, and covers the base and the hot shard together.
  for (const object_graph::Edge& edge : object_graph::named(ObjectIndex(overlay))) walk.mark(edge.address);
  return {};
}

}  // namespace

GcResult check_hot_overlay(const Walk& walk, const std::shared_ptr<const Manifest>& manifest, const TrackContext& track,
                           const VerifiedBytes& overlay_bytes, const ObjectIndex::HotOverlay& overlay) {
  // These bytes carry the address they were verified under, so comparing addresses is enough and
  // nothing is hashed again.
  if (overlay_bytes.address() != track.entry.address) return std::unexpected(overlay_mismatch());
  return check_overlay_base(walk, manifest, track, overlay);
}

GcResult check_hot_overlay(const Walk& walk, const std::shared_ptr<const Manifest>& manifest, const TrackContext& track,
                           ByteView overlay_bytes, const ObjectIndex::HotOverlay& overlay) {
  // Plain bytes carry no address, so their content is checked against the entry's address first;
  // the checks after that are the same.
  if (!check_address(overlay_bytes, track.entry.address)) return std::unexpected(overlay_mismatch());
  return check_overlay_base(walk, manifest, track, overlay);
}

// Walks the time index and then the key index, each of which is either an inline list or a paged
// tree. Both are followed in full, so an item that only one of them names is marked too.
GcResult walk_video_item_track(const Walk& walk, const TrackContext& track, const KeyedTrack& keyed) {
  // One record serves both indexes, so what mark_video_item notes during the time index is at hand
  // when the key index names the same items.
  WalkedVideoItems walked;
  // The VideoItems one list of time entries names.
  const auto mark_items = [&](const std::vector<VideoItemEntry>& entries) -> GcResult {
    for (const object_graph::Edge& item : object_graph::named(std::span<const VideoItemEntry>(entries))) {
      // The edge gives the item's address, and its position in the list finds the duration stored
      // beside it.
      KV_TRY(mark_video_item(walk, track, item.address, entries[item.entry].duration, walked));
    }
    return {};
  };
  const auto mark_keyed = [&](const std::vector<VideoItemKeyEntry>& entries) -> GcResult {
    for (const object_graph::Edge& item : object_graph::named(std::span<const VideoItemKeyEntry>(entries))) {
      KV_TRY(mark_video_item(walk, track, item.address, entries[item.entry].duration, walked));
    }
    return {};
  };
  if (const auto* entries = std::get_if<std::vector<VideoItemEntry>>(&keyed.time_index)) {
    KV_TRY(mark_items(*entries));
  } else {
    // The first callback loads and decodes a page; the second marks a leaf's items and returns how
    // many entries it held.
    KV_TRY(walk_video_item_pages(
        walk, "time", std::get<PagedReference>(keyed.time_index),
        [&](const Multihash& address) -> Result<IndexPage, GcError> {
          const VerifiedBytes bytes = KV_TRY(walk.read_track_object(
              ObjectKey::track_index_page(track.timeline(), track.tag, address).to_path(), address));
          auto page = IndexPage::decode_hash_checked(track.entry, bytes);
          if (!page) return std::unexpected(GcError::from(page.error()));
          return std::move(*page);
        },
        [&](const IndexPage& page) -> Result<uint64_t, GcError> {
          const auto* items = std::get_if<std::vector<VideoItemEntry>>(&page.entries);
          // An IndexPage can hold other kinds of entry. Passing over such a leaf would leave its
          // items unmarked, so it is an error.
          if (items == nullptr) return std::unexpected(fail("[gc] VideoItem time index reached a non-VideoItem leaf"));
          KV_TRY(mark_items(*items));
          return items->size();
        }));
  }
  if (const auto* entries = std::get_if<std::vector<VideoItemKeyEntry>>(&keyed.key_index)) return mark_keyed(*entries);
  // The key index has a page type of its own, stored under video_item_key_index paths instead of
  // track_index_page ones.
  return walk_video_item_index(
      walk, "key", std::get<PagedReference>(keyed.key_index),
      [&](const Multihash& address) -> Result<VideoItemKeyPage, GcError> {
        // The page is checked against its address: substituted bytes would
        // hide the real page's VideoItems from marking.
        const VerifiedBytes bytes = KV_TRY(walk.read_track_object(
            ObjectKey::video_item_key_index(track.timeline(), track.tag, address).to_path(), address));
        auto page = VideoItemKeyPage::decode_hash_checked(track.entry, bytes);
        if (!page) return std::unexpected(GcError::from(page.error()));
        return std::move(*page);
      },
      [&](const VideoItemKeyPage& leaf) { return mark_keyed(leaf.as_leaf()->entries); });
}

GcResult walk_geometry_track(const Walk& walk, const TrackContext& track, const GeometryTrack& geometry) {
  // Derives the edges from the Track; a caller that already holds them can use walk_geometry_items
  // directly.
  return walk_geometry_items(walk, track, geometry, object_graph::named(geometry));
}

GcResult walk_geometry_items(const Walk& walk, const TrackContext& track, const GeometryTrack& geometry,
                             const object_graph::Edges& children) {
  for (const object_graph::Edge& edge : children) {
    // The edge's position picks the item whose stored length is used below, so it must lie within
    // the Track's items. A mismatch means the caller passed edges of something else, hence an
    // exception and not a GcError.
    if (edge.kind != Named::GeometryIndex || edge.entry >= geometry.items.size()) {
      throw std::logic_error("gc geometry walk: a child that is not one of the Track's item indexes");
    }
    const GeometryTrackItem& item = geometry.items[edge.entry];
    // The decode reads through the connector itself and lists the addresses it went through in
    // `visited`, which is what gets marked below.
    auto index = GeometryIndex::decode(walk.connector, edge.address, item.index_length);
    if (!index) return std::unexpected(GcError::from_dataset(index.error()));
    // The modality is rebuilt from the family the index stores and must equal the Track's own
    // before any address of this index is marked.
    const std::string modality = text::cat(kGeometryModalityPrefix, index->descriptor.family.as_wire_str());
    if (modality != track.entry.modality) return std::unexpected(fail("geometry family/modality mismatch"));
    for (const Multihash& address : index->visited) walk.mark(address);
  }
  return {};
}

// Needs `named` to be the edges of `decoded` itself: the kind of an edge implies which form the
// index holds, and the dereferences in the cases below rely on that.
GcResult walk_object_index(const Walk& walk, const std::shared_ptr<const Manifest>& manifest, const TrackContext& track,
                           const Track& decoded, const object_graph::Edges& named, const VerifiedBytes& track_bytes) {
  const ObjectIndex& index = decoded.object_index;
  const TrackEntries* entries = index.get<TrackEntries>();
  // Null unless the index is an inline list of SpatialBucket entries, the one case in which
  // mark_leaf needs the list.
  const auto* spatial = entries != nullptr ? entries->get<std::vector<SpatialBucketEntry>>() : nullptr;
  bool chunked = false;
  // The init segment, an inline index's entries, or the root of its tree.
  for (const object_graph::Edge& edge : named) {
    switch (edge.kind) {
      case Named::IndexPage:
        KV_TRY(walk_paged_index(walk, track, *index.get<PagedReference>()));
        break;
      case Named::ScalarBTreePage:
        KV_TRY(walk_scalar_btree(walk, track, *index.get<ScalarBTreeReference>()));
        break;
      case Named::Track:
        KV_TRY(check_hot_overlay(walk, manifest, track, track_bytes, *index.get<ObjectIndex::HotOverlay>()));
        break;
      case Named::HotShard:
        // Read and marked with the overlay's base.
        break;
      default:
        // Takes the init segment and inline entries; a kind that no leaf list holds fails inside
        // mark_leaf.
        KV_TRY(mark_leaf(walk, track, edge, spatial, chunked));
        break;
    }
  }
  return {};
}

}  // namespace kelvora::gc
