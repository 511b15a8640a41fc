// Graph fields over a memory store: building and publishing a Vamana graph
// field, loading its pages and nodes with their layout checks, graph queries,
// and the two read roads that answer graph fields with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/endian.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/graph/build.h"
#include "dataset/graph/load.h"
#include "dataset/graph/query.h"
#include "dataset/iter/dataset_query_vector.h"
#include "dataset/query_filter.h"
#include "dataset/record_checks.h"
#include "dataset/sample.h"
#include "dataset/vector.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/graph_page.h"
#include "protocol/vector/vamana.h"
#include "support/dataset_fixture.h"
#include "support/embedding_identity_fixture.h"
#include "support/graph_fixture.h"
#include "support/publish_fixture.h"
#include "support/vector_dataset_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace graph_field_test {

// Builds small Vamana graph fields in a memory store and checks the stored objects, the refusals
// and the answers of each way to read them. A test usually builds `g` from a `request`, decodes
// the index or pages straight from the store, and may put an edited page back and bind it to see
// how the next read reacts. Expected rankings come from `brute_force`, which scores every sample
// without using the graph. Errors are compared by their text, which also shows which check ran
// first, and recorded store calls show what was read or written before a refusal.
constexpr std::array<uint8_t, 16> kNonce = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
// Four f32 values make a raw vector record of 16 bytes, the width the layout checks below expect.
constexpr uint32_t kDim = 4;
// The text must agree with `kDim` and with the `r` and the default name set in `request`; changing
// one of them alone breaks the tests that compare keys.
const std::string kKey = "embedding.f32.dim=4.graph.r=8.field=g";

// `n` pseudo-random vectors of kDim values in [-1, 1), never zero; anchors
// 100, 103, 106, ...
std::vector<EmbeddingSample> random_samples(size_t n, uint64_t seed = 7) { return test::graph_samples(n, seed, kDim); }

// The stored order the graph must reproduce when the search reaches every
// node: dot(q̂, v̂) descending, then node id.
std::vector<uint64_t> brute_force(const std::vector<EmbeddingSample>& samples, std::span<const float> query,
                                  const std::unordered_set<uint64_t>& dropped = {}) {
  // Only the direction of the query matters. Normalizing it the way the score check further down
  // does keeps the floats comparable bit for bit.
  const std::vector<float> q = vector::l2_normalize(query);
  std::vector<std::pair<float, size_t>> scored;
  for (size_t i = 0; i < samples.size(); ++i) {
    // Dropped entries are matched by anchor and not by node id.
    if (dropped.contains(samples[i].anchor)) continue;
    // The dereference needs a sample that is finite and not zero, since such vectors have no unit
    // form. The index kept beside the score is the node id, because the build numbers nodes in
    // sample order.
    scored.emplace_back(vamana::similarity(*vector::unit_f64(samples[i].vector), q), i);
  }
  std::ranges::sort(scored, [](const auto& a, const auto& b) {
    // Scores are compared exactly, with no tolerance, and equal ones fall back to the lower node
    // id. Without that rule tied nodes could come out in any order, as `std::ranges::sort` is not
    // stable.
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<uint64_t> anchors;
  for (const auto& [score, i] : scored) anchors.push_back(samples[i].anchor);
  return anchors;
}

// Keeps the rank order, so a comparison with `brute_force` checks the order as well as the set of
// hits.
std::vector<uint64_t> anchors_of(const std::vector<graph::GraphCandidate>& found) {
  std::vector<uint64_t> out;
  for (const auto& c : found) out.push_back(c.anchor);
  return out;
}

// Each test starts from a new dataset whose only field is the image field `img`. Graph fields are
// built on top of it, nearly always under the name `g`, which the helpers below assume.
class GraphFieldTest : public test::DatasetFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(create(test::schema_of({test::image_field("img")}), kNonce)); }

  // Leaves the seed and the embedding spec unset, so a test that needs one adds it to the returned
  // value. The refusal cases also start from this valid request and spoil one part or more.
  static graph::GraphBuildRequest request(std::vector<EmbeddingSample> samples, std::string name = "g") {
    graph::GraphBuildRequest r;
    r.name = std::move(name);
    r.parent_field = "img";
    r.dim = kDim;
    r.samples = std::move(samples);
    r.r = 8;
    r.l_build = 24;
    return r;
  }

  // A failed ASSERT returns only from this helper. Callers wrap it in ASSERT_NO_FATAL_FAILURE,
  // since otherwise the test would run on without a field `g` and the address helpers would
  // dereference null.
  void build(std::vector<EmbeddingSample> samples) {
    auto built = graph::build_graph_index(*ds, request(std::move(samples)));
    ASSERT_TRUE(built.has_value()) << built.error().display();
  }

  // Needs `g` in the schema of the current view as an embedding field with a spatial index;
  // nothing here checks for that.
  Multihash index_address() const {
    return *ds->view()->schema.field("g")->kind.get<FieldKind::Embedding>()->spatial_index;
  }
  GraphIndex stored_index() {
    // Reading from the connector inside the recording one keeps this get out of the calls that
    // tests count.
    const auto got = store->inner()->get(ObjectKey::graph_index(index_address()).to_path(), std::nullopt).value();
    return GraphIndex::decode(got.bytes.view()).value();
  }
  std::vector<Multihash> page_addresses() {
    // Works only while the Track lists its pages inline, as it does for graphs of the sizes built
    // here.
    return *test::field_track(*ds, "g")->object_index.get<TrackEntries>()->get<std::vector<Multihash>>();
  }
  GraphPage stored_page(size_t p) {
    // `at` throws when `p` is past the list, so a wrong page number ends the test instead of
    // reading beyond the vector.
    const Multihash a = page_addresses().at(p);
    const auto got =
        store->inner()->get(ObjectKey::graph_page(ds->view()->timeline, tag("g"), a).to_path(), std::nullopt).value();
    return GraphPage::decode(got.bytes.view()).value();
  }
  // Puts `page` as a page of `g`; returns its address.
  Multihash put_page(const std::vector<uint8_t>& bytes) {
    // The address is the hash of the bytes, so an edited page is stored beside the original and
    // does not replace it. The argument is raw bytes and not a GraphPage, which lets tests store
    // pages that do not decode.
    return put_object(ObjectKey::graph_page(ds->view()->timeline, tag("g"), Multihash::hash_bytes(bytes)), bytes);
  }
  // Rebinds `g` to a Track like its own listing `pages`.
  void bind_pages(std::vector<Multihash> pages) {
    // Copies the current Track and replaces only its page list, leaving the GraphIndex as it was.
    // A list of the wrong length or with foreign pages is accepted here, so that the reading code
    // is what meets it.
    Track t = *test::field_track(*ds, "g");
    t.object_index = ObjectIndex(TrackEntries::graph_pages(std::move(pages)));
    TrackEntry active = active_entry("g");
    active.address = test::put_track(*store->inner(), t);
    install("g", active, {}, [](ManifestFields&) {});
  }
  Result<std::vector<graph::GraphCandidate>, DatasetError> query(std::vector<float> q, uint64_t top_k) {
    return graph::query_graph(*ds, "g", q, top_k);
  }
};

// ---------------------------------------------------------------------------
// Building

TEST_F(GraphFieldTest, BuildRefusesInOrderAndWritesNothing) {
  const EmbeddingSpec spec = test::spec_of();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // `edit` spoils a valid request of three samples, and `display` is the exact text of the refusal
  // that must come first.
  struct Case {
    const char* name;
    std::function<void(graph::GraphBuildRequest&)> edit;
    std::string display;
  };
  // Returns a reference, so edits land in the request itself, and `at` guards against an index
  // beyond the three samples.
  const auto sample = [](graph::GraphBuildRequest& r, size_t i) -> EmbeddingSample& { return r.samples.at(i); };
  // Cases with "before" in their name carry several faults at once; the expected text belongs to
  // the check that must win, which fixes the order of the checks.
  const std::vector<Case> cases = {
      {"empty name", [](auto& r) { r.name.clear(); },
       DatasetError::config("graph field name must not be empty").display()},
      {"existing field", [](auto& r) { r.name = "img"; },
       DatasetError::schema("field `img` already exists").display()},
      {"unknown parent", [](auto& r) { r.parent_field = "nope"; },
       DatasetError::schema("parent field `nope` not in schema").display()},
      {"no samples before a spec of another dim",
       [&](auto& r) {
         // Besides having no samples, the request declares dim 3 against a spec of dim 4, yet the
         // missing samples are reported.
         r.samples.clear();
         r.dim = 3;
         r.embed_spec = spec;
       },
       DatasetError::config("graph index needs \u22651 sample").display()},
      {"spec of another dim before the lengths",
       [&](auto& r) {
         // Dim 3 disagrees with the spec and also with every sample, as all hold 4 values. The
         // spec is the one reported.
         r.dim = 3;
         r.embed_spec = spec;
       },
       DatasetError::schema("graph field `g` declares dim 3 but embed_spec declares dim 4").display()},
      {"a sample of another length", [&](auto& r) { sample(r, 1).vector.pop_back(); },
       DatasetError::schema("sample[1] vector len 3 != declared dim 4").display()},
      {"every length before any value",
       [&](auto& r) {
         // The zero vector in sample 0 comes earlier in the list than the 5 values in sample 2.
         // Reporting sample 2 shows that the lengths of all samples are checked before the values
         // of any.
         sample(r, 0).vector.assign(kDim, 0.0f);
         sample(r, 2).vector.push_back(1.0f);
       },
       DatasetError::schema("sample[2] vector len 5 != declared dim 4").display()},
      {"a zero vector", [&](auto& r) { sample(r, 1).vector.assign(kDim, 0.0f); },
       DatasetError::schema("sample[1] vector is zero or not finite").display()},
      {"a NaN value", [&](auto& r) { sample(r, 2).vector[3] = nan; },
       DatasetError::schema("sample[2] vector is zero or not finite").display()},
      {"an infinite value", [&](auto& r) { sample(r, 0).vector[0] = -inf; },
       DatasetError::schema("sample[0] vector is zero or not finite").display()},
      {"a repeated anchor", [&](auto& r) { sample(r, 2).anchor = sample(r, 0).anchor; },
       DatasetError::schema("sample[2] repeats anchor 100").display()},
      {"the largest anchor", [&](auto& r) { sample(r, 1).anchor = std::numeric_limits<uint64_t>::max(); },
       sample_checks::anchor_max_error(1).display()},
      {"a field name that does not round-trip", [](auto& r) { r.name = "a.b"; },
       DatasetError::protocol("graph index key `embedding.f32.dim=4.graph.r=8.field=a.b` was built for field `a.b` "
                              "but parses back as `a`; a field name that does not round-trip through a modality tag "
                              "cannot be bound")
           .display()},
      {"the Vamana build's refusal", [](auto& r) { r.r = 0; },
       DatasetError::protocol("vamana build: Vamana params.r must be \u2265 1").display()},
  };
  // Read once, before the loop: no case may publish, so one dataset serves them all and the head
  // must stay the same throughout.
  const std::optional<Multihash> head = test::ref_head(*store);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph::GraphBuildRequest r = request(random_samples(3));
    c.edit(r);
    store->clear();
    auto built = graph::build_graph_index(*ds, std::move(r));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().display(), c.display);
    // Only puts are forbidden; a refused build may still read.
    for (const std::string& call : store->calls()) EXPECT_FALSE(call.starts_with("put ")) << call;
    EXPECT_EQ(test::ref_head(*store), head);
    EXPECT_EQ(ds->view()->schema.field("g"), nullptr);
  }
}

TEST_F(GraphFieldTest, BuildRefusesABindingKeyTheRegistryHolds) {
  RegistryEntries upserts;
  // The key is registered without any field `g` in the schema, so the check for an existing field
  // passes and the registry is what refuses the build.
  upserts.emplace_back(kKey, CborValue::map({}));
  test::publish_registry_patch(store, "main", std::move(upserts));
  // The patch went to the store and not through `ds`, which sees the new registry only after
  // reopening.
  ASSERT_NO_FATAL_FAILURE(reopen());
  auto built = graph::build_graph_index(*ds, request(random_samples(3)));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().display(), DatasetError::registry_key_already_present("add_graph_index", kKey).display());
}

TEST_F(GraphFieldTest, BuildPublishesIndexPagesTrackFieldAndBinding) {
  // One node more than a page holds, which gives the shortest possible second page.
  std::vector<EmbeddingSample> samples = random_samples(257);
  samples[0].vector = {3.0f, 4.0f, 0.0f, 0.0f};
  // Moves the smallest anchor to the sixth sample, so coverage cannot be taken from the first and
  // last nodes.
  samples[5].anchor = 7;
  ASSERT_NO_FATAL_FAILURE(build(samples));

  const GraphIndex index = stored_index();
  EXPECT_EQ(index.algorithm, "kelvora.vamana-cosine");
  EXPECT_EQ(index.metric, "cosine");
  EXPECT_EQ(index.dim, kDim);
  ASSERT_NE(index.params.vamana(), nullptr);
  // Version 1 goes with a build that has no embedding spec; the same build with a spec gives
  // version 2 in the next test.
  EXPECT_EQ(index.params.vamana()->version, 1U);
  // The request sets no search width, so 100 is the build's own value. The query tests below
  // depend on it when they choose graph sizes and `top_k`.
  EXPECT_EQ(index.params.vamana()->l_search, 100U);
  EXPECT_EQ(index.params.vamana()->l_build, 24U);
  EXPECT_EQ(index.graph_layout.node_count, 257U);
  EXPECT_EQ(index.graph_layout.page_node_count, 256U);
  EXPECT_EQ(index.graph_layout.page_bytes_target, 65536U);
  EXPECT_EQ(index.graph_layout.r, 8U);
  // 16 bytes are 4 values of 4 bytes each, and the empty second member means there is no
  // compressor.
  EXPECT_EQ(index.graph_layout.vector_layout, (VectorLayout{16, std::nullopt}));
  EXPECT_FALSE(index.embedding_spec_id.has_value());

  // 257 nodes are pages of 256 and 1, each naming the GraphIndex.
  ASSERT_EQ(page_addresses().size(), 2U);
  const GraphPage first = stored_page(0);
  const GraphPage second = stored_page(1);
  EXPECT_EQ(first.nodes.size(), 256U);
  EXPECT_EQ(second.nodes.size(), 1U);
  // Page 1 starts at node 1 * 256 = 256.
  EXPECT_EQ(second.first_node_id, 256U);
  EXPECT_EQ(second.page_index, 1U);
  EXPECT_EQ(second.graph_index_hash, index_address());
  // A page keeps only the first 32 characters of the key. This key has 37, so the page text ends
  // in `.fi` and does not carry the field name.
  EXPECT_EQ(first.modality, kKey.substr(0, 32));
  // The `id` of a stored node is its anchor. Node 256 holds sample 256, so the build keeps the
  // order of the samples.
  EXPECT_EQ(second.nodes[0].id, samples[256].anchor);
  // Vectors are stored at unit length: (3, 4) is (0.6, 0.8).
  EXPECT_EQ(first.nodes[0].vector_record, vector::f32_to_le_bytes(std::vector<float>{0.6f, 0.8f, 0.0f, 0.0f}));

  // The Track covers [smallest anchor, largest + 1); the binding layers `img`.
  const TrackEntry binding = test::active_binding(head(), "g");
  EXPECT_EQ(binding.modality, kKey);
  EXPECT_EQ(binding.kind, "continuous");
  // The start is the anchor 7 given to sample 5. The last anchor is 100 + 3 * 256 = 868, so the
  // end is 869.
  EXPECT_EQ(binding.coverage, (std::pair<uint64_t, uint64_t>{7, samples[256].anchor + 1}));
  EXPECT_EQ(test::field_track(*ds, "g")->t_min, 7U);

  const RegistryEntry entry = RegistryEntry::decode(head().registry, kKey).value();
  EXPECT_EQ(entry.algorithm, "kelvora.vamana-cosine");
  EXPECT_EQ(entry.graph_index, index_address());
  // `declared` points into the schema of this view. Holding the shared pointer keeps that schema
  // alive while it is used.
  const std::shared_ptr<const DatasetView> declared_pin = ds->view();
  const FieldKind::Embedding* declared = declared_pin->schema.field("g")->kind.get<FieldKind::Embedding>();
  EXPECT_EQ(declared->algorithm, "kelvora.vamana-cosine");
  EXPECT_FALSE(declared->compressor.has_value());
  EXPECT_FALSE(declared->rerank);
  EXPECT_EQ(ds->view()->current_manifest, test::ref_head(*store));

  // The published field opens, and building it again is refused.
  ASSERT_NO_FATAL_FAILURE(reopen());
  auto again = graph::build_graph_index(*ds, request(random_samples(3)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), DatasetError::schema("field `g` already exists").display());
}

TEST_F(GraphFieldTest, BuildKeysSpecsAndSeeds) {
  const EmbeddingSpec spec = test::spec_of();
  graph::GraphBuildRequest with_spec = request(random_samples(5));
  with_spec.embed_spec = spec;
  ASSERT_TRUE(graph::build_graph_index(*ds, with_spec).has_value());
  // A spec adds a `.spec=` part between the dimension and the graph part, so the key differs from
  // `kKey` even though name, dim and `r` are the same.
  const std::string key = "embedding.f32.dim=4.spec=" + spec.spec_id().to_base32() + ".graph.r=8.field=g";
  EXPECT_EQ(ds->view()->field_tracks.at("g").modality, key);
  const GraphIndex index = stored_index();
  EXPECT_EQ(index.params.vamana()->version, 2U);
  EXPECT_EQ(index.embedding_spec_id, spec.spec_id());
  EXPECT_EQ(stored_page(0).graph_index_hash, index_address());
  EXPECT_NE(ds->view()->schema.embed_spec("g"), nullptr);
  EXPECT_TRUE(RegistryEntry::decode(head().registry, key).value().embed_spec.has_value());

  // An omitted seed is 32 zero bytes: the same GraphIndex either way.
  std::vector<Multihash> addresses;
  for (const bool explicit_zero : {false, true}) {
    // Each pass needs a dataset of its own, since a second build of `g` in the same one is
    // refused. Schema, nonce and samples are equal, which leaves the seed setting as the only
    // difference.
    auto other = std::make_shared<test::RecordingConnector>(MemoryConnector::create());
    auto d = test::create_dataset(other, test::schema_of({test::image_field("img")}), kNonce);
    graph::GraphBuildRequest r = request(random_samples(40));
    if (explicit_zero) r.seed = std::array<uint8_t, 32>{};
    ASSERT_TRUE(graph::build_graph_index(*d, r).has_value());
    addresses.push_back(*d->view()->schema.field("g")->kind.get<FieldKind::Embedding>()->spatial_index);
  }
  // Addresses are hashes of content, so equal addresses mean equal GraphIndex bytes.
  EXPECT_EQ(addresses[0], addresses[1]);
}

TEST(GraphBindingKey, RoundTripsOrRefuses) {
  EXPECT_EQ(index_binding::graph_binding_key(512, 64, "emb_g", std::nullopt).value().text(),
            "embedding.f32.dim=512.graph.r=64.field=emb_g");
  // The dot ends the field part of the tag, so the key parses, but to the field `x`. Binding under
  // it would attach the graph to another name.
  auto dotted = index_binding::graph_binding_key(4, 8, "x.y", std::nullopt);
  ASSERT_FALSE(dotted.has_value());
  EXPECT_NE(dotted.error().display().find("parses back as `x`"), std::string::npos);
  // Here the key does not parse at all. Only the start of the message is compared, because the
  // rest is the parser's own text.
  auto unparsable = index_binding::graph_binding_key(4, 8, "a..b", std::nullopt);
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_TRUE(unparsable.error().display().starts_with(
      "protocol: graph index key `embedding.f32.dim=4.graph.r=8.field=a..b`: "))
      << unparsable.error().display();
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(GraphFieldTest, NodeLoadsHoldEveryPageAgainstItsGraph) {
  // 260 nodes give pages of 256 and 4, so nodes 256 to 259 are on page 1 at positions 0 to 3.
  const std::vector<EmbeddingSample> samples = random_samples(260);
  ASSERT_NO_FATAL_FAILURE(build(samples));
  const std::shared_ptr<const GraphIndex> index = graph::load_graph_index(*ds->view(), index_address()).value();
  const ModalityTag modality = tag("g");
  const std::vector<Multihash> pages = page_addresses();
  // The spoiled pages below are all made from this one, each differing from it in a single
  // respect.
  const GraphPage page1 = stored_page(1);

  // A page of another build: another GraphIndex hash, else identical.
  GraphPage foreign = page1;
  foreign.graph_index_hash = Multihash::hash_bytes(as_bytes("another build"));
  const Multihash foreign_page = put_page(foreign.to_bytes().value());
  // A page with trailing bytes, and one missing the last byte of its last
  // neighbour.
  std::vector<uint8_t> bytes1 = page1.to_bytes().value();
  std::vector<uint8_t> trailing = bytes1;
  trailing.insert(trailing.end(), {1, 2, 3});
  // The missing byte belongs to the last node of the page, which is why the expected error names
  // node 3, the position of node 259.
  std::vector<uint8_t> short_by_one(bytes1.begin(), bytes1.end() - 1);
  // A modality field with a byte of 0x80 after its terminating zero.
  std::vector<uint8_t> high = bytes1;
  // The index is offset 31 inside the modality field, the offset named in the expected error.
  high[65 + 31] = 0x80;
  // A neighbour id equal to the node count.
  GraphPage outside = page1;
  // Ids run from 0 to 259, so 260 is the first that is out of range. The page still decodes; the
  // fault shows only when it is held against the node count.
  outside.nodes[0].neighbors[0] = index->graph_layout.node_count;

  // `pages` stands in for the Track's list, `node` is the id to load, and `binding` is the
  // GraphIndex address the page must name.
  struct Case {
    const char* name;
    std::vector<Multihash> pages;
    uint32_t node;
    Multihash binding;
    std::string display;  // empty: loads
  };
  const Multihash own = index_address();
  // Node 257 maps to 257 / 256 = page 1, so a list of one page is too short for it. The binding is
  // tested from both sides: a foreign page under the right address, and the right page under a
  // foreign address. The first case has already loaded that right page through the same view, so
  // having been loaded before must not spare a page the check.
  const std::vector<Case> cases = {
      {"a node of the second page", pages, 258, own, ""},
      {"a node id equal to the node count", pages, 260, own, "protocol: invalid graph node/page layout"},
      {"a page beyond the Track's list", {pages[0]}, 257, own, "protocol: node 257 maps to page 1 (out of 1 pages)"},
      {"a page of another GraphIndex", {pages[0], foreign_page}, 257, own,
       "protocol: GraphPage/GraphIndex binding or layout mismatch"},
      {"the right page, cached, under another binding", pages, 257, foreign.graph_index_hash,
       "protocol: GraphPage/GraphIndex binding or layout mismatch"},
      {"trailing bytes after the last node", {pages[0], put_page(trailing)}, 259, own, ""},
      {"the last neighbour cut short", {pages[0], put_page(short_by_one)}, 259, own,
       "protocol: decode GraphPage: GraphPage body truncated: ran out of bytes at node 3"},
      {"a high byte after the modality's zero", {pages[0], put_page(high)}, 257, own,
       "protocol: decode GraphPage: non-ASCII byte in modality field at offset 31"},
      {"a neighbour id equal to the node count", {pages[0], put_page(outside.to_bytes().value())}, 256, own,
       "protocol: graph adjacency is outside node_count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new map for each case, so that no case finds a page loaded by an earlier one.
    graph::GraphPageMap map;
    // The source holds plain pointers to the tag and the index, so both must outlive the load.
    const graph::NodeSource source{c.pages, &modality, index.get(), c.binding};
    auto node = graph::load_node(*ds->view(), map, source, c.node);
    if (c.display.empty()) {
      ASSERT_TRUE(node.has_value()) << node.error().display();
      EXPECT_EQ(node->anchor, samples[c.node].anchor);
      // A loaded node carries its vector as raw little-endian bytes, so the sample is normalized
      // and encoded before the two are compared.
      EXPECT_EQ(node->vector, vector::f32_to_le_bytes(*vector::unit_f64(samples[c.node].vector)));
      // Loading one node brings in only the page that holds it.
      EXPECT_EQ(map.size(), 1U);
    } else {
      ASSERT_FALSE(node.has_value());
      EXPECT_EQ(node.error().display(), c.display);
    }
  }
}

TEST_F(GraphFieldTest, LayoutValidationAgainstTheSchema) {
  ASSERT_NO_FATAL_FAILURE(build(random_samples(3)));
  const GraphIndex good = stored_index();
  const Schema built_schema = ds->view()->schema;
  const Multihash compressor = Multihash::hash_bytes(as_bytes("a compressor"));
  const std::string kMismatch = "protocol: graph schema/compressor/layout mismatch";
  // `edit` gets copies of the stored index and of the field's declaration, so a case can make the
  // two disagree or change both together.
  struct Case {
    const char* name;
    std::function<void(GraphIndex&, FieldKind::Embedding&)> edit;
    std::string display;
  };
  // The first case changes nothing and must pass, which shows that the later refusals come from
  // the edits. Most disagreements share one message, while the record width, the overflow and a
  // missing compressor have their own.
  const std::vector<Case> cases = {
      {"the built graph", [](auto&, auto&) {}, ""},
      {"params version 0", [](auto& g, auto&) { g.params.vamana()->version = 0; }, kMismatch},
      {"another metric", [](auto& g, auto&) { g.metric = "l2"; }, kMismatch},
      {"another dim", [](auto& g, auto&) { g.dim = 5; }, kMismatch},
      {"page_node_count 0", [](auto& g, auto&) { g.graph_layout.page_node_count = 0; }, kMismatch},
      {"node_count 0", [](auto& g, auto&) { g.graph_layout.node_count = 0; }, kMismatch},
      {"a compressor in the Schema only", [&](auto&, auto& e) { e.compressor = compressor; }, kMismatch},
      {"a compressor in the GraphIndex only",
       [&](auto& g, auto&) { g.graph_layout.vector_layout.compressor_hash = compressor; }, kMismatch},
      {"rerank without version 4", [](auto&, auto& e) { e.rerank = true; }, kMismatch},
      {"version 4 without rerank", [](auto& g, auto&) { g.params.vamana()->version = 4; }, kMismatch},
      {"params of another shape", [](auto& g, auto&) { g.params = GraphIndexParams::opaque(CborValue::map({})); },
       kMismatch},
      {"a raw record of another width", [](auto& g, auto&) { g.graph_layout.vector_layout.record_bytes = 12; },
       "protocol: raw graph record width mismatch"},
      {"a dimension of 2^30",
       [](auto& g, auto& e) {
         // Both sides get the same dimension, so the comparison of dimensions passes. 2^30 values
         // of 4 bytes are 2^32 bytes, which wraps to 0 in 32 bits; the record width of 0 would
         // then seem to match, so the overflow itself has to be noticed.
         g.dim = e.dim = uint32_t{1} << 30;
         g.graph_layout.vector_layout.record_bytes = 0;
       },
       "protocol: graph dimension overflow"},
      {"version 3 with no compressor", [](auto& g, auto&) { g.params.vamana()->version = 3; },
       "protocol: compressed graph has no compressor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphIndex g = good;
    Schema schema = built_schema;
    FieldKind::Embedding e = *schema.field("g")->kind.get<FieldKind::Embedding>();
    c.edit(g, e);
    // The edited declaration goes in by removing the field and adding it again, and the view then
    // takes the whole schema. It starts from `built_schema` each time, so edits do not add up from
    // case to case.
    schema.remove_field("g");
    ASSERT_TRUE(schema.add_field({"g", false, e}).has_value());
    test::replace_schema(*ds, schema);
    auto checked = graph::validate_layout(*ds->view(), "g", g);
    if (c.display.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().display();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().display(), c.display);
    }
  }
  // `img` is in the schema but is not an embedding field, and it gets the same message as a field
  // that is missing.
  auto absent = graph::validate_layout(*ds->view(), "img", good);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().display(), "protocol: graph field schema absent");
}

TEST(GraphSources, TrackIndexesAsPageSources) {
  const Multihash a = Multihash::hash_bytes(as_bytes("a"));
  // A Track index can list its pages inline, refer to them through a paged reference, or hold
  // something other than pages. The first gives back its list.
  const auto inline_source = graph::page_source(ObjectIndex(TrackEntries::graph_pages({a})));
  ASSERT_TRUE(inline_source.has_value());
  EXPECT_EQ(graph::inline_source_error(*inline_source).value(), std::vector<Multihash>{a});
  const auto paged = graph::page_source(ObjectIndex(PagedReference{a, 1, 1, 1, 2}));
  ASSERT_TRUE(paged.has_value());
  // A paged reference does count as a source of pages, but asking it for an inline list is an
  // error.
  EXPECT_FALSE(graph::inline_source_error(*paged).has_value());
  // Constant entries give no source at all.
  EXPECT_FALSE(graph::page_source(ObjectIndex(TrackEntries::constant(a))).has_value());
}

// ---------------------------------------------------------------------------
// Queries

TEST_F(GraphFieldTest, QueriesRankLikeTheExactOrder) {
  const std::vector<EmbeddingSample> samples = random_samples(60);
  ASSERT_NO_FATAL_FAILURE(build(samples));
  const std::vector<float> q = {0.3f, -1.0f, 2.0f, 0.5f};
  // 60 nodes fit one beam of 100: the search reaches every node.
  auto found = query(q, 10);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  std::vector<uint64_t> exact = brute_force(samples, q);
  // `brute_force` returns all 60 samples, and only the first ten can be compared with a query for
  // ten.
  exact.resize(10);
  EXPECT_EQ(anchors_of(*found), exact);
  for (size_t i = 0; i < found->size(); ++i) {
    const graph::GraphCandidate& c = (*found)[i];
    // `node` is the position in the sample list, which lets each hit be traced to its sample.
    EXPECT_EQ(c.anchor, samples[c.node].anchor);
    EXPECT_EQ(c.vector, *vector::unit_f64(samples[c.node].vector));
    // Exact float equality is intended: the score must be what `similarity` gives for the returned
    // vector, not a rounded or approximate value.
    EXPECT_EQ(c.score, vamana::similarity(c.vector, vector::l2_normalize(q)));
  }

  // A zero query scores every node 0: node order.
  auto zero = query({0, 0, 0, 0}, 5);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(anchors_of(*zero), (std::vector<uint64_t>{100, 103, 106, 109, 112}));

  // top_k 0 is empty once every check has passed.
  EXPECT_TRUE(query(q, 0).value().empty());
  // This query has 2 values instead of 4. A shortcut for `top_k` 0 placed ahead of the checks
  // would return an empty answer and hide the fault.
  auto zero_k_bad = query({1, 2}, 0);
  ASSERT_FALSE(zero_k_bad.has_value());
  EXPECT_EQ(zero_k_bad.error().display(), "config: graph query dimension or finite-value mismatch");
}

TEST_F(GraphFieldTest, AOneNodeGraphAnswersEveryQuery) {
  ASSERT_NO_FATAL_FAILURE(build({{42, {0.0f, 0.0f, 0.0f, 2.0f}}}));
  // One query is at right angles to the stored vector and the other points the opposite way, so
  // the scores are 0 and -1. The node is returned all the same: a low score drops nothing, and
  // asking for 3 gives the 1 there is.
  for (const std::vector<float>& q : {std::vector<float>{1, 0, 0, 0}, std::vector<float>{0, 0, 0, -1}}) {
    auto found = query(q, 3);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(anchors_of(*found), std::vector<uint64_t>{42});
    // The end of coverage is the single anchor plus one.
    EXPECT_EQ(test::field_track(*ds, "g")->t_max, 43U);
  }
}

TEST_F(GraphFieldTest, BadQueriesAndPageCountsRefusedBeforeReads) {
  ASSERT_NO_FATAL_FAILURE(build(random_samples(300)));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string track_key = ds->view()->field_tracks.at("g").track.to_base32();
  for (const std::vector<float>& q : {std::vector<float>{1, 2, 3}, std::vector<float>{1, nan, 0, 0},
                                      std::vector<float>{1, 0, std::numeric_limits<float>::infinity(), 0}}) {
    // The clear has to follow the reopening, because reads made while opening are not the query's.
    ASSERT_NO_FATAL_FAILURE(reopen());
    store->clear();
    auto found = query(q, 3);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().display(), "config: graph query dimension or finite-value mismatch");
    EXPECT_EQ(gets_of(track_key), 0U);
  }

  // One page too few or too many is refused before any page is read.
  const std::vector<Multihash> pages = page_addresses();
  for (size_t count : {pages.size() - 1, pages.size() + 1}) {
    std::vector<Multihash> listed = pages;
    // 300 nodes need 2 pages, so the lists hold 1 and 3. The extra entry repeats a valid page,
    // which leaves the count as the only fault.
    listed.resize(count, pages[0]);
    bind_pages(listed);
    store->clear();
    auto found = query({1, 0, 0, 0}, 3);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().display(), "protocol: graph Track page count disagrees with snapshot");
    for (const Multihash& p : pages) EXPECT_EQ(gets_of(p.to_base32()), 0U);
  }
}

TEST_F(GraphFieldTest, BeamWidthFollowsTopKAndTombstones) {
  // 300 nodes are more than the default beam of 100, so a search need not reach them all. The
  // comparisons with the exact order below are therefore limited to the first few hits.
  const std::vector<EmbeddingSample> samples = random_samples(300);
  ASSERT_NO_FATAL_FAILURE(build(samples));
  const std::vector<float> q = {1.0f, 0.2f, -0.3f, 0.1f};

  // Above L_search (100) the beam is top_k wide, never wider than the graph
  // (nothing is sized by top_k); below it only top_k return.
  EXPECT_EQ(query(q, 150).value().size(), 150U);
  // The largest 64-bit value must be cut down to the node count before it sizes anything.
  EXPECT_EQ(query(q, std::numeric_limits<uint64_t>::max()).value().size(), samples.size());
  const std::vector<uint64_t> best = brute_force(samples, q);
  auto five = query(q, 5);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(anchors_of(*five), std::vector<uint64_t>(best.begin(), best.begin() + 5));

  // Two tombstoned among the best: still top_k hits, the next live ones.
  tombstone({std::min(best[0], best[3]), std::max(best[0], best[3])});
  // `top_k` equals the default beam width. If tombstoned nodes used up places in the beam, only 98
  // hits would be left.
  auto found = query(q, 100);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(found->size(), 100U);
  const std::vector<uint64_t> got = anchors_of(*found);
  EXPECT_EQ(std::ranges::count(got, best[0]) + std::ranges::count(got, best[3]), 0);
  // Leaving out the same two anchors moves later ones up, so hits that skip a live node would
  // differ here.
  const std::vector<uint64_t> live = brute_force(samples, q, {best[0], best[3]});
  EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.begin() + 10), std::vector<uint64_t>(live.begin(), live.begin() + 10));
}

TEST_F(GraphFieldTest, QueriesHoldStoredPagesAgainstTheGraph) {
  // 60 nodes on one page: the search discovers every node.
  const std::vector<EmbeddingSample> samples = random_samples(60);
  ASSERT_NO_FATAL_FAILURE(build(samples));
  const std::vector<float> q = {0.5f, -0.25f, 1.0f, 0.0f};
  const std::vector<graph::GraphCandidate> good = query(q, 10).value();
  const GraphPage page = stored_page(0);
  // Changes one neighbour of node 7 and nothing else. The search reaches every node of this graph,
  // so it must come across the bad id. Ids run from 0 to 59, which makes 60 the first out of
  // range.
  const auto with_neighbour = [&](uint64_t id) {
    GraphPage edited = page;
    edited.nodes[7].neighbors.back() = id;
    return put_page(edited.to_bytes().value());
  };
  GraphPage foreign = page;
  foreign.graph_index_hash = Multihash::hash_bytes(as_bytes("another build"));
  std::vector<uint8_t> trailing = page.to_bytes().value();
  trailing.insert(trailing.end(), {1, 2, 3});

  // `page` is the address of the one page bound for the case.
  struct Case {
    const char* name;
    Multihash page;
    std::string display;  // empty: the stored page's answer
  };
  const std::vector<Case> cases = {
      {"trailing bytes after the last node", put_page(trailing), ""},
      {"a page of another GraphIndex", put_page(foreign.to_bytes().value()),
       "protocol: GraphPage/GraphIndex binding or layout mismatch"},
      {"a neighbour id equal to the node count", with_neighbour(60), "protocol: graph adjacency is outside node_count"},
      // Cut to 32 bits it would read as node 5.
      {"a neighbour id past 32 bits", with_neighbour((uint64_t{1} << 32) + 5),
       "protocol: graph adjacency is outside node_count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The graph still has exactly one page, so the page count check passes and the content of the
    // page decides.
    bind_pages({c.page});
    auto found = query(q, 10);
    if (c.display.empty()) {
      ASSERT_TRUE(found.has_value()) << found.error().display();
      // Compares whole candidates, so bytes after the last node may not alter vectors or scores
      // either.
      EXPECT_EQ(*found, good);
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().display(), c.display);
    }
  }
}

TEST_F(GraphFieldTest, SameResultsWhateverTheWorkerCount) {
  // 300 nodes lie on two pages, so the search has more than one page to load.
  ASSERT_NO_FATAL_FAILURE(build(random_samples(300)));
  const std::vector<float> q = {-0.5f, 1.0f, 0.25f, 0.0f};
  std::vector<std::vector<graph::GraphCandidate>> results;
  for (const size_t workers : {1, 4}) {
    // A runtime for each worker count, with the query running inside it; the dataset is the same
    // for both.
    Runtime runtime(workers);
    auto found = runtime.block_on([&] { return query(q, 20); });
    ASSERT_TRUE(found.has_value()) << found.error().display();
    results.push_back(std::move(*found));
  }
  // Nodes, scores and vectors must agree as well as the anchors.
  EXPECT_EQ(results[0], results[1]);
}

TEST_F(GraphFieldTest, QueryChecksTheFieldFirst) {
  ASSERT_NO_FATAL_FAILURE(build(random_samples(3)));
  // The name is looked up among the bound tracks first, so an unknown field is reported as having
  // no FieldTrack, and not as missing from the schema.
  auto unbound = graph::query_graph(*ds, "nope", std::vector<float>{1, 0, 0, 0}, 1);
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().display(), "config: field `nope` has no FieldTrack");
  // Takes the index away in the open view only and leaves the Track bound, which gets the query
  // past the first check and on to the second.
  test::install_edited_view(*ds, [](DatasetView& v) { v.field_tracks.at("g").index = FieldIndexEntry::None{}; });
  auto no_index = query({1, 0, 0, 0}, 1);
  ASSERT_FALSE(no_index.has_value());
  EXPECT_EQ(no_index.error().display(), "schema mismatch: field `g` has no index");
}

// ---------------------------------------------------------------------------
// The read roads

TEST_F(GraphFieldTest, RoadsAnswerGraphFields) {
  const std::vector<EmbeddingSample> samples = random_samples(40);
  ASSERT_NO_FATAL_FAILURE(build(samples));
  const std::vector<float> q = {0.1f, 0.9f, -0.2f, 0.4f};
  // The direct graph query is the reference for both roads: each must give the same hits in the
  // same order.
  const std::vector<graph::GraphCandidate> direct = query(q, 10).value();

  // The ranked query with `inherit` is the graph query's (anchor, score).
  iter::VectorQuery request;
  // The other options keep their defaults, which a graph field accepts; each refusal case below
  // changes one of them in a copy.
  request.query = q;
  request.top_k = 10;
  auto hits = iter::query_vector(*ds, "g", request);
  ASSERT_TRUE(hits.has_value()) << hits.error().display();
  ASSERT_EQ(hits->size(), direct.size());
  for (size_t i = 0; i < direct.size(); ++i) {
    // Scores are compared exactly, so this road may not compute them in a way of its own.
    EXPECT_EQ((*hits)[i], (iter::VectorHit{direct[i].anchor, direct[i].score}));
  }
  // The request holds only a pointer to this set, so the set must outlive the queries.
  const std::unordered_set<uint64_t> only = {100};
  // Options meant for partition indexes are refused and not ignored, so a caller learns that they
  // have no effect on a graph.
  const std::string kPartition =
      DatasetError::config("nprobe, rerank_pool_size and rerank_mode apply to partition indexes, not graphs").display();
  struct Case {
    const char* name;
    std::function<void(iter::VectorQuery&)> edit;
    std::string display;
  };
  for (const Case& c : std::vector<Case>{
           {"a restriction", [&](auto& r) { r.restriction = &only; },
            DatasetError::not_yet_implemented("queryVector", "restricted or partition-traced graph queries").display()},
           {"nprobe", [](auto& r) { r.nprobe = 8; }, kPartition},
           {"approximate", [](auto& r) { r.rerank_mode = RerankMode::Approximate; }, kPartition},
       }) {
    SCOPED_TRACE(c.name);
    iter::VectorQuery r = request;
    c.edit(r);
    auto refused = iter::query_vector(*ds, "g", r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), c.display);
  }

  // The filtered read: 10 hits in batches of 4, 4 and 2 with the vector
  // column only, whatever `fields` names.
  auto batches = Filter::iter(Filter::vector("g", q, 10), *ds, 4, std::set<std::string, std::less<>>{"img"},
                              std::nullopt, std::nullopt, RerankMode::Inherit);
  ASSERT_TRUE(batches.has_value()) << batches.error().display();
  ASSERT_EQ(batches->size(), 3U);
  std::vector<size_t> sizes;
  std::vector<uint64_t> anchors;
  for (const Batch& b : *batches) {
    sizes.push_back(b.anchors.size());
    anchors.insert(anchors.end(), b.anchors.begin(), b.anchors.end());
    // Exactly one column: `img` was asked for and is still absent.
    ASSERT_EQ(b.columns.size(), 1U);
    EXPECT_TRUE(b.columns.contains("g"));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
  // Joined in batch order, the anchors keep the ranking across the batch borders.
  EXPECT_EQ(anchors, anchors_of(direct));
  // The first cell of the first batch belongs to the best hit. `get` gives null if the cell holds
  // another kind of value, hence the check before it is used.
  const auto* cell = batches->front().columns.at("g").front()->get<CellValue::Vector>();
  ASSERT_NE(cell, nullptr);
  // The vector cell is tagged with the algorithm name of the field.
  EXPECT_EQ(cell->tag, "kelvora.vamana-cosine");
  EXPECT_EQ(cell->values, direct.front().vector);
}

}  // namespace graph_field_test
}  // namespace kelvora
