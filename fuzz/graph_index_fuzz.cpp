// GraphIndex objects: raw, Fresh, router and unknown-algorithm forms.
#include "fuzz_util.h"
#include "protocol/vector/graph_index.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Decodes a graph index, then encodes, decodes and encodes again, and requires the two encodings
// to agree. The routing and Fresh checks are run on whatever was decoded and their results
// dropped, since a decoded index may fail them. Most seeds are copies of raw() with the fields of
// one variant changed, and all are encoded together at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = GraphIndex::decode(view(data, size));
  if (!index) return 0;
  accepted();
  // What was read writes out, and reads back to the same bytes (compared as
  // bytes: a stored alpha may be NaN).
  auto bytes = index->to_cbor();
  KV_FUZZ_CHECK(bytes.has_value());
  auto again = GraphIndex::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value());
  auto bytes_again = again->to_cbor();
  KV_FUZZ_CHECK(bytes_again.has_value() && *bytes_again == *bytes);
  (void)index->check_shard_routing();
  (void)index->check_fresh();
  (void)index->check_fresh_base(*index);
  return 0;
}

namespace {

VamanaParams vamana(uint32_t version) {
  VamanaParams p;
  p.version = version;
  p.build_seed.fill(7);
  p.l_search = 50;
  return p;
}

// The base the other seeds are varied from. Its 600 nodes at 256 a page make two full pages and
// one of 88, and entry point 3 lies below the node count.
GraphIndex raw() {
  return GraphIndex{
      .algorithm = std::string(kVamanaCosineAlgorithm),
      .dim = 4,
      .metric = "cosine",
      .params = vamana(1),
      .graph_layout = GraphLayout{.r = 8,
                                  .page_node_count = 256,
                                  .page_bytes_target = 65536,
                                  .entry_point = 3,
                                  .node_count = 600,
                                  .vector_layout = VectorLayout{16, std::nullopt}},
      .embedding_spec_id = std::nullopt,
      .shard_routing = std::nullopt,
  };
}

}  // namespace

std::vector<Seed> kelvora::fuzz::seeds() {
  std::vector<GraphIndex> indexes;
  indexes.push_back(raw());

  GraphIndex bound = raw();
  bound.params = vamana(2);
  bound.embedding_spec_id = hash_of("embedding identity");
  indexes.push_back(bound);

  GraphIndex compressed = raw();
  compressed.params = vamana(3);
  // Records shrink from 16 bytes to 8, which at dimension 4 is two bytes per component where raw()
  // has four.
  compressed.graph_layout.vector_layout = VectorLayout{8, hash_of("compressor")};
  indexes.push_back(compressed);

  GraphIndex fresh = raw();
  fresh.algorithm = std::string(kFreshVamanaCosineAlgorithm);
  // The Fresh parameters name a base graph by hash. It is the hash of another raw() value, equal
  // to the index pushed first, so changing raw() changes both.
  fresh.params = FreshVamanaParams{vamana(1), must(raw().object_hash(), "graph index hash"), 1000, 3600};
  fresh.graph_layout.node_count = 610;
  indexes.push_back(fresh);

  GraphIndex router = raw();
  router.dim = 2;
  router.params = vamana(5);
  // There is one graph node per shard, so node_count is 3, the number of shards listed below. The
  // id list that ends each shard keeps to this layout: at most r = 2 ids, each below 3 and none
  // its own position.
  router.graph_layout = GraphLayout{.r = 2,
                                    .page_node_count = 3,
                                    .page_bytes_target = 0,
                                    .entry_point = 0,
                                    .node_count = 3,
                                    .vector_layout = VectorLayout{8, std::nullopt}};
  router.shard_routing = ShardRouting{
      .field = "emb",
      .schema = hash_of("schema"),
      .fanout = 2,
      .shards = {RoutingShard{"a", hash_of("m0"), {1.0f, 0.0f}, {1, 2}},
                 RoutingShard{"b", hash_of("m1"), {0.0f, 1.0f}, {0}},
                 RoutingShard{"c", hash_of("m2"), {0.6f, 0.8f}, {0, 1}}},
  };
  indexes.push_back(router);

  GraphIndex opaque = raw();
  opaque.algorithm = "example.other-graph";
  // An algorithm without typed parameters carries them as a plain value, so the nested array and
  // byte string here have to survive the round trip too.
  opaque.params = GraphIndexParams::opaque(M({{"degree", I(12)}, {"tags", A({T("x"), B({1, 2})})}}));
  indexes.push_back(opaque);

  std::vector<Seed> out;
  for (const auto& index : indexes) out.push_back(must(index.to_cbor(), "graph index"));
  return out;
}
