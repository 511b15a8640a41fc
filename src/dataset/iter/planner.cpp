// The filtered-read planner: one entry for every road.
#include "dataset/iter/planner.h"

#include <algorithm>
#include <string>
#include <utility>

#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/iter/filter_plan.h"
#include "dataset/iter/filtered_vector.h"
#include "dataset/iter/rerank.h"
#include "dataset/iter/scan.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/vector/spatial_index.h"

namespace kelvora {
namespace {

// The identity check's operation word for a vector query.
constexpr std::string_view kQueryVector = "queryVector";

// The graph road: its refusals, then the graph query's hits cut into
// batches.
Result<std::vector<Batch>, DatasetError> graph_road(const Dataset& dataset, const Filter::Vector& vector,
                                                    std::string_view algorithm, const iter::FilterPlan& plan,
                                                    bool compound, std::optional<uint64_t> nprobe,
                                                    std::optional<uint64_t> rerank_pool_size, RerankMode rerank_mode,
                                                    uint64_t batch_size) {
  // The compound flag is tested beside the plan's own clauses because a filter with Or or Not is
  // planned at its top level only, so a nested predicate need not show up in time_range or
  // where_clauses. query_graph receives just the field, the query vector and top_k, so a predicate
  // let through here would be lost and rows that fail it would be returned.
  if (plan.time_range || !plan.where_clauses.empty() || compound) {
    return std::unexpected(DatasetError::not_yet_implemented(
        "graph query", "compound graph filters (cannot silently discard predicates)"));
  }
  // Options the graph query cannot honour are refused rather than ignored, so a caller who tunes
  // them learns that they have no effect on this index.
  if (nprobe || rerank_pool_size || rerank_mode != RerankMode::Inherit) {
    return std::unexpected(
        DatasetError::config("nprobe, rerank_pool_size and rerank_mode apply to partition indexes, not graphs"));
  }
  std::vector<iter::GraphHit> hits = KV_TRY(graph::query_graph(dataset, vector.field, vector.query, vector.top_k));
  return iter::graph_hit_batches(std::move(hits), vector.field, algorithm, batch_size);
}

}  // namespace

namespace iter {

// The hits are taken by value because their vectors are moved into the cells. A batch_size of 0
// would give rows == 0 on each pass and the loop would never advance; Filter::iter rejects that
// value before it can get here.
std::vector<Batch> graph_hit_batches(std::vector<GraphHit> hits, std::string_view field, std::string_view algorithm,
                                     uint64_t batch_size) {
  std::vector<Batch> out;
  const std::string name(field);
  const std::string tag(algorithm);
  for (size_t at = 0; at < hits.size();) {
    // Five hits with batch_size 2 give rows of 2, 2 and 1. The minimum is taken in 64 bits, so a
    // huge batch_size is compared before any narrowing, and the result never exceeds the hits that
    // remain.
    const size_t rows = static_cast<size_t>(std::min<uint64_t>(batch_size, hits.size() - at));
    Batch batch;
    batch.anchors.reserve(rows);
    Column column;
    column.reserve(rows);
    // Anchors and cells are filled in the same pass, which keeps row n of the column belonging to
    // anchor n of the batch.
    for (size_t i = at; i < at + rows; ++i) {
      batch.anchors.push_back(hits[i].anchor);
      column.emplace_back(CellValue::Vector{tag, std::move(hits[i].vector)});
    }
    batch.columns.emplace(name, std::move(column));
    out.push_back(std::move(batch));
    at += rows;
  }
  return out;
}

}  // namespace iter

// Checks the request, pins one view, then picks a road: a Vector clause leads to the graph or
// partition query, otherwise time and scalar clauses lead to a scan. A request no road can answer
// in full is an error, not a partial answer. The plan refers to its vector clause by pointer, so
// filter must stay unmoved and unchanged once it has been planned.
Result<std::vector<Batch>, DatasetError> Filter::iter(Filter filter, const Dataset& dataset, uint64_t batch_size,
                                                      std::optional<std::set<std::string, std::less<>>> fields,
                                                      std::optional<uint64_t> nprobe,
                                                      std::optional<uint64_t> rerank_pool_size,
                                                      RerankMode rerank_mode) {
  if (batch_size == 0) return std::unexpected(DatasetError::config("batch_size must be ≥ 1"));
  if (!filter.is_sampling_free()) {
    return std::unexpected(
        DatasetError::unsupported_filter("this filter requires Phase 4 (random/stratified sampling)"));
  }
  // Without Or or Not anywhere, clauses of nested Ands are applied as if
  // written at the top.
  const bool compound = filter.has_or_or_not();
  const iter::FilterPlan plan =
      KV_TRY(iter::check_filter_plan(filter, compound ? iter::PlanDepth::TopLevel : iter::PlanDepth::ThroughAnd));
  // One pin for the whole read, whichever road takes it.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();

  // Each path inside this block returns, so the code after it runs only for filters without a
  // Vector clause.
  if (const Filter::Vector* vector = plan.vector) {
    // The pool size is checked before the kind of index is known, so a value this check refuses is
    // reported as such even when the field uses a graph.
    const uint64_t pool = KV_TRY(query::check_rerank_pool(rerank_pool_size, vector->top_k));
    // The declaration is a pointer into the pinned schema; it and the embedding taken from it stay
    // usable because pinned is held until the function returns.
    const SchemaField* declared = pinned->schema.field(vector->field);
    if (declared == nullptr) {
      return std::unexpected(DatasetError::undeclared_field(std::string(vector->field)));
    }
    const auto* embedding = declared->kind.get<FieldKind::Embedding>();
    if (embedding == nullptr) {
      return std::unexpected(DatasetError::schema(text::cat(
          "Filter::Vector on field `", vector->field, "` which is kind ", declared->kind.word(), " (not Embedding)")));
    }
    // The identity check comes before the split between graph and partition indexes, so neither is
    // queried with a vector whose spec_id it refuses.
    KV_TRY(registry::match_bound_hash(pinned->schema.embed_specs(), vector->field, vector->spec_id, kQueryVector));
    if (graph::is_graph_algorithm(embedding->algorithm)) {
      return graph_road(dataset, *vector, embedding->algorithm, plan, compound, nprobe, rerank_pool_size, rerank_mode,
                        batch_size);
    }
    // The request borrows filter, plan and the declaration by address, which holds because the
    // query finishes before these locals go away. The whole filter travels beside the plan because
    // this road also accepts Or and Not.
    iter::FilteredVectorRequest request;
    request.filter = &filter;
    request.plan = &plan;
    request.pool = pool;
    request.declaration = embedding;
    request.nprobe = nprobe;
    request.rerank_mode = rerank_mode;
    request.view = pinned;
    return iter::query_filtered_vector(dataset, request, batch_size, fields);
  }

  if (rerank_pool_size || rerank_mode != RerankMode::Inherit) {
    return std::unexpected(DatasetError::config("rerank_pool_size and rerank_mode require a vector query"));
  }
  if (!plan.time_range && plan.where_clauses.empty()) {
    return std::unexpected(DatasetError::not_yet_implemented(
        "Phase 2.2",
        "Filter::iter with no Vector, TimeRange, or Where clause — full-table scan planner not yet wired"));
  }
  // The scan is handed only the time range and the where clauses, so an Or or Not would vanish on
  // the way and the result would be wrong without notice.
  if (compound) {
    return std::unexpected(DatasetError::not_yet_implemented(
        "Phase 2.3", "Or / Not filters on the scalar / TimeRange path — supported with a Vector clause"));
  }
  return iter::scan_batches(plan.time_range, plan.where_clauses, dataset, *pinned, batch_size, fields);
}

// Runs the whole read before returning, with no work left for later; it is iter with the rerank
// options left at their defaults.
Result<std::vector<Batch>, DatasetError> Filter::iter_future(Filter filter, const Dataset& dataset, uint64_t batch_size,
                                                             std::optional<std::set<std::string, std::less<>>> fields,
                                                             std::optional<uint64_t> nprobe) {
  return iter(std::move(filter), dataset, batch_size, std::move(fields), nprobe, std::nullopt, RerankMode::Inherit);
}

// Returns the batches as iter cut them, without joining them into one.
Result<std::vector<Batch>, DatasetError> Filter::collect_all(Filter filter, const Dataset& dataset, uint64_t batch_size,
                                                             std::optional<std::set<std::string, std::less<>>> fields) {
  return iter_future(std::move(filter), dataset, batch_size, std::move(fields), std::nullopt);
}

}  // namespace kelvora
