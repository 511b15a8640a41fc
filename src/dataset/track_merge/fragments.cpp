#include "dataset/track_merge/fragments.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "core/multihash_set.h"
#include "dataset/dataset.h"
#include "dataset/fetch/paged.h"
#include "dataset/pager/copy_on_write.h"
#include "dataset/view.h"

namespace kelvora::track_merge {
namespace {

// The write fan-out of the copy-on-write append.
constexpr uint32_t kAppendFanout = 256;

// What makes two entries the same Fragment: t_start, fragment_address and
// pack_offset; t_end, byte_size and is_manifest take no part.
using FragmentId = std::tuple<uint64_t, Multihash, std::optional<uint32_t>>;

FragmentId id_of(const FragmentEntry& e) { return {e.t_start, e.fragment_address, e.pack_offset}; }

bool sorts_before(const FragmentEntry& a, const FragmentEntry& b) {
  return std::tie(a.t_start, a.t_end) < std::tie(b.t_start, b.t_end);
}

using Extent = std::optional<std::pair<uint64_t, uint64_t>>;

// `extent` widened to hold `e`.
void widen(Extent& extent, const FragmentEntry& e) {
  extent = extent ? std::pair{std::min(extent->first, e.t_start), std::max(extent->second, e.t_end)}
                  : std::pair{e.t_start, e.t_end};
}

// One trunk leaf: the starts of its first and last entries and its address.
struct TrunkLeaf {
  uint64_t first_start = 0;
  uint64_t last_start = 0;
  Multihash address;
};

// What the trunk's walk collects: its leaves, its extent, and whether its
// entries are ordered with no Fragment repeated.
struct TrunkShape {
  std::vector<TrunkLeaf> leaves;
  Extent extent;
  bool ordered = true;
  std::optional<FragmentEntry> previous;
  // The Fragments seen with the previous entry's t_start, once a second
  // entry shares it (most starts are held by one entry).
  std::set<FragmentId> same_start;

  void take(const Multihash& address, const std::vector<FragmentEntry>& entries) {
    if (entries.empty()) {
      // The walk reports the page's extent as inconsistent.
      ordered = false;
      return;
    }
    leaves.push_back({entries.front().t_start, entries.back().t_start, address});
    for (const FragmentEntry& e : entries) {
      widen(extent, e);
      if (previous && sorts_before(e, *previous)) ordered = false;
      if (!previous || previous->t_start != e.t_start) {
        same_start.clear();
      } else {
        if (same_start.empty()) same_start.insert(id_of(*previous));
        if (!same_start.insert(id_of(e)).second) ordered = false;
      }
      previous = e;
    }
  }
};

enum class Mark : uint8_t { None, Collision, Present };

}  // namespace

Result<std::optional<PagedFragmentMerge>, DatasetError> merge_paged_fragments(const Dataset& dataset,
                                                                              const LoadedTrack& trunk,
                                                                              const LoadedTrack& branch,
                                                                              const MergeBinding& binding,
                                                                              WriteQueue& queue) {
  const auto* trunk_reference = trunk.track.object_index.get<PagedReference>();
  const auto* branch_reference = branch.track.object_index.get<PagedReference>();
  if (trunk_reference == nullptr || branch_reference == nullptr || trunk.object_kind != ObjectKind::Fragment ||
      branch.object_kind != ObjectKind::Fragment) {
    return std::nullopt;
  }
  const ModalityTag& trunk_modality = trunk.tag;
  const ModalityTag& branch_modality = branch.tag;

  TrunkShape shape;
  fetch::WalkedFragmentLeaves trunk_leaves;
  const bool consistent = KV_TRY(fetch::walk_fragment_track(
      dataset, trunk_modality, *trunk_reference,
      [&](const Multihash& address, std::vector<FragmentEntry>& entries) { shape.take(address, entries); },
      &trunk_leaves));
  if (!shape.ordered || !consistent) return std::nullopt;
  const std::vector<TrunkLeaf>& leaves = shape.leaves;

  MultihashSet shared;
  for (const TrunkLeaf& leaf : leaves) shared.insert(leaf.address);
  // Under one modality a leaf the branch shares with the trunk is the page
  // the trunk's walk read: it is accounted from that walk, not read again.
  const fetch::WalkedFragmentLeaves* known = trunk_modality == branch_modality ? &trunk_leaves : nullptr;
  std::vector<FragmentEntry> own;
  KV_TRY(fetch::walk_fragment_track(
      dataset, branch_modality, *branch_reference,
      [&](const Multihash& address, std::vector<FragmentEntry>& entries) {
        if (shared.contains(address)) return;
        own.insert(own.end(), entries.begin(), entries.end());
      },
      nullptr, known));

  // The trunk leaves that may hold each own entry's t_start, by leaf; the
  // trunk is ordered, so both starts ascend over its leaves.
  std::map<size_t, std::vector<size_t>> groups;
  for (size_t i = 0; i < own.size(); ++i) {
    const uint64_t t = own[i].t_start;
    auto it = std::ranges::lower_bound(leaves, t, {}, &TrunkLeaf::last_start);
    for (; it != leaves.end() && it->first_start <= t; ++it) {
      groups[static_cast<size_t>(it - leaves.begin())].push_back(i);
    }
  }
  std::vector<Mark> marks(own.size(), Mark::None);
  for (const auto& [leaf, members] : groups) {
    const std::vector<FragmentEntry> entries =
        KV_TRY(fetch::read_fragment_leaf(dataset, trunk_modality, leaves[leaf].address));
    // Looked up, not scanned: a leaf of one t_start is compared with every
    // member in logarithmic time.
    std::set<FragmentId> held;
    for (const FragmentEntry& t : entries) held.insert(id_of(t));
    for (size_t i : members) {
      const FragmentEntry& e = own[i];
      if (held.contains(id_of(e))) {
        marks[i] = Mark::Present;
      } else if (marks[i] == Mark::None &&
                 std::ranges::binary_search(entries, e.t_start, {}, &FragmentEntry::t_start)) {
        marks[i] = Mark::Collision;
      }
    }
  }

  std::vector<FragmentEntry> added;
  std::set<FragmentId> kept;
  for (size_t i = 0; i < own.size(); ++i) {
    if (marks[i] == Mark::Present) continue;
    if (marks[i] == Mark::Collision) return std::nullopt;
    if (kept.insert(id_of(own[i])).second) added.push_back(own[i]);
  }
  std::ranges::stable_sort(added, sorts_before);

  // The leaf each new entry falls into: the last starting at or before it,
  // or the first.
  std::set<size_t> touched;
  for (const FragmentEntry& e : added) {
    const auto after = std::ranges::upper_bound(leaves, e.t_start, {}, &TrunkLeaf::first_start);
    touched.insert(after == leaves.begin() ? 0 : static_cast<size_t>(after - leaves.begin()) - 1);
  }
  if (!added.empty() && (leaves.empty() || touched.size() * 2 > leaves.size())) return std::nullopt;

  Extent extent = shape.extent;
  for (const FragmentEntry& e : added) widen(extent, e);
  const std::pair<uint64_t, uint64_t> coverage = valid_coverage(extent);
  if (added.empty()) return PagedFragmentMerge{*trunk_reference, coverage};

  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const ResolvedTrackEntry track = resolved_entry(binding.trunk, trunk, pinned->timeline);
  pager::CopyOnWriteAppend grown = KV_TRY(
      pager::append_copy_on_write(*pinned->connector, track, std::move(added), *trunk_reference, kAppendFanout));
  KV_TRY(queue_merged_pages(queue, grown.pages, binding.trunk.timeline, trunk_modality));
  return PagedFragmentMerge{grown.reference, coverage};
}

}  // namespace kelvora::track_merge
