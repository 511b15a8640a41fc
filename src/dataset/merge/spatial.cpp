/*
 * Merges two lists of bucket entries over their common baseline by comparing whole entries as set
 * members. A first pass finds cells from which both sides dropped the same baseline entry and
 * refuses the merge unless both made identical changes there. A second pass collects the surviving
 * entries, trunk before branch, refusing conflicting declarations of one bucket, and sorts them.
 * The first pass must finish before anything is collected, because the second would keep both
 * sides' replacements side by side.
 */
#include "dataset/merge/spatial.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "dataset/pager/spatial_maintenance.h"
#include "dataset/text.h"

namespace kelvora::merge {
namespace {

using EntrySet = std::unordered_set<SpatialBucketEntry, SpatialBucketEntryHash>;

EntrySet set_of(const std::vector<SpatialBucketEntry>& entries) { return EntrySet(entries.begin(), entries.end()); }

CellId cell_of(const SpatialBucketEntry& e) { return CellId{e.spatial_key, e.table_id}; }

// What each side removed from and added to one cell both sides rewrote.
struct CellChanges {
  EntrySet trunk_removed;
  EntrySet branch_removed;
  EntrySet trunk_added;
  EntrySet branch_added;
};

// The sets hold no duplicates, so equal size and containment in one direction are enough.
bool same_set(const EntrySet& a, const EntrySet& b) {
  return a.size() == b.size() && std::ranges::all_of(a, [&](const SpatialBucketEntry& e) { return b.contains(e); });
}

// (spatial_key, table_id, bucket_address) of a bucket declaration.
struct Declaration {
  CellId cell;
  Multihash bucket;
  friend bool operator==(const Declaration&, const Declaration&) = default;
};
struct DeclarationHash {
  // Multiplying one hash before the XOR keeps two equal hashes from cancelling to zero.
  size_t operator()(const Declaration& d) const {
    return CellIdHash{}(d.cell) ^ (std::hash<Multihash>{}(d.bucket) * 0x9e3779b97f4a7c15ULL);
  }
};

}  // namespace

Result<std::vector<SpatialBucketEntry>, DatasetError> merge_paged_spatial(
    const std::vector<SpatialBucketEntry>& baseline, const std::vector<SpatialBucketEntry>& trunk,
    const std::vector<SpatialBucketEntry>& branch, std::string_view field) {
  const EntrySet in_base = set_of(baseline);
  const EntrySet in_trunk = set_of(trunk);
  const EntrySet in_branch = set_of(branch);

  // A cell is listed once a baseline entry is missing from both sides. With baseline a and b in
  // one cell, trunk dropping only a and branch only b does not list it: no entry was replaced
  // twice, and both removals stand.
  std::unordered_map<CellId, CellChanges, CellIdHash> rewritten;
  for (const SpatialBucketEntry& e : baseline) {
    if (!in_trunk.contains(e) && !in_branch.contains(e)) rewritten.try_emplace(cell_of(e));
  }
  if (!rewritten.empty()) {
    for (const SpatialBucketEntry& e : baseline) {
      auto it = rewritten.find(cell_of(e));
      if (it == rewritten.end()) continue;
      // Within a listed cell each side's removals count in full. If trunk dropped a and b but
      // branch only a, the sets differ and the merge is refused, even with equal additions.
      if (!in_trunk.contains(e)) it->second.trunk_removed.insert(e);
      if (!in_branch.contains(e)) it->second.branch_removed.insert(e);
    }
    for (const SpatialBucketEntry& e : trunk) {
      auto it = rewritten.find(cell_of(e));
      if (it != rewritten.end() && !in_base.contains(e)) it->second.trunk_added.insert(e);
    }
    for (const SpatialBucketEntry& e : branch) {
      auto it = rewritten.find(cell_of(e));
      if (it != rewritten.end() && !in_base.contains(e)) it->second.branch_added.insert(e);
    }
    // Each listed cell came from a baseline entry, so walking the baseline reaches them all, and
    // the conflict reported is the first in baseline order, not in hash order.
    for (const SpatialBucketEntry& e : baseline) {
      auto it = rewritten.find(cell_of(e));
      if (it == rewritten.end()) continue;
      const CellChanges& c = it->second;
      if (!same_set(c.trunk_removed, c.branch_removed) || !same_set(c.trunk_added, c.branch_added)) {
        return std::unexpected(DatasetError::protocol(text::cat(
            "union-merge of field `", field, "`: trunk and branch both rewrote Spatial Bucket cell ",
            e.spatial_key.debug(), " (table ", spatial_maintenance::table_text(e.table_id),
            ") since the merge base, differently. Each rewrite covers the records it replaced, so keeping both would "
            "count them twice. Merge the branch before compacting that cell on both sides")));
      }
    }
  }

  std::vector<SpatialBucketEntry> merged;
  EntrySet taken;
  std::unordered_set<Declaration, DeclarationHash> declared;
  for (const std::vector<SpatialBucketEntry>* side : {&trunk, &branch}) {
    for (const SpatialBucketEntry& e : *side) {
      // With baseline {a, b}, trunk {a, c} and branch {b, d}, a is gone from branch and b from
      // trunk, so only c and d are kept.
      if (in_base.contains(e) && !(in_trunk.contains(e) && in_branch.contains(e))) continue;
      // An entry present on both sides is taken from trunk; its second copy must be skipped here,
      // before the check below would see it as a repeated declaration.
      if (!taken.insert(e).second) continue;
      if (!declared.insert(Declaration{cell_of(e), e.bucket_address}).second) {
        return std::unexpected(DatasetError::protocol(
            text::cat("union-merge of field `", field, "`: trunk and branch declare Bucket ",
                      e.bucket_address.to_base32(), " in cell ", e.spatial_key.debug(), " (table ",
                      spatial_maintenance::table_text(e.table_id),
                      ") differently; keeping either would discard the other's range or rerank sidecar")));
      }
      merged.push_back(e);
    }
  }
  // The table is not part of the order; entries with equal key and `t_start` stay as collected,
  // trunk's first.
  std::ranges::stable_sort(merged, [](const SpatialBucketEntry& a, const SpatialBucketEntry& b) {
    return std::tie(a.spatial_key, a.t_start) < std::tie(b.spatial_key, b.t_start);
  });
  return merged;
}

}  // namespace kelvora::merge
