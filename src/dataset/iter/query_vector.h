// The scoring stage of a top-K vector query: visible candidates (cold ones
// deduplicated across LSH tables, then hot ones) scored approximately or
// exactly, ordered, cut to the rerank pool and handed to the exact rerank.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/modality.h"
#include "core/result.h"
#include "core/time.h"
#include "dataset/error.h"
#include "dataset/iter/rerank.h"

namespace kelvora {

struct PreparedQuery;
struct VectorCompressor;

namespace iter {

struct ScoreRequest {
  // Present exactly when `compressor` is.
  const PreparedQuery* prepared = nullptr;
  std::span<const VectorCandidate> cold;
  std::span<const VectorCandidate> hot;
  // Normalised for cosine, as given for l2.
  std::span<const float> query;
  // Whether an anchor may be returned.
  std::function<bool(TimeAnchor)> visible;
  uint64_t pool = 0;
  const VectorCompressor* compressor = nullptr;
  const ModalityTag* modality = nullptr;
  uint32_t dim = 0;
  RerankMode rerank_mode = RerankMode::Inherit;
  bool field_rerank = false;
  const Dataset* dataset = nullptr;
};

// The pool of best candidates, highest score first (l2 scores are negated
// squared distances); the result of rerank_pool on it. The scored entries
// point into `cold` and `hot`.
Result<std::vector<ScoredCandidate>, DatasetError> score_candidates(const ScoreRequest& request);

}  // namespace iter
}  // namespace kelvora
