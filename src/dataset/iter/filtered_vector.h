// The partition road of a filtered vector read: a Vector clause on an
// embedding field with a partitioned spatial index, narrowed by the filter's
// Where clauses (top-level predicates, or every leaf of an Or / Not tree)
// evaluated through the scalar indexes before scoring. Candidates,
// predicates and tombstones all come from the Manifest the Ref names when
// the call runs. The result is the ranked hits; turning them into rows is
// the caller's next step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/batch.h"
#include "dataset/iter/filter_plan.h"
#include "dataset/iter/rerank.h"
#include "dataset/schema.h"

namespace kelvora {

class Dataset;
struct DatasetView;
struct VectorCompressor;

namespace iter {

struct FilteredVectorRequest {
  // The whole filter tree, and its plan (vector clause and predicates).
  const Filter* filter = nullptr;
  const FilterPlan* plan = nullptr;
  // Candidates kept for reranking.
  uint64_t pool = 0;
  // The queried field's declaration (dim, compressor, rerank flag).
  const FieldKind::Embedding* declaration = nullptr;
  // Partitions probed per table; 32 when absent.
  std::optional<uint64_t> nprobe;
  RerankMode rerank_mode = RerankMode::Inherit;
  // The handle's view the caller pinned for the whole read; null: the road
  // pins it.
  std::shared_ptr<const DatasetView> view;
};

// The ranked hits of one call with the candidates they point into. Moving
// keeps the hits valid; copying would not, so it is not allowed.
struct FilteredVectorHits {
  FilteredVectorHits() = default;
  FilteredVectorHits(FilteredVectorHits&&) = default;
  FilteredVectorHits& operator=(FilteredVectorHits&&) = default;
  FilteredVectorHits(const FilteredVectorHits&) = delete;
  FilteredVectorHits& operator=(const FilteredVectorHits&) = delete;

  // A read state built for the Ref's head when it is not the handle's
  // current Manifest; null when the handle's own state was read. Rows of the
  // hits are read through read_state().
  std::shared_ptr<const Dataset> reader;
  // The one view the call read through (the handle's, or the read
  // state's); rows of the hits are read through it too.
  std::shared_ptr<const DatasetView> view;
  // The field's compressor, when it declares one.
  std::shared_ptr<const VectorCompressor> compressor;
  std::vector<VectorCandidate> cold;
  std::vector<VectorCandidate> hot;
  // At most top_k, best first; each points into `cold` or `hot`.
  std::vector<ScoredCandidate> hits;

  const Dataset& read_state(const Dataset& handle) const { return reader ? *reader : handle; }
};

// Runs the road for `request.plan->vector` (which must be set). A TimeRange
// anywhere in the filter is refused (Config) before anything is read.
Result<FilteredVectorHits, DatasetError> filtered_vector_hits(const Dataset& dataset,
                                                              const FilteredVectorRequest& request);

// The whole road: the ranked hits as rows (iter::materialise_hits), batches
// of at most `batch_size` in rank order, read at the Manifest the hits came
// from.
Result<std::vector<Batch>, DatasetError> query_filtered_vector(
    const Dataset& dataset, const FilteredVectorRequest& request, uint64_t batch_size,
    const std::optional<std::set<std::string, std::less<>>>& fields);

}  // namespace iter
}  // namespace kelvora
