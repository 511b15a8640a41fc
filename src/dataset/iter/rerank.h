// Exact rerank of a vector query's candidate pool: whether to rerank, the
// exact vectors read from VS objects with verified multi-range reads, the
// rescored order. Also pairs ranked candidates with rerank items by record
// identity and sizes the pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "core/time.h"
#include "dataset/error.h"
#include "dataset/batch.h"

namespace kelvora::rerank {

// Which stored record a candidate or item stands for.
struct RecordIdentity {
  uint64_t anchor = 0;
  uint32_t record_position = 0;
  std::array<uint8_t, 33> address{};
  std::optional<std::array<uint8_t, 33>> second_address;
  friend bool operator==(const RecordIdentity&, const RecordIdentity&) = default;
};

struct RerankItem {
  RecordIdentity identity;
  // Index of the candidate this item belongs to.
  std::optional<size_t> match;
};

// For each candidate in rank order, the first item with an equal identity
// takes the candidate's index; a later candidate overrides an earlier one.
void match_items(std::span<RerankItem> items, std::span<const RecordIdentity> candidates);

}  // namespace kelvora::rerank

namespace kelvora {
class Dataset;
}

namespace kelvora::iter {

// Record `position` of the VS object aligned with the candidate's bucket.
struct AlignedExactSource {
  Multihash vs;
  uint32_t position = 0;
  // The bucket's byte length and its records' payload length, from which the
  // VS object's length follows.
  uint64_t bucket_len = 0;
  uint64_t payload_len = 0;
};

// The exact vector a compressed reference record points at.
struct ReferenceExactSource {
  Multihash vs;
  uint64_t offset = 0;
};

// A stored vector a query considers.
struct VectorCandidate {
  TimeAnchor anchor = 0;
  // Raw little-endian f32 bytes, or a compressor code.
  Bytes payload;
  // The LSH table that produced it; absent reads as 0.
  std::optional<uint32_t> table;
  std::string spatial_key;
  Multihash bucket_address = Multihash::from_digest({});
  uint32_t position = 0;
  std::optional<AlignedExactSource> aligned;
  std::optional<ReferenceExactSource> reference;
};

struct ScoredCandidate {
  const VectorCandidate* candidate = nullptr;
  float score = 0;
  // From the HotShard: the payload is the exact vector.
  bool hot = false;
};

struct RerankRequest {
  // Normalised.
  std::span<const float> query;
  uint32_t dim = 0;
  const ModalityTag* modality = nullptr;
  const Dataset* dataset = nullptr;
  RerankMode mode = RerankMode::Inherit;
  // The field declares rerank.
  bool field_rerank = false;
  bool has_compressor = false;
};

// The pool (sorted, cut to its size) rescored from exact vectors and sorted
// again, highest first, NaN last, ties in pool order; unchanged when the
// mode and field ask for no rerank. Each VS object is read once (header only
// for compressed references), at most 16 at a time. Refuses a pool in which
// some entry has no exact source.
Result<std::vector<ScoredCandidate>, DatasetError> rerank_pool(std::vector<ScoredCandidate> pool,
                                                               const RerankRequest& request);

// Stable sort by score, highest first, NaN after every number; equal or NaN
// scores keep their order, or come by ascending anchor with `by_anchor`.
void sort_scored(std::vector<ScoredCandidate>& list, bool by_anchor);

}  // namespace kelvora::iter

namespace kelvora::query {

// Candidates a vector query reranks: `requested`, or 5 x top_k (saturating)
// when absent. Config for a requested size of 0 or below top_k.
Result<uint64_t, DatasetError> check_rerank_pool(std::optional<uint64_t> requested, uint64_t top_k);

}  // namespace kelvora::query
