/*
 * Merges nearby byte ranges and keeps the aligned size of the result up to date. plan works out a
 * merge without changing the set; aligned_total_with and add both build on it, so the predicted
 * total equals the one add stores.
 */
#include "dataset/range_plan.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "core/checked.h"

namespace kelvora::range_plan {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

}  // namespace

std::optional<uint64_t> aligned_len(ByteRange range) {
  // Keeps the rounding sum below from wrapping. [1000, 3000) rounds out to [0, 3072), so its
  // length is 3072.
  if (range.end > kMax - (kAlignment - 1)) return std::nullopt;
  const uint64_t end = (range.end + kAlignment - 1) / kAlignment * kAlignment;
  const uint64_t start = range.start / kAlignment * kAlignment;
  return end - start;
}

std::optional<RangeSet::Merge> RangeSet::plan(ByteRange range) const {
  const uint64_t reach_end = saturating_add(range.end, kCoalesceGap);
  const uint64_t reach_start = saturating_sub(range.start, kCoalesceGap);
  // Held ranges are disjoint and ordered by start, so their ends ascend too:
  // the touched ones are a contiguous run.
  auto first = ranges_.lower_bound(reach_start);
  // lower_bound skips a range that starts before reach_start but ends within reach. With [0, 5000)
  // held and [9000, 9500) planned, reach_start is 4904 and 5000 >= 4904, so the merge is [0,
  // 9500).
  if (first != ranges_.begin()) {
    auto before = std::prev(first);
    if (before->second >= reach_start) first = before;
  }
  Merge m{range, first, first, 0};
  auto it = first;
  // One pass is enough: ranges outside this run are beyond the gap from both the new range and the
  // held ones, so the grown range can't reach them.
  for (; it != ranges_.end() && it->first <= reach_end && it->second >= reach_start; ++it) {
    m.merged.start = std::min(m.merged.start, it->first);
    m.merged.end = std::max(m.merged.end, it->second);
    // Held ranges were aligned when added.
    m.removed_aligned += *aligned_len(ByteRange{it->first, it->second});
  }
  m.last = it;
  if (!aligned_len(m.merged)) return std::nullopt;
  return m;
}

std::optional<uint64_t> RangeSet::aligned_total_with(ByteRange range) const {
  const auto m = plan(range);
  if (!m) return std::nullopt;
  return aligned_total_ - m->removed_aligned + *aligned_len(m->merged);
}

std::optional<ByteRange> RangeSet::add(ByteRange range) {
  const auto m = plan(range);
  if (!m) return std::nullopt;
  // The old run must go first: merged.start may equal a held key, and emplace leaves an existing
  // entry unchanged.
  ranges_.erase(m->first, m->last);
  aligned_total_ = aligned_total_ - m->removed_aligned + *aligned_len(m->merged);
  ranges_.emplace(m->merged.start, m->merged.end);
  return m->merged;
}

std::vector<ByteRange> RangeSet::ranges() const {
  std::vector<ByteRange> out;
  out.reserve(ranges_.size());
  for (const auto& [start, end] : ranges_) out.push_back(ByteRange{start, end});
  return out;
}

void RangeSet::clear() {
  ranges_.clear();
  aligned_total_ = 0;
}

std::optional<size_t> locate(std::span<const ByteRange> ascending, uint64_t offset) {
  // The last range starting at or before offset is the only candidate, since the ranges are
  // disjoint; its end is exclusive.
  const auto it = std::ranges::upper_bound(ascending, offset, {}, &ByteRange::start);
  if (it == ascending.begin() || offset >= std::prev(it)->end) return std::nullopt;
  return static_cast<size_t>(std::prev(it) - ascending.begin());
}

}  // namespace kelvora::range_plan
