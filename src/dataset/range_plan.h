// Coalescing planner for ranged reads of one object: nearby byte ranges are
// merged so that one verified multi-range read fetches them with little
// over-read, and the 1024-byte-aligned size of what the reads touch is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "connector/connector.h"

namespace kelvora::range_plan {

// Ranges whose gap is at most this many bytes are read as one.
inline constexpr uint64_t kCoalesceGap = 4096;
// Verified reads touch whole 1024-byte chunks.
inline constexpr uint64_t kAlignment = 1024;

// end rounded up to kAlignment minus start rounded down; none when the end
// cannot be rounded up inside 64 bits.
std::optional<uint64_t> aligned_len(ByteRange range);

// Disjoint ranges of one object, each more than kCoalesceGap bytes from the
// next.
class RangeSet {
 public:
  // Merges `range` with every held range that starts at most kCoalesceGap
  // after its end or ends at most kCoalesceGap before its start (bounds
  // saturating), and returns the merged range. None, with the set unchanged,
  // when the merged range cannot be aligned (see aligned_len).
  std::optional<ByteRange> add(ByteRange range);
  // The aligned total after add(range), without adding it; none as for add.
  std::optional<uint64_t> aligned_total_with(ByteRange range) const;
  // Sum of aligned_len over the held ranges.
  uint64_t aligned_total() const { return aligned_total_; }

  // Held ranges, ascending.
  std::vector<ByteRange> ranges() const;
  size_t size() const { return ranges_.size(); }
  bool empty() const { return ranges_.empty(); }
  void clear();

 private:
  struct Merge {
    ByteRange merged;
    std::map<uint64_t, uint64_t>::const_iterator first;
    std::map<uint64_t, uint64_t>::const_iterator last;
    uint64_t removed_aligned = 0;
  };
  std::optional<Merge> plan(ByteRange range) const;

  // start -> end
  std::map<uint64_t, uint64_t> ranges_;
  uint64_t aligned_total_ = 0;
};

// Index of the range of `ascending` (disjoint, as RangeSet::ranges gives
// them) that contains `offset`.
std::optional<size_t> locate(std::span<const ByteRange> ascending, uint64_t offset);

}  // namespace kelvora::range_plan
