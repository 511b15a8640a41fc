// Copy-on-write appends to paged index trees: only the pages on the paths
// that receive new entries are read and rewritten (plus split siblings and
// any levels added above the old root); every other page keeps its address.
// Nothing is written to the store: the pages come back to the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "connector/connector.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/pager.h"
#include "protocol/registry/registry.h"
#include "protocol/track/index_page.h"
#include "protocol/track/track.h"

namespace kelvora::pager {

// The write fan-out of SpatialBucket appends.
inline constexpr uint32_t SPATIAL_APPEND_FANOUT = 256;

// The canonical bytes of a page; "encoding an index page: {}" otherwise.
inline Result<std::vector<uint8_t>, DatasetError> encode_index_page(const IndexPage& page) { return encode_page(page); }

// What now stands in place of one subtree's root (one or more Internal
// entries, in order), the pages written (children before parents), the old
// pages read and replaced, and the widest internal page written.
struct DescentResult {
  std::vector<IndexChild> entries;
  std::vector<PageBody> pages;
  uint64_t replaced = 0;
  uint32_t widest = 0;
};

// The new reference of an appended tree and the pages to store.
struct CopyOnWriteAppend {
  PagedReference reference;
  std::vector<PageBody> pages;
};

// The index of a SpatialBucket Track after an append: inline or paged, its
// time coverage, and the pages to store (none for an inline result).
struct SpatialAppend {
  ObjectIndex index;
  ResolvedTrackEntry::Coverage coverage;
  std::vector<PageBody> pages;
};

// Descends from the page `address` at `height` (1 at the leaves) with the
// entries routed to it, in leaf order, merging them into the leaves they
// fall into. Pages are read through `connector` from the namespace of
// `track`, bounded by the read ceiling and verified; never from a cache.
Result<DescentResult, DatasetError> descend_copy_on_write(Connector& connector, const ResolvedTrackEntry& track,
                                                          const Multihash& address, uint32_t height,
                                                          std::vector<FragmentEntry> entries,
                                                          const PagedReference& reference, uint32_t write_fanout);
Result<DescentResult, DatasetError> descend_copy_on_write(Connector& connector, const ResolvedTrackEntry& track,
                                                          const Multihash& address, uint32_t height,
                                                          std::vector<SpatialBucketEntry> entries,
                                                          const PagedReference& reference, uint32_t write_fanout);
Result<DescentResult, DatasetError> descend_copy_on_write(Connector& connector, const ResolvedTrackEntry& track,
                                                          const Multihash& address, uint32_t height,
                                                          std::vector<TypedArrayEntry> entries,
                                                          const PagedReference& reference, uint32_t write_fanout);

// Appends entries (in any order) to the paged tree `reference` names:
// descends from the root, grows levels above it while more than one page
// stands at the top, and derives the new reference.
Result<CopyOnWriteAppend, DatasetError> append_copy_on_write(Connector& connector, const ResolvedTrackEntry& track,
                                                             std::vector<FragmentEntry> entries,
                                                             const PagedReference& reference, uint32_t write_fanout);
Result<CopyOnWriteAppend, DatasetError> append_copy_on_write(Connector& connector, const ResolvedTrackEntry& track,
                                                             std::vector<TypedArrayEntry> entries,
                                                             const PagedReference& reference, uint32_t write_fanout);

// Appends SpatialBucket entries to an inline index (rebuilt whole, paged
// once it passes the inline bound) or a paged one (copy-on-write at
// SPATIAL_APPEND_FANOUT).
Result<SpatialAppend, DatasetError> append_spatial(Connector& connector, const ResolvedTrackEntry& track,
                                                   const ObjectIndex& index, ResolvedTrackEntry::Coverage coverage,
                                                   std::vector<SpatialBucketEntry> entries);

}  // namespace kelvora::pager
