/*
 * Grows a stored raw graph by loading all of it into memory, inserting the new samples and cutting
 * it into pages again. Node ids are positions: vectors, adjacency and anchors are filled in step,
 * so entry i of each belongs to node i, and new nodes go to the end. An optional pass re-links
 * around tombstoned nodes. Pages are then compared by hash with the stored ones, which lets an
 * unchanged page be reused and a call without effect return early. Otherwise a new index, Track
 * and manifest are published, the first time under a separate fresh key.
 */
#include "dataset/graph/fresh.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/graph/build.h"
#include "dataset/graph/load.h"
#include "dataset/graph/publish.h"
#include "dataset/layer/publish.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/set.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/track/track.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/graph_page.h"
#include "protocol/vector/vamana.h"

namespace kelvora::graph {

namespace {

constexpr std::string_view kLabel = "update_fresh_graph";
constexpr std::string_view kWriterOperation = "fresh-graph";
// Both thresholds are stored in the parameters when a batch graph is first adopted; later updates
// carry the stored values on. The second one is a day in seconds.
constexpr uint64_t kThresholdAppends = 1'000'000;
constexpr uint64_t kThresholdSeconds = 86'400;

// The sum of squares in f64, index order.
double squared_norm(std::span<const float> v) {
  // The square of the largest f32 is about 1.2e77, far inside the f64 range, so finite input gives
  // a finite sum. A NaN or infinite component makes the sum non-finite, which lets callers test
  // the whole vector through it.
  double sum = 0.0;
  for (const float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  return sum;
}

// The graph as stored: every node's vector (unit length), neighbours and
// anchor, in id order.
Result<void, DatasetError> load_snapshot(const Dataset& dataset, const NodeSource& source, VamanaGraph& graph,
                                         std::vector<uint64_t>& anchors) {
  const GraphLayout& layout = source.index->graph_layout;
  graph.vectors.reserve(layout.node_count);
  graph.adjacency.reserve(layout.node_count);
  anchors.reserve(layout.node_count);
  GraphPageMap pages;
  for (uint64_t p = 0; p < source.pages.size(); ++p) {
    const std::shared_ptr<const GraphPage> page = KV_TRY(read_page(dataset, pages, source, p));
    for (const GraphNode& node : page->nodes) {
      std::vector<float> v = KV_TRY(decode_vector(nullptr, node.vector_record));
      const double sum = squared_norm(v);
      // The tolerance applies to the squared length: a norm of 1.000004 is off by about 8e-6 and
      // passes, one of 1.00001 is off by about 2e-5 and fails. The finite test stands apart
      // because a comparison with NaN is false.
      if (node.vector_record.size() % 4 != 0 || v.size() != source.index->dim || !std::isfinite(sum) ||
          std::abs(sum - 1.0) > 1e-5) {
        return protocol_error("Fresh source must contain finite unit vectors");
      }
      std::vector<uint32_t> neighbours;
      neighbours.reserve(node.neighbors.size());
      for (const uint64_t x : node.neighbors) {
        // Checked before the cast: an id below the 32-bit node count fits a uint32_t, while a
        // larger one would be cut to some other node.
        if (x >= layout.node_count) return protocol_error("Fresh adjacency outside snapshot");
        neighbours.push_back(static_cast<uint32_t>(x));
      }
      // The three lists grow together, once for each node, which is what makes a position a node
      // id.
      graph.vectors.push_back(std::move(v));
      graph.adjacency.push_back(std::move(neighbours));
      anchors.push_back(node.id);
    }
    pages.erase(static_cast<uint32_t>(p));
  }
  // Sorted in a copy because the order of anchors is the node order. Anchors 7, 3, 7 become 3, 7,
  // 7, and the equal neighbours show the duplicate.
  std::vector<uint64_t> sorted = anchors;
  std::ranges::sort(sorted);
  if (std::ranges::adjacent_find(sorted) != sorted.end()) return protocol_error("Fresh source contains duplicate anchors");
  return {};
}

// Every sample checked against the snapshot and the earlier samples, then
// normalised: value / norm in f64, rounded to f32.
Result<std::vector<std::vector<float>>, DatasetError> check_samples(const std::vector<EmbeddingSample>& samples,
                                                                   const std::vector<uint64_t>& anchors, uint32_t dim) {
  // Starting from the stored anchors lets one insert catch both a sample that repeats a stored
  // node and one that repeats an earlier sample.
  std::unordered_set<uint64_t> seen(anchors.begin(), anchors.end());
  std::vector<std::vector<float>> out;
  out.reserve(samples.size());
  for (const EmbeddingSample& s : samples) {
    const double sum = squared_norm(s.vector);
    const double norm = std::sqrt(sum);
    // The first bad sample fails the whole append, before anything is inserted in the graph. Even
    // the smallest f32 has a nonzero square in f64, so a zero sum means that all components are
    // zero or that the vector is empty.
    if (s.anchor == std::numeric_limits<uint64_t>::max() || !seen.insert(s.anchor).second || s.vector.size() != dim ||
        sum == 0.0 || !std::isfinite(norm)) {
      return std::unexpected(DatasetError::schema("Fresh append: duplicate anchor, dimension, nonfinite or zero vector"));
    }
    std::vector<float> unit(s.vector.size());
    // For the vector (3, 4) the sum is 25 and the norm 5, which gives (0.6, 0.8).
    for (size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<float>(static_cast<double>(s.vector[i]) / norm);
    out.push_back(std::move(unit));
  }
  return out;
}

// Re-links the nodes added since the batch build and every older node that is
// deleted or points at a deleted one.
Result<void, DatasetError> consolidate_snapshot(const Dataset& dataset, VamanaGraph& graph,
                                                const std::vector<uint64_t>& anchors, uint32_t batch_nodes) {
  const std::shared_ptr<const TombstoneSet> tombstones = KV_TRY(dataset.tombstones());
  // The flags answer the neighbour test below by id without a search, while the list is the form
  // that consolidate takes. Deleted nodes keep their place in anchors, so ids do not shift.
  std::vector<char> is_deleted(anchors.size(), 0);
  std::vector<uint32_t> deleted;
  for (size_t id = 0; id < anchors.size(); ++id) {
    if (tombstones->contains(anchors[id])) {
      is_deleted[id] = 1;
      deleted.push_back(static_cast<uint32_t>(id));
    }
  }
  std::vector<uint32_t> candidates;
  for (size_t id = 0; id < anchors.size(); ++id) {
    // batch_nodes is the root's node count, not that of the last snapshot, so nodes added by
    // earlier updates are taken up again at each consolidation. With 100 batch nodes, id 100 is a
    // candidate in any case, id 40 only through a deletion.
    const bool touched = id >= batch_nodes || is_deleted[id] != 0 ||
                         std::ranges::any_of(graph.adjacency[id], [&](uint32_t n) { return is_deleted[n] != 0; });
    if (touched) candidates.push_back(static_cast<uint32_t>(id));
  }
  if (auto done = vamana::consolidate(graph, candidates, deleted); !done) {
    return std::unexpected(vamana_params_error(done.error()));
  }
  return {};
}

// Page `k` of the snapshot.
GraphPage cut_page(const VamanaGraph& graph, const std::vector<uint64_t>& anchors, const GraphLayout& layout,
                   uint64_t k, const ModalityTag& key, const Multihash& lineage_root) {
  // With 10 anchors and 4 nodes a page, page 2 starts at 8 and ends at min(10, 12) = 10, so it
  // holds two nodes.
  const uint64_t first = k * layout.page_node_count;
  const uint64_t end = std::min<uint64_t>(anchors.size(), first + layout.page_node_count);
  // The page is bound to the lineage root rather than to the new index. The index address changes
  // with each append, and a page carrying it would change too, even with the same nodes, and could
  // not be reused.
  GraphPage page{static_cast<uint32_t>(k),          first, layout.r, layout.vector_layout.record_bytes,
                 lineage_root, std::string(key.text()), {}};
  page.nodes.reserve(end - first);
  for (uint64_t id = first; id < end; ++id) {
    const std::vector<uint32_t>& adjacency = graph.adjacency.at(id);
    page.nodes.push_back(GraphNode{anchors[id], vector::f32_to_le_bytes(graph.vectors.at(id)),
                                   std::vector<uint64_t>(adjacency.begin(), adjacency.end())});
  }
  return page;
}

}  // namespace

Result<FreshReport, DatasetError> update_fresh_graph(Dataset& dataset, std::string_view field,
                                                     std::vector<EmbeddingSample> samples, bool consolidate) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const BoundGraph graph_field = KV_TRY(bound_graph(dataset, field, DatasetError::schema(text::cat("unknown graph field ", field))));
  const FieldTrack& binding = graph_field.binding;
  const Multihash& current_address = graph_field.address;
  const std::shared_ptr<const GraphIndex>& current = graph_field.index;

  const GraphLayout& layout = current->graph_layout;
  const FreshVamanaParams* fresh = current->params.fresh();
  const VamanaParams* batch = current->params.vamana();
  // Codes cannot be loaded as unit vectors and extended, so a compressed graph is refused. The
  // version test is needed for batch parameters only, as fresh ones are recognised by their type.
  if ((fresh == nullptr && batch == nullptr) || layout.vector_layout.compressor_hash ||
      (batch != nullptr && batch->version >= 3)) {
    return std::unexpected(DatasetError::config("incremental graphs require a raw Vamana lineage"));
  }
  const VamanaParams base = fresh != nullptr ? fresh->base : *batch;
  // A batch graph becomes the root of its own lineage when it is first updated; a fresh graph
  // passes on the root it already has. All later pages and indexes refer to that one address.
  const Multihash lineage_root = fresh != nullptr ? fresh->lineage_root : current_address;

  const LineageHead head = KV_TRY(dataset.lineage_head(kLabel));
  const TrackEntry* parent_active = KV_TRY(active_binding(head, field, kLabel));
  const Multihash timeline = pinned->timeline;
  const TrackEntry current_entry = KV_TRY(layer::built(
      TrackEntry::create(timeline, std::string(field), std::string(binding.modality.text()), binding.track)));

  // A fresh graph is replaced under its own key, which is expected to be in the registry. Only the
  // first update adds the suffix, so only then must the key be absent.
  const std::string key = fresh != nullptr ? std::string(binding.modality.text())
                                           : text::cat(binding.modality.text(), ".fresh");
  if (fresh == nullptr) KV_TRY(registry::ensure_key_absent(head.manifest->registry, key, kLabel));
  const ModalityTag current_tag = KV_TRY(binding_tag(binding.modality));
  const ModalityTag key_tag = KV_TRY(parse_tag(key));

  const std::shared_ptr<const Track> track = KV_TRY(dataset.cached_track(*pinned, binding.track, current_tag));
  const std::vector<Multihash> current_pages = KV_TRY(track_pages(*track, "Fresh requires graph page list"));
  const uint64_t page_count = (uint64_t{layout.node_count} + layout.page_node_count - 1) / layout.page_node_count;
  if (current_pages.size() != page_count) return protocol_error("Fresh page list does not cover snapshot");

  VamanaGraph graph;
  // The inserts run with the degree bound, alpha, search list size, seed and pass count of the
  // batch build, so new nodes are linked under the same settings as old ones.
  graph.params = VamanaBuildParams{base.build_seed, layout.r, base.alpha, base.l_build, base.build_passes};
  graph.entry_point = layout.entry_point;
  std::vector<uint64_t> anchors;
  // Stored pages carry the root's address in both cases: for a batch graph the root is the current
  // index itself. The tag and index are held by pointer and must stay alive while pages are read.
  const NodeSource source{current_pages, &current_tag, current.get(), lineage_root};
  KV_TRY(load_snapshot(dataset, source, graph, anchors));

  std::vector<std::vector<float>> added = KV_TRY(check_samples(samples, anchors, current->dim));
  // The inserter works on the loaded graph, so the snapshot has to be complete first. An anchor is
  // appended only after its insert succeeded, which keeps anchors in step with the nodes.
  vamana::Inserter inserter(graph);
  for (size_t i = 0; i < added.size(); ++i) {
    if (auto inserted = inserter.insert(std::move(added[i])); !inserted) {
      return std::unexpected(vamana_params_error(inserted.error()));
    }
    anchors.push_back(samples[i].anchor);
  }
  samples.clear();

  // The root is loaded even without consolidation, because the new index is checked against it
  // further down.
  const std::shared_ptr<const GraphIndex> root = KV_TRY(load_graph_index(*pinned, lineage_root));
  if (consolidate) KV_TRY(consolidate_snapshot(dataset, graph, anchors, root->graph_layout.node_count));

  // The node count is stored in 32 bits, and the cast below would otherwise drop the high bits.
  if (anchors.size() > std::numeric_limits<uint32_t>::max()) return protocol_error("Fresh node count overflow");
  GraphIndex next = *current;
  next.algorithm = std::string(kFreshVamanaCosineAlgorithm);
  next.params = fresh != nullptr ? *fresh : FreshVamanaParams{base, lineage_root, kThresholdAppends, kThresholdSeconds};
  next.graph_layout.node_count = static_cast<uint32_t>(anchors.size());
  // The entry point is taken from the graph after inserts and consolidation, not from the old
  // layout, since it must be the one that belongs to the graph being cut into pages.
  next.graph_layout.entry_point = graph.entry_point;
  if (auto continues = next.check_fresh_base(*root); !continues) {
    return std::unexpected(DatasetError::protocol(std::move(continues.error())));
  }
  auto index_bytes = next.to_cbor();
  if (!index_bytes) return std::unexpected(DatasetError::protocol(std::move(index_bytes.error())));
  // Only the hash is taken here. The index is queued after the test for no change, which needs the
  // address but should leave the queue empty.
  const Multihash next_address = Multihash::hash_bytes(*index_bytes);

  WriteQueue queue{std::string(kLabel)};
  FreshReport report{static_cast<uint32_t>(anchors.size()), 0, 0};
  const uint64_t next_pages = (anchors.size() + layout.page_node_count - 1) / layout.page_node_count;
  std::vector<Multihash> page_addresses;
  page_addresses.reserve(next_pages);
  for (uint64_t k = 0; k < next_pages; ++k) {
    const GraphPage page = cut_page(graph, anchors, next.graph_layout, k, key_tag, lineage_root);
    auto bytes = page.to_bytes();
    if (!bytes) return std::unexpected(fresh_graph_page_error(bytes.error()));
    const Multihash address = Multihash::hash_bytes(*bytes);
    // Pages are compared at the same position. With 4 nodes a page, adding an eleventh node
    // changes page 2, and pages 0 and 1 as well if one of their nodes received a new link.
    const bool reused = k < current_pages.size() && current_pages[k] == address;
    ++(reused ? report.reused_pages : report.changed_pages);
    // A Fresh graph's unchanged page is already stored under its key; an
    // adopted graph's pages move to the Fresh key.
    if (!reused || fresh == nullptr) {
      KV_TRY(queue.queue_put(Bytes(std::move(*bytes)), QueuedKey::graph_page(timeline, key_tag)));
    }
    page_addresses.push_back(address);
  }
  // With all pages reused, nothing has been queued, and the same index address shows that count,
  // entry point and parameters are equal too. A batch graph goes on even when its nodes are
  // unchanged, because it still has to move to the fresh key and index.
  if (fresh != nullptr && report.changed_pages == 0 && next_address == current_address) return report;

  // minmax needs at least one element, and both the snapshot and the samples may have been empty.
  if (anchors.empty()) return protocol_error("empty Fresh graph");
  const auto [t_min, t_max_inclusive] = std::ranges::minmax(anchors);
  // check_samples refuses this anchor in new samples, but a stored node could still carry it, and
  // adding one for the half-open end would wrap to 0.
  if (t_max_inclusive == std::numeric_limits<uint64_t>::max()) return protocol_error("Fresh anchor overflow");
  const Track fresh_track{key,
                          timeline,
                          t_min,
                          t_max_inclusive + 1,
                          ObjectIndex(TrackEntries::graph_pages(std::move(page_addresses))),
                          std::nullopt};
  std::vector<uint8_t> track_bytes = KV_TRY(dataset.encode_track(fresh_track));
  const Multihash track_address =
      KV_TRY(queue.queue_put(Bytes(std::move(track_bytes)), QueuedKey::track(timeline, key_tag)));
  KV_TRY(queue.queue_put(Bytes(std::move(*index_bytes)), QueuedKey::graph_index()));

  // The time range is computed anew because added anchors may lie on either side of the old one.
  // No compressor is named, as the vectors stay raw, and the edit also changes the algorithm,
  // which marks the field as fresh in the Schema.
  const GraphReplacement replacement{
      field,
      kLabel,
      kWriterOperation,
      key_tag,
      std::string(kFreshVamanaCosineAlgorithm),
      next_address,
      std::nullopt,
      track_address,
      {t_min, t_max_inclusive + 1},
      current_entry.ref(),
      parent_active->ref(),
      [&](FieldKind::Embedding& e) {
        e.spatial_index = next_address;
        e.algorithm = std::string(kFreshVamanaCosineAlgorithm);
      },
      "Fresh field absent",
      "Fresh field is not embedding",
  };
  KV_TRY(publish_replacement(dataset, head, queue, replacement));
  return report;
}

// Consolidates without adding anything: the sample list is empty, so the nodes stay the same and
// only links may change. A graph that is already fresh and comes out identical is not published
// again.
Result<FreshReport, DatasetError> update_fresh_graph_future(Dataset& dataset, std::string_view field) {
  return update_fresh_graph(dataset, field, {}, true);
}

}  // namespace kelvora::graph
