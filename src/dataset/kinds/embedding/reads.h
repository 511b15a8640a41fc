// Reads of an embedding field's Track for a window: the anchors its buckets
// (or a graph field's pages) hold, and its column of winning vectors.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/kinds/handler.h"

namespace kelvora {

struct VectorCompressor;

namespace kinds {

// The anchors of every bucket whose entry meets the window.
Result<void, DatasetError> embedding_track_anchors(const Dataset& dataset, const SchemaField& field,
                                                   const FieldTrack& binding, AnchorWindow window,
                                                   std::vector<uint64_t>& out);

// The bound Track's stored modality, else "embedding.f32.dim={dim}.bucketed".
std::optional<column::ColumnSpec> embedding_column_spec(const DatasetView& view, const SchemaField& field);

// The winning vector of every anchor in the window.
Result<column::WindowColumn, DatasetError> read_embedding_column(const Dataset& dataset, const DatasetView& view,
                                                                 const column::ColumnSpec& spec,
                                                                 const FieldTrack& binding, AnchorWindow window);

// Appends the vector of the bucket record at `anchor` to `out`: the payload
// decoded with `compressor` when there is one, else exactly `dim`
// little-endian f32 values. A payload that is neither is Protocol
// "decode bucket: record at anchor {}: {}"; `out` is then left as it was.
Result<void, DatasetError> decode_bucket_record(uint64_t anchor, ByteView payload, const VectorCompressor* compressor,
                                                uint32_t dim, std::vector<float>& out);

}  // namespace kinds
}  // namespace kelvora
