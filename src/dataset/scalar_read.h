// Scalar column reads: every value of one scalar field inside a window of
// anchors, from its cold ScalarBucket Track (standalone buckets read whole,
// packed buckets read as coalesced verified ranges of their packs, or sliced
// from a pack read whole once when that takes far fewer requests) with the
// field's typed hot overlay laid on top.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "core/modality.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/query_filter.h"
#include "dataset/scalar_value.h"
#include "dataset/tombstone/set.h"
#include "protocol/scalar/scalar_index.h"

namespace kelvora {

class Dataset;

namespace scalar_read {

// Anchor -> value, ascending.
using Column = std::map<uint64_t, ScalarValue>;

// A set of anchors as one bit per anchor from `base` on.
struct AnchorBits {
  uint64_t base = 0;
  std::vector<uint64_t> words;

  bool contains(uint64_t anchor) const;
  // Whether an anchor in [lo, hi] is set; looks at every word of the range.
  bool any_in(uint64_t lo, uint64_t hi) const;
};

// `anchors` as bits when they lie close enough together for the bits to take
// no more than a few words per anchor; null otherwise.
std::shared_ptr<const AnchorBits> anchor_bits(const std::set<uint64_t>& anchors);

// Which rows a column read keeps.
struct ColumnAdmission {
  // [start, end)
  uint64_t start = 0;
  uint64_t end = 0;
  // Only these anchors when set.
  const std::set<uint64_t>* allowed = nullptr;
  // Dropped; null for none.
  std::shared_ptr<const TombstoneSet> tombstoned;
  // The anchors of `allowed` when set, looked up instead of it.
  std::shared_ptr<const AnchorBits> allowed_bits;

  bool admits(uint64_t anchor) const;
};

// Packed buckets of one batch: at most this many entries...
inline constexpr size_t kMaxBatchEntries = 1024;
// ...and at most this many 1024-byte-aligned bytes of their merged ranges
// (unless a single entry alone is larger).
inline constexpr uint64_t kMaxBatchAlignedBytes = 1048576;

// Stores `value` under `anchor`, replacing an earlier value, unless the
// admission drops the anchor. Config "scalar column row limit exceeded" once
// `column` holds more than `row_limit` anchors.
Result<void, DatasetError> push_column_row(Column& column, const ColumnAdmission& admission, uint64_t row_limit,
                                           uint64_t anchor, const ScalarValue& value);

// The cold part of a column read: `entries` of a Track of `modality`, in
// order, decoded as `type` and pushed into `column`. Entries outside the
// window, or holding no allowed anchor in [t_start, t_end], are not read.
// Standalone buckets the object cache lacks are read a window ahead, up to
// 32 at a time on the current runtime (in order on the calling thread when
// there is none), and reported in entry order: a bucket whose early read
// failed is read again when its entry comes. Packed buckets are read one
// request at a time. A pack whose batches would take many range requests is
// read whole and verified once (through the Dataset's object cache), when
// it is small enough; if that read fails, it is read in ranges.
Result<void, DatasetError> read_entries(const Dataset& dataset, const ModalityTag& modality, ScalarType type,
                                        std::span<const ScalarBucketEntry> entries, const ColumnAdmission& admission,
                                        uint64_t row_limit, Column& column);

// Every live value of scalar field `field` at anchors in [start, end) (and in
// `allowed`, when given), cold values first, then the typed hot overlay. An
// empty window or an empty `allowed` reads nothing. Schema "`{}` is not
// scalar" for a field that is not a declared scalar field. A pack the object
// cache holds whole is sliced rather than read. The entries of a large
// B-tree are looked up by their extents; once reads of the column have cost
// about what reading all of its buckets once would, they are all read and
// later reads answered from memory (both kept in the object cache beside the
// tree's walk, the answers those of the reads they replace).
Result<Column, DatasetError> read_column(const Dataset& dataset, std::string_view field, uint64_t start, uint64_t end,
                                         const std::set<uint64_t>* allowed, uint64_t row_limit);

// The same over [0, 2^64 - 1), for rows whose cold value is known to meet
// every one of `conditions`: only the Track entries whose value meets them
// are read (a B-tree is walked over the key range they share), then the
// whole hot overlay as above. No condition: every entry.
Result<Column, DatasetError> read_column(const Dataset& dataset, std::string_view field,
                                         std::span<const ScalarCondition> conditions, const std::set<uint64_t>* allowed,
                                         uint64_t row_limit);

}  // namespace scalar_read
}  // namespace kelvora
