/*
 * Answers a top-K vector query on an embedding field, either through a graph index or by gathering
 * cold records and hot shard items and scoring them here. On the second road the Manifest the Ref
 * names at query time is opened, its spatial indexes are checked against the field's embedding
 * spec, and candidates are collected, filtered by tombstones and restriction, scored, ordered, cut
 * to a pool and reranked. Scored entries are pointers into the cold and hot vectors, so those
 * vectors must stay alive and unchanged until the hits are copied out. Higher scores are better
 * for both metrics.
 */
#include "dataset/iter/dataset_query_vector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <queue>
#include <string>
#include <tuple>
#include <unordered_map>

#include "core/echo.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/hot_shard/resolve.h"
#include "dataset/iter/visibility.h"
#include "dataset/resolve_field.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/filters.h"
#include "dataset/graph/query.h"
#include "dataset/tombstone/read.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/session/open.h"
#include "protocol/vector/kernels.h"
#include "protocol/vector/query_resolved.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/spatial_index_load.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora::iter {
namespace {

// A modality with no metric parameter compares unequal here, so it is scored as cosine, like one
// with another metric value.
bool is_l2(const ModalityTag& modality) { return modality.param("metric") == std::optional<std::string_view>("l2"); }

// The order in which the record of an anchor kept across tables is chosen.
auto record_key(const VectorCandidate& c) {
  // The key holds a view and a reference into `c`, which avoids copies but means it must not
  // outlive the candidate. A candidate without a table sorts as table 0, and the position in the
  // bucket settles what the other parts leave equal.
  return std::make_tuple(c.table.value_or(0), std::string_view(c.spatial_key), std::cref(c.bucket_address), c.position);
}

bool same_bytes(const Bytes& a, const Bytes& b) { return std::ranges::equal(a.view(), b.view()); }

// The visible cold candidates, one per anchor when several tables can name
// it.
Result<std::vector<ScoredCandidate>, DatasetError> cold_list(const ScoreRequest& r, uint32_t tables) {
  std::vector<ScoredCandidate> list;
  list.reserve(r.cold.size() + r.hot.size());
  // With a single table the list keeps the order of `cold`, and the bookkeeping below is skipped:
  // repeated anchors are neither looked for nor merged here.
  if (tables <= 1) {
    for (const VectorCandidate& c : r.cold) {
      if (r.visible(c.anchor)) list.push_back(ScoredCandidate{&c, 0, false});
    }
    return list;
  }
  // Maps an anchor to its index in `list`. Indexes stay valid as the list grows, and a later
  // record can replace the kept one without moving the entry from the place where its anchor first
  // appeared.
  std::unordered_map<TimeAnchor, size_t> at;
  for (const VectorCandidate& c : r.cold) {
    if (!r.visible(c.anchor)) continue;
    auto [it, created] = at.try_emplace(c.anchor, list.size());
    if (created) {
      list.push_back(ScoredCandidate{&c, 0, false});
      continue;
    }
    const VectorCandidate*& kept = list[it->second].candidate;
    // The bytes are compared before a record is chosen, so the choice below can't change an
    // approximate score; it only decides which table, bucket and exact source go with the anchor.
    if (!same_bytes(kept->payload, c.payload)) {
      return std::unexpected(DatasetError::protocol(
          text::cat("anchor ", c.anchor, " holds different vector bytes in two records (tables ",
                    kept->table.value_or(0), " and ", c.table.value_or(0), ") of a tables=", tables,
                    " field; they disagree about one Item, and a query must not choose between them")));
    }
    // The smallest key wins whatever the arrival order. If an anchor comes first from table 3 and
    // then from table 1 with equal bytes, the entry keeps its place in the list but points to the
    // table 1 record.
    if (record_key(c) < record_key(*kept)) kept = &c;
  }
  return list;
}

DatasetError record_size_error(const VectorCandidate& c, uint32_t dim) {
  return DatasetError::protocol(text::cat("vector record at anchor ", c.anchor, " holds ", c.payload.size(),
                                          " bytes, but the field declares dim ", dim, " (", uint64_t{dim} * 4,
                                          " bytes)"));
}

DatasetError l2_error(std::string_view what) { return DatasetError::protocol(text::cat("L2 index: ", what)); }

// Sums the squared differences in double and negates the result, so that the nearest record has
// the highest score and one descending order serves both metrics. For the query (1, 2) and the
// record (4, 6) the sum is 9 + 16 = 25 and the score is -25.
Result<float, DatasetError> l2_score(std::span<const float> query, ByteView payload) {
  const std::vector<float> v = vector::f32_from_le_bytes(payload);
  if (v.size() != query.size()) return std::unexpected(l2_error("score dimension mismatch"));
  double sum = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    // Checked for each component, because one NaN or infinity would spoil the whole sum and,
    // through it, the ordering.
    if (!std::isfinite(v[i]) || !std::isfinite(query[i])) return std::unexpected(l2_error("nonfinite score component"));
    const double d = static_cast<double>(v[i]) - static_cast<double>(query[i]);
    sum += d * d;
  }
  // Finite inputs can still give a sum too large for a float; the check after the narrowing turns
  // that into an error rather than an infinite score.
  const auto narrowed = static_cast<float>(sum);
  if (!std::isfinite(narrowed)) return std::unexpected(l2_error("squared distance does not fit the public f32 score"));
  return -narrowed;
}

// Cosine scores of uncompressed records, several records at a time; the
// first record of another length refuses the list, as score_all does.
//
// When more records are scored than the pool keeps, each is first
// estimated (within `bound` of its exact score, or NaN). With T the
// pool-th highest estimate, at least `pool` records score at least
// T - bound, so a record estimated below T - 2 × bound scores below all of
// them and cannot reach the pool: it leaves the list, which keeps the
// others in their order, and only they are scored exactly.
Result<void, DatasetError> score_cosine(const ScoreRequest& r, std::vector<ScoredCandidate>& list) {
  // Widened before the multiplication, so a large dim can't wrap in 32 bits and match a short
  // payload. The check below matters because the kernels get bare pointers with no record lengths.
  const uint64_t record_bytes = uint64_t{r.dim} * 4;
  std::vector<const uint8_t*> records;
  records.reserve(list.size());
  for (const ScoredCandidate& s : list) {
    const VectorCandidate& c = *s.candidate;
    if (c.payload.size() != record_bytes) return std::unexpected(record_size_error(c, r.dim));
    records.push_back(c.payload.data());
  }
  const size_t n = records.size();
  std::vector<float> scores(n);
  const auto finish = [&] {
    for (size_t i = 0; i < n; ++i) list[i].score = scores[i];
  };
  // Estimates only pay off when they can drop records. If the pool holds all of them, or the pool
  // or dim is zero, every record is scored exactly and the list keeps its length.
  if (r.dim == 0 || r.pool == 0 || n <= r.pool) {
    kernels::cosine_records(r.query, records.data(), n, scores.data());
    finish();
    return {};
  }
  const auto pool = static_cast<size_t>(r.pool);
  // From here `scores` holds estimates, not results. They only decide which records remain, and
  // the scores written to the list come from the exact pass below.
  kernels::cosine_estimates(r.query, records.data(), n, scores.data());
  // The pool highest estimates, lowest on top.
  std::priority_queue<float, std::vector<float>, std::greater<float>> best;
  for (const float e : scores) {
    // NaN compares false with everything, so one inside the heap would break its order and the
    // threshold. Such records are left out here but kept for exact scoring below.
    if (std::isnan(e)) continue;
    if (best.size() < pool) {
      best.push(e);
    } else if (e > best.top()) {
      best.pop();
      best.push(e);
    }
  }
  // With fewer usable estimates than the pool there is no threshold, and minus infinity lets every
  // record through. Otherwise, with pool 2, a bound of 0.01 and estimates 0.90, 0.80, 0.79 and
  // 0.70, the heap's top is 0.80 and the floor 0.78: the last record is dropped and three are
  // scored exactly.
  const double floor = best.size() < pool ? -std::numeric_limits<double>::infinity()
                                           : static_cast<double>(best.top()) -
                                                 2.0 * static_cast<double>(kernels::cosine_estimate_bound(r.query));
  std::vector<size_t> at;
  std::vector<const uint8_t*> exact;
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(scores[i]) || static_cast<double>(scores[i]) >= floor) {
      at.push_back(i);
      exact.push_back(records[i]);
    }
  }
  std::vector<float> rescored(exact.size());
  kernels::cosine_records(r.query, exact.data(), exact.size(), rescored.data());
  std::vector<ScoredCandidate> kept;
  kept.reserve(at.size());
  // `at` is ascending, so the surviving records keep their relative order. order_and_cut settles
  // equal cosine scores by list position, so reordering here could change which of them enter the
  // pool.
  for (size_t k = 0; k < at.size(); ++k) {
    kept.push_back(list[at[k]]);
    kept.back().score = rescored[k];
  }
  list = std::move(kept);
  return {};
}

// Chooses the scoring road for the whole list: plain cosine goes to the batch routine, which may
// shorten the list, while compressed and L2 records are scored one by one in place. The first
// failure ends the pass and leaves the remaining entries unscored.
Result<void, DatasetError> score_all(const ScoreRequest& r, std::vector<ScoredCandidate>& list, bool l2) {
  if ((r.compressor == nullptr || r.prepared == nullptr) && !l2) return score_cosine(r, list);
  const uint64_t record_bytes = uint64_t{r.dim} * 4;
  for (ScoredCandidate& s : list) {
    const VectorCandidate& c = *s.candidate;
    if (r.compressor != nullptr && r.prepared != nullptr) {
      // Owns the encoded bytes that `code` may view, so it has to live until adc_score has read
      // them; declared inside the branch below, it would leave the view dangling.
      std::vector<uint8_t> fresh;
      ByteView code = c.payload.view();
      // Hot payloads are plain little-endian floats, whereas cold payloads of a compressed field
      // are already codes. Encoding the hot ones first lets both be scored against the same
      // prepared query, so their scores can be compared.
      if (s.hot) {
        auto encoded = r.compressor->encode_vector(vector::f32_from_le_bytes(code));
        if (!encoded) {
          return std::unexpected(DatasetError::protocol("compressor.encode of a hot candidate: ", encoded.error()));
        }
        fresh = std::move(*encoded);
        code = fresh;
      }
      auto score = r.compressor->adc_score(*r.prepared, code);
      if (!score) {
        return std::unexpected(DatasetError::protocol("compressor.adc_score: ", score.error()));
      }
      s.score = *score;
      continue;
    }
    if (c.payload.size() != record_bytes) return std::unexpected(record_size_error(c, r.dim));
    s.score = KV_TRY(l2_score(r.query, c.payload.view()));
  }
  return {};
}

// The first `pool` entries of sort_scored's order, in that order. When the
// pool is smaller than the list they are selected first (linear) under the
// same order made total by list position, so only the pool is sorted.
void order_and_cut(std::vector<ScoredCandidate>& list, uint64_t pool, bool by_anchor) {
  if (list.size() <= pool) {
    sort_scored(list, by_anchor);
    return;
  }
  const auto keep = static_cast<size_t>(pool);
  // Handled apart because `keep - 1` below would wrap for a pool of zero.
  if (keep == 0) {
    list.clear();
    return;
  }
  // Indexes are sorted instead of the entries: the comparison reads `list` by original position,
  // which must not move while the selection runs.
  std::vector<size_t> at(list.size());
  for (size_t i = 0; i < at.size(); ++i) at[i] = i;
  // Ranks higher scores first, then lower anchors if asked, then earlier positions. No two indexes
  // tie, so the selection and the sort agree on one order. With scores 0.5, NaN, 0.9 and 0.5 and
  // no anchor rule, the order is 2, 0, 3, 1.
  auto before = [&list, by_anchor](size_t i, size_t j) {
    const ScoredCandidate& a = list[i];
    const ScoredCandidate& b = list[j];
    const bool na = std::isnan(a.score);
    const bool nb = std::isnan(b.score);
    // NaN needs its own rule, since plain comparisons with it are all false and would not give the
    // strict ordering the algorithms require. It goes after every number, so it enters the pool
    // only when numbers run out.
    if (na != nb) return nb;
    if (!na && a.score != b.score) return a.score > b.score;
    if (by_anchor && a.candidate->anchor != b.candidate->anchor) return a.candidate->anchor < b.candidate->anchor;
    return i < j;
  };
  // Afterwards the first `keep` indexes are the best ones but in no particular order among
  // themselves, which is why they are sorted next.
  std::nth_element(at.begin(), at.begin() + static_cast<ptrdiff_t>(keep - 1), at.end(), before);
  at.resize(keep);
  std::sort(at.begin(), at.end(), before);
  std::vector<ScoredCandidate> kept;
  kept.reserve(keep);
  for (const size_t i : at) kept.push_back(list[i]);
  list = std::move(kept);
}

}  // namespace

// Runs the stages in a fixed order: filter and merge, score, cut, rerank. Visibility is applied
// before the cut, so hidden anchors never take pool places that visible ones could fill. L2 with a
// compressor or field rerank is refused before any scoring.
Result<std::vector<ScoredCandidate>, DatasetError> score_candidates(const ScoreRequest& request) {
  const bool l2 = is_l2(*request.modality);
  if (l2 && (request.compressor != nullptr || request.field_rerank)) {
    return std::unexpected(DatasetError::protocol("L2 compression/rerank is unsupported"));
  }
  const uint32_t tables = KV_TRY(modality::table_count(*request.modality));

  std::vector<ScoredCandidate> list = KV_TRY(cold_list(request, tables));
  // Hot candidates are appended after the cold ones and marked, because score_all must encode
  // their payloads when the field is compressed. The cross-table merge above covers cold records
  // only.
  for (const VectorCandidate& c : request.hot) {
    if (request.visible(c.anchor)) list.push_back(ScoredCandidate{&c, 0, true});
  }
  KV_TRY(score_all(request, list, l2));
  // Equal L2 scores are ordered by anchor, while equal cosine scores keep their list order, cold
  // before hot.
  order_and_cut(list, request.pool, l2);

  return rerank_pool(std::move(list),
                     RerankRequest{request.query, request.dim, request.modality, request.dataset, request.rerank_mode,
                                   request.field_rerank, request.compressor != nullptr});
}

}  // namespace kelvora::iter

// ---------------------------------------------------------------------------
// The whole query.

namespace kelvora::iter {
namespace {

constexpr std::string_view kLabel = "queryVector";
constexpr uint64_t kDefaultProbes = 32;
// The second probe parameter of the partition assigners.
constexpr uint32_t kMaxHammingDistance = 2;

template <class... A>
std::unexpected<DatasetError> protocol(A&&... args) {
  return std::unexpected(DatasetError::protocol(std::forward<A>(args)...));
}

// The graph road: its refusals, then the graph query's hits as they come.
Result<std::vector<VectorHit>, DatasetError> graph_road(const Dataset& dataset, std::string_view field,
                                                        const VectorQuery& q) {
  // A non-null restriction is refused even if its set is empty. Options this road can't honour
  // give an error before the graph is queried, so a caller never gets hits that silently ignored
  // them.
  if (q.restriction != nullptr) {
    return std::unexpected(
        DatasetError::not_yet_implemented(std::string(kLabel), "restricted or partition-traced graph queries"));
  }
  if (q.nprobe || q.rerank_pool_size || q.rerank_mode != RerankMode::Inherit) {
    return std::unexpected(
        DatasetError::config("nprobe, rerank_pool_size and rerank_mode apply to partition indexes, not graphs"));
  }
  const std::vector<graph::GraphCandidate> found = KV_TRY(graph::query_graph(dataset, field, q.query, q.top_k));
  std::vector<VectorHit> hits;
  hits.reserve(found.size());
  for (const graph::GraphCandidate& c : found) hits.push_back(VectorHit{c.anchor, c.score});
  return hits;
}

// The tombstoned anchors among `cold` and `hot` at the Manifest at
// `address`: the view's cached set when that is its current Manifest, else
// read from that Manifest's tombstone head, filtered to the candidates.
Result<std::shared_ptr<const TombstoneSet>, DatasetError> tombstones_at(const DatasetView& view,
                                                                        const Multihash& address,
                                                                        const Manifest& manifest,
                                                                        std::span<const VectorCandidate> cold,
                                                                        std::span<const VectorCandidate> hot) {
  // Reading the set anew is needed only when the Ref has moved since the view was made; otherwise
  // the view's own set describes the same Manifest.
  if (view.current_manifest == address) return Dataset::tombstones(view);
  const std::optional<Multihash> head = KV_TRY(tombstone::registry_head(manifest.registry));
  if (!head) return std::make_shared<const TombstoneSet>();
  std::vector<uint64_t> anchors;
  anchors.reserve(cold.size() + hot.size());
  for (const VectorCandidate& c : cold) anchors.push_back(c.anchor);
  for (const VectorCandidate& c : hot) anchors.push_back(c.anchor);
  // An anchor can occur in several tables and also in the hot shard. After sorting, the duplicates
  // are dropped, so 7, 3, 7 becomes 3, 7 and each anchor is asked for once.
  std::ranges::sort(anchors);
  const auto [first, last] = std::ranges::unique(anchors);
  anchors.erase(first, last);
  // Without candidates there is nothing to hide, so the tombstone index isn't read at all.
  if (anchors.empty()) return std::make_shared<const TombstoneSet>();
  return std::make_shared<const TombstoneSet>(KV_TRY(tombstone_index::read_all(
      *view.connector, view.cache.get(), *head, view.timeline, AnchorFilter::anchors(anchors))));
}

}  // namespace

std::vector<VectorCandidate> cold_candidates(std::vector<ResolvedRecord>&& records) {
  std::vector<VectorCandidate> out;
  out.reserve(records.size());
  // Records of one bucket arrive together and share its cell text.
  const SpatialBucketEntry* last = nullptr;
  std::string key;
  for (ResolvedRecord& r : records) {
    VectorCandidate c;
    c.anchor = r.anchor;
    // Taken before the move, after which the record's payload can no longer be relied on for its
    // size.
    const size_t payload_size = r.payload.size();
    c.payload = std::move(r.payload);
    c.position = r.record_index;
    if (const SpatialBucketEntry* e = r.entry.get()) {
      // Compares the address of the entry, not its content: the cell text is rebuilt only when the
      // entry changes. If records of different buckets were interleaved the result would still be
      // right, only with more conversions.
      if (e != last) {
        key = e->spatial_key.to_base2();
        last = e;
      }
      c.table = e->table_id;
      c.spatial_key = key;
      c.bucket_address = e->bucket_address;
      if (e->rerank_storage_hash) {
        c.aligned = AlignedExactSource{*e->rerank_storage_hash, r.record_index, e->byte_size, payload_size};
      }
    }
    if (r.vs_reference) c.reference = ReferenceExactSource{r.vs_reference->vs_hash, r.vs_reference->vs_offset};
    out.push_back(std::move(c));
  }
  return out;
}

// Copies the payloads, since the records are read through a const span and stay with the caller.
std::vector<VectorCandidate> hot_candidates(std::span<const ResolvedRecord> records) {
  std::vector<VectorCandidate> out;
  out.reserve(records.size());
  for (const ResolvedRecord& r : records) {
    VectorCandidate c;
    c.anchor = r.anchor;
    c.payload = r.payload;
    if (r.entry) c.bucket_address = r.entry->bucket_address;
    out.push_back(std::move(c));
  }
  return out;
}

Result<OpenedSession, DatasetError> open_ref_head(const DatasetView& view) {
  auto opened = dataset_name::open(view.connector, view.name, view.cache);
  if (!opened) return std::unexpected(DatasetError::connector("open ref: ", opened.error()));
  // Checked here so that callers can dereference the session's current Manifest address without
  // testing it, as query_vector does.
  if (!opened->session->current_manifest()) return protocol("open left the session unanchored");
  return std::move(*opened);
}

// Compares the registry's spec with the Schema's before any index is loaded. Both present with the
// same id, or both absent, passes; different ids or a spec on one side only is a Protocol error.
// The indexes are then loaded in turn, and the first that fails to load or to match ends the
// check.
Result<void, DatasetError> check_spatial_index_identity(const Manifest& manifest, const DatasetView& view,
                                                        std::string_view field, const ModalityTag& modality,
                                                        std::string_view label) {
  auto entry = RegistryEntry::decode(RegistryView(manifest.registry), modality.text());
  if (!entry) return protocol(text::cat(label, ": "), entry.error());
  const EmbeddingSpec* schema_spec = view.schema.embed_spec(field);
  const EmbeddingSpec* registry_spec = entry->embed_spec ? &*entry->embed_spec : nullptr;
  if (registry_spec != nullptr && schema_spec != nullptr && registry_spec->spec_id() != schema_spec->spec_id()) {
    return protocol(text::cat(label, ": Manifest registry for field ", echo_quoted(field), " names embedding spec ",
                              registry_spec->spec_id().to_base32(), ", but Schema names ",
                              schema_spec->spec_id().to_base32()));
  }
  if (registry_spec != nullptr && schema_spec == nullptr) {
    return protocol(text::cat(label, ": legacy field ", echo_quoted(field), " is bound to identified registry spec ",
                              registry_spec->spec_id().to_base32()));
  }
  if (registry_spec == nullptr && schema_spec != nullptr) {
    return protocol(text::cat(label, ": Manifest registry for field ", echo_quoted(field), " omits required embedding spec ",
                              schema_spec->spec_id().to_base32()));
  }
  const Session session(view.connector, view.cache);
  for (const Multihash& address : entry->spatial_index) {
    auto index = session::load_spatial_index(session, address);
    if (!index) return protocol("query SpatialIndex: ", index.error());
    KV_TRY(embedding_identity::check(view.schema.embed_specs(), field, (*index)->embedding_spec_id, label));
  }
  return {};
}

Result<std::vector<VectorHit>, DatasetError> query_vector(const Dataset& dataset, std::string_view field,
                                                          const VectorQuery& q) {
  // Settled first, so an unacceptable pool size or top_k is reported before the dataset is
  // touched.
  const uint64_t pool = KV_TRY(query::check_rerank_pool(q.rerank_pool_size, q.top_k));

  // One pin for the whole query: the Schema, connector and cache below,
  // and the handle's tombstones when the Ref still names its Manifest.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const DatasetView& view = *pinned;
  const SchemaField* declared = view.schema.field(field);
  if (declared == nullptr) {
    return std::unexpected(DatasetError::undeclared_field(std::string(field)));
  }
  const auto* emb = declared->kind.get<FieldKind::Embedding>();
  if (emb == nullptr) {
    return std::unexpected(DatasetError::schema(
        text::cat("queryVector on field ", echo_quoted(field), " which is kind ", declared->kind.word(), " (not Embedding)")));
  }
  // Comes before the graph branch, so the caller's spec is matched for graph fields as well as
  // partitioned ones.
  KV_TRY(registry::match_bound_hash(view.schema.embed_specs(), field, q.spec_id, kLabel));
  if (graph::is_graph_algorithm(emb->algorithm)) return graph_road(dataset, field, q);

  std::shared_ptr<const VectorCompressor> compressor;
  if (emb->compressor) compressor = KV_TRY(fetch::load_vector_compressor(view, *emb->compressor));
  if (q.query.size() != emb->dim) {
    return std::unexpected(DatasetError::schema(
        text::cat("queryVector query dim ", q.query.size(), " != schema dim ", emb->dim, " for field ", echo_quoted(field), "")));
  }
  const ModalityTag modality = KV_TRY(resolve_field(view, field, UnboundField::Field)).modality;

  // Everything below reads the Manifest the Ref names now.
  const OpenedSession opened = KV_TRY(open_ref_head(view));
  // `session` and `manifest` are references into `opened`, which therefore has to stay in scope to
  // the end of the query.
  const Session& session = *opened.session;
  const Manifest& manifest = *opened.manifest;
  const Multihash address = *session.current_manifest();

  KV_TRY(check_spatial_index_identity(manifest, view, field, modality, kLabel));

  // The restriction goes to this lookup and again into the visibility test below. The second use
  // is needed for hot candidates, which are loaded without it.
  auto records = query_resolved::query_resolved_filtered(
      session, view.timeline, modality, q.query, 0, std::numeric_limits<uint64_t>::max(),
      static_cast<size_t>(q.nprobe.value_or(kDefaultProbes)), kMaxHammingDistance, 0, q.restriction);
  if (!records) return protocol("query_vectors_resolved: ", records.error());
  const std::vector<VectorCandidate> cold = cold_candidates(std::move(*records));
  records->clear();
  const std::vector<VectorCandidate> hot =
      hot_candidates(KV_TRY(hot_shard::load_for_query(view, manifest, modality, emb->dim)));

  const bool l2 = is_l2(modality);
  // Cosine depends on direction only, so a query (3, 4) is scaled to (0.6, 0.8). L2 depends on
  // length too and must use the numbers as given. The prepared query is built from this same
  // vector.
  const std::vector<float> scoring_query =
      l2 ? std::vector<float>(q.query.begin(), q.query.end()) : vector::l2_normalize(q.query);
  std::optional<PreparedQuery> prepared;
  if (compressor) {
    auto built = compressor->prepare_query(scoring_query);
    if (!built) return protocol("compressor.build_query_lut: ", built.error());
    prepared = std::move(*built);
  }

  const std::shared_ptr<const TombstoneSet> tombstones = KV_TRY(tombstones_at(view, address, manifest, cold, hot));
  const QueryVisibility visible = query_visibility(*tombstones, q.restriction);

  // The request only borrows: its spans, pointers and the visibility lambda refer to locals of
  // this function, which all outlive the call to score_candidates.
  ScoreRequest request;
  request.prepared = prepared ? &*prepared : nullptr;
  request.cold = cold;
  request.hot = hot;
  request.query = scoring_query;
  request.visible = [&visible](TimeAnchor anchor) { return visible(anchor); };
  request.pool = pool;
  request.compressor = compressor.get();
  request.modality = &modality;
  request.dim = emb->dim;
  request.rerank_mode = q.rerank_mode;
  request.field_rerank = emb->rerank;
  request.dataset = &dataset;
  const std::vector<ScoredCandidate> scored = KV_TRY(score_candidates(request));

  std::vector<VectorHit> hits;
  // The pool may be larger than top_k, and filtering may leave fewer entries than asked for, so
  // the smaller number is taken. With 50 scored and top_k 10 there are 10 hits; with 4 scored
  // there are 4.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(scored.size(), q.top_k));
  hits.reserve(n);
  for (size_t i = 0; i < n; ++i) hits.push_back(VectorHit{scored[i].candidate->anchor, scored[i].score});
  return hits;
}

}  // namespace kelvora::iter
