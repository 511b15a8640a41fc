// GraphPages, alone and checked against their graph. The input is the
// graph's layout (R, node_count and record_bytes, u32 little-endian each)
// followed by the page.
#include "core/endian.h"
#include "fuzz_util.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/graph_page.h"

using namespace kelvora;
using namespace kelvora::fuzz;

namespace {

// Reads a 12-byte layout and decodes the bytes after it twice, once as a page alone and once as a
// page of a graph with that layout. The page alone must keep to the sizes it declares and survive
// a round trip. The page in the graph must equal it and also keep its nodes and neighbours inside
// the graph. Only the first decode is counted as accepted.
constexpr size_t kLayoutBytes = 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kLayoutBytes) return 0;
  GraphLayout layout;
  layout.r = load_le<uint32_t>(data);
  layout.node_count = load_le<uint32_t>(data + 4);
  layout.vector_layout.record_bytes = load_le<uint32_t>(data + 8);
  const ByteView bytes = view(data + kLayoutBytes, size - kLayoutBytes);

  auto page = GraphPage::decode(bytes);
  if (page) {
    accepted();
    KV_FUZZ_CHECK(page->modality.size() <= GraphPage::kModalityBytes);
    for (const GraphNode& node : page->nodes) {
      KV_FUZZ_CHECK(node.vector_record.size() == page->vector_record_bytes);
      KV_FUZZ_CHECK(node.neighbors.size() <= page->r);
    }
    auto written = page->to_bytes();
    KV_FUZZ_CHECK(written.has_value());
    auto again = GraphPage::decode(*written);
    KV_FUZZ_CHECK(again.has_value() && *again == *page);
  }

  // Runs even when the page alone was refused, because success here after a refusal there is what
  // the next check catches.
  auto in_graph = GraphPage::decode_in_graph(bytes, layout);
  if (!in_graph) return 0;
  // What the graph accepts, the page's own rules accept as the same page.
  KV_FUZZ_CHECK(page.has_value() && *in_graph == *page);
  KV_FUZZ_CHECK(in_graph->vector_record_bytes == layout.vector_layout.record_bytes);
  // The first half of the condition keeps the subtraction from wrapping. A page may start right at
  // node_count only if it is empty: 5 - 5 leaves room for 0 nodes.
  KV_FUZZ_CHECK(in_graph->first_node_id <= layout.node_count &&
                in_graph->nodes.size() <= layout.node_count - in_graph->first_node_id);
  for (size_t k = 0; k < in_graph->nodes.size(); ++k) {
    // Nodes do not carry their graph position; it follows from their place in the page. It is
    // needed here to catch a node that lists itself as a neighbour.
    const uint64_t self = in_graph->first_node_id + k;
    const GraphNode& node = in_graph->nodes[k];
    KV_FUZZ_CHECK(node.neighbors.size() <= layout.r);
    for (uint64_t neighbor : node.neighbors) {
      KV_FUZZ_CHECK(neighbor < layout.node_count);
      KV_FUZZ_CHECK(neighbor != self);
    }
  }
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const Multihash index = hash_of("graph index");
  // Each page fits the layout at the same index below. The first holds nodes 2 and 3 of 4, the
  // second nodes 0 to 2 of 5, and the third starts at 5 of 5 and holds none.
  const GraphPage pages[] = {
      GraphPage{.page_index = 1,
                .first_node_id = 2,
                .r = 2,
                .vector_record_bytes = 4,
                .graph_index_hash = index,
                .modality = "embedding.f32",
                .nodes = {GraphNode{7, {0x00, 0x00, 0x80, 0x3f}, {0, 3}}, GraphNode{9, {1, 2, 3, 4}, {}}}},
      GraphPage{.page_index = 0,
                .first_node_id = 0,
                .r = 3,
                .vector_record_bytes = 8,
                .graph_index_hash = index,
                .modality = "embedding",
                .nodes = {GraphNode{1, std::vector<uint8_t>(8, 0x11), {1, 2, 4}},
                          GraphNode{2, std::vector<uint8_t>(8, 0x22), {0}},
                          GraphNode{3, std::vector<uint8_t>(8, 0x33), {0, 1}}}},
      GraphPage{.page_index = 4,
                .first_node_id = 5,
                .r = 1,
                .vector_record_bytes = 0,
                .graph_index_hash = index,
                .modality = "",
                .nodes = {}},
  };
  // Layouts the pages fit: R, node_count, record_bytes.
  const uint32_t layouts[][3] = {{2, 4, 4}, {3, 5, 8}, {1, 5, 0}};
  std::vector<Seed> out;
  for (size_t i = 0; i < std::size(pages); ++i) {
    Seed seed(kLayoutBytes);
    // Fields land at offsets 0, 4 and 8, the order in which the target loads them, so both places
    // have to change together.
    for (size_t j = 0; j < 3; ++j) store_le<uint32_t>(seed.data() + 4 * j, layouts[i][j]);
    const auto page = must(pages[i].to_bytes(), "graph page");
    seed.insert(seed.end(), page.begin(), page.end());
    out.push_back(std::move(seed));
  }
  return out;
}
