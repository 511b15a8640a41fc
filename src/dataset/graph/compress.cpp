/*
 * Rewrites a raw batch graph as a compressed one without touching its links. The source index and
 * the compressor are checked first, then the new index is derived and hashed, because each
 * compressed page carries that index's address. Raw pages are read one by one, their vectors
 * normalised and encoded, and the results queued with the compressor, index and Track. A
 * GraphReplacement then ties these addresses to the raw entry and the active binding and is
 * published in one call.
 */
#include "dataset/graph/compress.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/graph/load.h"
#include "dataset/graph/publish.h"
#include "dataset/layer/publish.h"
#include "dataset/text_cat.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/track/track.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/graph_page.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora::graph {

namespace {

constexpr std::string_view kLabel = "compress_graph_index";
constexpr std::string_view kWriterOperation = "compress-graph";

// Page `raw` with every vector replaced by its code, bound to `index` and
// filed under `key`.
Result<GraphPage, DatasetError> compress_page(const GraphPage& raw, const GraphIndex& source,
                                              const VectorCompressor& compressor, const Multihash& index,
                                              const ModalityTag& key) {
  // Page number, first node id and r are carried over, so node i of the compressed graph lies in
  // the same page and slot as before. Only the record size, the bound index and the key differ.
  GraphPage out{raw.page_index, raw.first_node_id, raw.r, compressor.code_bytes, index, std::string(key.text()), {}};
  out.nodes.reserve(raw.nodes.size());
  for (const GraphNode& node : raw.nodes) {
    // A neighbour is a node id, so it must lie in 0 to node_count - 1; with 10 nodes, 10 is
    // already refused.
    for (const uint64_t x : node.neighbors) {
      if (x >= source.graph_layout.node_count) return protocol_error("raw graph adjacency outside node_count");
    }
    const std::vector<float> v = KV_TRY(decode_vector(nullptr, node.vector_record));
    // The record must be a whole number of four-byte floats apart from what was decoded: with dim
    // 4 a record of 17 bytes is refused whatever count the decoder returned.
    if (node.vector_record.size() % 4 != 0 || v.size() != source.dim ||
        !std::ranges::all_of(v, [](float x) { return std::isfinite(x); })) {
      return protocol_error("raw graph has invalid vector");
    }
    // The compressor's metric is cosine, so only direction counts, and the code is made from the
    // vector at unit length.
    auto code = compressor.encode_vector(vector::l2_normalize(v));
    if (!code) return std::unexpected(DatasetError::protocol("graph encode: ", std::move(code.error())));
    out.nodes.push_back(GraphNode{node.id, std::move(*code), node.neighbors});
  }
  return out;
}

}  // namespace

Result<void, DatasetError> compress_graph_index(Dataset& dataset, std::string_view field,
                                                const VectorCompressor& compressor, bool rerank) {
  const BoundGraph graph_field = KV_TRY(bound_graph(dataset, field, DatasetError::config(text::cat("unknown graph field `", field, "`"))));
  const FieldTrack& binding = graph_field.binding;
  const Multihash& source_address = graph_field.address;
  const std::shared_ptr<const GraphIndex>& source = graph_field.index;

  const GraphLayout& layout = source->graph_layout;
  // params is null for a fresh graph, whose batch parameters sit in its base. The version test
  // covers both forms, while a fresh graph that passes it is refused later, before params is
  // needed.
  const VamanaParams* params = source->params.vamana();
  const VamanaParams* any_params = params != nullptr ? params
                                   : source->params.fresh() != nullptr ? &source->params.fresh()->base
                                                                       : nullptr;
  if (layout.vector_layout.compressor_hash || (any_params != nullptr && any_params->version >= 3)) {
    return std::unexpected(DatasetError::config("compression requires a raw batch Vamana source"));
  }
  // A zero code size would leave every node with an empty vector record, so it is refused with the
  // mismatches.
  if (compressor.dim != source->dim || compressor.metric != "cosine" || compressor.code_bytes == 0) {
    return std::unexpected(DatasetError::config("graph compressor dimension/metric/layout mismatch"));
  }

  // The compressor is encoded and decoded again, and the pages are coded with the decoded copy.
  // That is the compressor a reader gets from the stored bytes, so codes and stored compressor
  // agree even if encoding changed a detail.
  auto compressor_bytes = compressor.to_canonical_cbor();
  if (!compressor_bytes) return std::unexpected(DatasetError::protocol(std::move(compressor_bytes.error())));
  auto canonical = VectorCompressor::decode(*compressor_bytes);
  if (!canonical) return std::unexpected(DatasetError::protocol(std::move(canonical.error())));
  const Multihash compressor_address = Multihash::hash_bytes(*compressor_bytes);

  const LineageHead head = KV_TRY(dataset.lineage_head(kLabel));
  const TrackEntry* parent_active = KV_TRY(active_binding(head, field, kLabel));
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const Multihash timeline = pinned->timeline;
  // This entry names the raw graph's Track as the current view binds it. Its ref goes into the
  // replacement beside that of the active binding, which keeps the raw graph reachable for exact
  // scoring.
  const TrackEntry raw_entry = KV_TRY(layer::built(
      TrackEntry::create(timeline, std::string(field), std::string(binding.modality.text()), binding.track)));

  // The raw graph's key stays as it is and the compressed one gets its own by suffix. A second
  // compression of the same raw field would form the same key and fails on the next line.
  const std::string key = text::cat(binding.modality.text(), ".version=1");
  KV_TRY(registry::ensure_key_absent(head.manifest->registry, key, kLabel));
  const ModalityTag key_tag = KV_TRY(parse_tag(key));
  const ModalityTag raw_tag = KV_TRY(binding_tag(binding.modality));

  const std::shared_ptr<const Track> raw_track = KV_TRY(dataset.cached_track(*pinned, binding.track, raw_tag));
  const std::vector<Multihash> raw_pages =
      KV_TRY(track_pages(*raw_track, "graph source is not an inline GraphPage list"));
  const uint64_t page_count = (uint64_t{layout.node_count} + layout.page_node_count - 1) / layout.page_node_count;
  if (raw_pages.size() != page_count) return protocol_error("raw graph page count mismatch");

  if (params == nullptr) return std::unexpected(DatasetError::config("compression requires batch Vamana"));
  // Starting from a copy keeps dim, node count, entry point and r equal to the source. The write
  // through vamana() relies on the null test just above.
  GraphIndex compressed = *source;
  compressed.params.vamana()->version = rerank ? 4 : 3;
  compressed.graph_layout.vector_layout.compressor_hash = compressor_address;
  compressed.graph_layout.vector_layout.record_bytes = compressor.code_bytes;
  auto index_bytes = compressed.to_cbor();
  if (!index_bytes) return std::unexpected(DatasetError::protocol(std::move(index_bytes.error())));
  WriteQueue queue{std::string(kLabel)};
  KV_TRY(queue.queue_put(Bytes(std::move(*compressor_bytes)), QueuedKey::vector_compressor()));
  // The index is fully settled before the first page is made: its address goes into each page, so
  // a later change to it would leave the pages bound to another index.
  const Multihash index_address =
      KV_TRY(queue.queue_put(Bytes(std::move(*index_bytes)), QueuedKey::graph_index()));

  GraphPageMap pages;
  // The source holds pointers to the tag and the index, which must outlive the loop. Raw pages are
  // read as bound to the source index's address, not to the new one.
  const NodeSource nodes{raw_pages, &raw_tag, source.get(), source_address};
  std::vector<Multihash> compressed_pages;
  compressed_pages.reserve(raw_pages.size());
  for (uint64_t i = 0; i < raw_pages.size(); ++i) {
    const std::shared_ptr<const GraphPage> raw = KV_TRY(read_page(dataset, pages, nodes, i));
    const GraphPage page = KV_TRY(compress_page(*raw, *source, *canonical, index_address, key_tag));
    // The shared pointer keeps this page alive until the iteration ends; removing it from the map
    // stops the raw pages from piling up.
    pages.erase(static_cast<uint32_t>(i));
    auto page_bytes = page.to_bytes();
    if (!page_bytes) return std::unexpected(DatasetError::protocol(std::move(page_bytes.error())));
    compressed_pages.push_back(
        KV_TRY(queue.queue_put(Bytes(std::move(*page_bytes)), QueuedKey::graph_page(timeline, key_tag))));
  }

  // Compression changes no anchor, so the time range is that of the raw Track.
  const Track track{key,
                    timeline,
                    raw_track->t_min,
                    raw_track->t_max,
                    ObjectIndex(TrackEntries::graph_pages(std::move(compressed_pages))),
                    std::nullopt};
  std::vector<uint8_t> track_bytes = KV_TRY(dataset.encode_track(track));
  const Multihash track_address =
      KV_TRY(queue.queue_put(Bytes(std::move(track_bytes)), QueuedKey::track(timeline, key_tag)));

  // The edit function captures addresses and the rerank flag by reference, so the replacement is
  // used within this call while they are alive. The algorithm name stays that of the batch graph;
  // only index, compressor and rerank change in the Schema.
  const GraphReplacement next{
      field,
      kLabel,
      kWriterOperation,
      key_tag,
      std::string(kVamanaCosineAlgorithm),
      index_address,
      compressor_address,
      track_address,
      {raw_track->t_min, raw_track->t_max},
      raw_entry.ref(),
      parent_active->ref(),
      [&](FieldKind::Embedding& e) {
        e.spatial_index = index_address;
        e.compressor = compressor_address;
        e.rerank = rerank;
      },
      "graph schema absent",
      "graph field is not embedding",
  };
  return publish_replacement(dataset, head, queue, next);
}

}  // namespace kelvora::graph
