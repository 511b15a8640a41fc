/*
 * Checks the byte format of a vector graph page: a 192-byte header followed by nodes of varying
 * length. The tests build one small page, write it with to_bytes, then alter the page or its bytes
 * and compare the exact value or error that comes back. decode judges a page by its own header,
 * while decode_in_graph also holds it to a GraphLayout, so node ranges and edges are tested there.
 * Byte offsets are written as literals, so a change of layout has to be carried through the tests
 * by hand.
 */
#include "protocol/vector/graph_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/endian.h"
#include "protocol/vector/graph_index.h"
#include "support/test_bytes.h"

namespace kelvora {

// Googletest finds PrintTo by argument-dependent lookup, so it sits beside the error type in
// kelvora; inside graph_page_test, failed comparisons would lose the debug text.
static void PrintTo(const GraphPageError& e, std::ostream* os) { *os << e.debug(); }

namespace graph_page_test {

using test::from_hex;
using test::to_hex;
using K = GraphPageError::Kind;

Multihash index_hash() { return Multihash::hash_bytes(std::vector<uint8_t>{1, 2, 3}); }

// The ids 7 and 9 are stored data. Edges use graph positions instead, first_node_id plus the index
// in nodes, so these two nodes are 2 and 3. One has the full degree of 2 and the other has none,
// which covers both ends of the allowed range.
GraphPage small_page() {
  return GraphPage{
      .page_index = 1,
      .first_node_id = 2,
      .r = 2,
      .vector_record_bytes = 4,
      .graph_index_hash = index_hash(),
      .modality = "embedding.f32",
      .nodes = {GraphNode{7, {0x00, 0x00, 0x80, 0x3f}, {0, 3}}, GraphNode{9, {1, 2, 3, 4}, {}}},
  };
}

TEST(GraphPage, WritesTheDocumentedLayout) {
  const auto bytes = small_page().to_bytes().value();
  // Little-endian fields in order: magic, version, page_index, node count, 8-byte first_node_id, r
  // and vector_record_bytes, 32 bytes in total. The count is taken from nodes.size(), as the page
  // has no member for it.
  std::string want =
      "47504755"
      "01000000"
      "01000000"
      "02000000"
      "0200000000000000"
      "02000000"
      "04000000";
  // The hash fills bytes 32 to 64, which is why the modality field starts at 65 in the tests
  // below.
  want += to_hex(index_hash().as_bytes());
  std::string modality = to_hex(ByteView(reinterpret_cast<const uint8_t*>("embedding.f32"), 13));
  want += modality + std::string(2 * (32 - 13), '0');
  // The modality field ends at byte 97, and 95 zero bytes bring the header to 192.
  want += std::string(2 * 95, '0');
  // Node 2: id 7, 1.0f, degree 2, neighbours 0 and 3; node 3: id 9, degree 0.
  want +=
      "0700000000000000"
      "0000803f"
      "02000000"
      "0000000000000000"
      "0300000000000000";
  want +=
      "0900000000000000"
      "01020304"
      "00000000";
  EXPECT_EQ(to_hex(bytes), want);
  // A node takes 12 bytes for id and degree, then its record, then 8 bytes per neighbour: 32 and
  // 16 here, 240 for the page.
  EXPECT_EQ(bytes.size(), 192 + (12 + 4 + 16) + (12 + 4));
  EXPECT_EQ(GraphPage::decode(bytes).value(), small_page());

  // Trailing bytes are not examined.
  auto longer = bytes;
  longer.insert(longer.end(), {0xde, 0xad});
  EXPECT_EQ(GraphPage::decode(longer).value(), small_page());

  GraphPage empty = small_page();
  // A page without nodes is valid and is just the header, with a zero count at offset 12.
  empty.nodes.clear();
  const auto header = empty.to_bytes().value();
  EXPECT_EQ(header.size(), 192u);
  EXPECT_EQ(load_le<uint32_t>(header.data() + 12), 0u);
}

TEST(GraphPage, ModalityField) {
  struct Case {
    std::string modality;
    std::string stored;
  };
  const std::string forty(40, 'm');
  const std::string thirty_one(31, 'm');
  // The field holds 32 bytes with no terminator: 40 characters are cut to 32, 31 leave one zero
  // byte, and decoding drops the padding again.
  const Case cases[] = {{forty, std::string(32, 'm')}, {thirty_one, thirty_one}, {"", ""}};
  for (const Case& c : cases) {
    GraphPage page = small_page();
    page.modality = c.modality;
    const auto bytes = page.to_bytes().value();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 65), 32),
              c.stored + std::string(32 - c.stored.size(), '\0'));
    EXPECT_EQ(GraphPage::decode(bytes)->modality, c.stored);
  }
  GraphPage late = small_page();
  late.modality = forty;
  // Index 35 lies past the 32 bytes that are stored, so a non-ASCII byte there is accepted. The
  // same byte at index 3 would be written, so it is refused.
  late.modality[35] = '\xc3';
  EXPECT_TRUE(late.to_bytes().has_value());
  late.modality[3] = '\xc3';
  EXPECT_EQ(late.to_bytes().error(), GraphPageError(GraphPageError::NonAsciiModality{3}));
}

TEST(GraphPage, WriteRefusals) {
  GraphPage record = small_page();
  record.nodes[1].vector_record.pop_back();
  // Node 1 now breaks both rules, while node 0 with degree 2 sits exactly at R and passes. The
  // error must name node 1 and its record length of 3.
  record.nodes[1].neighbors = {0, 1, 2};
  record.nodes[0].neighbors = {0, 1};
  EXPECT_EQ(record.to_bytes().error(), GraphPageError(GraphPageError::VectorRecordLength{1, 3, 4}));

  GraphPage degree = small_page();
  degree.nodes[0].vector_record.push_back(0);
  degree.nodes[0].neighbors = {0, 1, 3};
  // A node's record is checked before its degree.
  EXPECT_EQ(degree.to_bytes().error(), GraphPageError(GraphPageError::VectorRecordLength{0, 5, 4}));
  degree.nodes[0].vector_record.pop_back();
  EXPECT_EQ(degree.to_bytes().error(), GraphPageError(GraphPageError::AdjCountExceedsR{0, 3, 2}));
}

TEST(GraphPage, DecodeRefusals) {
  const auto good = small_page().to_bytes().value();
  // Overwrites bytes in a copy of the good page without a bounds check, so at plus b.size() must
  // stay within its 240 bytes.
  auto patched = [&](size_t at, std::vector<uint8_t> b) {
    auto out = good;
    std::memcpy(out.data() + at, b.data(), b.size());
    return out;
  };
  // Header declares 10 nodes of 4-byte records: room for 5 × 16 bytes only.
  std::vector<uint8_t> ten = good;
  // The size is checked against the count before the nodes are walked: 80 body bytes / 16 per
  // smallest node = 5, hence BodyTruncated{5}. A walk would stop earlier, at node 4, since node 0
  // takes 32 bytes and leaves room for three more.
  ten.resize(192 + 5 * 16);
  store_le<uint32_t>(ten.data() + 12, 10);
  // Second node's degree raised to 3 (R is 2), then to 1 with no neighbour bytes.
  const size_t second_degree = 192 + 32 + 12;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    GraphPageError error;
  };
  // Degree 3 must report the R limit although its neighbour bytes are absent too, so that check
  // comes first. The bad modality byte is at index 20, in the padding after the 13-character name,
  // so the whole field is checked and the offset counts from its start. The last case leaves 47
  // body bytes: 47 / 16 = 2 lets the count through, then node 1 has 15 of its 16 bytes.
  const Case cases[] = {
      {"191 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 191), GraphPageError::BufferTooShort{192, 191}},
      {"magic", patched(0, {'G', 'P', 'G', 'V'}), GraphPageError::BadMagic{{71, 80, 71, 85}, {71, 80, 71, 86}}},
      {"version", patched(4, {2, 0, 0, 0}), GraphPageError::UnsupportedVersion{1, 2}},
      {"hash tag", patched(32, {0x1f}),
       GraphPageError::MalformedGraphIndexHash{MultihashError::unknown_algorithm_tag(0x1f).display()}},
      {"modality byte", patched(65 + 20, {0x80}), GraphPageError::NonAsciiModalityField{20}},
      {"ten nodes", ten, GraphPageError::BodyTruncated{5}},
      {"degree above R", patched(second_degree, {3, 0, 0, 0}), GraphPageError::AdjCountExceedsR{1, 3, 2}},
      {"neighbours cut", patched(second_degree, {1, 0, 0, 0}), GraphPageError::BodyTruncated{1}},
      {"count inside capacity, node cut", std::vector<uint8_t>(good.begin(), good.end() - 1),
       GraphPageError::BodyTruncated{1}},
  };
  for (const Case& c : cases) {
    const auto got = GraphPage::decode(c.bytes);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << got.error().debug();
  }

  // A huge declared count or degree never reaches an allocation.
  auto huge = good;
  store_le<uint32_t>(huge.data() + 12, 0xffffffff);
  EXPECT_EQ(GraphPage::decode(huge).error().kind(), K::BodyTruncated);
  auto wide = good;
  // Raising R as well takes the degree limit out of play, leaving the remaining bytes as the
  // bound. The neighbour size, 0xffffffff × 8, does not fit in 32 bits, so that arithmetic must be
  // wider.
  store_le<uint32_t>(wide.data() + 24, 0xffffffff);
  store_le<uint32_t>(wide.data() + second_degree, 0xffffffff);
  EXPECT_EQ(GraphPage::decode(wide).error(), GraphPageError(GraphPageError::BodyTruncated{1}));
  auto big_record = good;
  // Adding the 12 fixed bytes to this record size would wrap to 11 in 32 bits and make a node look
  // small enough to fit.
  store_le<uint32_t>(big_record.data() + 28, 0xffffffff);
  EXPECT_EQ(GraphPage::decode(big_record).error(), GraphPageError(GraphPageError::BodyTruncated{0}));
}

TEST(GraphPage, DecodeInGraphChecksEveryEdgeAgainstTheGraph) {
  // The page holds nodes 2 and 3 of a 4-node graph, so it ends exactly at node_count and still has
  // to be accepted.
  const GraphLayout layout{.r = 2,
                           .page_node_count = 2,
                           .page_bytes_target = 0,
                           .entry_point = 0,
                           .node_count = 4,
                           .vector_layout = VectorLayout{4, std::nullopt}};
  EXPECT_EQ(GraphPage::decode_in_graph(small_page().to_bytes().value(), layout).value(), small_page());

  struct Case {
    const char* name;
    std::function<void(GraphPage&, GraphLayout&)> change;
    GraphPageError error;
  };
  // Errors name nodes by index in the page, but a self loop is judged by graph position: index 1
  // is node 2 + 1 = 3. With first_node_id at its maximum, adding 2 wraps to 1, which would look in
  // range under a plain sum. For a page with R 3, the limit reported is the graph's 2.
  const Case cases[] = {
      {"neighbour past node count",
       [](GraphPage& p, GraphLayout&) {
         p.nodes[0].neighbors = {0, 4};
       },
       GraphPageError::NeighborOutOfRange{0, 4, 4}},
      {"huge neighbour", [](GraphPage& p, GraphLayout&) { p.nodes[1].neighbors = {~uint64_t{0}}; },
       GraphPageError::NeighborOutOfRange{1, ~uint64_t{0}, 4}},
      {"self loop", [](GraphPage& p, GraphLayout&) { p.nodes[1].neighbors = {3}; }, GraphPageError::SelfLoop{1}},
      {"nodes past the graph", [](GraphPage&, GraphLayout& l) { l.node_count = 3; },
       GraphPageError::NodesOutsideGraph{2, 2, 3}},
      {"first node id wraps", [](GraphPage& p, GraphLayout&) { p.first_node_id = ~uint64_t{0}; },
       GraphPageError::NodesOutsideGraph{~uint64_t{0}, 2, 4}},
      {"page R above the graph's",
       [](GraphPage& p, GraphLayout& l) {
         p.r = 3;
         p.nodes[0].neighbors = {0, 1, 3};
         l.node_count = 5;
       },
       GraphPageError::AdjCountExceedsR{0, 3, 2}},
      {"record size", [](GraphPage&, GraphLayout& l) { l.vector_layout.record_bytes = 8; },
       GraphPageError::RecordBytesMismatch{4, 8}},
  };
  for (const Case& c : cases) {
    GraphPage page = small_page();
    GraphLayout l = layout;
    c.change(page, l);
    // to_bytes knows nothing of the graph, so each altered page still has to be writable by its
    // own header; otherwise value() fails before the decode under test.
    const auto got = GraphPage::decode_in_graph(page.to_bytes().value(), l);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << got.error().debug();
  }
}

TEST(GraphPage, HostileBytesNeverEscapeTheGraph) {
  // Single-byte and word mutations of a valid page: decoding either refuses
  // or returns nodes whose edges stay inside the graph.
  const GraphLayout layout{.r = 2,
                           .page_node_count = 2,
                           .page_bytes_target = 0,
                           .entry_point = 0,
                           .node_count = 4,
                           .vector_layout = VectorLayout{4, std::nullopt}};
  const auto good = small_page().to_bytes().value();
  // The fixed seed makes mt19937 give the same mutations on every run, so a failure can be
  // repeated.
  std::mt19937 gen(77);
  for (int round = 0; round < 4000; ++round) {
    auto bytes = good;
    const size_t at = gen() % bytes.size();
    if (round % 2 == 0) {
      bytes[at] = static_cast<uint8_t>(gen());
    } else if (at + 4 <= bytes.size()) {
      // A third of the words are all ones, to push counts, degrees and ids to their maximum. An
      // offset in the last three bytes has no room for a word and leaves the page unchanged.
      store_le<uint32_t>(bytes.data() + at, gen() % 3 == 0 ? 0xffffffffu : gen());
    }
    // The remainder is below the current size, so this shortens the page, possibly to nothing.
    if (round % 5 == 0) bytes.resize(gen() % bytes.size());
    (void)GraphPage::decode(bytes);
    const auto page = GraphPage::decode_in_graph(bytes, layout);
    if (!page) continue;
    ASSERT_LE(page->first_node_id + page->nodes.size(), layout.node_count);
    for (size_t k = 0; k < page->nodes.size(); ++k) {
      const GraphNode& node = page->nodes[k];
      ASSERT_EQ(node.vector_record.size(), 4u);
      ASSERT_LE(node.neighbors.size(), layout.r);
      for (const uint64_t x : node.neighbors) {
        ASSERT_LT(x, layout.node_count);
        // Edges hold graph positions, so the node's own position is first_node_id + k, not its
        // stored id.
        ASSERT_NE(x, page->first_node_id + k);
      }
    }
  }
}

TEST(GraphPageError, Texts) {
  using E = GraphPageError;
  const std::pair<E, std::string> cases[] = {
      {E::BufferTooShort{192, 191}, "GraphPage buffer too short: need 192 bytes, got 191"},
      {E::BadMagic{{71, 80, 71, 85}, {0, 0, 0, 0}}, "bad GraphPage magic: expected [71, 80, 71, 85], got [0, 0, 0, 0]"},
      {E::UnsupportedVersion{1, 2}, "unsupported GraphPage version: expected 1, got 2"},
      {E::NonAsciiModalityField{20}, "non-ASCII byte in modality field at offset 20"},
      {E::NonAsciiModality{3}, "modality string has non-ASCII byte at position 3"},
      {E::VectorRecordLength{1, 3, 4}, "node 1: vector_record length 3 doesn't match header vector_record_bytes 4"},
      {E::MalformedGraphIndexHash{"x"}, "malformed graph_index_hash: x"},
      {E::BodyTruncated{5}, "GraphPage body truncated: ran out of bytes at node 5"},
      {E::AdjCountExceedsR{0, 3, 2}, "GraphPage node 0: adj_count 3 exceeds R=2 for this graph"},
      {E::RecordBytesMismatch{4, 8}, "GraphPage vector_record_bytes 4 differs from the GraphIndex record_bytes 8"},
      {E::NodesOutsideGraph{2, 2, 3}, "GraphPage holds 2 nodes from node 2, beyond the graph's node_count 3"},
      {E::NeighborOutOfRange{0, 4, 4}, "GraphPage node 0: neighbor 4 is not below the graph's node_count 4"},
      {E::SelfLoop{1}, "GraphPage node 1 lists itself as a neighbor"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // The debug form names the fields of a multi-field error, while a single-value error such as
  // BodyTruncated shows its value in parentheses.
  EXPECT_EQ(E(E::BadMagic{{71, 80, 71, 85}, {0, 0, 0, 0}}).debug(),
            "BadMagic { expected: [71, 80, 71, 85], actual: [0, 0, 0, 0] }");
  EXPECT_EQ(E(E::BodyTruncated{5}).debug(), "BodyTruncated(5)");
}

}  // namespace graph_page_test
}  // namespace kelvora
