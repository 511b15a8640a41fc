// Point reads over one scalar field: the live anchors matching a comparison,
// and the distinct values with their live record counts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "dataset/batch.h"
#include "dataset/error.h"
#include "dataset/query_filter.h"
#include "dataset/scalar_value.h"

namespace kelvora {

class Dataset;

namespace iter {

// The live anchors whose value of scalar field `field` stands in relation
// `op` to `value`: ascending, each once, tombstoned anchors removed. Errors
// of the index query and of the tombstone load are returned unchanged.
Result<std::vector<uint64_t>, DatasetError> query_scalar(const Dataset& dataset, std::string_view field, ScalarOp op,
                                                         const ScalarValue& value);
// The same for a value meeting every one of `conditions` (at least one) at
// once, the index read over the key range they share only.
Result<std::vector<uint64_t>, DatasetError> query_scalar(const Dataset& dataset, std::string_view field,
                                                         std::span<const ScalarCondition> conditions);

// Every value scalar field `field` holds with the number of its distinct
// live anchors, in key-byte order. A value whose bucket anchors are all
// tombstoned is listed with count 0; a stored key that does not decode as
// the field's type is left out. Buckets are read hash-checked, each object
// once.
Result<std::vector<std::pair<ScalarValue, uint64_t>>, DatasetError> distinct_values(const Dataset& dataset,
                                                                                    std::string_view field);

}  // namespace iter
}  // namespace kelvora
