// Compressed graph fields over a memory store: compressing a raw graph with
// its refusals in order, the exact rerank of a compressed graph's candidates
// against the raw graph it was made from, and the audit of every node.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "dataset/graph/audit.h"
#include "dataset/graph/compress.h"
#include "dataset/graph/fresh.h"
#include "dataset/graph/query.h"
#include "dataset/graph/rerank.h"
#include "support/graph_fixture.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/vector/vamana.h"
#include "support/publish_fixture.h"
#include "support/vector_dataset_fixture.h"

namespace kelvora {
namespace compressed_graph_test {

// Names the raw field g, with dimension 4 and r=8. It is 37 characters long, and graph pages keep
// just the first 32 characters of a key, which end inside the word "field".
const std::string kRawKey = "embedding.f32.dim=4.graph.r=8.field=g";
// The compressed field's key is the raw key plus a suffix. Both keys stay in the registry after
// compression and share their first 32 characters, so code that tells them apart must compare the
// whole key.
const std::string kKey = kRawKey + ".version=1";

// The tests build a raw graph for field g, compress it, then read the result back through the
// fixture's handle. After compress() succeeds, stored_index(), index_address() and
// page_addresses() describe the compressed graph, so a test that needs the raw one must save it
// first.
class CompressedGraphTest : public test::GraphFixture {
 protected:
  // A failed ASSERT here returns from this helper alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void compress(bool rerank = true, VectorCompressor compressor = test::pq_compressor()) {
    auto done = graph::compress_graph_index(*ds, "g", compressor, rerank);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  // The raw vectors of `samples` at unit length, as the graph stores them.
  static std::vector<float> unit(const EmbeddingSample& s) { return *vector::unit_f64(s.vector); }
  // Reorders the caller's list in place. The default zero query scores every candidate 0, which
  // suits tests that are about proving the source and not about ranking.
  Result<void, DatasetError> rerank(std::vector<graph::GraphCandidate>& candidates,
                                    std::vector<float> query = {0, 0, 0, 0}) {
    // The index is read on each call, so the rerank sees whatever a test has just changed in the
    // handle.
    const GraphIndex index = stored_index();
    return graph::rerank_exact(*ds, index, "g", query, candidates);
  }
  // Candidates for nodes `ids` with the anchors of `samples`.
  static std::vector<graph::GraphCandidate> candidates(const std::vector<EmbeddingSample>& samples,
                                                      const std::vector<uint32_t>& ids) {
    std::vector<graph::GraphCandidate> out;
    // A node's id is its position in the sample list, so the id picks the anchor too. The empty
    // vector and the score 0.5 are placeholders that a successful rerank must overwrite.
    for (const uint32_t id : ids) out.push_back({samples[id].anchor, {}, 0.5f, id});
    return out;
  }
  // Points the raw key's registry entry, in the handle's Manifest, at `index`.
  void retarget_raw_index(const Multihash& index) {
    // The lineage edge and the raw binding are left as they were. A rerank or audit therefore
    // still finds its exact parent, and then meets the replaced index behind the raw key.
    install([&](Manifest& m) {
      for (auto& [key, value] : m.registry) {
        if (key == kRawKey) value = RegistryEntry::graph_value("kelvora.vamana-cosine", index, std::nullopt);
      }
    });
  }
};

// ---------------------------------------------------------------------------
// Compression

TEST_F(CompressedGraphTest, CompressionRefusesInOrderAndWritesNothing) {
  // One refusal: setup runs on a freshly built raw graph, then field and compressor are passed to
  // the compression, which must fail with exactly the text in display.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string field;
    VectorCompressor compressor;
    std::string display;
  };
  const VectorCompressor pq = test::pq_compressor();
  // Each of the three variants spoils one property of a valid compressor, so its refusal has a
  // single cause. All three share one message.
  VectorCompressor other_dim = pq;
  other_dim.dim = 8;
  VectorCompressor l2 = pq;
  l2.metric = "l2";
  VectorCompressor no_code = pq;
  no_code.code_bytes = 0;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The setups are stored here and run later, one per loop pass. The graph has 300 nodes at 256
  // per page, so two pages are right and a third is refused. Valid node ids end at 299, which
  // makes 300 the smallest neighbour out of range. Nodes 2 and 3 of page 1 are nodes 258 and 259
  // of the graph.
  const std::vector<Case> cases = {
      {"an unbound field", [] {}, "nope", pq, DatasetError::config("unknown graph field `nope`").display()},
      {"a compressed source", [&] { compress(false); }, "g", pq,
       DatasetError::config("compression requires a raw batch Vamana source").display()},
      {"a Fresh source",
       [&] { ASSERT_TRUE(graph::update_fresh_graph(*ds, "g", {{7, {1, 0, 0, 0}}}, false).has_value()); }, "g", pq,
       DatasetError::config("compression requires batch Vamana").display()},
      {"a compressor of another dim", [] {}, "g", other_dim,
       DatasetError::config("graph compressor dimension/metric/layout mismatch").display()},
      {"a compressor of another metric", [] {}, "g", l2,
       DatasetError::config("graph compressor dimension/metric/layout mismatch").display()},
      {"a compressor of no code bytes", [] {}, "g", no_code,
       DatasetError::config("graph compressor dimension/metric/layout mismatch").display()},
      {"the compressed key already registered",
       [&] {
         // An empty map is enough as the value, because the refusal is about the key being
         // present. The patch goes to the store, so the handle must be reopened to see it.
         RegistryEntries upserts;
         upserts.emplace_back(kKey, CborValue::map({}));
         test::publish_registry_patch(store, "main", std::move(upserts));
         ASSERT_NO_FATAL_FAILURE(reopen());
       },
       "g", pq, DatasetError::registry_key_already_present("compress_graph_index", kKey).display()},
      {"one page too many", [&] { bind_pages({page_addresses()[0], page_addresses()[1], page_addresses()[1]}); },
       "g", pq, DatasetError::protocol("raw graph page count mismatch").display()},
      {"a non-finite raw vector",
       [&] { plant(1, [&](GraphPage& p) { p.nodes[2].vector_record = vector::f32_to_le_bytes(std::vector<float>{1, nan, 0, 0}); }); },
       "g", pq, DatasetError::protocol("raw graph has invalid vector").display()},
      {"a neighbour equal to the node count",
       [&] { plant(1, [](GraphPage& p) { p.nodes[3].neighbors.back() = 300; }); }, "g", pq,
       DatasetError::protocol("raw graph adjacency outside node_count").display()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new raw graph for each case keeps one setup, such as a compressed or Fresh source, from
    // deciding the next case's error.
    ASSERT_NO_FATAL_FAILURE(rebuild(300));
    ASSERT_NO_FATAL_FAILURE(c.setup());
    // Head and index address are taken after the setup, since some setups publish changes
    // themselves. The later checks then measure the refused call alone.
    const std::optional<Multihash> head = test::ref_head(*store);
    const Multihash address = index_address();
    // Resets the recorded store traffic but not the stored objects, so puts() below counts just
    // the writes of the refused compression.
    store->clear();
    auto done = graph::compress_graph_index(*ds, c.field, c.compressor, true);
    ASSERT_FALSE(done.has_value());
    // The full text is compared because several refusals are of the same kind, and the message
    // shows which check fired.
    EXPECT_EQ(done.error().display(), c.display);
    EXPECT_EQ(puts(), 0U);
    EXPECT_EQ(test::ref_head(*store), head);
    EXPECT_EQ(index_address(), address);
  }
}

TEST_F(CompressedGraphTest, CompressionPublishesCodesUnderTheNewKey) {
  // With 256 nodes per page, 300 samples fill one page and leave 44 nodes on a second, so page
  // boundaries are covered.
  const std::vector<EmbeddingSample> samples = test::graph_samples(300);
  ASSERT_NO_FATAL_FAILURE(build(samples));
  // The raw address, index and binding are saved now, because the same helpers return the
  // compressed graph's values once compress() has run.
  const Multihash raw_address = index_address();
  const GraphIndex raw = stored_index();
  const TrackEntry raw_binding = test::active_binding(head(), "g");
  const VectorCompressor pq = test::pq_compressor();
  // A compressor is referred to by the hash of its canonical CBOR, the value expected in the
  // layout, the declaration and the registry entry.
  const Multihash pq_address = Multihash::hash_bytes(pq.to_canonical_cbor().value());

  for (const bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "rerank" : "no rerank");
    if (!exact) {
      // The first pass left g compressed, and a compressed source is refused, so the second pass
      // needs a raw graph again. It must have the same samples, since the raw address and binding
      // saved above are compared in both passes.
      ASSERT_NO_FATAL_FAILURE(rebuild(samples.size()));
    }
    ASSERT_NO_FATAL_FAILURE(compress(exact));
    // The handle that compressed the field has already moved to the new key and the new head,
    // without a reopen.
    EXPECT_EQ(ds->view()->field_tracks.at("g").modality, kKey);
    EXPECT_EQ(ds->view()->current_manifest, test::ref_head(*store));

    // The GraphIndex differs from the raw one in version, compressor and
    // record width only.
    GraphIndex expected = raw;
    // The version records the rerank choice: 4 for a graph that is reranked exactly, 3 for one
    // that is not.
    expected.params.vamana()->version = exact ? 4 : 3;
    // Records shrink from 16 bytes, four floats of 4 bytes, to a 2-byte code.
    expected.graph_layout.vector_layout = VectorLayout{2, pq_address};
    // Comparing the encoded bytes covers the whole index, so an unexpected change in another field
    // would fail here too.
    EXPECT_EQ(stored_index().to_cbor().value(), expected.to_cbor().value());
    EXPECT_EQ(declared().compressor, pq_address);
    EXPECT_EQ(declared().rerank, exact);
    EXPECT_EQ(declared().algorithm, "kelvora.vamana-cosine");

    // Pages of the same shape hold each node's code, bound to the new index.
    ASSERT_EQ(page_addresses().size(), 2U);
    for (size_t p = 0; p < 2; ++p) {
      const GraphPage page = stored_page(p);
      // A page carries the hash of its index. The new index has another hash, so the raw pages
      // could not be reused even where ids and neighbours are the same.
      EXPECT_EQ(page.graph_index_hash, index_address());
      // The page holds a 32-character prefix, which is the same for the raw and the compressed
      // key. The index hash is what tells their pages apart.
      EXPECT_EQ(page.modality, kKey.substr(0, 32));
      EXPECT_EQ(page.vector_record_bytes, 2U);
      EXPECT_EQ(page.first_node_id, p * 256);
      for (size_t k = 0; k < page.nodes.size(); ++k) {
        // Page p starts at node p * 256, so slot 3 of page 1 is node 259 and sample 259.
        const EmbeddingSample& s = samples[p * 256 + k];
        EXPECT_EQ(page.nodes[k].id, s.anchor);
        // The code is made from the unit-length vector the raw graph holds, not from the sample as
        // given.
        EXPECT_EQ(page.nodes[k].vector_record, pq.encode_vector(unit(s)).value());
      }
    }

    // The raw binding stays as the exact parent of the new one.
    const Manifest m = head();
    const TrackEntry binding = test::active_binding(m, "g");
    EXPECT_EQ(binding.modality, kKey);
    EXPECT_EQ(binding.kind, "continuous");
    EXPECT_EQ(binding.coverage, raw_binding.coverage);
    bool edge = false;
    // The edge links the compressed binding to the raw one it came from. An exact rerank depends
    // on it, and it is written even when rerank is off.
    for (const LayerEdge& e : m.tracks.as_lineage()->edges) {
      edge = edge || (e.child == binding.ref() && e.exact_parent == raw_binding.ref());
    }
    EXPECT_TRUE(edge);
    const RegistryEntry entry = RegistryEntry::decode(m.registry, kKey).value();
    EXPECT_EQ(entry.graph_index, index_address());
    EXPECT_EQ(entry.vector_compressor, pq_address);
    // The raw key still leads to the old index, so the raw vectors can be reached after
    // compression.
    EXPECT_EQ(RegistryEntry::decode(m.registry, kRawKey).value().graph_index, raw_address);

    // The published field opens and audits whole.
    ASSERT_NO_FATAL_FAILURE(reopen());
    // The reopen makes the audit work from what was published, not from state left in the handle
    // by the compression.
    auto audited = graph::audit_graph_index(*ds, "g");
    ASSERT_TRUE(audited.has_value()) << audited.error().display();
    EXPECT_EQ(*audited, 300U);
  }
}

// ---------------------------------------------------------------------------
// Exact rerank

TEST_F(CompressedGraphTest, ExactQueriesRankByRawVectors) {
  const std::vector<EmbeddingSample> samples = test::graph_samples(60);
  ASSERT_NO_FATAL_FAILURE(build(samples));
  ASSERT_NO_FATAL_FAILURE(compress());
  const std::vector<float> q = {0.3f, -1.0f, 2.0f, 0.5f};
  // The query is passed in unnormalized, while the expected scores use its unit form, so
  // query_graph has to normalize it itself.
  const std::vector<float> qn = vector::l2_normalize(q);
  auto found = graph::query_graph(*ds, "g", q, 10);
  ASSERT_TRUE(found.has_value()) << found.error().display();

  // 60 nodes fit one beam: the exact order over every node.
  std::vector<graph::GraphCandidate> all;
  // The expected list is computed from the samples alone, with raw unit vectors and their
  // similarities, so scores taken from the 2-byte codes would show up as a difference.
  for (uint32_t i = 0; i < samples.size(); ++i) {
    all.push_back({samples[i].anchor, unit(samples[i]), vamana::similarity(unit(samples[i]), qn), i});
  }
  graph::sort_by_score(all);
  // The cut comes after sorting all 60 nodes. Cutting first would just keep nodes 0 to 9.
  all.resize(10);
  EXPECT_EQ(*found, all);

  // top_k 0 still proves the exact source.
  EXPECT_TRUE(graph::query_graph(*ds, "g", q, 0).value().empty());
  // The same query for no results passed a moment ago. With the lineage edges gone it must fail,
  // although it has nothing to rank.
  install([](Manifest& m) { m.tracks.as_lineage()->edges.clear(); });
  auto unproven = graph::query_graph(*ds, "g", q, 0);
  ASSERT_FALSE(unproven.has_value());
  EXPECT_EQ(unproven.error().display(), "protocol: exact graph has no retained raw source");
}

TEST_F(CompressedGraphTest, RerankProvesTheRawSource) {
  const std::vector<EmbeddingSample> samples = test::graph_samples(300);
  ASSERT_NO_FATAL_FAILURE(build(samples));
  const GraphIndex raw = stored_index();
  const TrackEntry raw_binding = test::active_binding(head(), "g");
  ASSERT_NO_FATAL_FAILURE(compress());
  const Multihash other_timeline = Multihash::hash_bytes(as_bytes("another timeline"));
  const EmbeddingSpec spec = test::spec_of();

  // Builds a setup that edits the edges whose child is the compressed binding. The edit is
  // captured by copy because the reference may name a temporary that is gone when the setup runs.
  const auto edit_edges = [&](const std::function<void(LayerEdge&)>& edit) {
    return [&, edit] {
      install([&](Manifest& m) {
        for (LayerEdge& e : m.tracks.as_lineage()->edges) {
          if (e.child.modality == kKey) edit(e);
        }
      });
    };
  };
  // Builds a setup that copies the raw index, changes it, stores the twin under its own address
  // and points the raw key at it. The edge stays intact, so the refusal comes from comparing the
  // twin with the compressed index.
  const auto raw_twin = [&](const std::function<void(GraphIndex&)>& edit) {
    return [&, edit] {
      GraphIndex twin = raw;
      edit(twin);
      retarget_raw_index(put_index(twin));
    };
  };
  const std::string kMismatch = "protocol: exact graph source layout/identity mismatch";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<graph::GraphCandidate> candidates;
    std::string display;
  };
  // Most cases pass an empty list, which shows that the source is checked even with nothing to
  // rank. In the first case the child address is overwritten, so no edge leads from the compressed
  // binding any more. The last two cases keep a good source and fail on a candidate: a wrong
  // anchor, then a wrong code.
  const std::vector<Case> cases = {
      {"no edge, an empty list", edit_edges([](LayerEdge& e) { e.child.address = e.exact_parent.address; }), {},
       "protocol: exact graph has no retained raw source"},
      {"a parent of another field", edit_edges([](LayerEdge& e) { e.exact_parent.field = "img"; }), {},
       "protocol: exact graph source belongs to another field"},
      {"a parent of another Timeline",
       edit_edges([&](LayerEdge& e) { e.exact_parent.timeline = other_timeline; }), {},
       "protocol: exact graph source belongs to another field"},
      {"a parent without a GraphIndex",
       [&] {
         install([&](Manifest& m) {
           for (auto& [key, value] : m.registry) {
             if (key == kRawKey) {
               const std::vector<Multihash> spatial = {raw_binding.address};
               // The entry stays registered under the raw key but becomes a plain embedding value,
               // so the lookup succeeds and the missing index is what fails.
               value = RegistryEntry::embedding_value("kelvora.vamana-cosine", spatial, std::nullopt, {});
             }
           }
         });
       },
       {}, "protocol: exact source has no GraphIndex"},
      {"a compressed twin of version 4",
       raw_twin([](GraphIndex& g) {
         g.params.vamana()->version = 4;
         g.graph_layout.vector_layout.compressor_hash = Multihash::hash_bytes(as_bytes("c"));
       }),
       {}, kMismatch},
      {"a twin with a compressor",
       raw_twin([](GraphIndex& g) { g.graph_layout.vector_layout.compressor_hash = Multihash::hash_bytes(as_bytes("c")); }),
       {}, kMismatch},
      {"a twin of another node_count", raw_twin([](GraphIndex& g) { ++g.graph_layout.node_count; }), {}, kMismatch},
      {"a twin of another page_node_count", raw_twin([](GraphIndex& g) { g.graph_layout.page_node_count = 128; }), {},
       kMismatch},
      {"a twin of another dim",
       raw_twin([](GraphIndex& g) {
         g.dim = 8;
         // The width follows the dimension, 8 floats of 4 bytes, so the twin is consistent in
         // itself and differs from the compressed graph's source.
         g.graph_layout.vector_layout.record_bytes = 32;
       }),
       {}, kMismatch},
      {"a twin of another spec id", raw_twin([&](GraphIndex& g) {
         g.embedding_spec_id = spec.spec_id();
         g.params.vamana()->version = 2;
       }), {},
       kMismatch},
      {"a twin of another record width", raw_twin([](GraphIndex& g) { g.graph_layout.vector_layout.record_bytes = 12; }),
       {}, kMismatch},
      {"a parent binding the Manifest lost",
       [&] {
         // The edge still names the raw binding, but the binding itself is no longer in the
         // lineage list.
         install([&](Manifest& m) { std::erase(m.tracks.as_lineage()->lineage, raw_binding); });
       },
       {}, "protocol: raw source binding missing"},
      {"a candidate of another anchor", [] {}, {{samples[5].anchor + 1, {}, 0, 5}},
       "protocol: exact graph node/anchor mismatch"},
      {"a code one byte off",
       [&] {
         // Slot 4 of page 1 is node 260, one of the two candidates. Flipping the lowest bit of its
         // second code byte makes the code differ from what its raw vector encodes to.
         plant(1, [](GraphPage& p) { p.nodes[4].vector_record[1] ^= 1; });
       },
       candidates(samples, {1, 260}), "protocol: graph exact source does not encode to its node codes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reopening drops the edits of the previous case, so the published graph need not be rebuilt
    // each time.
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_NO_FATAL_FAILURE(c.setup());
    // The rerank changes its list in place, so it gets a copy of the constant case data.
    std::vector<graph::GraphCandidate> list = c.candidates;
    auto done = rerank(list);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().display(), c.display);
  }
  // The candidates refused in the last case pass on the untouched graph, which shows that the
  // refusal came from the edit.
  ASSERT_NO_FATAL_FAILURE(reopen());
  std::vector<graph::GraphCandidate> list = candidates(samples, {1, 260});
  EXPECT_TRUE(rerank(list).has_value());
}

TEST_F(CompressedGraphTest, RerankOrdersByExactScoreThenNode) {
  const std::vector<EmbeddingSample> samples = test::graph_samples(300);
  ASSERT_NO_FATAL_FAILURE(build(samples));
  ASSERT_NO_FATAL_FAILURE(compress());

  // A zero query scores every node 0: node order, each with its raw vector.
  std::vector<graph::GraphCandidate> list = candidates(samples, {270, 3, 150, 0});
  // The list goes in as 270, 3, 150, 0 and mixes both pages. With all scores equal, the node
  // number alone decides the order.
  ASSERT_TRUE(rerank(list).has_value());
  std::vector<uint32_t> nodes;
  for (const graph::GraphCandidate& c : list) {
    nodes.push_back(c.node);
    EXPECT_EQ(c.score, 0.0f);
    EXPECT_EQ(c.vector, unit(samples[c.node]));
  }
  EXPECT_EQ(nodes, (std::vector<uint32_t>{0, 3, 150, 270}));

  // Exact scores replace the approximate ones, best first.
  const std::vector<float> q = vector::l2_normalize(std::vector<float>{1, 2, -1, 0.5f});
  // Node 290 lies on the second page and the others on the first, so the ranking has to merge
  // candidates across pages.
  list = candidates(samples, {10, 20, 30, 290});
  ASSERT_TRUE(rerank(list, q).has_value());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].score, vamana::similarity(unit(samples[list[i].node]), q));
    // The first element has no predecessor, and i - 1 would wrap around for an unsigned 0.
    if (i > 0) {
      EXPECT_GE(list[i - 1].score, list[i].score);
    }
  }
}

// Checks the comparison by itself, without a store or a graph.
TEST(GraphScoreOrder, TotalOrderDescendingThenNode) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::pair<float, uint32_t>> in;
    std::vector<uint32_t> nodes;
  };
  // Traced for the first case: 0.7 puts node 5 first, then the three scores of 0.5 go by node as
  // 2, 4, 9. A plain greater-than would treat both zeros as equal and give 0, 1, 8 in the second
  // case. It also has no consistent place for a NaN, which must come first here.
  const std::vector<Case> cases = {
      {"equal scores by node", {{0.5f, 9}, {0.5f, 2}, {0.7f, 5}, {0.5f, 4}}, {5, 2, 4, 9}},
      {"+0.0 before -0.0", {{-0.0f, 1}, {0.0f, 8}, {-0.0f, 0}}, {8, 0, 1}},
      {"negatives and a NaN", {{-1.0f, 0}, {nan, 3}, {2.0f, 1}, {-0.5f, 2}}, {3, 1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<graph::GraphCandidate> list;
    // Anchor and vector are the same for each candidate, so the order can come from score and node
    // alone.
    for (const auto& [score, node] : c.in) list.push_back({0, {}, score, node});
    graph::sort_by_score(list);
    std::vector<uint32_t> nodes;
    for (const auto& x : list) nodes.push_back(x.node);
    EXPECT_EQ(nodes, c.nodes);
  }
}

// ---------------------------------------------------------------------------
// Audit

TEST_F(CompressedGraphTest, AuditReadsEveryNode) {
  const std::vector<EmbeddingSample> samples = test::graph_samples(300);
  ASSERT_NO_FATAL_FAILURE(build(samples));
  // A raw graph can be audited too, and the result is the number of nodes read.
  EXPECT_EQ(graph::audit_graph_index(*ds, "g").value(), 300U);
  auto unbound = graph::audit_graph_index(*ds, "nope");
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().display(), "config: unknown graph field");

  // Every page is read once, however many nodes it holds.
  ASSERT_NO_FATAL_FAILURE(reopen());
  // Cleared after the reopen, so the reads made while opening are not counted.
  store->clear();
  ASSERT_TRUE(graph::audit_graph_index(*ds, "g").has_value());
  // The two pages hold 256 and 44 nodes, so fetching a page per node would give counts far above
  // 1.
  for (const Multihash& p : page_addresses()) EXPECT_EQ(gets_of(p.to_base32()), 1U);

  const std::vector<Multihash> pages = page_addresses();
  // One page cannot cover 300 nodes, which need two.
  bind_pages({pages[0]});
  auto short_list = graph::audit_graph_index(*ds, "g");
  ASSERT_FALSE(short_list.has_value());
  EXPECT_EQ(short_list.error().display(), "protocol: graph page count mismatch");
}

TEST_F(CompressedGraphTest, AuditProvesAnExactGraphAgainstItsSource) {
  ASSERT_NO_FATAL_FAILURE(build(test::graph_samples(300)));
  const GraphIndex raw = stored_index();
  ASSERT_NO_FATAL_FAILURE(compress(true));
  EXPECT_EQ(graph::audit_graph_index(*ds, "g").value(), 300U);

  // A raw source swapped for another GraphIndex of the same shape: its
  // pages no longer belong to it.
  GraphIndex other = raw;
  // The search width is not part of the layout, so the swapped index matches the compressed graph
  // in shape. Its hash still changes, and the raw pages carry the hash of the old index, which is
  // where the audit stops.
  other.params.vamana()->l_search = 50;
  retarget_raw_index(put_index(other));
  auto swapped = graph::audit_graph_index(*ds, "g");
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().display(), "protocol: GraphPage/GraphIndex binding or layout mismatch");
}

TEST_F(CompressedGraphTest, AuditRefusesACodeThatNoLongerDecodes) {
  ASSERT_NO_FATAL_FAILURE(build(test::graph_samples(300)));
  // Without rerank the codes are not compared with a raw source, so the failure below must come
  // from decoding the code itself.
  ASSERT_NO_FATAL_FAILURE(compress(false));
  // The planted value 9 lies beyond the limit of 4 reported in the error, so codes run from 0 to
  // 3.
  ASSERT_NO_FATAL_FAILURE(plant(1, [](GraphPage& p) { p.nodes[7].vector_record[0] = 9; }));
  auto audited = graph::audit_graph_index(*ds, "g");
  ASSERT_FALSE(audited.has_value());
  // The audit passes on the compressor's own error, with position 0, value 9 and limit 4, wrapped
  // as a protocol error.
  EXPECT_EQ(audited.error().display(),
            DatasetError::protocol(VectorCompressorError::pq_code_out_of_range(0, 9, 4))
                .display());
}

}  // namespace compressed_graph_test
}  // namespace kelvora
