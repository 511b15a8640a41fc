// In-memory indexes over the entries of a scalar column's Track, which
// column reads build and keep in the object cache: the entries whose
// extents can hold given anchors, and, once every bucket of the column has
// been read, the entries holding each anchor with their decoded values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dataset/scalar_value.h"
#include "protocol/scalar/scalar_index.h"

namespace kelvora::scalar_column {

// The entries of a column's Track arranged by their extents: the entries
// that can hold given anchors are found without testing every entry. Extents
// are [t_start, t_end] with t_end taken as inclusive, as column reads take
// them. Positions are indexes into the entries it was built over.
class ExtentIndex {
 public:
  explicit ExtentIndex(std::span<const ScalarBucketEntry> entries);

  // The entries whose extent holds one of `anchors` (ascending), ascending.
  std::vector<uint32_t> holding(std::span<const uint64_t> anchors) const;
  // The entries whose extent meets [start, end), ascending; none when more
  // than `most` of them start inside the window (testing every entry is
  // then as quick).
  std::optional<std::vector<uint32_t>> meeting(uint64_t start, uint64_t end, size_t most) const;
  // The memory it holds.
  uint64_t bytes() const;

 private:
  // Appends the entries at positions [from, to) of the start order whose
  // extent ends at or after `x`, by ascending position.
  void collect(size_t from, size_t to, uint64_t x, std::vector<uint32_t>& out) const;

  // Entry indexes by ascending t_start, and those t_starts.
  std::vector<uint32_t> order_;
  std::vector<uint64_t> starts_;
  // A tree over the positions of the start order, leaves at [leaves_,
  // 2 leaves_): each node holds the largest t_end below it.
  size_t leaves_ = 1;
  std::vector<uint64_t> max_end_;
};

// Every anchor the buckets of a column's entries hold, each with the
// entries holding it, and the decoded value of every entry.
class AnchorMap {
 public:
  // `held`: (anchor, entry index) pairs in any order, repeats allowed;
  // `values[i]` the value of entry i.
  AnchorMap(std::vector<std::pair<uint64_t, uint32_t>> held, std::vector<ScalarValue> values);

  // The pairs of anchors in [start, end): indexes [first, last) of the
  // pairs, which run by ascending anchor and, for one anchor, by ascending
  // entry index.
  std::pair<size_t, size_t> span_of(uint64_t start, uint64_t end) const;
  uint64_t anchor(size_t pair) const { return held_[pair].first; }
  uint32_t entry(size_t pair) const { return held_[pair].second; }
  const ScalarValue& value(uint32_t entry) const { return values_[entry]; }
  // The memory it holds.
  uint64_t bytes() const;

 private:
  std::vector<std::pair<uint64_t, uint32_t>> held_;
  std::vector<ScalarValue> values_;
};

}  // namespace kelvora::scalar_column
