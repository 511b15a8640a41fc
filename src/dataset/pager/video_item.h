// The indexes of VideoItem Tracks: the key tree (by item_key) and the time
// tree (by start) over a Track's items, the relative Fragment index inside
// one VideoItem, their builds and audits, and the copy-on-write updates
// that take an item out of and put one into existing trees. Nothing here
// writes the store: pages come back to the caller to queue.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/fetch/page_reads.h"
#include "dataset/pager/pager.h"
#include "protocol/registry/registry.h"
#include "protocol/track/index_page.h"
#include "protocol/track/video_item.h"

namespace kelvora::pager {

// The write fan-out of the VideoItem publish.
inline constexpr uint32_t VIDEO_ITEM_WRITE_FANOUT = 256;


// --- Key index --------------------------------------------------------------

// What a key page covers: its first and last keys and its item count.
struct KeyRange {
  ItemKey first_key;
  ItemKey last_key;
  uint64_t item_count = 0;
  friend bool operator==(const KeyRange&, const KeyRange&) = default;
};

// The key range of a decoded page; an empty page or an item count past
// 64 bits is refused.
Result<KeyRange, DatasetError> key_range(const VideoItemKeyPage& page);

// The inline list (starts relative to the Track's base) or a paged tree.
struct VideoItemKeyBuild {
  VideoItemKeyIndex index;
  std::vector<PageBody> pages;
};

// One internal key level: a child per page built, the pages, and the child
// count of the widest page.
struct VideoItemKeyLevel {
  std::vector<KeyChild> children;
  std::vector<PageBody> pages;
  uint32_t widest = 0;
};

// Sorts the entries stably into key order and checks each key's length,
// duration, start (not before `base`), end within 64 bits and strict order.
Result<std::vector<VideoItemKeyEntry>, DatasetError> check_video_item_key_entries(
    std::vector<VideoItemKeyEntry> entries, uint64_t base);
// Key lengths, first <= last, non-zero counts, strictly ordered and disjoint.
Result<void, DatasetError> check_video_item_key_children(const std::vector<KeyChild>& children);
// Inline while the list encodes to at most INLINE_INDEX_BOUND bytes, else a
// tree of greedily packed key pages at `fanout`, audited before return.
Result<VideoItemKeyBuild, DatasetError> build_video_item_key_index(std::vector<VideoItemKeyEntry> entries,
                                                                   uint64_t base, uint32_t fanout);
// Groups checked children, in order, into internal pages of at most
// `fanout` children whose encodings fit `target` (greedy).
Result<VideoItemKeyLevel, DatasetError> build_video_item_key_level(const std::vector<KeyChild>& children,
                                                                   uint32_t fanout, uint64_t target);
// Checks a built key tree against its reference: `produced` pages, the
// bodies' hashes and encodings, a walk from the root for cycles, holes and
// descriptors, and the declared totals against `entry_count`.
Result<void, DatasetError> audit_video_item_key_tree(const PagedReference& reference,
                                                     const std::vector<PageBody>& bodies, uint64_t produced,
                                                     uint64_t entry_count);

// --- Time index and relative Fragments ----------------------------------

struct VideoItemTimeBuild {
  VideoItemTimeIndex index;
  std::vector<PageBody> pages;
};

struct VideoItemFragmentBuild {
  VideoItemFragments index;
  std::vector<PageBody> pages;
};

// The entries in time order (start, then key, then address), each non-empty
// with a key of 1 to 255 bytes, no two overlapping.
Result<std::vector<VideoItemEntry>, DatasetError> check_video_item_time_entries(std::vector<VideoItemEntry> entries);
// The time leaf of `entries` (already in time order) under `modality`.
IndexPage video_item_time_leaf(const std::string& modality, std::span<const VideoItemEntry> entries);
Result<VideoItemTimeBuild, DatasetError> build_video_item_time_index(const std::string& modality, uint64_t base,
                                                                     std::vector<VideoItemEntry> entries,
                                                                     uint32_t fanout);
Result<VideoItemFragmentBuild, DatasetError> build_video_item_fragment_index(const std::string& modality,
                                                                             uint64_t duration,
                                                                             std::vector<FragmentEntry> fragments);
// Between 1 and `fanout` children, each t_min after the previous t_min and
// not before the previous t_max.
Result<void, DatasetError> check_video_item_time_children(const Multihash& address,
                                                          const std::vector<IndexChild>& children, uint32_t fanout);
// A fetched time page against what points at it: the root (`descriptor`
// absent) must cover the Track's times and hold its item count, any other
// page the times and count of its parent's descriptor. A page's count is its
// entries, or its children's counts summed.
Result<void, DatasetError> check_video_item_time_page(const IndexPage& page, const Multihash& address,
                                                      const KeyedTrack& track, const PagedReference& reference,
                                                      const std::optional<IndexChild>& descriptor);

// --- Copy-on-write updates ------------------------------------------------

// One operation on both trees: take out the item with exactly this tuple,
// or put in this new item.
struct VideoItemUpdate {
  enum class Kind : uint8_t { Remove, Insert };
  Kind kind = Kind::Insert;
  VideoItemEntry entry;
};

// The tree being updated: the Track it belongs to (its key and modality),
// its declared reference, the Track's coverage (time tree root), the write
// fan-out and the page byte target.
struct VideoItemUpdateContext {
  Connector& connector;
  const ResolvedTrackEntry& track;
  PagedReference reference;
  std::pair<uint64_t, uint64_t> coverage;
  uint32_t write_fanout = VIDEO_ITEM_WRITE_FANOUT;
  uint64_t target = PAGE_BOUND;
};

// What stands in place of the page an update was given, the pages written
// (children first), the old pages replaced, the entries removed and
// inserted, and the widest internal page written.
template <class Descriptor>
struct VideoItemStep {
  std::vector<Descriptor> descriptors;
  std::vector<PageBody> pages;
  uint64_t replaced = 0;
  uint64_t removed = 0;
  uint64_t inserted = 0;
  uint32_t widest = 0;
};
using VideoItemKeyStep = VideoItemStep<KeyChild>;
using VideoItemTimeStep = VideoItemStep<IndexChild>;

// Applies `updates` below the page `address` of height `height` (1 at the
// leaves), which its parent describes as `expected` (none at the root, where
// the reference and coverage stand in). Reads and rewrites only the pages on
// the routed paths; every page read is checked against its descriptor and
// its level. Walks with an explicit stack, whatever the declared height.
Result<VideoItemKeyStep, DatasetError> update_video_item_key_index(const VideoItemUpdateContext& context,
                                                                   const Multihash& address, uint32_t height,
                                                                   const std::optional<KeyChild>& expected,
                                                                   std::vector<VideoItemUpdate> updates);
Result<VideoItemTimeStep, DatasetError> update_video_item_time_index(const VideoItemUpdateContext& context,
                                                                     const Multihash& address, uint32_t height,
                                                                     const std::optional<IndexChild>& expected,
                                                                     std::vector<VideoItemUpdate> updates);

}  // namespace kelvora::pager

namespace kelvora::video_item {

// Both outer indexes must report the same (item_key, start, duration,
// address) for one item.
Result<void, DatasetError> check_outer_indexes_agree(const VideoItemEntry& by_key, const VideoItemEntry& by_time);

// "[97, 98]" for the key ab.
std::string key_text(const ItemKey& key);

// The order of item keys: byte by byte, a prefix first.
inline bool key_less(const ItemKey& a, const ItemKey& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace kelvora::video_item
