// SpladeIndex::build: inverts document vectors into per-term posting lists.
#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "protocol/text/splade_index.h"

namespace kelvora {

namespace {

constexpr uint32_t kNoSlot = UINT32_MAX;

// Term ids within this many of the non-zero entry count (plus a fixed
// allowance) index a plain table; sparser ids go through a hash map.
constexpr uint64_t kDenseAllowance = uint64_t{1} << 16;

bool by_anchor(const SpladePosting& a, const SpladePosting& b) { return a.doc_anchor < b.doc_anchor; }

}  // namespace

SpladeIndex SpladeIndex::build(std::span<const SpladeDocument> documents, uint32_t max_active_dims,
                               std::optional<Multihash> encoder_hash) {
  SpladeIndex out;
  out.algorithm = kAlgorithm;
  // The count is 32 bits wide: a larger input saturates rather than wraps.
  out.doc_count = static_cast<uint32_t>(std::min<uint64_t>(documents.size(), UINT32_MAX));
  out.max_active_dims = max_active_dims;
  out.encoder_hash = encoder_hash;

  // Non-zero entries and their largest term id. A NaN compares unequal to
  // zero and is kept, like infinities and negative weights.
  uint64_t nonzero = 0;
  uint32_t max_id = 0;
  for (const SpladeDocument& d : documents) {
    for (const SpladeEntry& e : d.vector) {
      if (e.weight == 0.0f) continue;
      ++nonzero;
      max_id = std::max(max_id, e.term_id);
    }
  }
  if (nonzero == 0) return out;

  // Pass 1: the slot (order of first use) of every non-zero entry's term id,
  // and the posting count per slot.
  std::vector<uint32_t> ids;
  std::vector<uint64_t> counts;
  std::vector<uint32_t> entry_slots;
  entry_slots.reserve(nonzero);
  const bool dense = uint64_t{max_id} < 4 * nonzero + kDenseAllowance;
  std::vector<uint32_t> table;
  std::unordered_map<uint32_t, uint32_t> map;
  if (dense) table.assign(uint64_t{max_id} + 1, kNoSlot);
  const auto slot_of = [&](uint32_t id) -> uint32_t {
    uint32_t* at;
    if (dense) {
      at = &table[id];
    } else {
      at = &map.try_emplace(id, kNoSlot).first->second;
    }
    if (*at == kNoSlot) {
      *at = static_cast<uint32_t>(ids.size());
      ids.push_back(id);
      counts.push_back(0);
    }
    return *at;
  };
  for (const SpladeDocument& d : documents) {
    for (const SpladeEntry& e : d.vector) {
      if (e.weight == 0.0f) continue;
      const uint32_t s = slot_of(e.term_id);
      ++counts[s];
      entry_slots.push_back(s);
    }
  }

  // Pass 2: postings appended in document, then entry, order.
  std::vector<std::vector<SpladePosting>> lists(ids.size());
  for (size_t s = 0; s < lists.size(); ++s) lists[s].reserve(counts[s]);
  size_t k = 0;
  for (const SpladeDocument& d : documents) {
    for (const SpladeEntry& e : d.vector) {
      if (e.weight == 0.0f) continue;
      lists[entry_slots[k++]].push_back({d.doc_anchor, e.weight});
    }
  }

  // Anchors ascending; equal anchors keep their appended order.
  for (auto& list : lists) {
    if (!std::is_sorted(list.begin(), list.end(), by_anchor)) std::stable_sort(list.begin(), list.end(), by_anchor);
  }

  // Terms ascending by id (ids are distinct).
  std::vector<uint32_t> order(ids.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
  out.terms.reserve(order.size());
  for (const uint32_t s : order) out.terms.push_back({ids[s], std::move(lists[s])});
  return out;
}

}  // namespace kelvora
