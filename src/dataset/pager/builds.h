// Index builds per leaf kind: the entry points that turn a Track's complete
// entry list into its inline object index or an audited paged tree, the
// leaf orders and extents of each kind, and the children-order checks of the
// time-ordered kinds.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/pager/pager.h"
#include "protocol/track/index_page.h"
#include "protocol/track/track.h"

namespace kelvora::pager {

// A typed-array Track entry tagged with its storage form: batched or per item.
using TypedArrayEntry = std::variant<TimeBatchEntry, UnbucketedEntry>;

// Inline while the Track's inline object index encodes to at most
// INLINE_INDEX_BOUND bytes (the caller's order kept), else paged with leaves
// in ascending start (batched) or anchor (per item) order. A list mixing the
// two forms is refused.
Result<BuiltIndex, DatasetError> build_typed_array_index(const std::string& modality,
                                                         const std::vector<TypedArrayEntry>& entries);
// Inline while small enough, else build_fragment_index.
Result<BuiltIndex, DatasetError> choose_index_form(const std::string& modality,
                                                   const std::vector<FragmentEntry>& entries);
// Always paged, leaves in ascending t_start order.
Result<BuiltIndex, DatasetError> build_fragment_index(const std::string& modality,
                                                      const std::vector<FragmentEntry>& entries);
// Inline while small enough, else paged with leaves ordered by spatial_key,
// table_id (absent first), t_start.
Result<BuiltIndex, DatasetError> build_spatial_bucket_index(const std::string& modality,
                                                            const std::vector<SpatialBucketEntry>& entries);

// The leaf entries of a typed-array run, all of one form.
PageEntries typed_array_leaf_entries(std::span<const TypedArrayEntry> run);
// The leaf page of the first `count` entries of a sorted list, with the
// extent of its kind.
IndexPage pack_leaf_run(const std::string& modality, std::span<const TypedArrayEntry> sorted, size_t count);
IndexPage fragment_leaf_page(const std::string& modality, std::span<const FragmentEntry> sorted, size_t count);
IndexPage spatial_leaf_page(const std::string& modality, std::span<const SpatialBucketEntry> sorted, size_t count);

// The stable leaf orders of the paged path.
void sort_typed_array_leaf_order(std::vector<TypedArrayEntry>& entries);
void sort_fragment_leaf_order(std::vector<FragmentEntry>& entries);
void sort_spatial_leaf_order(std::vector<SpatialBucketEntry>& entries);

// Child t_min values must not decrease.
Result<void, DatasetError> check_typed_array_children_order(const std::vector<IndexChild>& children);
Result<void, DatasetError> check_fragment_children_order(const std::vector<IndexChild>& children);

}  // namespace kelvora::pager
