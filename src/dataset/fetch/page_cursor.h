// The one cursor over a paged index tree: it descends from the root its
// PagedReference names, reads each page through a page source (a verified
// read and the decode of one tree form), and hands the walk its leaves one
// by one. It trusts the tree no further than the reference: it reads at
// most page_count pages, places each page against tree_height (or within a
// margin below it) and refuses an internal page wider than fanout. A walk
// says how it descends (order, the children it wants, its own checks of a
// page) and in which words the tree's refusals reach its caller; what it
// does with a leaf is its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/track/index_page.h"
#include "protocol/track/track.h"

namespace kelvora {

class Connector;
class Dataset;

namespace fetch {

// One page the cursor has read and placed.
struct PageVisit {
  Multihash address;
  // Pages between the root and this page (0 for the root).
  uint32_t level = 0;
  // What the parent page says of this page; none for the root.
  std::optional<IndexChild> descriptor;

  const IndexPage& page() const { return shared ? *shared : owned; }
  bool leaf() const { return page().kind() == PageKind::Leaf; }
  // The leaf's entries of `Entry`, none for another leaf or an internal
  // page. The mutable form moves out of a page the visit owns; a shared
  // (cached) page is copied.
  template <class Entry>
  const std::vector<Entry>* entries() const {
    return std::get_if<std::vector<Entry>>(&page().entries);
  }
  template <class Entry>
  std::optional<std::vector<Entry>> take_entries() {
    if (shared) {
      const auto* list = std::get_if<std::vector<Entry>>(&shared->entries);
      if (list == nullptr) return std::nullopt;
      return *list;
    }
    auto* list = std::get_if<std::vector<Entry>>(&owned.entries);
    if (list == nullptr) return std::nullopt;
    return std::move(*list);
  }

  // A page the source decoded for this walk alone, or one it shares with a
  // cache.
  IndexPage owned;
  std::shared_ptr<const IndexPage> shared;
};

// A page as a source yields it: decoded for the walk or shared from a cache.
struct LoadedPage {
  LoadedPage(IndexPage page) : owned(std::move(page)) {}                         // NOLINT(google-explicit-constructor)
  LoadedPage(std::shared_ptr<const IndexPage> page) : shared(std::move(page)) {}  // NOLINT(google-explicit-constructor)
  IndexPage owned;
  std::shared_ptr<const IndexPage> shared;
};

// Reads, verifies and decodes the page at an address.
using PageSource = std::function<Result<LoadedPage, DatasetError>(const Multihash& address)>;

// How one walk descends a tree, and the words of its refusals.
struct Descent {
  enum class Order : uint8_t {
    // Level by level, each level left to right: leaves arrive in index order.
    BreadthFirst,
    // Depth first, leaves left to right.
    DepthFirst,
    // Depth first, the rightmost child's subtree first.
    DepthFirstRightmost,
  };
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

class PageCursor {
 public:
  PageCursor(const PagedReference& reference, Descent descent, PageSource source);

  // The next leaf (or, for a descent that asks for them, the next page);
  // nullptr once the tree is walked. The visit stays valid until the next
  // call; a refusal ends the walk.
  Result<PageVisit*, DatasetError> next();

  uint64_t pages_read() const { return pages_read_; }
  // Counts `pages` the walk accounts for without reading them (a subtree it
  // has already walked) against the page budget.
  void charge(uint64_t pages) {
    if (__builtin_add_overflow(pages_read_, pages, &pages_read_)) pages_read_ = UINT64_MAX;
  }
  // The deepest level of a page read so far.
  uint32_t deepest() const { return deepest_; }
  // Once next() gave nullptr after a full walk: the walk collected `items`
  // leaf entries and read exactly the tree the reference declares, in
  // pages, items and height.
  Result<void, DatasetError> check_complete(uint64_t items) const;

 private:
  struct Pending {
    Multihash address;
    uint32_t level = 0;
    std::optional<IndexChild> descriptor;
  };

  const PagedReference& reference_;
  Descent descent_;
  PageSource source_;
  std::deque<Pending> pending_;
  std::optional<PageVisit> current_;
  uint64_t pages_read_ = 0;
  uint32_t deepest_ = 0;
};

namespace page_source {

// Pages of a Track's index under the Dataset's Timeline and `tag`, read with
// the verified read ("index page") and decoded under `object_kind`, their
// modality held against `modality`: "decode index page {}: {}".
PageSource track(const Dataset& dataset, const ModalityTag& tag, ObjectKind object_kind, std::string modality);
// The same pages read through `connector` with the index page read ceiling
// (a larger object is refused before it is hashed), decoded as the Track
// `entry` says.
PageSource bounded_track(Connector& connector, const Multihash& timeline, const ModalityTag& tag,
                         const ResolvedTrackEntry& entry);
// Pages of a typed-array field's Track: verified read, the compatibility
// size limit, decoded under `object_kind`, modality held against
// `modality`.
PageSource typed_array(const Dataset& dataset, const ModalityTag& tag, ObjectKind object_kind, std::string modality);
// Pages of a paged VideoItem time index, read under the VideoItem page cap
// ("VideoItem time page") and decoded as the VideoItem Track `entry` says.
PageSource video_item_time(const Dataset& dataset, const ModalityTag& tag, const ResolvedTrackEntry& entry);

// A page of a paged VideoItem time index, read as video_item_time does;
// `size` receives its stored length.
Result<IndexPage, DatasetError> video_item_time_page(const Dataset& dataset, const ModalityTag& tag,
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

// A page of a Track's index reached through `entry`: the bytes must hash to
// `address` and decode under the entry's Object kind and modality.
Result<IndexPage, TrackResolutionError> track(const ResolvedTrackEntry& entry, const Multihash& address, ByteView bytes);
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
