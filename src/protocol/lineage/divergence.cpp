/*
 * Joins the divergence map by key against the trunk, branch and optional base indexes, emitting
 * rows in the map's iteration order.
 */
#include "protocol/lineage/divergence.h"

#include "core/panic.h"

namespace kelvora::lineage {

std::vector<DivergentBinding> resolve_divergence(const DivergenceContext& context) {
  std::vector<DivergentBinding> rows;
  rows.reserve(context.divergences.size());
  // An empty base index counts as no base, which skips the per-key lookup and leaves the row's
  // base null either way.
  const SideIndex* base = context.base != nullptr && !context.base->empty() ? context.base : nullptr;
  for (const auto& [key, fused] : context.divergences) {
    auto t = context.trunk.find(key);
    // An index entry holding a null pointer panics like a missing key.
    if (t == context.trunk.end() || t->second == nullptr) panic("divergence implies trunk");
    auto b = context.branch.find(key);
    if (b == context.branch.end() || b->second == nullptr) panic("divergence implies branch");
    const TrackEntry* m = nullptr;
    if (base != nullptr) {
      if (auto it = base->find(key); it != base->end()) m = it->second;
    }
    rows.push_back(DivergentBinding{fused, t->second, b->second, m});
  }
  return rows;
}

}  // namespace kelvora::lineage
