// The scan road of a filtered read: a filter with a time window, Where
// clauses or both and no vector query. Reads every served field's values in
// the window, keeps the anchors carrying at least one of them, narrows them
// by the predicates and the tombstones, and cuts them in ascending anchor
// order into batches.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/batch.h"
#include "dataset/iter/filter_plan.h"
#include "dataset/schema.h"

namespace kelvora {

class Dataset;
struct DatasetView;

namespace iter {

// `predicates` in plan order, all of which must hold; `batch_size` >= 1.
// `fields` absent serves every field, an empty set none. Everything is read
// through `view`, a view of `dataset` pinned for the whole scan; the form
// without one pins the installed view.
Result<std::vector<Batch>, DatasetError> scan_batches(const std::optional<TimeWindow>& time_range,
                                                      const std::vector<const Filter::Where*>& predicates,
                                                      const Dataset& dataset, uint64_t batch_size,
                                                      const std::optional<std::set<std::string, std::less<>>>& fields);
Result<std::vector<Batch>, DatasetError> scan_batches(const std::optional<TimeWindow>& time_range,
                                                      const std::vector<const Filter::Where*>& predicates,
                                                      const Dataset& dataset, const DatasetView& view,
                                                      uint64_t batch_size,
                                                      const std::optional<std::set<std::string, std::less<>>>& fields);

}  // namespace iter
}  // namespace kelvora
