// Fresh graph updates over a memory store: adopting a batch graph, appending
// nodes with their refusals, consolidating around tombstoned anchors, and
// rewriting only the pages an update changes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dataset/graph/compress.h"
#include "dataset/graph/fresh.h"
#include "dataset/graph/query.h"
#include "protocol/registry/registry_entry.h"
#include "support/graph_fixture.h"
#include "support/publish_fixture.h"

namespace kelvora {
namespace fresh_graph_test {

// Drives the incremental graph update on small batch-built graphs and checks what it leaves in the
// store. Each test builds a graph through the fixture, changes it with `append` or `consolidate`,
// then reads back the index, the pages and the head ref. The recorded store calls show which pages
// were put, so a test clears them just before the step it measures; otherwise puts from the build
// would be counted too. Refusals are checked the other way round: no put, the same head and the
// same field binding.
const std::string kBatchKey = "embedding.f32.dim=4.graph.r=8.field=g";
// Adoption binds the field to this key, so a refusal case below can block it by registering the
// key first.
const std::string kFreshKey = kBatchKey + ".fresh";

class FreshGraphTest : public test::GraphFixture {
 protected:
  // An error is recorded as a test failure and replaced by an empty report, so the caller goes on
  // and its own count checks fail too, instead of reading a value that is absent.
  graph::FreshReport append(std::vector<EmbeddingSample> samples) {
    auto report = graph::update_fresh_graph(*ds, "g", std::move(samples), false);
    EXPECT_TRUE(report.has_value()) << report.error().display();
    return report.value_or(graph::FreshReport{});
  }
  // The result is used at once, like that of `append`, and an error again becomes a recorded
  // failure with an empty report.
  graph::FreshReport consolidate() {
    auto report = graph::update_fresh_graph_future(*ds, "g");
    EXPECT_TRUE(report.has_value()) << report.error().display();
    return report.value_or(graph::FreshReport{});
  }
  // Graph-page puts recorded since the last clear.
  size_t page_puts() const {
    size_t n = 0;
    // The sum adds a bool, 0 or 1 for each call. Both conditions are needed: the prefix leaves out
    // page reads, and the text leaves out puts of other objects such as the index.
    for (const std::string& call : store->calls()) n += call.starts_with("put ") && call.find("graph-page") != std::string::npos;
    return n;
  }
  // Every node of `g` as stored, in id order.
  std::vector<GraphNode> stored_nodes() {
    std::vector<GraphNode> out;
    // Pages are read in the order the Track lists them, so a node's position in the result is its
    // node id. The consolidation test indexes the result that way.
    for (size_t p = 0; p < page_addresses().size(); ++p) {
      for (GraphNode& n : stored_page(p).nodes) out.push_back(std::move(n));
    }
    return out;
  }
};

TEST_F(FreshGraphTest, FirstAppendAdoptsTheBatchGraphLaterOnesKeepIt) {
  // 300 nodes fill one page of 256 and put 44 on a second, so one more node still leaves the two
  // pages counted below.
  const std::vector<EmbeddingSample> samples = test::graph_samples(300);
  ASSERT_NO_FATAL_FAILURE(build(samples));
  const Multihash batch = index_address();
  const GraphIndex batch_index = stored_index();

  // Adoption moves every page to the Fresh key, reused or not.
  store->clear();
  // Anchor 5000 lies above the batch anchors, which run 100, 103 and so on up to 100 + 3 * 299 =
  // 997.
  const graph::FreshReport first = append({{5000, {0.0f, 0.0f, 2.0f, 0.0f}}});
  EXPECT_EQ(first.node_count, 301U);
  EXPECT_EQ(first.changed_pages + first.reused_pages, 2U);
  EXPECT_GE(first.changed_pages, 1U);
  // Both pages are put even when one is reported as reused, because a page's object key includes
  // the modality tag: under a new tag the same bytes need a copy of their own.
  EXPECT_EQ(page_puts(), 2U);
  EXPECT_EQ(ds->view()->field_tracks.at("g").modality, kFreshKey);
  EXPECT_EQ(ds->view()->current_manifest, test::ref_head(*store));

  const GraphIndex adopted = stored_index();
  EXPECT_EQ(adopted.algorithm, "kelvora.fresh-vamana-cosine");
  ASSERT_NE(adopted.params.fresh(), nullptr);
  const FreshVamanaParams params = *adopted.params.fresh();
  EXPECT_EQ(params.lineage_root, batch);
  EXPECT_EQ(params.base, *batch_index.params.vamana());
  EXPECT_EQ(params.consolidation_threshold_appends, 1'000'000U);
  EXPECT_EQ(params.consolidation_threshold_seconds, 86'400U);
  EXPECT_EQ(adopted.graph_layout.node_count, 301U);
  EXPECT_EQ(adopted.graph_layout.vector_layout, batch_index.graph_layout.vector_layout);
  EXPECT_EQ(declared().algorithm, "kelvora.fresh-vamana-cosine");
  // Pages go on naming the batch index, not the new Fresh one. The Fresh index changes with each
  // append, so a page naming it would change its bytes every time and could never be reused.
  for (size_t p = 0; p < 2; ++p) EXPECT_EQ(stored_page(p).graph_index_hash, batch);

  const Manifest m = head();
  const TrackEntry binding = test::active_binding(m, "g");
  EXPECT_EQ(binding.modality, kFreshKey);
  // Coverage is half open: from the smallest batch anchor, 100, up to the appended anchor 5000
  // plus one.
  EXPECT_EQ(binding.coverage, (std::pair<uint64_t, uint64_t>{100, 5001}));
  const RegistryEntry entry = RegistryEntry::decode(m.registry, kFreshKey).value();
  EXPECT_EQ(entry.algorithm, "kelvora.fresh-vamana-cosine");
  EXPECT_EQ(entry.graph_index, index_address());
  EXPECT_FALSE(entry.vector_compressor.has_value());

  // The new node is found; the field reopens; a second append keeps the
  // key, the lineage root and the thresholds.
  auto found = graph::query_graph(*ds, "g", std::vector<float>{0, 0, 1, 0}, 1);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(found->front().anchor, 5000U);
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(append({{5001, {1.0f, 1.0f, 0.0f, 0.0f}}}).node_count, 302U);
  EXPECT_EQ(ds->view()->field_tracks.at("g").modality, kFreshKey);
  // Comparing the whole struct also catches a lineage root that moved on from the batch index to
  // the first Fresh index.
  EXPECT_EQ(*stored_index().params.fresh(), params);
}

TEST_F(FreshGraphTest, RefusalsWriteNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One message stands for every fault a sample can have, so the cases using it differ in their
  // input and not in the text they expect.
  const std::string kSample =
      DatasetError::schema("Fresh append: duplicate anchor, dimension, nonfinite or zero vector").display();
  const std::string kSource = DatasetError::config("incremental graphs require a raw Vamana lineage").display();
  // `setup` brings the freshly built graph into the state under test, `field` and `samples` are
  // the arguments of the update, and `display` is the exact error text expected.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string field;
    std::vector<EmbeddingSample> samples;
    std::string display;
  };
  // Cases with no samples must be refused because of the graph itself. Where two samples are
  // given, the first is acceptable alone and the second causes the refusal, so one bad sample must
  // stop the whole call. Node ids run from 0 to 299, which makes 300 the first neighbour out of
  // range, and anchor 103 is already held by node 1.
  const std::vector<Case> cases = {
      {"an unbound field", [] {}, "nope", {}, DatasetError::schema("unknown graph field nope").display()},
      {"a compressed graph",
       [&] { ASSERT_TRUE(graph::compress_graph_index(*ds, "g", test::pq_compressor(), false).has_value()); }, "g",
       {}, kSource},
      {"an exact compressed graph",
       [&] { ASSERT_TRUE(graph::compress_graph_index(*ds, "g", test::pq_compressor(), true).has_value()); }, "g",
       {}, kSource},
      {"the Fresh key already registered",
       [&] {
         RegistryEntries upserts;
         upserts.emplace_back(kFreshKey, CborValue::map({}));
         // The patch is published to the store and not through `ds`, so the open dataset must be
         // reopened before it can see the key.
         test::publish_registry_patch(store, "main", std::move(upserts));
         ASSERT_NO_FATAL_FAILURE(reopen());
       },
       "g", {}, DatasetError::registry_key_already_present("update_fresh_graph", kFreshKey).display()},
      {"a stored anchor", [] {}, "g", {{900, {1, 0, 0, 0}}, {103, {1, 0, 0, 0}}}, kSample},
      {"an anchor repeated in the call", [] {}, "g", {{900, {1, 0, 0, 0}}, {900, {0, 1, 0, 0}}}, kSample},
      {"the largest anchor", [] {}, "g", {{std::numeric_limits<uint64_t>::max(), {1, 0, 0, 0}}}, kSample},
      {"a vector of another length", [] {}, "g", {{900, {1, 0, 0, 0}}, {901, {1, 0, 0}}}, kSample},
      {"a NaN value", [&] {}, "g", {{900, {1, nan, 0, 0}}}, kSample},
      {"an infinite value", [&] {}, "g", {{900, {inf, 0, 0, 0}}}, kSample},
      {"a zero vector", [] {}, "g", {{900, {0, 0, 0, 0}}}, kSample},
      {"a stored vector off unit length",
       [&] {
         plant(1, [](GraphPage& p) {
           // The squared length is 0.36 + 0.64 + 0.0001 = 1.0001, so the length is off by about
           // 5e-5, which is past the tolerance.
           p.nodes[2].vector_record = vector::f32_to_le_bytes(std::vector<float>{0.6f, 0.8f, 0.01f, 0.0f});
         });
       },
       "g", {}, DatasetError::protocol("Fresh source must contain finite unit vectors").display()},
      // Within 1e-5 of unit length the snapshot loads and the sample is
      // what is refused.
      {"a stored vector near unit length",
       [&] {
         plant(1, [](GraphPage& p) {
           // Here the squared length is about 1.0000048, so the length is off by only about
           // 2.4e-6.
           p.nodes[2].vector_record = vector::f32_to_le_bytes(std::vector<float>{0.6f, 0.800003f, 0.0f, 0.0f});
         });
       },
       "g", {{900, {0, 0, 0, 0}}}, kSample},
      {"a stored neighbour outside the graph",
       [&] { plant(1, [](GraphPage& p) { p.nodes[3].neighbors.back() = 300; }); }, "g", {},
       DatasetError::protocol("Fresh adjacency outside snapshot").display()},
      {"a stored anchor twice",
       [&] { plant(1, [](GraphPage& p) { p.nodes[3].id = p.nodes[2].id; }); }, "g", {},
       DatasetError::protocol("Fresh source contains duplicate anchors").display()},
      {"one page too few", [&] { bind_pages({page_addresses()[0]}); }, "g", {},
       DatasetError::protocol("Fresh page list does not cover snapshot").display()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setups damage or rebind the graph, so each case starts from a new one.
    ASSERT_NO_FATAL_FAILURE(rebuild(300));
    // An ASSERT inside a setup leaves only that lambda. This wrapper is what stops the test when a
    // setup fails.
    ASSERT_NO_FATAL_FAILURE(c.setup());
    // Head, binding and call log are taken after the setup, since a setup may itself write or
    // publish and only the refused update is to be measured.
    const std::optional<Multihash> head = test::ref_head(*store);
    const FieldTrack binding = ds->view()->field_tracks.at("g");
    store->clear();
    auto report = graph::update_fresh_graph(*ds, c.field, c.samples, false);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().display(), c.display);
    EXPECT_EQ(puts(), 0U);
    EXPECT_EQ(test::ref_head(*store), head);
    EXPECT_EQ(ds->view()->field_tracks.at("g"), binding);
  }
}

TEST_F(FreshGraphTest, SamplesAreStoredAtUnitLength) {
  ASSERT_NO_FATAL_FAILURE(build(test::graph_samples(10, 7, 2), 2));
  // (3, 4) has length 5, so it is stored as (0.6, 0.8). The appended node takes the next id, 10,
  // and is therefore the last on the only page.
  EXPECT_EQ(append({{5000, {3.0f, 4.0f}}}).node_count, 11U);
  EXPECT_EQ(stored_page(0).nodes.back().vector_record, vector::f32_to_le_bytes(std::vector<float>{0.6f, 0.8f}));
}

TEST_F(FreshGraphTest, UpdatesRewriteOnlyChangedPages) {
  // 700 nodes make pages of 256, 256 and 188, and the few nodes added below still fit on the
  // third. The first append adopts the graph, so the later steps measure an update of a graph that
  // is already Fresh.
  ASSERT_NO_FATAL_FAILURE(build(test::graph_samples(700)));
  append({{5000, {1.0f, 0.5f, 0.0f, 0.0f}}});
  const std::optional<Multihash> adopted = test::ref_head(*store);

  // Nothing to add to a Fresh graph: nothing written or published.
  store->clear();
  // The report fields are node count, changed pages and reused pages: all three pages are reused.
  EXPECT_EQ(append({}), (graph::FreshReport{701, 0, 3}));
  EXPECT_EQ(puts(), 0U);
  EXPECT_EQ(test::ref_head(*store), adopted);

  // One node: exactly the pages whose bytes differ are stored.
  const std::vector<Multihash> before = page_addresses();
  store->clear();
  const graph::FreshReport report = append({{5001, {0.0f, 0.0f, -1.0f, 0.2f}}});
  const std::vector<Multihash> after = page_addresses();
  ASSERT_EQ(after.size(), 3U);
  uint64_t same = 0;
  for (size_t k = 0; k < after.size(); ++k) {
    same += after[k] == before[k];
    // A put is recognised by the page address in the recorded call. The check works in both
    // directions: a changed page must be put, and an unchanged one must not be.
    const bool put = std::ranges::any_of(store->calls(), [&](const std::string& call) {
      return call.starts_with("put ") && call.find(after[k].to_base32()) != std::string::npos;
    });
    EXPECT_EQ(put, after[k] != before[k]) << k;
  }
  EXPECT_EQ(report, (graph::FreshReport{702, after.size() - same, same}));
  EXPECT_EQ(page_puts(), report.changed_pages);
  // At least one page has to change, because the third page gains the new node.
  EXPECT_GE(report.changed_pages, 1U);
}

TEST_F(FreshGraphTest, ConsolidationKeepsNodeIds) {
  const std::vector<EmbeddingSample> samples = test::graph_samples(300);
  ASSERT_NO_FATAL_FAILURE(build(samples));

  // Without tombstones the nodes added since the batch build are re-linked;
  // the first consolidation adopts the graph.
  const graph::FreshReport plain = consolidate();
  EXPECT_EQ(plain.node_count, 300U);
  EXPECT_EQ(ds->view()->field_tracks.at("g").modality, kFreshKey);
  append({{5000, {1, 0, 0, 0}}, {5001, {0, 1, 0, 0}}});
  EXPECT_EQ(consolidate().node_count, 302U);

  // With tombstones every deleted node keeps its id, anchor and vector and
  // no node points at one.
  const std::vector<uint64_t> tombstoned = {samples[4].anchor, samples[250].anchor, 5000};
  tombstone(tombstoned);
  // Taken after the tombstones and before the consolidation, so the comparison shows the effect of
  // the consolidation alone.
  const std::vector<GraphNode> kept = stored_nodes();
  EXPECT_EQ(consolidate().node_count, 302U);
  const std::vector<GraphNode> nodes = stored_nodes();
  ASSERT_EQ(nodes.size(), 302U);
  const std::set<uint64_t> deleted_ids = {4, 250, 300};
  for (size_t id = 0; id < nodes.size(); ++id) {
    // `GraphNode::id` holds the anchor, while the node id is the position. Equal anchors at equal
    // positions therefore mean that nothing was renumbered or dropped.
    EXPECT_EQ(nodes[id].id, kept[id].id);
    EXPECT_EQ(nodes[id].vector_record, kept[id].vector_record);
    // The loop covers the deleted nodes as well, so their own neighbour lists must not name a
    // deleted node either.
    for (const uint64_t n : nodes[id].neighbors) EXPECT_FALSE(deleted_ids.contains(n)) << id << " -> " << n;
  }
  auto found = graph::query_graph(*ds, "g", std::vector<float>{1, 0, 0, 0}, 302);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  // Asking for as many hits as there are nodes returns 302 - 3 = 299: tombstoned nodes stay stored
  // but are left out of answers, and every live node can still be reached.
  EXPECT_EQ(found->size(), 299U);
}

}  // namespace fresh_graph_test
}  // namespace kelvora
