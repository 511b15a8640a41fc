// Index training outside any dataset: the k-means codebooks of IVF, IMI and
// PQ spatial indexes and compressors, the objects of a Vamana graph with the
// checks of its modality, and the ordered writes that publish them to a
// store. Nothing here touches a Dataset handle.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connector/connector.h"
#include "core/error_fields.h"
#include "core/error_value.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vamana.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora {

// Why a graph's input was refused or a publication could not be made or
// written. `modality` is the caller's modality text; spec texts are base32.
struct TrainErrorSpec {
  KELVORA_ERROR_KINDS(EmptySample, RowDim, Modality, SpecRequired, SpecRepeated, SpecId, SpecOmitted, SpecMismatch,
                      Encode, Put, Flush);
  KELVORA_ERROR_KIND_STRUCT(RowDim, (uint64_t, row, 0), (uint64_t, length, 0), (uint32_t, dim, 0));
  KELVORA_ERROR_KIND_STRUCT(Modality, (std::string, modality), (ModalityTagError, error));
  KELVORA_ERROR_KIND_STRUCT(SpecRequired, (std::string, modality), (std::string, spec));
  KELVORA_ERROR_KIND_STRUCT(SpecRepeated, (std::string, modality));
  KELVORA_ERROR_KIND_TUPLE(SpecId, (MultihashError, error));
  KELVORA_ERROR_KIND_STRUCT(SpecOmitted, (std::string, modality), (std::string, supplied));
  KELVORA_ERROR_KIND_STRUCT(SpecMismatch, (std::string, modality), (std::string, required), (std::string, built));
  // `step` names the encoding that failed ("GraphIndex::to_cbor").
  KELVORA_ERROR_KIND_STRUCT(Encode, (std::string, step), (ErrorValue, error));
  // `failure`: the text the write's failure starts with ("PUT GraphPage: ").
  KELVORA_ERROR_KIND_STRUCT(Put, (std::string, failure), (ConnectorError, error));
  KELVORA_ERROR_KIND_TUPLE(Flush, (ConnectorError, error));
  using Fields = std::variant<std::monostate, RowDim, Modality, SpecRequired, SpecRepeated, SpecId, SpecOmitted,
                              SpecMismatch, Encode, Put, Flush>;
};

class TrainError : public ErrorFamily<TrainError, TrainErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  std::string display() const;
  KELVORA_ERROR_FAMILY(TrainError);
};

}  // namespace kelvora

namespace kelvora::train {

using Rows = std::vector<std::vector<float>>;
using Seed = std::array<uint8_t, 32>;

// The k-means state of a seed: its first eight bytes, little-endian.
uint64_t seed_state(const Seed& seed);
// The SpatialKey bits of k cells: ceil(log2(max(k, 2))).
uint32_t key_bits(uint32_t k);

// k cosine centroids of `rows` (k-means, `iterations` Lloyd rounds).
Result<std::vector<float>, VectorCompressorError> ivf_centroids(const Rows& rows, uint32_t dim, uint32_t k,
                                                                uint32_t iterations, uint64_t state);

struct ImiCodebooks {
  std::vector<float> high, low;
};
// Two codebooks of k_sub centroids over the first and second halves of each
// row; dim must be even and at least 2.
Result<ImiCodebooks, VectorCompressorError> imi_codebooks(const Rows& rows, uint32_t dim, uint32_t k_sub,
                                                          uint32_t iterations, uint64_t state);

// m product-quantizer codebooks of k centroids each, trained side by side;
// sub-quantizer j is fixed by its own sub-vectors and a state of its own.
Result<std::vector<float>, VectorCompressorError> pq_codebooks(const Rows& rows, uint32_t dim, uint32_t m, uint32_t k,
                                                               uint32_t iterations, const Seed& seed);

// One object of a publish: its store key, its bytes and the text a failed put
// is reported under.
struct StoreWrite {
  std::string key;
  std::vector<uint8_t> bytes;
  std::string failure;
};

// The objects of one publish, the first being the one named by `address`.
struct Publication {
  Multihash address;
  std::vector<StoreWrite> writes;
};

Result<Publication, TrainError> spatial_index_publication(const SpatialIndex& index);
// `put_failure` prefixes the text of a failed put.
Result<Publication, TrainError> compressor_publication(const VectorCompressor& compressor,
                                                       std::string_view put_failure);

// What a graph is built for: the parsed modality and the embedding spec it
// is bound to, if any.
struct GraphTarget {
  ModalityTag tag;
  std::optional<Multihash> spec;
};

// Refuses an empty sample, a row whose length is not `dim`, a modality that
// does not parse, and a spec that the modality's `spec=` parameter does not
// name exactly (or a `spec=` with no spec given). These are the callers'
// argument errors.
Result<GraphTarget, TrainError> check_graph_input(const Rows& rows, uint32_t dim, std::string_view modality,
                                                  const std::optional<std::vector<uint8_t>>& spec_id);

// The GraphIndex of a built graph (bound to the target's spec) and every
// GraphPage naming it, encoded, in page order behind the index.
Result<Publication, TrainError> graph_publication(const VamanaGraph& graph, std::string_view modality,
                                                  const GraphTarget& target, uint32_t page_node_count,
                                                  uint32_t l_search, uint32_t page_bytes_target);

// Puts every object, one at a time in order and with no precondition, then
// flushes the connector, so nothing is reported written before it is
// durable. The first failure ends the run: its object's failure text and the
// connector's error (Put), or Flush.
Result<void, TrainError> write_publication(Connector& connector, std::vector<StoreWrite> writes);

}  // namespace kelvora::train
