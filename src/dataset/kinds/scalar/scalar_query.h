// Scalar field queries: the anchors whose value of one scalar field satisfies
// a comparison, through the field's bitmap or B-tree index plus its typed hot
// overlay, and the listing of every ScalarBucket entry of a scalar Track.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/query_filter.h"
#include "dataset/scalar_value.h"
#include "protocol/scalar/scalar_index.h"

namespace kelvora {

class Dataset;
struct DatasetView;

namespace fetch {

// Schema "scalar predicate value is invalid for `{}`: {}" for a query value
// that is not a key of the field's B-tree.
DatasetError scalar_predicate_context(std::string_view field, const ScalarBTreePageError& error);

// Protocol "bitmap ScalarIndex points at a scalar-only Track".
DatasetError bitmap_on_scalar_only_track_error();

// The anchors whose cold or hot value of scalar field `field` stands in
// relation `op` to `value`: ascending, each once, tombstoned anchors
// included. In is refused (NotYetImplemented); a bitmap field's stored value
// that does not decode as the field's type is skipped; a hot value that
// cannot be compared with `value` is Protocol "incomparable typed hot
// scalar".
//
// Each reader here has a form reading through `view`, a view of `dataset`
// pinned for a whole read, and one pinning the installed view.
Result<std::vector<uint64_t>, DatasetError> query_scalar_index(const Dataset& dataset, std::string_view field,
                                                               ScalarOp op, const ScalarValue& value);
Result<std::vector<uint64_t>, DatasetError> query_scalar_index(const Dataset& dataset, const DatasetView& view,
                                                               std::string_view field, ScalarOp op,
                                                               const ScalarValue& value);
// The same for a value meeting every one of `conditions` (at least one) at
// once: a B-tree is walked over the key range they share only.
Result<std::vector<uint64_t>, DatasetError> query_scalar_index(const Dataset& dataset, std::string_view field,
                                                               std::span<const ScalarCondition> conditions);
Result<std::vector<uint64_t>, DatasetError> query_scalar_index(const Dataset& dataset, const DatasetView& view,
                                                               std::string_view field,
                                                               std::span<const ScalarCondition> conditions);

// Every ScalarBucket entry of the scalar Track at `track` bound under
// `modality`: the inline list, or every B-tree leaf entry in key order.
Result<std::vector<ScalarBucketEntry>, DatasetError> resolve_scalar_track(const Dataset& dataset,
                                                                          const Multihash& track,
                                                                          const ModalityTag& modality);
Result<std::vector<ScalarBucketEntry>, DatasetError> resolve_scalar_track(const Dataset& dataset,
                                                                          const DatasetView& view,
                                                                          const Multihash& track,
                                                                          const ModalityTag& modality);
// The same entries, shared with the loaded Track or the cached tree walk
// instead of copied.
Result<std::shared_ptr<const std::vector<ScalarBucketEntry>>, DatasetError> resolve_scalar_track_shared(
    const Dataset& dataset, const Multihash& track, const ModalityTag& modality);

// Shared entries and, for a B-tree's walk, the tree's root: the same root
// always walks to the same entries.
struct KeyedScalarEntries {
  std::shared_ptr<const std::vector<ScalarBucketEntry>> entries;
  std::optional<Multihash> root;
};
Result<KeyedScalarEntries, DatasetError> resolve_scalar_track_keyed(const Dataset& dataset, const Multihash& track,
                                                                    const ModalityTag& modality);
Result<KeyedScalarEntries, DatasetError> resolve_scalar_track_keyed(const Dataset& dataset, const DatasetView& view,
                                                                    const Multihash& track,
                                                                    const ModalityTag& modality);

// The entries of the same Track whose value meets every one of `conditions`
// (at least one), in Track order: a B-tree is walked over the key range
// they share only; of an inline list, values that do not decode meet no
// order comparison. A value that is no key of the field's B-tree is Schema
// "scalar predicate value is invalid for `{}`: {}".
Result<std::vector<ScalarBucketEntry>, DatasetError> resolve_scalar_track_matching(
    const Dataset& dataset, const Multihash& track, const ModalityTag& modality,
    std::span<const ScalarCondition> conditions);
Result<std::vector<ScalarBucketEntry>, DatasetError> resolve_scalar_track_matching(
    const Dataset& dataset, const DatasetView& view, const Multihash& track, const ModalityTag& modality,
    std::span<const ScalarCondition> conditions);

}  // namespace fetch
}  // namespace kelvora
