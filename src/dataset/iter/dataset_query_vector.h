// The top-K vector query of one embedding field: the declaration, identity
// and graph checks, the candidates of the Ref's current Manifest (resolved
// query verb and HotShard), their visibility at that Manifest, and the
// scoring stage: visible candidates (cold ones deduplicated across LSH
// tables, then hot ones) scored approximately or exactly, ordered, cut to the
// rerank pool and handed to the exact rerank.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "core/time.h"
#include "dataset/error.h"
#include "dataset/iter/rerank.h"

namespace kelvora {

struct DatasetView;
struct Manifest;
struct OpenedSession;
struct PreparedQuery;
struct ResolvedRecord;
struct VectorCompressor;

namespace iter {

// One result of a vector query.
struct VectorHit {
  TimeAnchor anchor = 0;
  float score = 0;
  friend bool operator==(const VectorHit&, const VectorHit&) = default;
};

struct VectorQuery {
  std::span<const float> query;
  uint64_t top_k = 0;
  // Partitions probed per table; 32 when absent.
  std::optional<uint64_t> nprobe;
  std::optional<uint64_t> rerank_pool_size;
  RerankMode rerank_mode = RerankMode::Inherit;
  // The embedding spec the caller believes the field is bound to.
  std::optional<Multihash> spec_id;
  // Only these anchors may be returned (an empty set admits none); null
  // admits all.
  const std::unordered_set<uint64_t>* restriction = nullptr;
};

// At most top_k hits of `field`, best first. Schema and FieldTrack come from
// the handle; the registry, indexes, candidates, HotShard and tombstones
// from the Manifest the handle's Ref names when the query runs, so a delete
// published after the handle opened is honoured. A graph field, once its
// restriction and partition options are refused, is answered by the graph
// query over the handle's current Manifest.
Result<std::vector<VectorHit>, DatasetError> query_vector(const Dataset& dataset, std::string_view field,
                                                          const VectorQuery& request);

// A session on the Manifest the view's Ref names now, opened through the
// view's connector and cache; the session is anchored on that Manifest
// (Protocol "open left the session unanchored" otherwise).
Result<OpenedSession, DatasetError> open_ref_head(const DatasetView& view);

// The embedding identity of `field` in `manifest`: the registry entry of
// `modality` against the view's Schema spec, then every SpatialIndex the
// entry lists (loaded through the view's cache) against the field's bound
// spec. Failures read "{label}: ...".
Result<void, DatasetError> check_spatial_index_identity(const Manifest& manifest, const DatasetView& view,
                                                        std::string_view field, const ModalityTag& modality,
                                                        std::string_view label);

// The candidates the cold records of the resolved query verb stand for, in
// order: each with its bucket's table, cell, address and geometry, and its
// exact source (the bucket's VS sidecar, or the VS object a compressed
// reference names). Payloads move over from the records, never copied; the
// records are left empty.
std::vector<VectorCandidate> cold_candidates(std::vector<ResolvedRecord>&& records);
// The candidates of HotShard items: anchor and payload only.
std::vector<VectorCandidate> hot_candidates(std::span<const ResolvedRecord> records);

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
