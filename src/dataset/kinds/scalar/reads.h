// Reads of a scalar field's cold Track for a window: the anchors its
// postings hold, and its column of values with the hot shard's over them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/kinds/handler.h"

namespace kelvora::kinds {

// The postings of every value whose entry meets the window.
Result<void, DatasetError> scalar_track_anchors(const Dataset& dataset, const SchemaField& field,
                                                const FieldTrack& binding, AnchorWindow window,
                                                std::vector<uint64_t>& out);

// "scalar.{type word}.field={name}".
std::optional<column::ColumnSpec> scalar_column_spec(const SchemaField& field);

// The value of every anchor in the window, hot-shard values over the packs'.
Result<column::WindowColumn, DatasetError> read_scalar_column(const Dataset& dataset, const DatasetView& view,
                                                              const column::ColumnSpec& spec, const FieldTrack& binding,
                                                              AnchorWindow window);

}  // namespace kelvora::kinds
