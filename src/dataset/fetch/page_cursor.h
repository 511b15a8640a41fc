// The IndexPage form of the tree cursor: a walk of a paged index from the
// root its PagedReference names, each page read through a page source (a
// verified read and the decode of one IndexPage tree form), its leaves
// handed over one by one. It trusts the tree no further than the reference:
// it reads at most page_count pages, places each page against tree_height
// (or within a margin below it) and refuses an internal page wider than
// fanout. A walk says how it descends (order, the children it wants, its
// own checks of a page) and in which words the tree's refusals reach its
// caller; what it does with a leaf is its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/fetch/tree_cursor.h"
#include "dataset/fetch/tree_forms.h"
#include "protocol/track/index_page.h"
#include "protocol/track/track.h"

namespace kelvora {

class Connector;
struct DatasetView;
struct GetResult;

namespace fetch {

using IndexTreeCursor = TreeCursor<IndexPageForm, DatasetError>;

// One page the cursor has read and placed.
using PageVisit = IndexTreeCursor::Visit;
// A page as a source yields it: decoded for the walk or shared from a cache.
using LoadedPage = IndexTreeCursor::Loaded;

// The leaf's entries of `Entry`; none for another leaf or an internal page.
template <class Entry>
const std::vector<Entry>* leaf_entries(const PageVisit& visit) {
  return std::get_if<std::vector<Entry>>(&visit.page->entries);
}
// The same entries, moved out of a page the visit owns (a shared, cached
// page is copied).
template <class Entry>
std::optional<std::vector<Entry>> take_leaf_entries(const PageVisit& visit) {
  if (visit.owned != nullptr) {
    auto* list = std::get_if<std::vector<Entry>>(&visit.owned->entries);
    if (list == nullptr) return std::nullopt;
    return std::move(*list);
  }
  const auto* list = leaf_entries<Entry>(visit);
  if (list == nullptr) return std::nullopt;
  return *list;
}

// Reads, verifies and decodes the page at an address.
using PageSource = std::function<Result<LoadedPage, DatasetError>(const Multihash& address)>;

// How one walk descends a tree, and the words of its refusals.
struct Descent {
  // Breadth first hands leaves over in index order.
  using Order = TreeOrder;
  Order order = Order::BreadthFirst;
  enum class Placement : uint8_t {
    // Each page at the level its kind has under tree_height
    // (pager::check_page_level).
    Level,
    // No page deeper than tree_height + 2, checked before it is read: the
    // collector's bound, which holds no page to its level.
    Margin,
  };
  Placement placement = Placement::Level;
  // The refusal of a page past the declared page_count; none reads without
  // a page budget, for a walk that follows one path from the root, which
  // the level rule bounds by tree_height.
  std::function<DatasetError(const PagedReference& reference)> over_budget = {};
  // The refusal of an internal page with more children than fanout; none
  // holds no page to the fanout.
  std::function<DatasetError(const Multihash& page, size_t children, const PagedReference& reference)> too_wide = {};
  // The refusal of a page past the margin, at `depth` (Placement::Margin).
  std::function<DatasetError(uint64_t depth)> too_deep = {};
  // Checks of a placed page before its children are used (descriptors,
  // extents, ordering); none accepts every page.
  std::function<Result<void, DatasetError>(const PageVisit& page)> check = {};
  // Checks of an internal page's children once its width is checked
  // (their order, their bounds); none accepts any.
  std::function<Result<void, DatasetError>(const PageVisit& page, const std::vector<IndexChild>& children)> children = {};
  // Whether to descend into a child of an internal page; none descends
  // into every child.
  std::function<Result<bool, DatasetError>(const PageVisit& parent, const IndexChild& child)> descend = {};
  // Whether next() also hands over internal pages (after their children
  // are queued), for walks that audit them.
  bool internal_pages = false;
  // Pages read together on several threads, and the reads in flight at
  // once, for a breadth-first walk; pages are still placed and handed over
  // in queue order.
  size_t window = 1;
  size_t in_flight = 1;
  // The next window read on the runtime while the walk takes the last
  // (TreeCursor's read_ahead, whose conditions hold for a walk without
  // peek or drop over a source that always yields a page).
  bool read_ahead = false;
};

// The refusals of the full walks ("paged track walk ...") and of the walks
// that read only the subtrees holding some anchors ("paged track lookup
// ...", the short fanout text).
DatasetError walk_over_budget(const PagedReference& reference);
DatasetError walk_too_wide(const Multihash& page, size_t children, const PagedReference& reference);
DatasetError lookup_over_budget(const PagedReference& reference);
DatasetError lookup_too_wide(const Multihash& page, size_t children, const PagedReference& reference);
// A child of an internal page whose bounds are empty, refused by the walks
// that choose children by their bounds.
DatasetError empty_child_bounds(const Multihash& page, const IndexChild& child);

// The tree cursor over an IndexPage tree, bounded by its reference.
class PageCursor {
 public:
  PageCursor(const PagedReference& reference, Descent descent, PageSource source);
  PageCursor(const PageCursor&) = delete;
  PageCursor& operator=(const PageCursor&) = delete;

  // The next leaf (or, for a descent that asks for them, the next page);
  // nullptr once the tree is walked. The visit stays valid until the next
  // call; a refusal ends the walk.
  Result<const PageVisit*, DatasetError> next();

  uint64_t pages_read() const { return cursor_.pages_read(); }
  // Counts `pages` the walk accounts for without reading them (a subtree it
  // has already walked) against the page budget.
  void charge(uint64_t pages) { cursor_.charge(pages); }
  // The deepest level of a page read so far.
  uint32_t deepest() const { return deepest_; }
  // Once next() gave nullptr after a full walk: the walk collected `items`
  // leaf entries and read exactly the tree the reference declares, in
  // pages, items and height.
  Result<void, DatasetError> check_complete(uint64_t items) const;

 private:
  // The reference's bounds and the walk's words, as the tree cursor takes
  // them.
  IndexTreeCursor::Descent tree_descent();
  // Places a page read at its level and checks it and its children.
  Result<void, DatasetError> place(const PageVisit& visit);

  const PagedReference& reference_;
  Descent descent_;
  uint32_t deepest_ = 0;
  IndexTreeCursor cursor_;
};

namespace page_source {

// Pages of a Track's index under the view's Timeline and `tag`, read with
// the verified read ("index page") and decoded under `object_kind`, their
// modality held against `modality`: "decode index page {}: {}". Every page
// of a walk is read through the one pinned `view`.
PageSource track(std::shared_ptr<const DatasetView> view, const ModalityTag& tag, ObjectKind object_kind,
                 std::string modality);
// The same pages read through `connector` with the index page read ceiling
// (a larger object is refused before it is hashed), decoded as the Track
// `entry` says.
PageSource bounded_track(Connector& connector, const Multihash& timeline, const ModalityTag& tag,
                         const ResolvedTrackEntry& entry);
// Pages of a typed-array field's Track: verified read, the compatibility
// size limit, decoded under `object_kind`, modality held against
// `modality`.
PageSource typed_array(std::shared_ptr<const DatasetView> view, const ModalityTag& tag, ObjectKind object_kind,
                       std::string modality);
// Pages of a paged VideoItem time index, read under the VideoItem page cap
// ("VideoItem time page") and decoded as the VideoItem Track `entry` says.
PageSource video_item_time(std::shared_ptr<const DatasetView> view, const ModalityTag& tag,
                           const ResolvedTrackEntry& entry);

// A page of a paged VideoItem time index, read as video_item_time does;
// `size` receives its stored length.
Result<IndexPage, DatasetError> video_item_time_page(const DatasetView& view, const ModalityTag& tag,
                                                     const ResolvedTrackEntry& entry, const Multihash& address,
                                                     size_t& size);
// The page of a VideoItem's Fragment index at `key`, read under the VideoItem
// page cap ("VideoItem Fragment page") and decoded for the VideoItem Track
// `entry`: "decode VideoItem Fragment page {}: {}". `size` receives the
// page's stored length.
Result<IndexPage, DatasetError> video_item_fragments(Connector& connector, std::string_view key,
                                                     const ResolvedTrackEntry& entry, const Multihash& address,
                                                     size_t& size);

}  // namespace page_source

// How a page of each IndexPage tree form is checked and decoded once its
// bytes are in hand, for walks and writers that fetch the bytes themselves.
namespace page_form {

// A page of a Track's index reached through `entry`, as the whole get the
// walk issued returned it: the bytes must hash to `address` (the address
// the backend took while reading them stands for hashing them again) and
// decode under the entry's Object kind and modality. With `payloads`, a
// Fragment leaf's payloads go there instead of into the page
// (IndexPage::decode with payloads).
Result<IndexPage, TrackResolutionError> track(const ResolvedTrackEntry& entry, const Multihash& address,
                                              const GetResult& got, std::vector<FragmentPayload>* payloads = nullptr);
// A page of a VideoItem's Fragment index, reached through the VideoItem
// Track `entry`.
Result<IndexPage, TrackResolutionError> video_item_fragments(const ResolvedTrackEntry& entry, const Multihash& address,
                                                             ByteView bytes);
// Bytes a verified read has already compared with `address`, decoded under
// `object_kind` and held to `modality`: "decode index page {}: {}".
Result<IndexPage, DatasetError> hash_checked(ObjectKind object_kind, std::string_view modality,
                                             const Multihash& address, ByteView bytes);
Result<IndexPage, DatasetError> hash_checked(const ResolvedTrackEntry& entry, const Multihash& address, ByteView bytes);
// The same for a page of a VideoItem time index: "decode VideoItem time
// page {}: {}".
Result<IndexPage, DatasetError> video_item_time(const ResolvedTrackEntry& entry, const Multihash& address,
                                                ByteView bytes);

}  // namespace page_form

}  // namespace fetch
}  // namespace kelvora
