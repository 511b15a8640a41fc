#include "dataset/kinds/scalar/column_index.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace kelvora::scalar_column {

ExtentIndex::ExtentIndex(std::span<const ScalarBucketEntry> entries) {
  const size_t n = std::min<size_t>(entries.size(), std::numeric_limits<uint32_t>::max());
  order_.resize(n);
  for (size_t i = 0; i < n; ++i) order_[i] = static_cast<uint32_t>(i);
  std::ranges::stable_sort(order_, {}, [&](uint32_t i) { return entries[i].t_start; });
  starts_.reserve(n);
  for (uint32_t i : order_) starts_.push_back(entries[i].t_start);
  leaves_ = std::bit_ceil(std::max<size_t>(n, 1));
  max_end_.assign(2 * leaves_, 0);
  for (size_t p = 0; p < n; ++p) max_end_[leaves_ + p] = entries[order_[p]].t_end;
  for (size_t node = leaves_ - 1; node >= 1; --node) {
    max_end_[node] = std::max(max_end_[2 * node], max_end_[2 * node + 1]);
  }
}

uint64_t ExtentIndex::bytes() const {
  return order_.size() * sizeof(uint32_t) + starts_.size() * sizeof(uint64_t) + max_end_.size() * sizeof(uint64_t);
}

void ExtentIndex::collect(size_t from, size_t to, uint64_t x, std::vector<uint32_t>& out) const {
  if (from >= to) return;
  struct Node {
    size_t id;
    size_t lo;
    size_t hi;
  };
  // Right children wait under left ones, so positions come out ascending;
  // a path holds at most one waiting sibling per level.
  std::vector<Node> stack{{1, 0, leaves_}};
  while (!stack.empty()) {
    const Node node = stack.back();
    stack.pop_back();
    if (node.hi <= from || node.lo >= to || max_end_[node.id] < x) continue;
    if (node.id >= leaves_) {
      out.push_back(order_[node.lo]);
      continue;
    }
    const size_t mid = node.lo + (node.hi - node.lo) / 2;
    stack.push_back({2 * node.id + 1, mid, node.hi});
    stack.push_back({2 * node.id, node.lo, mid});
  }
}

std::vector<uint32_t> ExtentIndex::holding(std::span<const uint64_t> anchors) const {
  std::vector<uint32_t> out;
  // An entry starting at or before an earlier anchor and reaching a later
  // one holds the earlier one too: each anchor asks only the entries that
  // start after the anchor before it.
  size_t done = 0;
  for (size_t i = 0; i < anchors.size(); ++i) {
    if (i != 0 && anchors[i] <= anchors[i - 1]) continue;
    const size_t upto = static_cast<size_t>(std::ranges::upper_bound(starts_, anchors[i]) - starts_.begin());
    collect(done, upto, anchors[i], out);
    done = upto;
  }
  std::ranges::sort(out);
  return out;
}

std::optional<std::vector<uint32_t>> ExtentIndex::meeting(uint64_t start, uint64_t end, size_t most) const {
  std::vector<uint32_t> out;
  if (start >= end) return out;
  // Entries starting inside the window meet it when they end in it or
  // after it; those starting before it when they reach into it.
  const size_t inside = static_cast<size_t>(std::ranges::lower_bound(starts_, start) - starts_.begin());
  const size_t upto = static_cast<size_t>(std::ranges::lower_bound(starts_, end) - starts_.begin());
  if (upto - inside > most) return std::nullopt;
  collect(0, inside, start, out);
  for (size_t p = inside; p < upto; ++p) {
    if (max_end_[leaves_ + p] >= start) out.push_back(order_[p]);
  }
  std::ranges::sort(out);
  return out;
}

AnchorMap::AnchorMap(std::vector<std::pair<uint64_t, uint32_t>> held, std::vector<ScalarValue> values)
    : held_(std::move(held)), values_(std::move(values)) {
  std::ranges::sort(held_);
  held_.erase(std::ranges::unique(held_).begin(), held_.end());
  held_.shrink_to_fit();
}

std::pair<size_t, size_t> AnchorMap::span_of(uint64_t start, uint64_t end) const {
  const auto by_anchor = [](const std::pair<uint64_t, uint32_t>& p) { return p.first; };
  const auto first = std::ranges::lower_bound(held_, start, {}, by_anchor);
  const auto last = std::ranges::lower_bound(first, held_.end(), end, {}, by_anchor);
  return {static_cast<size_t>(first - held_.begin()), static_cast<size_t>(last - held_.begin())};
}

uint64_t AnchorMap::bytes() const {
  uint64_t size = held_.size() * sizeof(held_[0]) + values_.size() * sizeof(ScalarValue);
  for (const ScalarValue& v : values_) {
    if (const auto* s = v.get<ScalarValue::String>()) size += s->value.size();
    if (const auto* c = v.get<ScalarValue::Categorical>()) size += c->value.size();
  }
  return size;
}

}  // namespace kelvora::scalar_column
