/*
 * Stores documents as many token vectors in an ordinary embedding layer and ranks them in two
 * phases. On the write side, document id and token ordinal are folded into one anchor per row. On
 * the query side, approximate searches return anchors, which are mapped back to document ids to
 * form a candidate set; the candidates' live rows are then resolved to exact vectors and scored.
 * Both directions depend on the same max_tokens, which the writer records in the modality text and
 * the query reads back from there.
 */
#include "dataset/multivec/multivec.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include "core/echo.h"
#include "core/modality.h"
#include "dataset/concept/query.h"
#include "dataset/dataset.h"
#include "dataset/iter/anchor_listing.h"
#include "dataset/iter/exact_resolve.h"
#include "dataset/kinds/embedding/layer.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/set.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "protocol/registry/embedding_identity.h"
#include "protocol/vector/cosine_error.h"
#include "protocol/vector/multivec.h"

namespace kelvora::multivec {

namespace {

// The document of a token anchor found in `field`.
Result<uint64_t, DatasetError> document_in(std::string_view field, uint64_t anchor, uint32_t max_tokens) {
  // An anchor that cannot be mapped back is reported as a protocol error naming the field, which
  // ends the query instead of skipping the row.
  auto document = document_of(anchor, max_tokens);
  if (!document) {
    return std::unexpected(DatasetError::protocol(
        text::cat("field ", echo_quoted(field), " contains invalid multi-vector anchor ", anchor, ": ", document.error().display())));
  }
  return *document;
}

// Equals cosine similarity only when both vectors have unit length, so callers normalise first.
// Extra components of the longer vector are ignored.
float dot(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

Result<void, DatasetError> add_multi_vector_index(Dataset& dataset, const MultiVectorIndex& index) {
  if (index.dim == 0) return std::unexpected(DatasetError::config(MultiVectorError::zero_dimension().display()));
  if (index.max_tokens == 0) {
    return std::unexpected(DatasetError::config(MultiVectorError::zero_max_tokens().display()));
  }
  if (index.documents.empty()) {
    return std::unexpected(DatasetError::config("multi-vector index needs \u22651 document"));
  }
  std::unordered_set<uint64_t> seen;
  std::vector<EmbeddingSample> rows;
  for (const MultiVectorDocument& doc : index.documents) {
    // Anchors are derived from id, ordinal and max_tokens alone, so two documents with one id
    // would claim the same anchors.
    if (!seen.insert(doc.id).second) {
      return std::unexpected(DatasetError::config(text::cat("multi-vector input repeats document id ", doc.id)));
    }
    if (doc.tokens.empty()) {
      return std::unexpected(DatasetError::config(text::cat("doc ", doc.id, " has no token vectors")));
    }
    // Keeps each ordinal below max_tokens, and so within the document's own window of anchors. It
    // also means the cast of `t` to 32 bits below loses nothing.
    if (doc.tokens.size() > index.max_tokens) {
      return std::unexpected(DatasetError::config(
          text::cat("doc ", doc.id, " has ", doc.tokens.size(), " tokens > max_tokens ", index.max_tokens)));
    }
    for (size_t t = 0; t < doc.tokens.size(); ++t) {
      const std::vector<float>& token = doc.tokens[t];
      if (token.size() != index.dim) {
        return std::unexpected(DatasetError::schema(
            text::cat("doc ", doc.id, " token ", t, " dim ", token.size(), " != declared dim ", index.dim)));
      }
      auto anchor = token_anchor(doc.id, static_cast<uint32_t>(t), index.max_tokens);
      if (!anchor) return std::unexpected(DatasetError::config(anchor.error().display()));
      rows.push_back(EmbeddingSample{*anchor, token});
    }
  }
  // The spec is optional. When given, its id goes into the modality text and a copy of the spec
  // itself goes into the layer.
  const std::optional<Multihash> spec_id =
      index.spec != nullptr ? std::optional<Multihash>(index.spec->spec_id()) : std::nullopt;
  std::optional<EmbeddingSpec> spec;
  if (index.spec != nullptr) spec = *index.spec;
  // The literal `true` turns rerank on; query_multi_vector refuses a field without it, because
  // exact scoring needs the exact vectors.
  const NewEmbeddingLayer layer{std::string(index.name),
                                std::string(index.parent_field),
                                std::string(kIvfCosineAlgorithm),
                                MultiVectorModality::format(index.dim, index.max_tokens, spec_id),
                                index.dim,
                                index.spatial_index,
                                index.compressor,
                                true,
                                rows,
                                std::move(spec)};
  KV_TRY(dataset.add_embedding_layer(layer));
  return {};
}

// With query tokens (1,0) and (0,1) and document tokens (3,4) and (0,2), the document tokens
// normalise to (0.6,0.8) and (0,1). The best matches are 0.6 and 1, so the score is 1.6.
float max_sim(std::span<const std::vector<float>> unit_queries, std::span<const std::vector<float>> tokens) {
  std::vector<std::vector<float>> unit_tokens;
  unit_tokens.reserve(tokens.size());
  for (const std::vector<float>& t : tokens) unit_tokens.push_back(vector::l2_normalize(t));
  float score = 0.0f;
  for (const std::vector<float>& q : unit_queries) {
    float best = -std::numeric_limits<float>::infinity();
    // The running best must stay the first argument: std::max then keeps it when the dot product
    // is NaN.
    for (const std::vector<float>& t : unit_tokens) best = std::max(best, dot(q, t));
    // `best` is still minus infinity when there are no tokens or every product was NaN; such a
    // query token adds nothing rather than ruining the sum.
    if (best != -std::numeric_limits<float>::infinity()) score += best;
  }
  return score;
}

Result<std::vector<std::pair<uint64_t, float>>, DatasetError> query_multi_vector(
    const Dataset& ds, std::string_view field,
    std::span<const std::vector<float>> query_tokens, uint64_t top_k, uint64_t k_tok,
    const std::optional<Multihash>& spec_id) {
  // Holding this pointer keeps the view alive for the track, modality text and schema references
  // taken from it below.
  const std::shared_ptr<const DatasetView> pinned = ds.view();
  if (query_tokens.empty()) return std::unexpected(DatasetError::config("query needs \u22651 token vector"));
  if (top_k == 0) return std::unexpected(DatasetError::config("top_k must be \u2265 1"));
  const auto bound = pinned->field_tracks.find(field);
  if (bound == pinned->field_tracks.end()) {
    return std::unexpected(DatasetError::config(text::cat("field ", echo_quoted(field), " has no FieldTrack")));
  }
  const std::string& modality_text = bound->second.modality.text();
  const Result<ModalityTag, ModalityTagError> tag = bound->second.modality.parsed();
  if (!tag) {
    return std::unexpected(DatasetError::protocol(text::cat("parse modality `", modality_text, "`: "), tag.error()));
  }
  auto modality = MultiVectorModality::parse(*tag);
  if (!modality) {
    return std::unexpected(DatasetError::protocol(
        text::cat("invalid multi-vector modality `", modality_text, "`: ", modality.error().display())));
  }
  const uint32_t dim = modality->dim;
  const uint32_t max_tokens = modality->max_tokens;

  const SchemaField* declared = pinned->schema.field(field);
  const FieldKind::Embedding* embedding = declared != nullptr ? declared->kind.get<FieldKind::Embedding>() : nullptr;
  if (embedding == nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("field ", echo_quoted(field), " is not an embedding field")));
  }
  if (!embedding->rerank) {
    return std::unexpected(DatasetError::protocol(
        text::cat("multi-vector field ", echo_quoted(field),
                  " has no exact-vector contract; historical rerank=false fields must be republished from their "
                  "source vectors before exact MaxSim can be computed")));
  }
  // The dimension is recorded in both the modality and the schema. They must agree before the
  // query tokens are measured against it.
  if (embedding->dim != dim) {
    return std::unexpected(DatasetError::protocol(
        text::cat("multi-vector modality dim ", dim, " != schema dim ", embedding->dim, " for field ", echo_quoted(field), "")));
  }
  for (size_t q = 0; q < query_tokens.size(); ++q) {
    if (query_tokens[q].size() != dim) {
      return std::unexpected(DatasetError::schema(
          text::cat("query token ", q, " dim ", query_tokens[q].size(), " != field dim ", dim)));
    }
  }

  // Candidate documents: the owners of each token's nearest token rows.
  std::set<uint64_t> candidates;
  // The set counts a document once however many of its rows are near. A document with no row among
  // these results is never scored, so k_tok bounds what the exact phase can find. A k_tok of 0
  // still searches at depth 1.
  for (const std::vector<float>& token : query_tokens) {
    const std::vector<TimeAnchor> ranked =
        KV_TRY(logical_concept::ranked_anchors(ds, field, token, std::max<uint64_t>(1, k_tok), spec_id));
    for (const TimeAnchor anchor : ranked) candidates.insert(KV_TRY(document_in(field, anchor, max_tokens)));
  }
  if (candidates.empty()) return std::vector<std::pair<uint64_t, float>>{};
  std::vector<std::vector<float>> unit_queries;
  unit_queries.reserve(query_tokens.size());
  for (const std::vector<float>& q : query_tokens) unit_queries.push_back(vector::l2_normalize(q));
  return exact_max_sim(ds, field, max_tokens, candidates, unit_queries, top_k);
}

Result<std::vector<std::pair<uint64_t, float>>, DatasetError> exact_max_sim(
    const Dataset& ds, std::string_view field, uint32_t max_tokens, const std::set<uint64_t>& candidates,
    std::span<const std::vector<float>> unit_queries, uint64_t top_k) {
  if (candidates.empty()) return std::vector<std::pair<uint64_t, float>>{};
  // Every token row of the candidates: the anchors the field's Track holds
  // over the span of their windows (read from bucket anchor lists, no
  // vector decoded), less tombstoned ones. Both window ends are
  // representable: each candidate passed the window check.
  const uint64_t start = *candidates.begin() * max_tokens;
  // The set is ordered, so its first and last ids bound the span. With candidates 2 and 5 and
  // max_tokens 4, it runs from 8 to 24 and also covers documents 3 and 4, whose anchors the loop
  // below drops.
  const uint64_t end = (*candidates.rbegin() + 1) * max_tokens;
  const std::vector<std::pair<uint64_t, std::string>> held =
      KV_TRY(iter::held_anchors(ds, start, end, FieldNameSet{std::string(field)}));
  std::vector<TimeAnchor> anchors;
  for (const auto& [anchor, owner] : held) {
    if (candidates.contains(KV_TRY(document_in(field, anchor, max_tokens)))) anchors.push_back(anchor);
  }
  const TombstoneSet dead = KV_TRY(ds.tombstoned_among(anchors));
  // Deleted rows go before resolving, so no vector is fetched for them and they cannot raise a
  // score.
  std::erase_if(anchors, [&](TimeAnchor a) { return dead.contains(a); });
  std::sort(anchors.begin(), anchors.end());
  // std::unique removes only neighbouring repeats, so the sort above must come first.
  anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
  if (anchors.empty()) return std::vector<std::pair<uint64_t, float>>{};

  const std::vector<exact_resolve::ResolvedAnchor> resolved =
      KV_TRY(exact_resolve::resolve_anchors(ds, field, anchors));
  // Only documents with a resolved row get an entry. A candidate whose rows are all tombstoned is
  // therefore absent from the result, not listed with score 0.
  std::map<uint64_t, std::vector<std::vector<float>>> documents;
  for (const exact_resolve::ResolvedAnchor& record : resolved) {
    documents[KV_TRY(document_in(field, record.anchor, max_tokens))].push_back(record.vector);
  }

  std::vector<std::pair<uint64_t, float>> scored;
  scored.reserve(documents.size());
  for (const auto& [document, tokens] : documents) scored.emplace_back(document, max_sim(unit_queries, tokens));
  logical_concept::sort_by_score(scored);
  // Cutting to top_k must follow the sort, since `scored` is filled in document id order.
  if (scored.size() > top_k) scored.resize(top_k);
  return scored;
}

}  // namespace kelvora::multivec
