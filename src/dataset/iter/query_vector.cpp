/*
 * Turns the candidates of a vector query into a ranked pool. score_candidates checks the modality,
 * has cold_list filter and deduplicate the cold candidates, appends the visible hot ones, scores
 * them with score_all, then sorts, cuts and passes the pool to rerank_pool. List entries carry
 * pointers into the request's candidate spans, so the candidates must outlive the result. Whatever
 * the metric, a higher score is better, which is why L2 distances are negated.
 */
#include "dataset/iter/query_vector.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <unordered_map>

#include "dataset/pager/spatial_maintenance.h"
#include "dataset/text.h"
#include "dataset/vector.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora::iter {
namespace {

bool is_l2(const ModalityTag& modality) { return modality.param("metric") == std::optional<std::string_view>("l2"); }

// The order in which the record of an anchor kept across tables is chosen.
auto record_key(const VectorCandidate& c) {
  // The tuple borrows the key and address from `c`, so it must not outlive the candidate.
  return std::make_tuple(c.table.value_or(0), std::string_view(c.spatial_key), std::cref(c.bucket_address), c.position);
}

bool same_bytes(const Bytes& a, const Bytes& b) { return std::ranges::equal(a.view(), b.view()); }

// The visible cold candidates, one per anchor when several tables can name
// it.
Result<std::vector<ScoredCandidate>, DatasetError> cold_list(const ScoreRequest& r, uint32_t tables) {
  std::vector<ScoredCandidate> list;
  // With one table nothing is merged: a repeated anchor stays repeated.
  if (tables <= 1) {
    for (const VectorCandidate& c : r.cold) {
      if (r.visible(c.anchor)) list.push_back(ScoredCandidate{&c, 0, false});
    }
    return list;
  }
  // Maps an anchor to its index in `list`; an index stays valid while the list grows.
  std::unordered_map<TimeAnchor, size_t> at;
  for (const VectorCandidate& c : r.cold) {
    if (!r.visible(c.anchor)) continue;
    auto [it, created] = at.try_emplace(c.anchor, list.size());
    if (created) {
      list.push_back(ScoredCandidate{&c, 0, false});
      continue;
    }
    const VectorCandidate*& kept = list[it->second].candidate;
    if (!same_bytes(kept->payload, c.payload)) {
      return std::unexpected(DatasetError::protocol(
          text::cat("anchor ", c.anchor, " holds different vector bytes in two records (tables ",
                    kept->table.value_or(0), " and ", c.table.value_or(0), ") of a tables=", tables,
                    " field; they disagree about one Item, and a query must not choose between them")));
    }
    // The smallest key wins whatever the order of `cold`, and the pointer is replaced in place, so
    // the entry keeps the position of the anchor's first visible record.
    if (record_key(c) < record_key(*kept)) kept = &c;
  }
  return list;
}

DatasetError l2_error(std::string_view what) { return DatasetError::protocol(text::cat("L2 index: ", what)); }

Result<float, DatasetError> l2_score(std::span<const float> query, ByteView payload) {
  const std::vector<float> v = vector::f32_from_le_bytes(payload);
  if (v.size() != query.size()) return std::unexpected(l2_error("score dimension mismatch"));
  double sum = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i]) || !std::isfinite(query[i])) return std::unexpected(l2_error("nonfinite score component"));
    // Squares are summed in double, where the square of even the largest f32 difference does not
    // overflow; the check after narrowing catches sums too large for f32.
    const double d = static_cast<double>(v[i]) - static_cast<double>(query[i]);
    sum += d * d;
  }
  const auto narrowed = static_cast<float>(sum);
  if (!std::isfinite(narrowed)) return std::unexpected(l2_error("squared distance does not fit the public f32 score"));
  return -narrowed;
}

Result<void, DatasetError> score_all(const ScoreRequest& r, std::vector<ScoredCandidate>& list, bool l2) {
  const uint64_t record_bytes = uint64_t{r.dim} * 4;
  for (ScoredCandidate& s : list) {
    const VectorCandidate& c = *s.candidate;
    if (r.compressor != nullptr && r.prepared != nullptr) {
      std::vector<uint8_t> fresh;
      // A cold payload is already a code and is used as it stands; a hot one holds raw floats and
      // is encoded first. `fresh` owns the encoded bytes that `code` then views, so it must live
      // until adc_score returns.
      ByteView code = c.payload.view();
      if (s.hot) {
        auto encoded = r.compressor->encode_vector(vector::f32_from_le_bytes(code));
        if (!encoded) {
          return std::unexpected(
              DatasetError::protocol(text::cat("compressor.encode of a hot candidate: ", encoded.error().display())));
        }
        fresh = std::move(*encoded);
        code = fresh;
      }
      auto score = r.compressor->adc_score(*r.prepared, code);
      if (!score) {
        return std::unexpected(DatasetError::protocol(text::cat("compressor.adc_score: ", score.error().display())));
      }
      s.score = *score;
      // Codes skip the length check below, which applies to raw f32 records only.
      continue;
    }
    if (c.payload.size() != record_bytes) {
      return std::unexpected(DatasetError::protocol(text::cat("vector record at anchor ", c.anchor, " holds ",
                                                              c.payload.size(), " bytes, but the field declares dim ",
                                                              r.dim, " (", record_bytes, " bytes)")));
    }
    if (l2) {
      s.score = KV_TRY(l2_score(r.query, c.payload.view()));
    } else {
      s.score = vector::cosine_to_record(r.query, c.payload.view());
    }
  }
  return {};
}

}  // namespace

Result<std::vector<ScoredCandidate>, DatasetError> score_candidates(const ScoreRequest& request) {
  const bool l2 = is_l2(*request.modality);
  // rerank_pool rescores by cosine, so an L2 field must not get that far with a reason to rerank.
  if (l2 && (request.compressor != nullptr || request.field_rerank)) {
    return std::unexpected(DatasetError::protocol("L2 compression/rerank is unsupported"));
  }
  const uint32_t tables = KV_TRY(modality::table_count(*request.modality));

  std::vector<ScoredCandidate> list = KV_TRY(cold_list(request, tables));
  // Hot entries follow the cold ones, so under cosine the stable sort leaves an equal-scored cold
  // entry ahead.
  for (const VectorCandidate& c : request.hot) {
    if (request.visible(c.anchor)) list.push_back(ScoredCandidate{&c, 0, true});
  }
  KV_TRY(score_all(request, list, l2));
  sort_scored(list, l2);
  if (list.size() > request.pool) list.resize(static_cast<size_t>(request.pool));

  return rerank_pool(std::move(list),
                     RerankRequest{request.query, request.dim, request.modality, request.dataset, request.rerank_mode,
                                   request.field_rerank, request.compressor != nullptr});
}

}  // namespace kelvora::iter
