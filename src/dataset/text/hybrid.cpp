/*
 * Answers a query by running a text and a vector retriever over one Dataset and fusing their
 * ranked lists into one. hybrid_query drives it: the scalar filter runs first, its match count
 * picks the plan and feeds the cost model, and the depths that come back are passed to both
 * retrievers. Small match sets are handed to the retrievers, large ones are applied afterwards,
 * and fuse checks every candidate against the same gates under either plan. The set of matches is
 * owned by hybrid_query and borrowed by the retrievers and gates, so it must outlive the fusion.
 */
#include "dataset/text/hybrid.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include "dataset/dataset.h"
#include "dataset/graph/query.h"
#include "dataset/iter/dataset_query_vector.h"
#include "dataset/iter/point_reads.h"
#include "dataset/schema.h"
#include "dataset/scores.h"
#include "dataset/text/query.h"
#include "dataset/tombstone/set.h"
#include "dataset/view.h"
#include "protocol/text/tokenizer.h"

namespace kelvora {

namespace {

using AnchorSet = std::unordered_set<uint64_t>;

AnchorSet anchors_of(std::span<const RankedAnchor> list) {
  AnchorSet out;
  out.reserve(list.size());
  for (const RankedAnchor& h : list) out.insert(h.anchor);
  return out;
}

// Keeps list order, so entry i of the result belongs to entry i of the list; fuse indexes both
// with one counter.
std::vector<ScoredItem> normalized(std::span<const RankedAnchor> list) {
  std::vector<ScoredItem> items;
  items.reserve(list.size());
  for (const RankedAnchor& h : list) items.push_back(ScoredItem{h.anchor, h.score});
  return scores::min_max_normalize(items);
}

// Whether `field` is declared as a graph embedding field: graphs answer
// only unrestricted queries.
bool is_graph_field(const Dataset& dataset, std::string_view field) {
  // The pin keeps the view alive while declared points into its schema.
  const std::shared_ptr<const DatasetView> declared_pin = dataset.view();
  const SchemaField* declared = declared_pin->schema.field(field);
  if (declared == nullptr) return false;
  const auto* emb = declared->kind.get<FieldKind::Embedding>();
  return emb != nullptr && graph::is_graph_algorithm(emb->algorithm);
}

Result<std::vector<RankedAnchor>, DatasetError> text_retriever(const Dataset& dataset, const HybridQuery& query,
                                                               uint64_t depth, const AnchorSet* matches) {
  if (matches == nullptr) return text::query_text(dataset, query.text_field, query.text_query, depth);
  const std::shared_ptr<const TextIndex> index = KV_TRY(text::load_text_index(dataset, query.text_field));
  const std::vector<std::string> tokens = text_index::tokenize(query.text_query);
  // The index is searched directly here and is given no tombstones, so deleted anchors have to be
  // taken out of the allowed set first or they could come back as hits.
  const std::shared_ptr<const TombstoneSet> tombstones = KV_TRY(dataset.tombstones());
  AnchorSet allowed;
  allowed.reserve(matches->size());
  for (const uint64_t a : *matches) {
    if (!tombstones->contains(a)) allowed.insert(a);
  }
  return index->search(tokens, depth, &allowed);
}

Result<std::vector<RankedAnchor>, DatasetError> vector_retriever(const Dataset& dataset, const HybridQuery& query,
                                                                 uint64_t depth, const AnchorSet* matches) {
  iter::VectorQuery request;
  request.query = query.vector_query;
  request.top_k = depth;
  request.spec_id = query.spec_id;
  // A graph runs unrestricted; the gate applies the matches to its list.
  if (!is_graph_field(dataset, query.vector_field)) request.restriction = matches;
  const std::vector<iter::VectorHit> hits = KV_TRY(iter::query_vector(dataset, query.vector_field, request));
  std::vector<RankedAnchor> out;
  out.reserve(hits.size());
  for (const iter::VectorHit& h : hits) out.push_back(RankedAnchor{h.anchor, h.score});
  return out;
}

}  // namespace

std::string_view hybrid_plan_word(HybridPlan plan) {
  switch (plan) {
    case HybridPlan::NoFilter:
      return "no_filter";
    case HybridPlan::PreFilter:
      return "pre_filter";
    case HybridPlan::PostFilter:
      return "post_filter";
  }
  return "no_filter";
}

namespace text {

query_hybrid::HybridCostModel default_cost_model() { return {std::nullopt, 1000, 1, 20, 100}; }

// A gate that is off lets every anchor through: null matches mean no scalar filter. A required
// side works the other way, so a null anchor set for it rejects everything. With both sides
// required, only anchors found in both lists pass.
bool hybrid_admits(const HybridGates& gates, uint64_t anchor) {
  if (gates.matches != nullptr && !gates.matches->contains(anchor)) return false;
  if (gates.text_required && (gates.text_anchors == nullptr || !gates.text_anchors->contains(anchor))) return false;
  if (gates.vector_required && (gates.vector_anchors == nullptr || !gates.vector_anchors->contains(anchor))) {
    return false;
  }
  return true;
}

std::vector<RankedAnchor> fuse(const Fusion& fusion, std::span<const RankedAnchor> text_list,
                               std::span<const RankedAnchor> vector_list, const HybridGates& gates, uint64_t top_k) {
  // Every admitted entry's contribution, then grouped by anchor with the
  // text list's before the vector list's, each in list order: the order in
  // which the rules combine them.
  struct Contribution {
    uint64_t anchor;
    uint32_t side;
    uint64_t position;
    float value;
  };
  std::vector<Contribution> parts;
  parts.reserve(text_list.size() + vector_list.size());
  // Rrf and Pareto use positions alone, so their norm stays empty and must not be indexed in the
  // switch below.
  const bool normalise = fusion.kind == Fusion::Kind::Linear || fusion.kind == Fusion::Kind::Max;
  const std::array<std::span<const RankedAnchor>, 2> lists = {text_list, vector_list};
  const std::array<float, 2> weights = {fusion.text_weight, fusion.vector_weight};
  for (uint32_t side = 0; side < 2; ++side) {
    // Rescaling covers the whole list before the gates are applied, so rejected entries still set
    // the range. With scores 10, 6 and 2 and the first entry rejected, the second still gets 0.5.
    const std::vector<ScoredItem> norm = normalise ? normalized(lists[side]) : std::vector<ScoredItem>{};
    for (size_t i = 0; i < lists[side].size(); ++i) {
      const uint64_t anchor = lists[side][i].anchor;
      if (!hybrid_admits(gates, anchor)) continue;
      float value = 0.0f;
      switch (fusion.kind) {
        case Fusion::Kind::Rrf:
          // Positions count from zero, hence the added one: with rrf_k 60, an anchor first in one
          // list and third in the other gets 1/61 + 1/63, about 0.0323.
          value = 1.0f / ((fusion.rrf_k + static_cast<float>(i)) + 1.0f);
          break;
        case Fusion::Kind::Linear:
          value = weights[side] * norm[i].score;
          break;
        case Fusion::Kind::Max:
          value = norm[i].score;
          break;
        case Fusion::Kind::Pareto:
          break;
      }
      parts.push_back(Contribution{anchor, side, i, value});
    }
  }
  // Each list position yields at most one entry, so this key has no ties and the order is fixed.
  // That keeps the float sums below reproducible, because float addition depends on order.
  std::ranges::sort(parts, [](const Contribution& a, const Contribution& b) {
    return std::tie(a.anchor, a.side, a.position) < std::tie(b.anchor, b.side, b.position);
  });

  std::vector<RankedAnchor> out;
  for (size_t i = 0; i < parts.size();) {
    const uint64_t anchor = parts[i].anchor;
    float score = fusion.kind == Fusion::Kind::Max ? -std::numeric_limits<float>::infinity() : 0.0f;
    uint64_t best = std::numeric_limits<uint64_t>::max();
    for (; i < parts.size() && parts[i].anchor == anchor; ++i) {
      const Contribution& c = parts[i];
      if (fusion.kind == Fusion::Kind::Max) {
        // A NaN value never compares greater, so it cannot displace a real score; an anchor with
        // nothing but NaN keeps minus infinity.
        if (c.value > score) score = c.value;
      } else {
        score += c.value;
      }
      best = std::min(best, c.position);
    }
    // Positions 3 and 1 give best 1 and a score of 0.5; being in both lists adds nothing.
    if (fusion.kind == Fusion::Kind::Pareto) score = 1.0f / (static_cast<float>(best) + 1.0f);
    out.push_back(RankedAnchor{anchor, score});
  }
  const auto before = [](const RankedAnchor& a, const RankedAnchor& b) { return text_index::rank_cmp(a, b) < 0; };
  if (top_k < out.size()) {
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(top_k), out.end(), before);
    out.resize(top_k);
  } else {
    std::ranges::sort(out, before);
  }
  return out;
}

Result<HybridResult, DatasetError> hybrid_query(const Dataset& dataset, const HybridQuery& query,
                                                const query_hybrid::HybridCostModel& cost) {
  HybridResult result;
  HybridTrace& trace = result.trace;
  trace.requested_text_k = query.text_k;
  trace.requested_vector_k = query.vector_k;

  std::optional<AnchorSet> matches;
  if (query.scalar_filter) {
    const HybridScalarFilter& f = *query.scalar_filter;
    const std::vector<uint64_t> found = KV_TRY(iter::query_scalar(dataset, f.field, f.op, f.value));
    matches.emplace(found.begin(), found.end());
    trace.scalar_match_count = matches->size();
    // A set of 1024 matches is still pushed down, one of 1025 is not.
    trace.plan = trace.scalar_match_count <= kPreFilterMaxMatches ? HybridPlan::PreFilter : HybridPlan::PostFilter;
    // No anchor could pass the gate, so neither retriever runs; the trace keeps its requested
    // depths while the executed ones stay zero.
    if (matches->empty()) {
      trace.projected_cost_us = KV_TRY(query_hybrid::request_cost(cost, 0, 0, 0)).projected_cost_us;
      return result;
    }
  }

  const query_hybrid::HybridCostPlan plan =
      KV_TRY(query_hybrid::request_cost(cost, trace.scalar_match_count, query.text_k, query.vector_k));
  trace.executed_text_k = plan.executed_text_k;
  trace.executed_vector_k = plan.executed_vector_k;
  trace.projected_cost_us = plan.projected_cost_us;
  trace.degraded = plan.degraded;

  // Under PostFilter the retrievers rank without the filter, so the gate may leave fewer than
  // top_k hits.
  const AnchorSet* pushed = trace.plan == HybridPlan::PreFilter ? &*matches : nullptr;
  const std::vector<RankedAnchor> text_list = KV_TRY(text_retriever(dataset, query, plan.executed_text_k, pushed));
  const std::vector<RankedAnchor> vector_list =
      KV_TRY(vector_retriever(dataset, query, plan.executed_vector_k, pushed));

  // The lists' anchor sets matter only to a required side.
  const AnchorSet text_anchors = query.text_required ? anchors_of(text_list) : AnchorSet{};
  const AnchorSet vector_anchors = query.vector_required ? anchors_of(vector_list) : AnchorSet{};
  // Matches go to the gate even when they were pushed down, because a graph field's list comes
  // back unrestricted.
  const HybridGates gates{matches ? &*matches : nullptr, query.text_required, query.vector_required, &text_anchors,
                          &vector_anchors};
  result.hits = fuse(query.fusion, text_list, vector_list, gates, query.top_k);
  return result;
}

}  // namespace text

// Drops the trace; query_hybrid_planned returns it along with the hits.
Result<std::vector<RankedAnchor>, DatasetError> Dataset::query_hybrid(const HybridQuery& query) const {
  HybridResult result = KV_TRY(text::hybrid_query(*this, query, text::default_cost_model()));
  return std::move(result.hits);
}

Result<HybridResult, DatasetError> Dataset::query_hybrid_planned(const HybridQuery& query,
                                                                 const query_hybrid::HybridCostModel& cost) const {
  return text::hybrid_query(*this, query, cost);
}

}  // namespace kelvora
