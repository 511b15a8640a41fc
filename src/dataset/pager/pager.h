// Paged index trees: the choice between a Track's inline object index and a
// tree of IndexPage objects, leaf packing under the page bound, internal
// levels, and the audit every built tree passes before it is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/track/index_page.h"
#include "protocol/track/track.h"

namespace kelvora::pager {

// The inline form stays while its encoding is at most this many bytes.
inline constexpr uint64_t INLINE_INDEX_BOUND = 1048576;
// Encoded size bound of a leaf built from a full entry list; also the target
// size of internal pages.
inline constexpr uint64_t PAGE_BOUND = 16384;
// Grouping limit of internal levels in an initial build.
inline constexpr uint32_t INITIAL_FANOUT = 256;
// Hard cap of an internal page written copy-on-write.
inline constexpr uint64_t COPY_ON_WRITE_PAGE_CAP = 65536;

// One stored page: its canonical bytes and their hash.
struct PageBody {
  Multihash address;
  std::vector<uint8_t> bytes;
  friend bool operator==(const PageBody&, const PageBody&) = default;
};

// One built page with its address.
struct LevelNode {
  IndexPage page;
  Multihash address;
};

// A Track's new object index: the inline entry list (no pages) or a paged
// reference with the pages to store, leaves first and the root last.
struct BuiltIndex {
  ObjectIndex index;
  std::vector<PageBody> pages;
};

// One internal level: its pages in order, their bodies, and the child count
// of the widest of them.
struct InternalLevel {
  std::vector<LevelNode> level;
  std::vector<PageBody> pages;
  uint32_t widest = 0;
};

// Builds the leaf page holding entries [start, start + count) of a sorted list.
using LeafBuilder = std::function<Result<IndexPage, DatasetError>(size_t start, size_t count)>;

// "encoding an index page: {}"; the page's canonical bytes otherwise.
Result<std::vector<uint8_t>, DatasetError> encode_page(const IndexPage& page);

// The exact length of page.encode(), computed without encoding; none when
// the encoder would refuse the page and for VideoItem leaves.
std::optional<uint64_t> page_encoded_len(const IndexPage& page);

// page_encoded_len of the page a build makes of a non-empty sorted run
// (spatial_leaf_page's leaf, build_internal_levels' internal page), without
// building it; none where page_encoded_len has none and for an empty run.
std::optional<uint64_t> spatial_leaf_len(const std::string& modality, std::span<const SpatialBucketEntry> run);
std::optional<uint64_t> internal_len(const std::string& modality, std::span<const IndexChild> run);

// page_encoded_len, or the length of the encoding where it has none (an
// encoder failure is "encoding an index page: {}").
Result<uint64_t, DatasetError> measure_page(const IndexPage& page);

// Groups `children` (in order) into one level of internal pages, each at most
// `fanout` children and spread evenly over the fewest pages whose encodings
// fit `target`; a one-child page over `cap` fails.
Result<InternalLevel, DatasetError> build_internal_levels(const std::string& modality,
                                                          const std::vector<IndexChild>& children, uint32_t fanout,
                                                          uint64_t target, uint64_t cap);

// Builds the leaf page of the first `count` entries of the remaining run.
using RunBuilder = std::function<Result<IndexPage, DatasetError>(size_t count)>;

// The longest run of the `n` (at least 1) remaining entries whose leaf page
// encodes to at most PAGE_BOUND: probes of 2, 4, 8, ... entries, then a
// binary search. A first entry alone over the bound is refused.
Result<size_t, DatasetError> longest_leaf_run(size_t n, const RunBuilder& leaf);

// The encoded length of the leaf page of the first `count` remaining entries.
using RunMeasure = std::function<Result<uint64_t, DatasetError>(size_t count)>;
// longest_leaf_run over lengths measured without building each probe.
Result<size_t, DatasetError> longest_measured_run(size_t n, const RunMeasure& measure);

// Cuts `count` sorted entries into leaves greedily from the front, each the
// longest run whose page fits PAGE_BOUND, then builds the internal levels
// of an initial build, the reference (total_items = count) and audits the
// tree. An empty list is Config.
Result<BuiltIndex, DatasetError> build_paged(const std::string& modality, size_t count, const LeafBuilder& leaf);

// Checks a built tree against its reference: bodies against pages, hashes
// and encodings, then a breadth-first walk from the root for holes, repeats,
// unreachable pages and the declared counts.
Result<void, DatasetError> audit_tree(const PagedReference& reference, const std::vector<PageBody>& bodies,
                                      const std::vector<IndexPage>& pages, uint64_t supplied_items);

// "Index Page child item count overflowed".
DatasetError child_count_overflow_error();

// The child descriptor of each node of a level, in order; a count that
// overflows is refused.
Result<std::vector<IndexChild>, DatasetError> level_summaries(const std::vector<LevelNode>& level);

// A level of `level_size` nodes must produce fewer above it.
Result<void, DatasetError> check_level_converges(uint64_t level_size, uint64_t produced);

// The largest value in [a, b] that fits, given that `a` fits and that a
// longer run never fits where a shorter one does not.
template <class Fits>
Result<size_t, DatasetError> largest_fitting_between(size_t a, size_t b, const Fits& fits) {
  while (a < b) {
    const size_t m = a + (b - a + 1) / 2;
    if (KV_TRY(fits(m))) {
      a = m;
    } else {
      b = m - 1;
    }
  }
  return a;
}

}  // namespace kelvora::pager
