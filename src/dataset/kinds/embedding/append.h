// The embedding field path of the cold append: every vector of the batch is
// checked and assigned its spatial cell on the data-parallel pool, each cell's
// members are packed into SpatialBuckets of at most the field's capacity (with
// a raw-vector sidecar for rerank fields), written at once, and the new bucket
// entries are appended to the field's spatial index and Track.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "core/spatial_key.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/sample.h"
#include "dataset/schema.h"
#include "dataset/write_queue.h"
#include "protocol/track/track.h"

namespace kelvora {

class Dataset;
class SpatialKeyAssigner;
struct VectorCompressor;

namespace append {

// The bucket size limit of a modality without a bucket_max_bytes parameter.
inline constexpr uint64_t kDefaultBucketMaxBytes = schema::kDefaultBucketMaxBytes;
// Cell tasks of one field in flight at once.
inline constexpr size_t kMaxCellTasks = 64;

// One embedding field of a cold append. `anchors[i]` is Sample i's anchor,
// fixed by the caller for the whole batch.
struct EmbeddingFieldJob {
  std::string_view field;
  const FieldKind::Embedding& declaration;
  const FieldTrack& field_track;
  std::span<const Sample> samples;
  std::span<const uint64_t> anchors;
};

// The grown field: its new Track, that Track's coverage [t_min, t_max) and
// the binding that replaces the field's FieldTrack.
struct EmbeddingFieldResult {
  Multihash track;
  std::pair<uint64_t, uint64_t> coverage;
  FieldTrack field_track;
};

// Grows one embedding field by the whole batch. Every object (buckets,
// sidecars, index pages, the Track) is written at once through `guard`;
// nothing in `dataset` changes. After a failure the objects already written
// stay unreferenced.
Result<EmbeddingFieldResult, DatasetError> append_embedding_field(const Dataset& dataset, DrainGuard& guard,
                                                                  const EmbeddingFieldJob& job);

// --- The steps, for the path above and its tests ----------------------------

struct EmbeddingAssignment {
  SpatialKey spatial_key;
  uint64_t sample_index = 0;
  uint64_t anchor = 0;
  friend bool operator==(const EmbeddingAssignment&, const EmbeddingAssignment&) = default;
};

// A Sample's position in the batch and its anchor.
struct CellMember {
  uint64_t sample_index = 0;
  uint64_t anchor = 0;
  friend bool operator==(const CellMember&, const CellMember&) = default;
};

// The members of one cell, in batch order.
struct SpatialCellGroup {
  SpatialKey spatial_key;
  std::vector<CellMember> members;
};

// Checks every Sample's value of `field` (present, an embedding of `dim`
// values, of `algorithm` in either namespace spelling, finite) and assigns
// its cell; results in sample order. When several Samples fail, which error
// is returned is not fixed.
Result<std::vector<EmbeddingAssignment>, DatasetError> hash_vectors_parallel(std::span<const Sample> samples,
                                                                             std::string_view field, uint32_t dim,
                                                                             std::string_view algorithm,
                                                                             const SpatialKeyAssigner& assigner,
                                                                             std::span<const uint64_t> anchors);

// One group per distinct key, members in batch order; groups in key order.
std::vector<SpatialCellGroup> group_cells(std::span<const EmbeddingAssignment> assignments);

// Bucket layout of a field: bytes per record (the 8-byte anchor and the raw
// vector or its code), the byte limit and the records per bucket.
struct BucketSizing {
  uint32_t record_size = 0;
  uint64_t bucket_max_bytes = 0;
  uint64_t capacity = 0;
  friend bool operator==(const BucketSizing&, const BucketSizing&) = default;
};

// Sizes buckets for `dim` raw values, or for codes of `code_bytes` with a
// compressor, under the tag's bucket_max_bytes (default 100 MiB). The record
// size is computed in 64 bits, so a record no bucket can hold is refused
// (Config) instead of wrapping.
Result<BucketSizing, DatasetError> size_buckets(uint32_t dim, std::optional<uint32_t> code_bytes,
                                                const ModalityTag& tag);

struct CellCompressor {
  Multihash address;
  std::shared_ptr<const VectorCompressor> object;
};

// What every cell task of one field shares; read-only but for the guard.
struct CellWriteContext {
  DrainGuard& guard;
  Multihash timeline;
  const ModalityTag& tag;
  Multihash spatial_index;
  std::optional<CellCompressor> compressor;
  uint64_t capacity = 1;
  uint32_t record_size = 8;
  bool rerank = false;
  uint32_t dim = 0;
  std::span<const Sample> samples;
  std::string_view field;
};

// Writes one cell as buckets of at most `capacity` records (and a sidecar per
// bucket for rerank); one entry per bucket, in chunk order. A cell without
// members writes nothing. An error drops the entries of earlier chunks, whose
// objects stay in the store.
Result<std::vector<SpatialBucketEntry>, DatasetError> write_spatial_cell(const SpatialCellGroup& group,
                                                                         const CellWriteContext& context);

// The record payloads of one chunk, back to back, with their anchors.
struct EncodedChunk {
  std::vector<uint8_t> payloads;
  uint32_t payload_size = 0;
  std::vector<uint64_t> anchors;
  ByteView payload(size_t i) const { return ByteView(payloads).subspan(i * payload_size, payload_size); }
};

// Each member's vector as its code (with a compressor) or as little-endian
// f32 bytes, in member order, on the data-parallel pool.
Result<EncodedChunk, DatasetError> encode_keyed_embeddings_parallel(std::span<const Sample> samples,
                                                                    std::string_view field,
                                                                    std::span<const CellMember> members,
                                                                    const VectorCompressor* compressor, uint32_t dim);

}  // namespace append
}  // namespace kelvora
