// Embedding layers: a compressed embedding field attached over an existing
// field after creation, built from a published SpatialIndex and
// VectorCompressor, and grown later by appends that reuse both. One row
// builder serves creation, appends and the re-encoding of a field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/layer/publish.h"
#include "dataset/pager/spatial_maintenance.h"
#include "dataset/sample.h"
#include "protocol/registry/embedding_identity.h"
#include "protocol/track/track.h"

namespace kelvora {

class Dataset;
class WriteQueue;

// The arguments of the Python add_embedding_layer, as Dataset::add_embedding_layer takes them.
struct EmbeddingLayerArgs {
  std::string name;
  std::string parent_field;
  uint32_t dim = 0;
  std::string algorithm;
  Multihash spatial_index;
  Multihash compressor;
  bool rerank = false;
  std::span<const EmbeddingSample> samples = {};
  std::optional<uint32_t> version = std::nullopt;
  std::optional<uint64_t> bucket_max_bytes = std::nullopt;
  // The canonical CBOR of an EmbeddingSpec.
  std::optional<std::vector<uint8_t>> embed_spec = std::nullopt;
};

// A layer to add, its modality tag built and its spec decoded.
struct NewEmbeddingLayer {
  std::string name;
  std::string parent_field;
  std::string algorithm;
  // The requested modality tag.
  std::string modality;
  uint32_t dim = 0;
  Multihash spatial_index;
  Multihash compressor;
  bool rerank = false;
  std::span<const EmbeddingSample> samples;
  std::optional<EmbeddingSpec> spec;
};

// What an embedding-layer append reports.
struct EmbeddingAppendReport {
  // The field's modality.
  std::string modality;
  // The published Manifest; none when no samples were given.
  std::optional<Multihash> manifest;
  // The cells written into, each once, in entry order.
  std::vector<CellId> cells;
};

namespace layer {

// What the row builder is given.
struct BucketBuild {
  // The field the rows belong to (messages only).
  std::string_view field;
  const BindingModality& modality;
  Multihash spatial_index;
  Multihash compressor;
  // The caller's embedding identity.
  std::optional<Multihash> spec_id;
  std::span<const EmbeddingSample> samples;
  uint32_t dim = 0;
  bool rerank = false;
};

// Checks every sample (lengths first, then anchors and components), loads
// the SpatialIndex and the VectorCompressor verified, files every vector in
// its cell, and queues the cells' SpatialBuckets (and, with rerank, their
// vector stores) cut at the modality's bucket capacity. Returns the new
// entries sorted by spatial key, table and t_start. Queues only.
Result<std::vector<SpatialBucketEntry>, DatasetError> build_embedding_buckets(const Dataset& dataset,
                                                                              const BucketBuild& build,
                                                                              WriteQueue& queue);

// The rows an append staged: the grown Track and the cells it wrote.
struct GrownRows {
  GrownTrack track;
  std::vector<CellId> cells;
};

// Validates embedding field `name`, queues its new buckets and its grown
// Track into `queue`. Publishes nothing.
Result<GrownRows, DatasetError> append_embedding_rows(std::span<const EmbeddingSample> samples, Dataset& dataset,
                                                      std::string_view name, WriteQueue& queue);

// The append core: none for no samples (nothing read or written), else one
// published Manifest rebinding the field to its grown Track.
Result<std::optional<EmbeddingAppendReport>, DatasetError> append_embedding_layer(
    Dataset& dataset, std::string_view name, std::span<const EmbeddingSample> samples);

}  // namespace layer
}  // namespace kelvora
