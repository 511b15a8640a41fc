// GraphPage objects ("GPGU"): a run of consecutive nodes of one Vamana graph,
// each with its external id, vector record and out-edges. Binary,
// little-endian, a fixed 192-byte header followed by the nodes back to back:
//
//   0  magic "GPGU"          28  vector_record_bytes u32
//   4  version u32 (1)       32  graph_index_hash (33 bytes)
//   8  page_index u32        65  modality, NUL-padded (32 bytes)
//  12  node count u32        97  reserved zeros (95 bytes)
//  16  first_node_id u64    192  nodes: id u64, vector_record,
//  24  R u32                      degree u32, degree × neighbour u64
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/binary_header.h"

namespace kelvora {

struct GraphLayout;

struct GraphPageErrorSpec {
  KELVORA_ERROR_KINDS(BufferTooShort, BadMagic, UnsupportedVersion, NonAsciiModalityField, NonAsciiModality,
                      VectorRecordLength, MalformedGraphIndexHash, BodyTruncated, AdjCountExceedsR,
                      // Checks of a page against the graph it belongs to.
                      RecordBytesMismatch, NodesOutsideGraph, NeighborOutOfRange, SelfLoop);

  KELVORA_ERROR_KIND_STRUCT(BufferTooShort, (uint64_t, need, 0), (uint64_t, got, 0));
  KELVORA_ERROR_KIND_STRUCT(BadMagic, (binary_header::Magic, expected, {}), (binary_header::Magic, actual, {}));
  KELVORA_ERROR_KIND_STRUCT(UnsupportedVersion, (uint32_t, expected, 0), (uint32_t, actual, 0));
  KELVORA_ERROR_KIND_TUPLE(NonAsciiModalityField, (uint64_t, offset, 0));
  KELVORA_ERROR_KIND_TUPLE(NonAsciiModality, (uint64_t, position, 0));
  KELVORA_ERROR_KIND_STRUCT(VectorRecordLength, (uint64_t, node, 0), (uint64_t, len, 0), (uint32_t, expected, 0));
  KELVORA_ERROR_KIND_TUPLE(MalformedGraphIndexHash, (std::string, text));
  KELVORA_ERROR_KIND_TUPLE(BodyTruncated, (uint64_t, node, 0));
  KELVORA_ERROR_KIND_STRUCT(AdjCountExceedsR, (uint64_t, node, 0), (uint64_t, adj_count, 0), (uint32_t, r, 0));
  // The page's vector_record_bytes differs from its GraphIndex's record_bytes.
  KELVORA_ERROR_KIND_STRUCT(RecordBytesMismatch, (uint32_t, page, 0), (uint32_t, graph, 0));
  // first_node_id + node count goes past the graph's node_count.
  KELVORA_ERROR_KIND_STRUCT(NodesOutsideGraph, (uint64_t, first_node_id, 0), (uint32_t, node_count, 0), (uint32_t, graph_node_count, 0));
  KELVORA_ERROR_KIND_STRUCT(NeighborOutOfRange, (uint64_t, node, 0), (uint64_t, neighbor, 0), (uint32_t, graph_node_count, 0));
  KELVORA_ERROR_KIND_TUPLE(SelfLoop, (uint64_t, node, 0));

  using Fields = std::variant<std::monostate, BufferTooShort, BadMagic, UnsupportedVersion, NonAsciiModalityField,
                              NonAsciiModality, VectorRecordLength, MalformedGraphIndexHash, BodyTruncated,
                              AdjCountExceedsR, RecordBytesMismatch, NodesOutsideGraph, NeighborOutOfRange, SelfLoop>;
};

// Every kind carries fields; an error converts from its kind's fields.
class GraphPageError : public ErrorFamily<GraphPageError, GraphPageErrorSpec> {
 public:
  template <class F>
  requires requires { F::kKind; }
  GraphPageError(F fields) : ErrorFamily(std::move(fields)) {}  // NOLINT(google-explicit-constructor)

  std::string display() const;
  KELVORA_ERROR_FAMILY(GraphPageError);
};

struct GraphNode {
  // External id (the sample's time anchor, or 0).
  uint64_t id = 0;
  // Exactly vector_record_bytes bytes.
  std::vector<uint8_t> vector_record;
  // Out-edges as graph node ids, at most R.
  std::vector<uint64_t> neighbors;

  KELVORA_DEBUG_STRUCT(GraphNode, id, vector_record, neighbors);
};

struct GraphPage {
  static constexpr size_t kHeaderSize = 192;
  static constexpr std::array<uint8_t, 4> kMagic = {'G', 'P', 'G', 'U'};
  static constexpr uint32_t kVersion = 1;
  static constexpr size_t kModalityBytes = 32;

  uint32_t page_index = 0;
  uint64_t first_node_id = 0;
  // Degree bound (`R` in the header).
  uint32_t r = 0;
  uint32_t vector_record_bytes = 0;
  Multihash graph_index_hash;
  // At most its first 32 bytes are stored; they must be ASCII.
  std::string modality;
  // Node k of the page is graph node first_node_id + k.
  std::vector<GraphNode> nodes;

  Result<std::vector<uint8_t>, GraphPageError> to_bytes() const;
  // The page's own rules: header, modality, node capacity, per-node degree
  // against the header's R. Bytes after the last node are not examined.
  static Result<GraphPage, GraphPageError> decode(ByteView bytes);
  // decode, plus the page checked against the graph it belongs to before
  // any node table is sized or any edge can be followed: record size equal
  // to the layout's, nodes first_node_id … + count inside node_count, each
  // degree at most the layout's R, every neighbour below node_count and
  // different from its own node.
  static Result<GraphPage, GraphPageError> decode_in_graph(ByteView bytes, const GraphLayout& layout);

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const GraphPage&, const GraphPage&) = default;
};

}  // namespace kelvora
