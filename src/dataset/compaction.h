// The compact verb: every chosen modality compacted by the field kind that
// takes it, and one Manifest published for the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "dataset/compact/modality.h"
#include "dataset/error.h"

namespace kelvora {

class Dataset;

namespace compaction {

// Compacts `modality`, or every bucketed and scalar modality of the handle,
// and publishes one Manifest replacing each rewritten binding. Nothing is
// written when no cell needs work.
Result<CompactReport, DatasetError> compact_dataset(Dataset& dataset, std::optional<std::string> modality,
                                                    uint32_t threshold, uint32_t max_cells);

}  // namespace compaction
}  // namespace kelvora
