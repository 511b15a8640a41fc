// What the compact verb and the named-cell operations share: the counters
// they sum, the field a modality names, and the cells worth planning.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "dataset/compact/modality.h"
#include "dataset/error.h"
#include "dataset/pager/spatial_cells.h"
#include "dataset/pager/spatial_maintenance.h"
#include "protocol/lineage/container.h"
#include "protocol/track/track.h"

namespace kelvora {

class Dataset;

namespace compact {

// A Track's SpatialBucket entries by cell, in cell order.
using CellMap = std::map<CellId, std::vector<SpatialBucketEntry>>;

// Adds `amount` to the counter `total`; Protocol "compact: {name} overflows
// u64" when the sum does not fit.
Result<void, DatasetError> add_counter(uint64_t& total, uint64_t amount, std::string_view name);

// The modality's bucket_max_bytes parameter, 100 MiB without one.
Result<uint64_t, DatasetError> bucket_max_bytes(const ModalityTag& modality);

// The one field carrying `modality` among the handle's bindings, its unique
// active binding among `active`, and the checks that the binding is the one
// the handle caches.
Result<CompactTarget, DatasetError> resolve_field_track(const Dataset& dataset, std::span<const TrackEntry> active,
                                                        const ModalityTag& modality);

// The cells worth planning, in cell order: more than `threshold` entries, or
// some entry declaring more than `bucket_max_bytes` bytes.
std::vector<std::pair<CellId, std::vector<SpatialBucketEntry>>> select_cells(const CellMap& cells, uint32_t threshold,
                                                                             uint64_t bucket_max_bytes);

}  // namespace compact
}  // namespace kelvora
