// Multi-vector (late-interaction) indexes: every token vector of a document
// is one row of an embedding layer at the token's anchor, and a query ranks
// documents by MaxSim, the sum over query tokens of the best cosine
// similarity to any of the document's tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"

namespace kelvora {

class Dataset;
class EmbeddingSpec;

// One document: its id and its token vectors, in ordinal order.
struct MultiVectorDocument {
  uint64_t id = 0;
  std::vector<std::vector<float>> tokens;
};

// What a multi-vector index is built from.
struct MultiVectorIndex {
  std::string_view name;
  std::string_view parent_field;
  uint32_t dim = 0;
  uint32_t max_tokens = 0;
  std::span<const MultiVectorDocument> documents;
  Multihash spatial_index;
  Multihash compressor;
  const EmbeddingSpec* spec = nullptr;
};

namespace multivec {

// Checks the documents, derives the token rows and the multi-vector
// modality, and creates and publishes the layer (kelvora.ivf-cosine, rerank
// on) through the embedding-layer writer.
Result<void, DatasetError> add_multi_vector_index(Dataset& dataset, const MultiVectorIndex& index);

// The top_k documents of `field` by exact MaxSim over the candidates found
// by one approximate query per query token (depth max(1, k_tok)), best
// first, equal and NaN scores by document id.
Result<std::vector<std::pair<uint64_t, float>>, DatasetError> query_multi_vector(
    const Dataset& dataset, std::string_view field,
    std::span<const std::vector<float>> query_tokens, uint64_t top_k, uint64_t k_tok,
    const std::optional<Multihash>& spec_id);

// The exact phase of query_multi_vector: every live token row of the
// documents in `candidates` (listed over the span of their windows),
// resolved to its exact vector and scored by MaxSim against `unit_queries`
// (already normalised). Best first, at most `top_k`.
Result<std::vector<std::pair<uint64_t, float>>, DatasetError> exact_max_sim(
    const Dataset& dataset, std::string_view field, uint32_t max_tokens, const std::set<uint64_t>& candidates,
    std::span<const std::vector<float>> unit_queries, uint64_t top_k);

// MaxSim of the normalised query tokens against `tokens` (normalised here;
// a zero vector is used as it is), over the shorter length of each pair.
float max_sim(std::span<const std::vector<float>> unit_queries, std::span<const std::vector<float>> tokens);

}  // namespace multivec
}  // namespace kelvora
