#include "dataset/track_merge/lists.h"

#include <algorithm>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "dataset/fetch/paged.h"
#include "dataset/pager/builds.h"
#include "dataset/text_cat.h"
#include "dataset/track_merge/anchors.h"
#include "dataset/track_merge/scalar.h"
#include "dataset/track_merge/spatial.h"

namespace kelvora::track_merge {
namespace {

constexpr std::string_view kPlan = "B2+";

DatasetError over_paged() {
  return DatasetError::not_yet_implemented(std::string(kPlan), "union-merge over paged track object_index");
}

DatasetError unsupported_kinds() {
  return DatasetError::not_yet_implemented(
      std::string(kPlan),
      "union-merge supports SpatialBucket, Fragment, and ScalarBucket inline tracks only (got a mismatched or "
      "unsupported track kind)");
}

DatasetError baseline_not_inline(std::string_view kind) {
  return DatasetError::not_yet_implemented(
      std::string(kPlan), text::cat("union-merge of inline ", kind, " Tracks whose baseline is not an inline ", kind,
                                    " Track"));
}

// The positions of `entries` listed in `positions` (ascending), reordered
// by `less` with equal entries kept in list order. A list already in order
// is left as it is: a side flattened from an index usually is.
template <class Entry, class Less>
void order_stably(std::vector<size_t>& positions, const std::vector<Entry>& entries, Less less) {
  const auto by = [&](size_t a, size_t b) { return less(entries[a], entries[b]); };
  if (!std::ranges::is_sorted(positions, by)) std::ranges::stable_sort(positions, by);
}

template <class Entry, class Less>
std::vector<size_t> ordered_positions(const std::vector<Entry>& entries, Less less) {
  std::vector<size_t> positions(entries.size());
  std::iota(positions.begin(), positions.end(), size_t{0});
  order_stably(positions, entries, less);
  return positions;
}

// The positions whose flag is set, ascending.
std::vector<size_t> flagged(const std::vector<bool>& flags) {
  std::vector<size_t> out;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) out.push_back(i);
  }
  return out;
}

// The entries a three-way union keeps of each side, by position, ascending.
// Every branch entry kept is one the trunk lacks; `trunk_added` are the kept
// trunk entries the branch lacks. Only these two can hold a second sample of
// the field at an anchor.
struct Kept {
  std::vector<size_t> trunk;
  std::vector<size_t> branch;
  std::vector<size_t> trunk_added;
};

template <class Entry>
Additions<Entry> additions_of(const Kept& kept, const std::vector<Entry>& trunk, const std::vector<Entry>& branch) {
  Additions<Entry> out;
  out.trunk.reserve(kept.trunk_added.size());
  out.branch.reserve(kept.branch.size());
  for (size_t i : kept.trunk_added) out.trunk.push_back(&trunk[i]);
  for (size_t i : kept.branch) out.branch.push_back(&branch[i]);
  return out;
}

// The three-way union of `key`-identified entries: a key is kept once, at
// its first entry, the trunk's before the branch's. Each side is grouped by
// key through a sorted list of positions (no node sets, no moved entries: a
// side holds millions of them).
template <class Entry, class KeyOf>
Kept three_way(const std::vector<Entry>& base, const std::vector<Entry>& trunk, const std::vector<Entry>& branch,
               KeyOf key_of) {
  const auto key_less = [&](const Entry& a, const Entry& b) { return key_of(a) < key_of(b); };
  const std::vector<size_t> in_base = ordered_positions(base, key_less);
  const std::vector<size_t> ours = ordered_positions(trunk, key_less);
  const std::vector<size_t> theirs = ordered_positions(branch, key_less);
  std::vector<bool> keep_trunk(trunk.size()), keep_branch(branch.size()), added_trunk(trunk.size());
  size_t i = 0, j = 0, k = 0;
  while (i < ours.size() || j < theirs.size()) {
    // The smallest key left on either side, and its run on each.
    const bool trunk_first = j == theirs.size() || (i < ours.size() && !key_less(branch[theirs[j]], trunk[ours[i]]));
    const Entry& key = trunk_first ? trunk[ours[i]] : branch[theirs[j]];
    const size_t trunk_run = i, branch_run = j;
    while (i < ours.size() && !key_less(key, trunk[ours[i]])) ++i;
    while (j < theirs.size() && !key_less(key, branch[theirs[j]])) ++j;
    const bool in_trunk = i > trunk_run;
    const bool in_branch = j > branch_run;
    // A base entry the other side removed stays removed.
    bool removed = false;
    if (in_trunk != in_branch) {
      while (k < in_base.size() && key_less(base[in_base[k]], key)) ++k;
      removed = k < in_base.size() && !key_less(key, base[in_base[k]]);
    }
    if (removed) continue;
    if (in_trunk) {
      keep_trunk[ours[trunk_run]] = true;
      if (!in_branch) added_trunk[ours[trunk_run]] = true;
    } else {
      keep_branch[theirs[branch_run]] = true;
    }
  }
  return Kept{flagged(keep_trunk), flagged(keep_branch), flagged(added_trunk)};
}

// The kept entries ordered by `order`, stably over the trunk's followed by
// the branch's; each copied once, into its place.
template <class Entry, class Order>
std::vector<Entry> ordered_union(Kept kept, const std::vector<Entry>& trunk, const std::vector<Entry>& branch,
                                 Order order) {
  order_stably(kept.trunk, trunk, order);
  order_stably(kept.branch, branch, order);
  // A stable merge: on a tie the trunk's entry comes first.
  std::vector<Entry> out;
  out.reserve(kept.trunk.size() + kept.branch.size());
  size_t i = 0, j = 0;
  while (i < kept.trunk.size() || j < kept.branch.size()) {
    if (i == kept.trunk.size() ||
        (j < kept.branch.size() && order(branch[kept.branch[j]], trunk[kept.trunk[i]]))) {
      out.push_back(branch[kept.branch[j++]]);
    } else {
      out.push_back(trunk[kept.trunk[i++]]);
    }
  }
  return out;
}

// One side's inline entries of kind Entry, or none.
template <class Entry>
const std::vector<Entry>* inline_list(const LoadedTrack& side) {
  const TrackEntries* entries = side.track.object_index.get<TrackEntries>();
  return entries == nullptr ? nullptr : entries->get<std::vector<Entry>>();
}

bool paged_or_btree(const LoadedTrack& side) {
  const ObjectIndex::Form form = side.track.object_index.form();
  return form == ObjectIndex::Form::Paged || form == ObjectIndex::Form::ScalarBTree;
}

// Replaces a paged Fragment index by its flattened list.
Result<void, DatasetError> flatten_side(const Dataset& dataset, LoadedTrack& side) {
  const PagedReference* reference = side.track.object_index.get<PagedReference>();
  if (reference == nullptr || side.object_kind != ObjectKind::Fragment) return {};
  std::vector<FragmentEntry> entries = KV_TRY(flatten_fragments(dataset, side.tag, *reference));
  side.track.object_index = ObjectIndex(TrackEntries(std::move(entries)));
  return {};
}

// The merge base's list of kind Entry: empty without a base binding, else
// the base's inline list, flattened first when it is a paged Fragment index
// or a scalar B-tree (`scalar`). Any other base is refused.
template <class Entry>
Result<std::vector<Entry>, DatasetError> baseline(UnionMergeContext& context, const MergeBinding& binding,
                                                  const ScalarState& scalar, std::string_view kind) {
  if (!binding.base) return std::vector<Entry>{};
  LoadedTrack base = KV_TRY(load_track(*context.view, context.base_registry, *binding.base));
  KV_TRY(flatten_side(context.dataset, base));
  if (scalar) KV_TRY(flatten_scalar(*context.view, scalar->index, scalar->params, *binding.base, base));
  const std::vector<Entry>* entries = inline_list<Entry>(base);
  if (entries == nullptr) return std::unexpected(baseline_not_inline(kind));
  return *entries;
}

Kept fragment_three_way(const std::vector<FragmentEntry>& base, const std::vector<FragmentEntry>& trunk,
                        const std::vector<FragmentEntry>& branch) {
  return three_way(base, trunk, branch, [](const FragmentEntry& e) {
    return std::tie(e.t_start, e.fragment_address, e.pack_offset);
  });
}

std::vector<FragmentEntry> ordered_fragments(Kept kept, const std::vector<FragmentEntry>& trunk,
                                             const std::vector<FragmentEntry>& branch) {
  return ordered_union(std::move(kept), trunk, branch, [](const FragmentEntry& a, const FragmentEntry& b) {
    return std::tie(a.t_start, a.t_end) < std::tie(b.t_start, b.t_end);
  });
}

}  // namespace

std::vector<FragmentEntry> union_fragments(const std::vector<FragmentEntry>& base,
                                           const std::vector<FragmentEntry>& trunk,
                                           const std::vector<FragmentEntry>& branch) {
  return ordered_fragments(fragment_three_way(base, trunk, branch), trunk, branch);
}

namespace {

Kept scalar_three_way(const std::vector<ScalarBucketEntry>& base, const std::vector<ScalarBucketEntry>& trunk,
                      const std::vector<ScalarBucketEntry>& branch) {
  return three_way(base, trunk, branch, [](const ScalarBucketEntry& e) {
    return std::tuple<std::string_view, const Multihash&, const std::optional<uint32_t>&>(
        e.value.as_string_view(), e.bucket_address, e.pack_offset);
  });
}

// The kept entries in place, the trunk's then the branch's, each side in its
// own order: a B-tree rebuild orders them itself, and merges two sides
// flattened in tree order without sorting them again.
std::vector<const ScalarBucketEntry*> kept_in_place(const Kept& kept, const std::vector<ScalarBucketEntry>& trunk,
                                                    const std::vector<ScalarBucketEntry>& branch) {
  std::vector<const ScalarBucketEntry*> out;
  out.reserve(kept.trunk.size() + kept.branch.size());
  for (size_t i : kept.trunk) out.push_back(&trunk[i]);
  for (size_t i : kept.branch) out.push_back(&branch[i]);
  return out;
}

std::vector<ScalarBucketEntry> ordered_scalar_buckets(Kept kept, const std::vector<ScalarBucketEntry>& trunk,
                                                      const std::vector<ScalarBucketEntry>& branch) {
  // std::string_view compares as unsigned bytes, a proper prefix first.
  return ordered_union(std::move(kept), trunk, branch, [](const ScalarBucketEntry& a, const ScalarBucketEntry& b) {
    const auto x = a.value.as_string_view();
    const auto y = b.value.as_string_view();
    return std::tie(x, a.t_start) < std::tie(y, b.t_start);
  });
}

}  // namespace

std::vector<ScalarBucketEntry> union_scalar_buckets(const std::vector<ScalarBucketEntry>& base,
                                                    const std::vector<ScalarBucketEntry>& trunk,
                                                    const std::vector<ScalarBucketEntry>& branch) {
  return ordered_scalar_buckets(scalar_three_way(base, trunk, branch), trunk, branch);
}

Result<std::vector<FragmentEntry>, DatasetError> flatten_fragments(const Dataset& dataset, const ModalityTag& modality,
                                                                   const PagedReference& reference) {
  std::vector<FragmentEntry> out;
  // The declared count is read from the store: it bounds the walk but sizes
  // only the first reservation, and the list grows past it as leaves arrive.
  try {
    out.reserve(std::min(reference.total_items, fetch::kMaxInitialReserve));
  } catch (const std::bad_alloc&) {
    return std::unexpected(DatasetError::protocol(
        text::cat("paged Fragment track cannot reserve space for ", reference.total_items, " entries")));
  }
  KV_TRY(fetch::walk_fragment_track(dataset, modality, reference,
                                    [&](const Multihash&, std::vector<FragmentEntry>& entries) {
                                      out.insert(out.end(), entries.begin(), entries.end());
                                    }));
  return out;
}

namespace {

// Both sides as inline lists: a paged Fragment side is flattened, a paged
// or B-tree side left after that is refused.
Result<void, DatasetError> to_inline(MergeSides& sides) {
  KV_TRY(flatten_side(sides.context.dataset, sides.trunk));
  KV_TRY(flatten_side(sides.context.dataset, sides.branch));
  if (paged_or_btree(sides.trunk) || paged_or_btree(sides.branch)) return std::unexpected(over_paged());
  return {};
}

}  // namespace

Track merged_frame(const MergeSides& sides) {
  const std::optional<Multihash> init_segment =
      sides.trunk.track.init_segment ? sides.trunk.track.init_segment : sides.branch.track.init_segment;
  return Track{sides.binding.trunk.modality,
               sides.binding.trunk.timeline,
               0,
               1,
               ObjectIndex(TrackEntries(std::vector<FragmentEntry>{})),
               init_segment};
}

Result<MergedTrack, DatasetError> merge_fragment_lists(MergeSides& sides) {
  UnionMergeContext& context = sides.context;
  const MergeBinding& binding = sides.binding;
  KV_TRY(to_inline(sides));
  const ModalityTag& modality = sides.trunk.tag;
  Track track = merged_frame(sides);
  const auto* ours = inline_list<FragmentEntry>(sides.trunk);
  const auto* theirs = inline_list<FragmentEntry>(sides.branch);
  if (ours == nullptr || theirs == nullptr) return std::unexpected(unsupported_kinds());
  const std::vector<FragmentEntry> base = KV_TRY(baseline<FragmentEntry>(context, binding, ScalarState{}, "Fragment"));
  Kept kept = fragment_three_way(base, *ours, *theirs);
  KV_TRY(check_one_sample_per_anchor(context, binding, additions_of(kept, *ours, *theirs)));
  std::vector<FragmentEntry> merged = ordered_fragments(std::move(kept), *ours, *theirs);
  std::tie(track.t_min, track.t_max) = entries_coverage(merged);
  pager::BuiltIndex built = KV_TRY(pager::choose_index_form(binding.trunk.modality, merged));
  KV_TRY(queue_merged_pages(context.queue, built.pages, binding.trunk.timeline, modality));
  track.object_index = std::move(built.index);
  return queue_track(context.dataset, track, sides.trunk.tag, context.queue);
}

Result<MergedTrack, DatasetError> merge_scalar_lists(MergeSides& sides, const ScalarState& scalar) {
  UnionMergeContext& context = sides.context;
  const MergeBinding& binding = sides.binding;
  KV_TRY(to_inline(sides));
  const ModalityTag& modality = sides.trunk.tag;
  Track track = merged_frame(sides);
  const auto* ours = inline_list<ScalarBucketEntry>(sides.trunk);
  const auto* theirs = inline_list<ScalarBucketEntry>(sides.branch);
  if (ours == nullptr || theirs == nullptr) return std::unexpected(unsupported_kinds());
  const std::vector<ScalarBucketEntry> base =
      KV_TRY(baseline<ScalarBucketEntry>(context, binding, scalar, "Scalar Bucket"));
  Kept kept = scalar_three_way(base, *ours, *theirs);
  KV_TRY(check_one_sample_per_anchor(context, binding, modality, additions_of(kept, *ours, *theirs)));
  if (scalar) {
    const std::vector<const ScalarBucketEntry*> merged = kept_in_place(kept, *ours, *theirs);
    std::tie(track.t_min, track.t_max) = entries_coverage(merged);
    track.object_index = KV_TRY(rebuild_scalar(merged, *scalar, binding.trunk.timeline, modality, context.queue));
  } else {
    std::vector<ScalarBucketEntry> merged = ordered_scalar_buckets(std::move(kept), *ours, *theirs);
    std::tie(track.t_min, track.t_max) = entries_coverage(merged);
    track.object_index = ObjectIndex(TrackEntries(std::move(merged)));
  }
  return queue_track(context.dataset, track, sides.trunk.tag, context.queue);
}

Result<MergedTrack, DatasetError> merge_spatial_lists(MergeSides& sides) {
  UnionMergeContext& context = sides.context;
  const MergeBinding& binding = sides.binding;
  KV_TRY(to_inline(sides));
  Track track = merged_frame(sides);
  const auto* ours = inline_list<SpatialBucketEntry>(sides.trunk);
  const auto* theirs = inline_list<SpatialBucketEntry>(sides.branch);
  if (ours == nullptr || theirs == nullptr) return std::unexpected(unsupported_kinds());
  const std::vector<SpatialBucketEntry> base =
      KV_TRY(baseline<SpatialBucketEntry>(context, binding, ScalarState{}, "Spatial Bucket"));
  std::vector<SpatialBucketEntry> merged = KV_TRY(merge_paged_spatial(base, *ours, *theirs, binding.trunk.field));
  KV_TRY(check_one_sample_per_anchor(context, binding, sides.trunk.tag, spatial_additions(base, *ours, *theirs)));
  std::tie(track.t_min, track.t_max) = entries_coverage(merged);
  track.object_index = ObjectIndex(TrackEntries(std::move(merged)));
  return queue_track(context.dataset, track, sides.trunk.tag, context.queue);
}

Result<MergedTrack, DatasetError> merge_entry_lists(MergeSides& sides) {
  KV_TRY(to_inline(sides));
  return std::unexpected(unsupported_kinds());
}

}  // namespace kelvora::track_merge
