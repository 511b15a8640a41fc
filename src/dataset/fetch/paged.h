// Read-side walks of paged Track indexes, trusted no further than their
// PagedReference: the lookup of the leaves that can hold given anchors, the
// full walk of a SpatialBucket Track with its shape audit, and the pure
// checks of a child page against its parent's descriptor. Pages are read
// one at a time with the verified read and never cached.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/track/index_page.h"
#include "protocol/track/track.h"

namespace kelvora {

class Dataset;
struct DatasetView;

namespace fetch {

// The walk's first reservation never exceeds this many entries, whatever
// total_items declares; the list grows as leaves arrive.
inline constexpr uint64_t kMaxInitialReserve = 65536;

// The leaf pages of the paged Track `track` (of `modality`, indexed by
// `reference`) whose subtrees can hold one of `anchors`, depth first, the
// rightmost qualifying child first. Reads at most page_count pages; checks
// each page's level and each internal page's width and child bounds. Does
// not compare the reference's totals with what it read.
//
// Each reader here has a form reading through `view`, a view of the handle
// pinned for a whole read, and one pinning the installed view.
Result<std::vector<IndexPage>, DatasetError> paged_track_lookup(const Dataset& dataset, const Track& track,
                                                                const ModalityTag& modality,
                                                                const PagedReference& reference,
                                                                const std::set<uint64_t>& anchors);
Result<std::vector<IndexPage>, DatasetError> paged_track_lookup(const DatasetView& view, const Track& track,
                                                                const ModalityTag& modality,
                                                                const PagedReference& reference,
                                                                const std::set<uint64_t>& anchors);

// Every SpatialBucketEntry of the SpatialBucket Track at `track`, inline
// (no page read) or paged (breadth first, so in the leaves' left-to-right
// order), with the walk ending at exactly the declared page count, item
// count and height. The Track is read verified and not cached.
Result<std::vector<SpatialBucketEntry>, DatasetError> walk_spatial_track(const Dataset& dataset, const Multihash& track,
                                                                         const ModalityTag& modality);
Result<std::vector<SpatialBucketEntry>, DatasetError> walk_spatial_track(const Dataset& dataset,
                                                                         const DatasetView& view,
                                                                         const Multihash& track,
                                                                         const ModalityTag& modality);

// Receives each leaf of a Fragment walk with its address, left to right.
using FragmentLeafCollector = std::function<void(const Multihash& address, std::vector<FragmentEntry>& entries)>;

// What a Fragment walk learned of one leaf page it read: enough to account
// for the same page met again in another tree of the same modality without
// reading it, since a page is the bytes its address names.
struct WalkedFragmentLeaf {
  uint64_t items = 0;
  // The page's declared extent equals its entries' extent.
  bool extent_matches = false;
  // The page's summary as its parent should describe it.
  std::optional<IndexChild> summary;
};
using WalkedFragmentLeaves = std::unordered_map<Multihash, WalkedFragmentLeaf>;

// Every leaf of the paged Fragment index `reference` (pages under the
// Dataset's Timeline and `modality`), breadth first, bounded and audited
// like walk_spatial_track. Returns whether every page's declared extent
// matches its entries and every child matches its parent's descriptor; a
// mismatch there does not fail the walk.
//
// `learned`, when given, receives the record of every leaf read. A leaf of
// `known` (recorded by a walk under the same modality) met at the leaf
// level is accounted from its record instead: counted against the page
// budget, its items and its consistency taken as read, and not handed to
// `collect`. The first page queued at the leaf level is always read, so the
// walk's height is observed as a full walk observes it.
Result<bool, DatasetError> walk_fragment_track(const Dataset& dataset, const ModalityTag& modality,
                                               const PagedReference& reference, const FragmentLeafCollector& collect,
                                               WalkedFragmentLeaves* learned = nullptr,
                                               const WalkedFragmentLeaves* known = nullptr);
Result<bool, DatasetError> walk_fragment_track(const DatasetView& view, const ModalityTag& modality,
                                               const PagedReference& reference, const FragmentLeafCollector& collect,
                                               WalkedFragmentLeaves* learned = nullptr,
                                               const WalkedFragmentLeaves* known = nullptr);

// The entries of the Fragment leaf page `address` (under the Dataset's
// Timeline and `modality`), read verified; any other page is refused.
Result<std::vector<FragmentEntry>, DatasetError> read_fragment_leaf(const Dataset& dataset, const ModalityTag& modality,
                                                                    const Multihash& address);
Result<std::vector<FragmentEntry>, DatasetError> read_fragment_leaf(const DatasetView& view,
                                                                    const ModalityTag& modality,
                                                                    const Multihash& address);

}  // namespace fetch

namespace pager {

// The smallest start and largest end over a page's entries: t_start/t_end
// of Fragment, SpatialBucket and TimeBatch leaves, t_start and the
// saturated t_start + duration of VideoItem leaves, the saturated anchor + 1
// of Unbucketed leaves, the children's bounds of an internal page. None for
// a page without entries and for GraphPage leaves.
std::optional<std::pair<uint64_t, uint64_t>> entries_extent(const IndexPage& page);

// Whether `descriptor` is exactly the summary of `child` stored at
// `address`: bounds, item count, address and both spatial keys. False for an
// internal child whose children's counts overflow 64 bits.
bool check_child_summary(const IndexChild& descriptor, const Multihash& address, const IndexPage& child);
// The same against a summary already taken; false for none.
bool summary_matches(const IndexChild& descriptor, const std::optional<IndexChild>& summary);

}  // namespace pager
}  // namespace kelvora
