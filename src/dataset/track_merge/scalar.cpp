/*
 * Takes a scalar binding through a union-merge in three steps: prepare_scalar compares the two
 * sides' indexes and turns their trees into lists, the caller joins the lists, and rebuild_scalar
 * builds a new tree from the result. The state prepare_scalar returns links the steps, since it
 * holds the index and parameters that the rebuild, and the flattening of a merge base, need. An
 * empty state means that no tree is rebuilt.
 */
#include "dataset/track_merge/scalar.h"

#include <utility>

#include "dataset/scalar_btree/index.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"

namespace kelvora::track_merge {
namespace {

// The side's ScalarIndex when its Objects are ScalarBuckets.
Result<std::optional<ScalarIndex>, DatasetError> side_index(const DatasetView& view, const ResolvedRegistry& registry,
                                                            const TrackEntry& entry, const LoadedTrack& side) {
  if (side.object_kind != ObjectKind::ScalarBucket) return std::nullopt;
  return KV_TRY(
      scalar_btree::load_index_for_merge(registry.entries(), entry.modality, *view.cache, *view.connector));
}

}  // namespace

Result<void, DatasetError> flatten_scalar(const DatasetView& view, const ScalarIndex& index, const BTreeParams& params,
                                          const TrackEntry& entry, LoadedTrack& side) {
  const ScalarBTreeReference* reference = side.track.object_index.get<ScalarBTreeReference>();
  if (reference == nullptr) return {};
  scalar_btree::TreeSource source = scalar_btree::TreeSource::of(view, side.tag);
  // The side's pages live under its own Timeline.
  source.timeline = entry.timeline;
  // The walk takes no predicate because the union needs the whole list: an entry left out here
  // would look like one the side had removed.
  std::vector<ScalarBucketEntry> entries =
      KV_TRY(scalar_btree::walk(source, index.algorithm, params, *reference, scalar_btree::kNoPredicate, {}));
  // Replaced only after the walk, as `reference` points into the index being overwritten.
  side.track.object_index = ObjectIndex(TrackEntries(std::move(entries)));
  return {};
}

Result<ScalarState, DatasetError> prepare_scalar(const UnionMergeContext& context, const TrackEntry& trunk_entry,
                                                 const TrackEntry& branch_entry, LoadedTrack& trunk,
                                                 LoadedTrack& branch) {
  const std::optional<ScalarIndex> ours =
      KV_TRY(side_index(*context.view, context.trunk_registry, trunk_entry, trunk));
  const std::optional<ScalarIndex> theirs =
      KV_TRY(side_index(*context.view, context.branch_registry, branch_entry, branch));
  if (!ours && !theirs) return std::nullopt;
  // Exactly one side has an index here, so no single form fits the merged Track.
  if (!ours || !theirs) {
    return std::unexpected(DatasetError::protocol("cannot merge bitmap and B-tree versions of one scalar binding"));
  }
  // Past this check `ours` stands for both sides: both trees are walked, and the merged one built,
  // with its algorithm and parameters.
  if (ours->algorithm != theirs->algorithm || ours->field_name != theirs->field_name ||
      ours->metric != theirs->metric || ours->params != theirs->params) {
    return std::unexpected(DatasetError::protocol("cannot merge scalar B-trees with different ScalarIndex Objects"));
  }
  const BTreeParams* params = KV_TRY(scalar_btree::unsupported_algorithm(*ours));
  // Nothing is flattened in this case, so to_inline would refuse a side that still holds a B-tree.
  if (params == nullptr) return std::nullopt;
  KV_TRY(flatten_scalar(*context.view, *ours, *params, trunk_entry, trunk));
  KV_TRY(flatten_scalar(*context.view, *ours, *params, branch_entry, branch));
  return ScalarBTreeIndex{*ours, *params};
}

Result<ScalarBTreeReference, DatasetError> rebuild_scalar(std::span<const ScalarBucketEntry* const> merged,
                                                          const ScalarBTreeIndex& btree, const Multihash& timeline,
                                                          const ModalityTag& modality, WriteQueue& queue) {
  scalar_btree::BuiltTree tree = KV_TRY(scalar_btree::build(btree.index.algorithm, btree.params.leaf_fanout,
                                                            btree.params.internal_fanout, merged));
  // A failure to queue the pages returns before the caller gets a reference to them.
  KV_TRY(scalar_btree::queue_pages(queue, tree.pages, timeline, modality));
  return tree.reference;
}

}  // namespace kelvora::track_merge
