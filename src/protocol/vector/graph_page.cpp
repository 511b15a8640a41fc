/*
 * Encodes and decodes the binary form of a GraphPage and words its errors. Both decode entry
 * points share one decoder, which reads the header, bounds the node count by the body length, then
 * walks the nodes with one moving offset; a GraphLayout, when given, adds the checks that need the
 * whole graph. to_bytes works in two passes: the first checks the page and adds up its exact size,
 * the second writes without further checks. A node count too large for the header panics instead
 * of returning an error.
 */
#include "protocol/vector/graph_page.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/endian.h"
#include "core/panic.h"
#include "protocol/vector/graph_index.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// GraphPageError

namespace {

// Bytes are printed as decimal numbers, so unprintable ones stay readable: the expected magic
// reads [71, 80, 71, 85].
std::string magic_text(const std::array<uint8_t, 4>& m) {
  std::string out = "[";
  for (size_t i = 0; i < m.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(m[i]);
  }
  return out + "]";
}

}  // namespace

// Each case must ask get for the struct of its own kind, since the result is dereferenced
// untested. In the per-node texts the node number is a position within the page, counted from 0,
// not a graph node id.
std::string GraphPageError::display() const {
  const auto n = [](uint64_t v) { return std::to_string(v); };
  switch (kind()) {
    case Kind::BufferTooShort: {
      const auto& e = *get<BufferTooShort>();
      return "GraphPage buffer too short: need " + n(e.need) + " bytes, got " + n(e.got);
    }
    case Kind::BadMagic: {
      const auto& e = *get<BadMagic>();
      return "bad GraphPage magic: expected " + magic_text(e.expected) + ", got " + magic_text(e.actual);
    }
    case Kind::UnsupportedVersion: {
      const auto& e = *get<UnsupportedVersion>();
      return "unsupported GraphPage version: expected " + n(e.expected) + ", got " + n(e.actual);
    }
    case Kind::NonAsciiModalityField:
      return "non-ASCII byte in modality field at offset " + n(get<NonAsciiModalityField>()->offset);
    case Kind::NonAsciiModality:
      return "modality string has non-ASCII byte at position " + n(get<NonAsciiModality>()->position);
    case Kind::VectorRecordLength: {
      const auto& e = *get<VectorRecordLength>();
      return "node " + n(e.node) + ": vector_record length " + n(e.len) + " doesn't match header vector_record_bytes " +
             n(e.expected);
    }
    case Kind::MalformedGraphIndexHash: return "malformed graph_index_hash: " + get<MalformedGraphIndexHash>()->text;
    case Kind::BodyTruncated:
      return "GraphPage body truncated: ran out of bytes at node " + n(get<BodyTruncated>()->node);
    case Kind::AdjCountExceedsR: {
      const auto& e = *get<AdjCountExceedsR>();
      return "GraphPage node " + n(e.node) + ": adj_count " + n(e.adj_count) + " exceeds R=" + n(e.r) +
             " for this graph";
    }
    case Kind::RecordBytesMismatch: {
      const auto& e = *get<RecordBytesMismatch>();
      return "GraphPage vector_record_bytes " + n(e.page) + " differs from the GraphIndex record_bytes " + n(e.graph);
    }
    case Kind::NodesOutsideGraph: {
      const auto& e = *get<NodesOutsideGraph>();
      return "GraphPage holds " + n(e.node_count) + " nodes from node " + n(e.first_node_id) +
             ", beyond the graph's node_count " + n(e.graph_node_count);
    }
    case Kind::NeighborOutOfRange: {
      const auto& e = *get<NeighborOutOfRange>();
      return "GraphPage node " + n(e.node) + ": neighbor " + n(e.neighbor) + " is not below the graph's node_count " +
             n(e.graph_node_count);
    }
    case Kind::SelfLoop: return "GraphPage node " + n(get<SelfLoop>()->node) + " lists itself as a neighbor";
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(GraphPageError)

void GraphPage::fmt_debug(Formatter& f) const {
  f.debug_struct("GraphPage")
      .field("page_index", page_index)
      .field("first_node_id", first_node_id)
      .field("R", r)
      .field("vector_record_bytes", vector_record_bytes)
      .field("graph_index_hash", graph_index_hash)
      .field("modality", modality)
      .field("nodes", nodes)
      .finish();
}

// ---------------------------------------------------------------------------
// Codec

namespace {

using Err = GraphPageError;

std::unexpected<Err> fail(Err e) { return std::unexpected(std::move(e)); }

// With a null layout the page is judged by its own header alone, and neighbour ids are returned as
// read.
Result<GraphPage, GraphPageError> decode_page(ByteView bytes, const GraphLayout* layout) {
  constexpr size_t H = GraphPage::kHeaderSize;
  // The fixed offsets read below lie inside these 192 bytes, so this test has to come before the
  // first load.
  if (bytes.size() < H) return fail(Err::BufferTooShort{H, bytes.size()});
  const uint8_t* p = bytes.data();
  std::array<uint8_t, 4> magic;
  std::memcpy(magic.data(), p, 4);
  if (magic != GraphPage::kMagic) return fail(Err::BadMagic{GraphPage::kMagic, magic});
  const uint32_t version = load_le<uint32_t>(p + 4);
  if (version != GraphPage::kVersion) return fail(Err::UnsupportedVersion{GraphPage::kVersion, version});
  auto hash = Multihash::from_bytes(bytes.subspan(32, Multihash::kLength));
  if (!hash) return fail(Err::MalformedGraphIndexHash{hash.error().display()});
  size_t modality_len = GraphPage::kModalityBytes;
  // All 32 bytes must be ASCII, even those behind the first NUL, where the text ends. Without a
  // NUL the whole field is text.
  for (size_t i = 0; i < GraphPage::kModalityBytes; ++i) {
    const uint8_t b = p[65 + i];
    if (b >= 0x80) return fail(Err::NonAsciiModalityField{i});
    if (b == 0 && modality_len == GraphPage::kModalityBytes) modality_len = i;
  }

  GraphPage page{
      .page_index = load_le<uint32_t>(p + 8),
      .first_node_id = load_le<uint64_t>(p + 16),
      .r = load_le<uint32_t>(p + 24),
      .vector_record_bytes = load_le<uint32_t>(p + 28),
      .graph_index_hash = *hash,
      .modality = std::string(reinterpret_cast<const char*>(p + 65), modality_len),
      .nodes = {},
  };
  const uint32_t count = load_le<uint32_t>(p + 12);
  const uint64_t record = page.vector_record_bytes;

  // The most nodes of degree 0 the body could hold; the node table is sized
  // only once the header's count is within it.
  const uint64_t body = bytes.size() - H;
  // A node takes at least 12 bytes (id and degree) plus its record. With a body of 100 bytes and
  // records of 16, 100 / 28 allows 3 nodes, so a count of 4 fails and names node 3. The 64-bit
  // divisor is at least 12, so it cannot be zero.
  const uint64_t capacity = body / (12 + record);
  if (capacity < count) return fail(Err::BodyTruncated{capacity});
  uint32_t max_degree = page.r;
  if (layout != nullptr) {
    if (page.vector_record_bytes != layout->vector_layout.record_bytes) {
      return fail(Err::RecordBytesMismatch{page.vector_record_bytes, layout->vector_layout.record_bytes});
    }
    // The first comparison keeps the subtraction from wrapping. With node_count 100 and
    // first_node_id 90, a count of 10 passes and 11 fails; an empty page may start at 100 itself.
    if (page.first_node_id > layout->node_count || count > layout->node_count - page.first_node_id) {
      return fail(Err::NodesOutsideGraph{page.first_node_id, count, layout->node_count});
    }
    // AdjCountExceedsR reports this stricter bound, while page.r keeps the header's value.
    max_degree = std::min(max_degree, layout->r);
  }

  page.nodes.resize(count);

  uint64_t at = H;
  const uint64_t end = bytes.size();
  for (uint32_t k = 0; k < count; ++k) {
    GraphNode& node = page.nodes[k];
    // Each advance of at is checked against the bytes left first, so at stays within end and the
    // difference cannot wrap.
    if (end - at < 8 + record + 4) return fail(Err::BodyTruncated{k});
    node.id = load_le<uint64_t>(p + at);
    node.vector_record.assign(p + at + 8, p + at + 8 + record);
    at += 8 + record;
    const uint32_t degree = load_le<uint32_t>(p + at);
    at += 4;
    if (degree > max_degree) return fail(Err::AdjCountExceedsR{k, degree, max_degree});
    // Has to precede the resize, so that memory is taken only for edges whose bytes are present.
    if ((end - at) / 8 < degree) return fail(Err::BodyTruncated{k});
    node.neighbors.resize(degree);
    for (uint32_t j = 0; j < degree; ++j) node.neighbors[j] = load_le<uint64_t>(p + at + 8 * uint64_t{j});
    at += 8 * uint64_t{degree};
    if (layout != nullptr) {
      // Neighbours are graph node ids, so the self test compares the node's place in the graph,
      // not its external node.id.
      const uint64_t self = page.first_node_id + k;
      for (const uint64_t x : node.neighbors) {
        if (x >= layout->node_count) return fail(Err::NeighborOutOfRange{k, x, layout->node_count});
        if (x == self) return fail(Err::SelfLoop{k});
      }
    }
  }
  return page;
}

}  // namespace

Result<std::vector<uint8_t>, GraphPageError> GraphPage::to_bytes() const {
  // Longer text is cut to 32 bytes without an error, and the ASCII check covers the kept part
  // alone.
  const size_t kept = std::min(modality.size(), kModalityBytes);
  for (size_t i = 0; i < kept; ++i) {
    if (static_cast<uint8_t>(modality[i]) >= 0x80) return fail(Err::NonAsciiModality{i});
  }
  if (nodes.size() > std::numeric_limits<uint32_t>::max()) panic("GraphPage with more than 2^32 - 1 nodes");
  uint64_t total = kHeaderSize;
  for (size_t k = 0; k < nodes.size(); ++k) {
    const GraphNode& node = nodes[k];
    if (node.vector_record.size() != vector_record_bytes) {
      return fail(Err::VectorRecordLength{k, node.vector_record.size(), vector_record_bytes});
    }
    if (node.neighbors.size() > r) return fail(Err::AdjCountExceedsR{k, node.neighbors.size(), r});
    // Must match what the second pass writes: with 16-byte records, a node with 3 neighbours adds
    // 12 + 16 + 24 = 52 bytes.
    total += 12 + uint64_t{vector_record_bytes} + 8 * uint64_t{node.neighbors.size()};
  }

  // The vector starts zeroed, which supplies the modality's NUL padding and the reserved header
  // bytes; neither is written below.
  std::vector<uint8_t> out(total);
  uint8_t* p = out.data();
  std::memcpy(p, kMagic.data(), 4);
  store_le<uint32_t>(p + 4, kVersion);
  store_le<uint32_t>(p + 8, page_index);
  store_le<uint32_t>(p + 12, static_cast<uint32_t>(nodes.size()));
  store_le<uint64_t>(p + 16, first_node_id);
  store_le<uint32_t>(p + 24, r);
  store_le<uint32_t>(p + 28, vector_record_bytes);
  std::memcpy(p + 32, graph_index_hash.as_bytes().data(), Multihash::kLength);
  std::memcpy(p + 65, modality.data(), kept);
  p += kHeaderSize;
  for (const GraphNode& node : nodes) {
    store_le<uint64_t>(p, node.id);
    // An empty record's data() may be null, which memcpy does not accept even for zero bytes.
    if (vector_record_bytes > 0) std::memcpy(p + 8, node.vector_record.data(), vector_record_bytes);
    p += 8 + size_t{vector_record_bytes};
    store_le<uint32_t>(p, static_cast<uint32_t>(node.neighbors.size()));
    p += 4;
    for (const uint64_t x : node.neighbors) {
      store_le<uint64_t>(p, x);
      p += 8;
    }
  }
  return out;
}

Result<GraphPage, GraphPageError> GraphPage::decode(ByteView bytes) { return decode_page(bytes, nullptr); }

Result<GraphPage, GraphPageError> GraphPage::decode_in_graph(ByteView bytes, const GraphLayout& layout) {
  return decode_page(bytes, &layout);
}

}  // namespace kelvora
