/*
 * Reads a graph field's GraphIndex and GraphPages through an ObjectReader and refuses data that
 * disagrees with the index. A node id becomes a page ordinal in page_of, checked_page loads that
 * page and compares it with the index and the binding hash, and offset_in_page turns the id into a
 * slot. node_view takes this path over decoded pages kept in the caller's map; packed_page and
 * packed_offset take it over the flat layout, where the caller holds the page itself.
 * validate_layout checks the index as a whole against the field's schema entry.
 */
#include "dataset/graph/load.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "core/endian.h"
#include "core/object_key.h"
#include "dataset/fetch/index_loads.h"
#include "dataset/object_reads.h"
#include "dataset/schema.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/object_reader.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora::graph {

namespace {

std::unexpected<DatasetError> protocol(std::string text) {
  return std::unexpected(DatasetError::protocol(std::move(text)));
}

DatasetError layout_mismatch() { return DatasetError::protocol("graph schema/compressor/layout mismatch"); }

// The page at `address` as `make` turns the decoded GraphPage into a Page,
// from the cache or read verified and decoded.
template <class Page, class Make>
Result<std::shared_ptr<const Page>, DatasetError> load_page(const DatasetView& view, const ModalityTag& modality,
                                                            const Multihash& address, Make&& make) {
  const ObjectReader reader(*view.connector, *view.cache);
  return reader.load<Page, DatasetError>(
      address, [&] { return ObjectKey::graph_page(view.timeline, modality, address).to_path(); }, address,
      "GraphPage", [](const ObjectReadError& e) { return fetch::read_error(e, text::cat("GET GraphPage ", e.key())); },
      [&](const Bytes& bytes) -> Result<Page, DatasetError> {
        // Only decoding and conversion happen inside the load. Agreement with a GraphIndex is
        // tested afterwards in checked_page, so it also covers a page that came from the cache.
        auto decoded = GraphPage::decode(bytes.view());
        if (!decoded) return std::unexpected(DatasetError::protocol("decode GraphPage: ", decoded.error()));
        return make(std::move(*decoded));
      });
}

// Whether page `p`, with the header of `page` and `nodes` nodes, is the page
// the GraphIndex and the binding hash expect.
bool page_agrees(const GraphPage& page, size_t nodes, uint32_t p, const NodeSource& source) {
  const GraphLayout& layout = source.index->graph_layout;
  const std::string_view modality = source.modality->text();
  // Needs a `p` from page_of: then first < node_count and the subtraction below cannot wrap. With
  // 10 nodes at 4 per page, page 2 starts at node 8 and must hold min(4, 10 - 8) = 2 nodes.
  const uint64_t first = uint64_t{p} * layout.page_node_count;
  const uint64_t expected_nodes = std::min<uint64_t>(layout.page_node_count, layout.node_count - first);
  // The modality is compared over its first kModalityBytes characters, so a longer name matches
  // the shortened form in the page.
  return page.graph_index_hash == source.binding && page.page_index == p &&
         page.modality == modality.substr(0, GraphPage::kModalityBytes) && page.first_node_id == first &&
         nodes == expected_nodes && page.r == layout.r &&
         page.vector_record_bytes == layout.vector_layout.record_bytes;
}

// The index of the page holding `node`, one the source lists.
Result<uint32_t, DatasetError> page_of(const NodeSource& source, uint32_t node) {
  const GraphLayout& layout = source.index->graph_layout;
  const uint32_t pnc = layout.page_node_count;
  // The zero test has to come before the division below.
  if (pnc == 0 || node >= layout.node_count) return protocol("invalid graph node/page layout");
  const uint32_t p = node / pnc;
  // The node count comes from the GraphIndex and the page list from the caller, so an id valid for
  // the first can still run past the second. checked_page indexes the list without a test of its
  // own.
  if (p >= source.pages.size()) {
    return protocol(text::cat("node ", node, " maps to page ", p, " (out of ", source.pages.size(), " pages)"));
  }
  return p;
}

// Page `p` of `source` as `make` gives it, held against the GraphIndex.
template <class Page, class Make>
Result<std::shared_ptr<const Page>, DatasetError> checked_page(const DatasetView& view, const NodeSource& source,
                                                               uint32_t p, Make&& make) {
  std::shared_ptr<const Page> page = KV_TRY(load_page<Page>(view, *source.modality, source.pages[p], make));
  const bool agrees = [&] {
    // A packed page keeps its header's node list empty, so the node count has to come from its id
    // array.
    if constexpr (std::is_same_v<Page, PackedGraphPage>) {
      return page_agrees(page->header, page->node_count(), p, source);
    } else {
      return page_agrees(*page, page->nodes.size(), p, source);
    }
  }();
  if (!agrees) return protocol("GraphPage/GraphIndex binding or layout mismatch");
  return page;
}

// Where `node` sits in page `p`, which starts at `first_node_id` and holds
// `count` nodes.
Result<size_t, DatasetError> offset_in_page(uint32_t node, uint32_t p, uint64_t first_node_id, size_t count) {
  // Tested before subtracting, because the unsigned difference would wrap to a huge offset. For a
  // page starting at 8 with 2 nodes, node 9 gives offset 1 and node 10 gives 2, which is refused.
  if (node < first_node_id) return std::unexpected(node_before_page_error(node, p, first_node_id));
  const uint64_t offset = node - first_node_id;
  if (offset >= count) return std::unexpected(node_offset_error(node, offset, p, count));
  return static_cast<size_t>(offset);
}

// The Schema's embedding declaration of `field`.
Result<const FieldKind::Embedding*, DatasetError> graph_field(const DatasetView& view, std::string_view field) {
  const SchemaField* declared = view.schema.field(field);
  // An unknown field and a field of another kind both end up null here and share one error.
  const FieldKind::Embedding* embedding = declared != nullptr ? declared->kind.get<FieldKind::Embedding>() : nullptr;
  if (embedding == nullptr) return protocol("graph field schema absent");
  return embedding;
}

}  // namespace

DatasetError dimension_overflow_error() { return DatasetError::protocol("graph dimension overflow"); }

DatasetError node_before_page_error(uint64_t node, uint32_t page, uint64_t first_node_id) {
  return DatasetError::protocol(text::cat("node ", node, " < page ", page, " first_node_id ", first_node_id));
}

DatasetError node_offset_error(uint64_t node, uint64_t offset, uint32_t page, uint64_t nodes) {
  return DatasetError::protocol(text::cat("node ", node, " offset ", offset, " out of page ", page, " (", nodes,
                                          " nodes)"));
}

Result<std::shared_ptr<const GraphIndex>, DatasetError> load_graph_index(const DatasetView& view,
                                                                         const Multihash& address) {
  const ObjectReader reader(*view.connector, *view.cache);
  // The path of a GraphIndex depends on its address alone, while a page's path also takes the
  // view's timeline and modality.
  return reader.load<GraphIndex, DatasetError>(
      address, [&] { return ObjectKey::graph_index(address).to_path(); }, address, "GraphIndex",
      [](const ObjectReadError& e) { return fetch::read_error(e, text::cat("GET GraphIndex ", e.key())); },
      [](const Bytes& bytes) -> Result<GraphIndex, DatasetError> {
        auto decoded = GraphIndex::decode(bytes.view());
        if (!decoded) return std::unexpected(DatasetError::protocol("decode GraphIndex: ", decoded.error()));
        return std::move(*decoded);
      });
}

// The result points into a page owned by `pages`, so it must not outlive the map's entry. Later
// insertions leave it valid, since the map holds shared pointers and the pages stay put. Neighbour
// ids are returned unchecked; load_node adds that check.
Result<NodeView, DatasetError> node_view(const DatasetView& view, GraphPageMap& pages, const NodeSource& source,
                                         uint32_t node) {
  const uint32_t p = KV_TRY(page_of(source, node));
  auto at = pages.find(p);
  if (at == pages.end()) {
    // Pages in the map never change and the call's GraphIndex is fixed, so
    // holding a page once when it enters the map holds it for every node.
    std::shared_ptr<const GraphPage> page =
        KV_TRY(checked_page<GraphPage>(view, source, p, [](GraphPage&& decoded) { return std::move(decoded); }));
    // Reached only once the page has passed its checks, so a failed load leaves the map without an
    // entry for `p`.
    at = pages.emplace(p, std::move(page)).first;
  }
  const GraphPage& page = *at->second;
  const size_t offset = KV_TRY(offset_in_page(node, p, page.first_node_id, page.nodes.size()));
  const GraphNode& stored = page.nodes[offset];
  // page_agrees compares the width in the page header; this compares the length of the node's own
  // record.
  if (stored.vector_record.size() != source.index->graph_layout.vector_layout.record_bytes) {
    return protocol(text::cat("node ", node, " vector has invalid length ", stored.vector_record.size()));
  }
  return NodeView{ByteView(stored.vector_record), stored.neighbors, stored.id};
}

PackedGraphPage PackedGraphPage::pack(const GraphPage& page) {
  PackedGraphPage out{
      .header = GraphPage{.page_index = page.page_index,
                          .first_node_id = page.first_node_id,
                          .r = page.r,
                          .vector_record_bytes = page.vector_record_bytes,
                          .graph_index_hash = page.graph_index_hash,
                          .modality = page.modality,
                          .nodes = {}},
      .ids = {},
      .records = {},
      .starts = {},
      .neighbours = {},
      .max_neighbour = 0,
  };
  const size_t count = page.nodes.size();
  // The float buffer is rounded up to whole floats: 3 records of 5 bytes take 15 bytes, so (15 +
  // 3) / 4 = 4 floats with one spare byte at the end. Records themselves get no padding, as
  // record(k) expects node k at byte k * record.
  const size_t record = page.vector_record_bytes;
  size_t edges = 0;
  for (const GraphNode& node : page.nodes) edges += node.neighbors.size();
  out.ids.reserve(count);
  // Every record is exactly vector_record_bytes long (GraphPage::decode).
  out.records.resize((count * record + sizeof(float) - 1) / sizeof(float));
  out.starts.reserve(count + 1);
  out.neighbours.reserve(edges);
  auto* records = reinterpret_cast<uint8_t*>(out.records.data());
  // The leading 0 gives count + 1 offsets, so neighbours_of can read starts[k + 1] for the last
  // node too. Lists of 2, 0 and 3 ids give 0, 2, 2, 5; the equal pair is the empty list.
  out.starts.push_back(0);
  for (size_t k = 0; k < count; ++k) {
    const GraphNode& node = page.nodes[k];
    out.ids.push_back(node.id);
    // An empty record may have a null data pointer, which memcpy does not accept even for zero
    // bytes.
    if (record > 0) std::memcpy(records + k * record, node.vector_record.data(), record);
    for (const uint64_t x : node.neighbors) {
      // Clamped rather than cut: a plain cast would turn 2^32 + 5 into 5, a plausible node id. The
      // clamped value also reaches max_neighbour, where a comparison with the node count exposes
      // it.
      const uint32_t id = static_cast<uint32_t>(std::min<uint64_t>(x, std::numeric_limits<uint32_t>::max()));
      out.neighbours.push_back(id);
      out.max_neighbour = std::max(out.max_neighbour, id);
    }
    out.starts.push_back(out.neighbours.size());
  }
  return out;
}

// Uses no per-call map, so each call goes through the reader and repeats the page checks. A caller
// visiting several nodes of one page should keep the returned pointer, which also keeps the spans
// taken from it valid.
Result<std::shared_ptr<const PackedGraphPage>, DatasetError> packed_page(const DatasetView& view,
                                                                         const NodeSource& source, uint32_t node) {
  const uint32_t p = KV_TRY(page_of(source, node));
  return checked_page<PackedGraphPage>(view, source, p, [](GraphPage&& decoded) {
    return PackedGraphPage::pack(decoded);
  });
}

Result<size_t, DatasetError> packed_offset(const PackedGraphPage& page, uint32_t node) {
  // The header's own page_index can be used because checked_page has matched it to the ordinal
  // asked for.
  return offset_in_page(node, page.header.page_index, page.header.first_node_id, page.node_count());
}

Result<LoadedNode, DatasetError> load_node(const DatasetView& view, GraphPageMap& pages, const NodeSource& source,
                                           uint32_t node) {
  const NodeView at = KV_TRY(node_view(view, pages, source, node));
  LoadedNode out;
  // Adjacency is checked before the record is copied, and the copies let the result outlive
  // `pages`.
  out.neighbours = KV_TRY(check_adjacency(at.neighbours, source.index->graph_layout.node_count));
  out.vector.assign(at.record.begin(), at.record.end());
  out.anchor = at.anchor;
  return out;
}

Result<std::vector<uint32_t>, DatasetError> check_adjacency(std::span<const uint64_t> ids, uint64_t node_count) {
  std::vector<uint32_t> out;
  out.reserve(ids.size());
  for (const uint64_t id : ids) {
    // Compared at 64 bits before narrowing, so a large id cannot wrap into range. One bad id fails
    // the whole list; an empty list passes.
    if (id >= node_count) return protocol("graph adjacency is outside node_count");
    out.push_back(static_cast<uint32_t>(id));
  }
  return out;
}

Result<std::vector<float>, DatasetError> decode_vector(const VectorCompressor* compressor, ByteView record) {
  if (compressor != nullptr) {
    auto decoded = compressor->decode_code(record);
    if (!decoded) return std::unexpected(DatasetError::protocol("graph decode: ", decoded.error()));
    return std::move(*decoded);
  }
  // Without a compressor, each 4 bytes are one value, and validate_layout has tied the width to 4
  // * dim. Bytes 00 00 80 3F load as 0x3F800000, which is 1.0f on a host of either byte order.
  std::vector<float> out(record.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(load_le<uint32_t>(record.data() + 4 * i));
  return out;
}

Result<Multihash, DatasetError> page_binding(const GraphIndex& index) {
  // The root stays the same from one update to the next, so pages an update reuses still match the
  // binding although the index has a new address.
  if (const FreshVamanaParams* fresh = index.params.fresh()) return fresh->lineage_root;
  auto address = index.object_hash();
  if (!address) return std::unexpected(DatasetError::protocol(address.error()));
  return *address;
}

uint32_t l_search(const GraphIndex& index) {
  if (const VamanaParams* vamana = index.params.vamana()) return vamana->l_search;
  if (const FreshVamanaParams* fresh = index.params.fresh()) return fresh->base.l_search;
  // validate_layout refuses params that are neither Vamana nor Fresh, so an index that passed it
  // does not get here.
  return 100;
}

Result<void, DatasetError> validate_layout(const DatasetView& view, std::string_view field, const GraphIndex& index) {
  // The lineage check comes first, so a Fresh index that does not continue its root fails before
  // the schema is consulted.
  if (const FreshVamanaParams* fresh = index.params.fresh()) {
    const std::shared_ptr<const GraphIndex> base = KV_TRY(load_graph_index(view, fresh->lineage_root));
    if (auto continues = index.check_fresh_base(*base); !continues) {
      return std::unexpected(DatasetError::protocol(continues.error()));
    }
  }
  const FieldKind::Embedding* declared = KV_TRY(graph_field(view, field));

  const VamanaParams* params = index.params.vamana();
  // A Fresh index is held to the same version and rerank rules through its base params.
  if (params == nullptr && index.params.fresh() != nullptr) params = &index.params.fresh()->base;
  if (params == nullptr) return std::unexpected(layout_mismatch());
  const GraphLayout& layout = index.graph_layout;
  // The entry point test also refuses a graph with no nodes. Version 4 and a declared rerank must
  // occur together.
  if (params->version == 0 || index.metric != "cosine" || index.dim != declared->dim || layout.page_node_count == 0 ||
      layout.entry_point >= layout.node_count || layout.vector_layout.compressor_hash != declared->compressor ||
      (params->version == 4) != declared->rerank) {
    return std::unexpected(layout_mismatch());
  }

  const uint32_t record_bytes = layout.vector_layout.record_bytes;
  if (declared->compressor) {
    const std::shared_ptr<const VectorCompressor> compressor =
        KV_TRY(fetch::load_vector_compressor(view, *declared->compressor));
    // The layout's compressor hash already equals the declared one, so this compressor describes
    // the stored records and its code size must be their width.
    if (compressor->dim != declared->dim || compressor->metric != "cosine" || compressor->code_bytes != record_bytes) {
      return protocol("graph VectorCompressor layout mismatch");
    }
  } else {
    // At dim 2^30 the product 4 * dim is 2^32, which wraps to 0 in 32 bits; 2^30 - 1 still fits.
    if (declared->dim >= (uint32_t{1} << 30)) return std::unexpected(dimension_overflow_error());
    if (record_bytes != 4 * declared->dim) return protocol("raw graph record width mismatch");
  }
  // Since rerank implies version 4, this also makes a compressor mandatory for a field with
  // rerank.
  if (params->version >= 3 && !declared->compressor) return protocol("compressed graph has no compressor");
  return {};
}

}  // namespace kelvora::graph
