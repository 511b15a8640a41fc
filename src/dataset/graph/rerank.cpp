/*
 * Rescores the candidates of a compressed graph search with the full-precision vectors of the raw
 * graph it came from. prepare follows the field's active binding over its lineage edge to the raw
 * parent and gathers the page lists, indexes and compressor of both graphs. rerank_exact then
 * reads each candidate from both graphs under the same node id, checks that the raw vector encodes
 * to the stored code, replaces vector and score in place and sorts. Any mismatch between the two
 * graphs fails the whole call instead of falling back to the compressed scores.
 */
#include "dataset/graph/rerank.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/object_key.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/fetch/verified.h"
#include "dataset/graph/load.h"
#include "dataset/graph/publish.h"
#include "dataset/text_cat.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "protocol/lineage/manifest.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/track/track.h"
#include "protocol/track/verified_decode.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/vamana.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora::graph {

namespace {

constexpr std::string_view kLabel = "graph rerank";

constexpr std::string_view kNotAPageList = "graph source is not an inline GraphPage list";

// Identity needs all four parts. prepare uses it twice: to find the edge whose child is the active
// binding, and to find the entry the edge's parent refers to.
bool same_binding(const TrackEntry& e, const BindingRef& ref) {
  return e.timeline == ref.timeline && e.field == ref.field && e.modality == ref.modality && e.address == ref.address;
}

// Whether `raw` is the raw graph `compressed` was made from, by layout and
// identity.
Result<bool, DatasetError> raw_twin(const GraphIndex& raw, const GraphIndex& compressed) {
  const VamanaParams* params = raw.params.vamana();
  // A Fresh index is judged by its base params. A version above 2 is not accepted as a raw source,
  // which rules out the version 4 graphs that query_graph sends here.
  if (params == nullptr && raw.params.fresh() != nullptr) params = &raw.params.fresh()->base;
  if (params != nullptr && params->version > 2) return false;
  const GraphLayout& r = raw.graph_layout;
  const GraphLayout& c = compressed.graph_layout;
  // Equal node and page node counts put a node id on the same page and offset in both graphs,
  // which is what lets rerank_exact load both sides with one id.
  if (r.vector_layout.compressor_hash || raw.dim != compressed.dim || r.node_count != c.node_count ||
      r.page_node_count != c.page_node_count || raw.embedding_spec_id != compressed.embedding_spec_id) {
    return false;
  }
  // Four bytes a value must fit 32 bits: dimension 768 gives 3072-byte records, but 2^30 would
  // give 2^32. The check has to come before the multiplication.
  if (raw.dim >= (uint32_t{1} << 30)) return std::unexpected(dimension_overflow_error());
  return r.vector_layout.record_bytes == 4 * raw.dim;
}

// Everything a rerank reads besides the nodes: both graphs' page lists,
// modalities, GraphIndexes and binding hashes, and the compressor.
struct ExactSource {
  // Owns what the NodeSource values in rerank_exact point to, so it must outlive them.
  std::shared_ptr<const GraphIndex> raw_index;
  Multihash raw_address;
  ModalityTag raw_modality;
  std::vector<Multihash> raw_pages;
  ModalityTag compressed_modality;
  std::vector<Multihash> compressed_pages;
  Multihash compressed_address;
  std::shared_ptr<const VectorCompressor> compressor;
};

Result<ExactSource, DatasetError> prepare(const Dataset& dataset, const GraphIndex& index, std::string_view field) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const CurrentManifest current = KV_TRY(dataset.load_current_manifest(*pinned));
  const Manifest& manifest = *current.manifest;
  const LineageContainer* container = manifest.tracks.as_lineage();
  if (container == nullptr) return protocol_error("exact graph requires lineage");
  const TrackEntry* active = KV_TRY(schema::find_active_binding(container->active, field, kLabel));

  const LayerEdge* edge = nullptr;
  // The edge leads from the compressed binding back to the binding it replaced. Without one there
  // is nothing exact to score against, and the rerank is refused.
  for (const LayerEdge& e : container->edges) {
    if (same_binding(*active, e.child)) {
      edge = &e;
      break;
    }
  }
  if (edge == nullptr) return protocol_error("exact graph has no retained raw source");
  const BindingRef& parent = edge->exact_parent;
  // A parent on another timeline or field would supply vectors that do not belong to this field.
  // The Track path below also relies on this check when it uses the active entry's timeline for
  // the parent.
  if (parent.timeline != active->timeline || parent.field != active->field) {
    return protocol_error("exact graph source belongs to another field");
  }

  auto entry = RegistryEntry::decode(manifest.registry, parent.modality);
  if (!entry) return std::unexpected(DatasetError::protocol(std::move(entry.error())));
  if (!entry->graph_index) return protocol_error("exact source has no GraphIndex");
  const Multihash raw_address = *entry->graph_index;
  std::shared_ptr<const GraphIndex> raw_index = KV_TRY(load_graph_index(*pinned, raw_address));
  if (!KV_TRY(raw_twin(*raw_index, index))) return protocol_error("exact graph source layout/identity mismatch");
  ModalityTag raw_modality = KV_TRY(parse_tag(parent.modality));

  // A replaced binding need not be active any longer, so the lineage list is searched as well. The
  // active list comes first and the first match is kept.
  const TrackEntry* binding = nullptr;
  for (const auto* list : {&container->active, &container->lineage}) {
    for (const TrackEntry& e : *list) {
      if (binding == nullptr && same_binding(e, parent)) binding = &e;
    }
  }
  if (binding == nullptr) return protocol_error("raw source binding missing");
  auto resolved = ResolvedTrackEntry::from_entry(manifest.registry, *binding);
  if (!resolved) return std::unexpected(DatasetError::protocol(std::move(resolved.error())));
  // The raw Track is fetched by the parent's address and decoded against its resolved entry,
  // whereas the compressed Track below comes from the view's own binding through cached_track.
  const VerifiedBytes bytes = KV_TRY(fetch::get_verified_object(
      *pinned->connector, ObjectKey::track(active->timeline, raw_modality, parent.address).to_path(), parent.address,
      "raw graph Track"));
  auto raw_track = track::decode(*resolved, bytes);
  if (!raw_track) return std::unexpected(DatasetError::protocol(std::move(raw_track.error())));
  std::vector<Multihash> raw_pages = KV_TRY(track_pages(*raw_track, kNotAPageList));

  const auto bound = pinned->field_tracks.find(field);
  if (bound == pinned->field_tracks.end()) {
    return std::unexpected(DatasetError::config(text::cat("field `", field, "` has no FieldTrack")));
  }
  ModalityTag compressed_modality = KV_TRY(binding_tag(bound->second.modality));
  const std::shared_ptr<const Track> compressed_track =
      KV_TRY(dataset.cached_track(*pinned, bound->second.track, compressed_modality));
  std::vector<Multihash> compressed_pages = KV_TRY(track_pages(*compressed_track, kNotAPageList));
  auto compressed_address = index.object_hash();
  if (!compressed_address) return std::unexpected(DatasetError::protocol(std::move(compressed_address.error())));

  if (!index.graph_layout.vector_layout.compressor_hash) return protocol_error("exact graph compressor missing");
  std::shared_ptr<const VectorCompressor> compressor =
      KV_TRY(fetch::load_vector_compressor(*pinned, *index.graph_layout.vector_layout.compressor_hash));
  return ExactSource{std::move(raw_index),          raw_address,
                     std::move(raw_modality),       std::move(raw_pages),
                     std::move(compressed_modality), std::move(compressed_pages),
                     *compressed_address,           std::move(compressor)};
}

// The f32 bits as a signed integer that orders like the IEEE total order.
int32_t total_order_key(float x) {
  // Non-negative floats keep their bits; for negative ones the shift yields 0x7FFFFFFF and the XOR
  // flips all bits but the sign, reversing their order. So -1.0f becomes -1065353217 and -2.0f
  // becomes -1073741825, which is lower as it should be. -0.0f maps to -1, just below +0.0f at 0.
  const auto bits = std::bit_cast<int32_t>(x);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace

// Comparing integer keys keeps the order strict for any bit pattern, even NaN, which a plain float
// comparison would not. Equal scores fall back to the smaller node id.
void sort_by_score(std::vector<GraphCandidate>& candidates) {
  std::ranges::stable_sort(candidates, [](const GraphCandidate& a, const GraphCandidate& b) {
    const int32_t ka = total_order_key(a.score);
    const int32_t kb = total_order_key(b.score);
    if (ka != kb) return ka > kb;
    return a.node < b.node;
  });
}

// `query` must already be normalised, as query_graph passes it, and the node ids must come from
// the graph of `index`. Candidates are overwritten one by one, so after an error the list may be
// partly rescored and should be dropped.
Result<void, DatasetError> rerank_exact(const Dataset& dataset, const GraphIndex& index, std::string_view field,
                                        std::span<const float> query, std::vector<GraphCandidate>& candidates) {
  const ExactSource source = KV_TRY(prepare(dataset, index, field));
  const NodeSource raw{source.raw_pages, &source.raw_modality, source.raw_index.get(), source.raw_address};
  const NodeSource compressed{source.compressed_pages, &source.compressed_modality, &index,
                              source.compressed_address};
  // Both graphs number their pages alike, so each needs its own map; a shared one would mix raw
  // and compressed pages under the same ordinal.
  GraphPageMap raw_pages;
  GraphPageMap compressed_pages;
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  for (GraphCandidate& c : candidates) {
    const LoadedNode raw_node = KV_TRY(load_node(*pinned, raw_pages, raw, c.node));
    // The same id must carry the same anchor on both sides, or the raw vector would be credited to
    // another anchor.
    if (raw_node.anchor != c.anchor) return protocol_error("exact graph node/anchor mismatch");
    // Without a compressor the record is read as plain f32 values. The candidate keeps this vector
    // unnormalised, in place of the one decoded from its code.
    c.vector = KV_TRY(decode_vector(nullptr, raw_node.vector));
    const std::vector<float> unit = vector::l2_normalize(c.vector);
    auto code = source.compressor->encode_vector(unit);
    if (!code) return std::unexpected(DatasetError::protocol(std::move(code.error())));
    const LoadedNode stored = KV_TRY(load_node(*pinned, compressed_pages, compressed, c.node));
    // The normalised raw vector is encoded again and compared with the stored record as a whole,
    // so one differing byte refuses the rerank. This ties the vector to the node actually
    // searched, and it needs encode_vector to give the same code for the same input.
    if (stored.vector != *code) {
      return protocol_error("graph exact source does not encode to its node codes");
    }
    // With both sides at unit length the dot product is the cosine: a raw vector {3, 4} becomes
    // {0.6, 0.8} and scores 0.6 against the query {1, 0}.
    const float score = vamana::similarity(unit, query);
    if (!std::isfinite(score)) return protocol_error("non-finite exact graph score");
    c.score = score;
  }
  if (candidates.size() > 1) sort_by_score(candidates);
  return {};
}

}  // namespace kelvora::graph
