/*
 * Checks how a GraphIndex record is encoded to canonical CBOR and decoded back, which records each
 * direction refuses, and how a fresh record is matched against its base. Builder functions supply
 * three valid starting points: a raw Vamana record, a fresh record derived from a base, and a
 * router over shards. Encode-side tests alter the struct and call to_cbor, while decode-side tests
 * edit a CBOR tree, encode it and hand the bytes to decode, which reaches shapes the struct cannot
 * express. Refusals are mostly compared by exact error value, so the kind and its text both
 * matter. Tests share no mutable state, because each builds its records anew.
 */
#include "protocol/vector/graph_index.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/endian.h"

namespace kelvora {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the error type's
// namespace, outside graph_index_test. With it a failed EXPECT_EQ shows the debug text rather than
// raw bytes.
static void PrintTo(const GraphIndexError& e, std::ostream* os) { *os << e.debug(); }

namespace graph_index_test {

using V = CborValue;
using K = GraphIndexError::Kind;

V::Map::value_type e(std::string key, V value) { return {V::text(std::move(key)), std::move(value)}; }

// Floats travel in these records as a four-byte little-endian byte string, not as a CBOR float:
// 1.0f has the bits 0x3f800000 and becomes 00 00 80 3f.
V f32(float v) {
  std::vector<uint8_t> b(4);
  store_le(b.data(), std::bit_cast<uint32_t>(v));
  return V::bytes(std::move(b));
}

// Turns a short label into a well-formed Multihash. Equal labels give equal hashes, so a test can
// name a hash by its label instead of storing it.
Multihash hash_of(std::string_view s) {
  return Multihash::hash_bytes(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Replaces (or adds) `key` inside the map at `path` (keys from the top).
V with(V tree, std::vector<std::string> path, std::string key, V value) {
  // The tree was taken by value, so edits made through this pointer leave the caller's tree
  // unchanged. Each key in the path must exist and lead to a map: an unmatched key would leave the
  // pointer on the parent, and the edit would land there.
  V* at = &tree;
  for (const auto& p : path) {
    // The range expression is evaluated once, so the loop keeps walking the map it started on even
    // after the pointer has moved to a child.
    for (auto& [k, v] : *at->as_map()) {
      if (*k.as_text() == p) at = &v;
    }
  }
  auto& m = *at->as_map();
  // Erasing first keeps the key unique in the map. It must also precede the next line, which moves
  // from the key that this lambda reads by reference.
  std::erase_if(m, [&](const auto& p) { return p.first.as_text() != nullptr && *p.first.as_text() == key; });
  m.push_back(e(std::move(key), std::move(value)));
  return tree;
}
// Removes one key from the map at the path and returns the edited copy; a key that is not there
// leaves the tree as it was. Keys on the way and in the target map must be text, since the result
// of as_text is dereferenced unchecked.
V without(V tree, std::vector<std::string> path, std::string_view key) {
  V* at = &tree;
  for (const auto& p : path) {
    for (auto& [k, v] : *at->as_map()) {
      if (*k.as_text() == p) at = &v;
    }
  }
  std::erase_if(*at->as_map(), [&](const auto& p) { return *p.first.as_text() == key; });
  return tree;
}

// Canonical encoding fixes the order of map keys, so an entry that was appended at the end by an
// edit yields the same bytes as one written in place.
std::vector<uint8_t> encode(const V& tree) { return cbor::to_canonical_vec(tree).value(); }

// Varies only the version. Which optional fields must accompany that version is left to the
// caller, so the result fits a valid record only once those are set.
VamanaParams vamana_params(uint32_t version) {
  VamanaParams p;
  p.version = version;
  p.alpha = 1.2f;
  p.build_seed.fill(7);
  p.l_build = 100;
  p.l_search = 50;
  p.build_passes = 2;
  return p;
}

// The smallest valid record here: version 1 with no embedding_spec_id, no compressor hash and no
// routing. Other tests raise the version and then add, or deliberately omit, the fields it calls
// for.
GraphIndex raw_index() {
  return GraphIndex{
      .algorithm = "kelvora.vamana-cosine",
      .dim = 4,
      .metric = "cosine",
      .params = vamana_params(1),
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

// The hand-written counterpart of raw_index, built without the encoder so that the two can be
// checked against each other; change both together. Absent optional values are left out as keys,
// not written as null, and the struct's r is spelled R.
V raw_tree() {
  const VamanaParams p = vamana_params(1);
  return V::map({
      e("algorithm", V::text("kelvora.vamana-cosine")),
      e("dim", V::integer(4)),
      e("metric", V::text("cosine")),
      e("params",
        V::map({e("version", V::integer(1)), e("alpha", f32(1.2f)), e("build_seed", V::bytes(ByteView(p.build_seed))),
                e("l_build", V::integer(100)), e("l_search", V::integer(50)), e("build_passes", V::integer(2))})),
      e("graph_layout",
        V::map({e("R", V::integer(8)), e("page_node_count", V::integer(256)), e("page_bytes_target", V::integer(65536)),
                e("entry_point", V::integer(3)), e("node_count", V::integer(600)),
                e("vector_layout", V::map({e("record_bytes", V::integer(16))}))})),
  });
}

// Derives a valid fresh record. The base must hold Vamana parameters and be encodable, because its
// object hash becomes the lineage root. The node count grows by 10, so raw_index with 600 nodes
// gives 610.
GraphIndex fresh_index(const GraphIndex& base) {
  GraphIndex f = base;
  f.algorithm = "kelvora.fresh-vamana-cosine";
  f.params = FreshVamanaParams{*base.params.vamana(), base.object_hash().value(), 1000, 3600};
  f.graph_layout.node_count = base.graph_layout.node_count + 10;
  return f;
}

// A router over three shards of 2-dimensional unit vectors.
GraphIndex router_index() {
  // Starting from raw_index keeps its algorithm tag, metric and an l_search of 50, which leaves
  // room for the fanout of 2 set below.
  GraphIndex g = raw_index();
  g.dim = 2;
  g.params = vamana_params(5);
  g.graph_layout = GraphLayout{.r = 2,
                               .page_node_count = 3,
                               .page_bytes_target = 0,
                               .entry_point = 0,
                               .node_count = 3,
                               .vector_layout = VectorLayout{8, std::nullopt}};
  // Satisfies the rules RouterChecks later breaks: ids ascend without repeats, neighbour lists
  // ascend, stay within 0 to 2 and leave out the shard's own position, and there are as many
  // shards as nodes. The third vector has unit length because 0.36 + 0.64 = 1, up to float
  // rounding.
  g.shard_routing = ShardRouting{
      .field = "emb",
      .schema = hash_of("schema"),
      .fanout = 2,
      .shards = {RoutingShard{"a", hash_of("m0"), {1.0f, 0.0f}, {1, 2}},
                 RoutingShard{"b", hash_of("m1"), {0.0f, 1.0f}, {0}},
                 RoutingShard{"c", hash_of("m2"), {0.6f, 0.8f}, {0, 1}}},
  };
  return g;
}

TEST(GraphIndex, EncodesTheCanonicalMapAndDecodesItBack) {
  const GraphIndex g = raw_index();
  const auto bytes = g.to_cbor().value();
  // Matching the hand-built tree pins the key names and value types; a round trip alone would also
  // pass if encoder and decoder shared the same wrong spelling.
  EXPECT_EQ(bytes, encode(raw_tree()));
  EXPECT_EQ(GraphIndex::decode(bytes).value(), g);
  EXPECT_EQ(g.object_hash().value(), Multihash::hash_bytes(bytes));

  // Covers versions 1, 2 and 4, a fresh record and a version 5 router. Version 2 gets a spec id,
  // and version 4 gets a compressor hash but no spec id, which shows that the latter is optional
  // there.
  GraphIndex versions[] = {raw_index(), raw_index(), raw_index(), fresh_index(raw_index()), router_index()};
  versions[1].params.vamana()->version = 2;
  versions[1].embedding_spec_id = hash_of("spec");
  versions[2].params.vamana()->version = 4;
  versions[2].graph_layout.vector_layout.compressor_hash = hash_of("pq");
  for (const GraphIndex& v : versions) {
    const auto b = v.to_cbor();
    // Stops the test before the result is dereferenced and prints the encoder's reason.
    ASSERT_TRUE(b.has_value()) << b.error().display();
    EXPECT_EQ(GraphIndex::decode(*b).value(), v);
  }
}

// The nested base of a fresh record spells its keys L_build and L_search, unlike the lower-case
// keys of a plain Vamana record. The tree is inspected directly because a round trip would not
// reveal the spelling.
TEST(GraphIndex, FreshParamsSpellTheBaseListSizesWithCapitalL) {
  const GraphIndex f = fresh_index(raw_index());
  const V tree = cbor::from_canonical_slice(f.to_cbor().value()).value();
  const V* base = tree.find("params")->find("base");
  EXPECT_NE(base->find("L_build"), nullptr);
  EXPECT_NE(base->find("L_search"), nullptr);
  EXPECT_EQ(base->find("l_build"), nullptr);
  EXPECT_EQ(*tree.find("params")->find("form")->as_text(), "fresh-vamana-params-v1");
}

TEST(GraphIndex, OpaqueParamsAndForeignNamespacesAreKept) {
  const V opaque = V::array({V::integer(1), V::text("x")});
  // Under an algorithm tag the decoder does not recognise, params may be any CBOR value, here an
  // array. It is kept as Opaque and must come out byte for byte.
  const auto bytes = encode(with(with(raw_tree(), {}, "algorithm", V::text("acme.other")), {}, "params", opaque));
  const GraphIndex g = GraphIndex::decode(bytes).value();
  EXPECT_EQ(g.params.form(), GraphIndexParams::Form::Opaque);
  EXPECT_EQ(g.to_cbor().value(), bytes);

  // The vamana-cosine suffix under another namespace is still read as typed Vamana parameters, and
  // the tag is kept as written rather than replaced by the kelvora one.
  const GraphIndex legacy =
      GraphIndex::decode(encode(with(raw_tree(), {}, "algorithm", V::text("tessal.vamana-cosine")))).value();
  EXPECT_EQ(legacy.algorithm, "tessal.vamana-cosine");
  ASSERT_NE(legacy.params.vamana(), nullptr);

  // A router demands the exact tag.
  GraphIndex router = router_index();
  // Only the tag changes, and router_index encodes without it, so the error comes from the tag. It
  // is reported against shard_routing, not algorithm.
  router.algorithm = "tessal.vamana-cosine";
  EXPECT_EQ(router.to_cbor().error(), GraphIndexError::field_type("shard_routing"));
}

TEST(GraphIndex, DecodeRefusals) {
  const V t = raw_tree();
  // Eight bytes is wrong for each byte field tried below: alpha takes 4, build_seed 32 and a
  // multihash 33.
  const std::vector<uint8_t> seed8(8, 0);
  struct Case {
    const char* name;
    V tree;
    GraphIndexError error;
  };
  // The expected errors follow a pattern. An integer or alpha of the wrong CBOR type counts as
  // missing, whereas a nested map of the wrong type, or a byte string of the wrong length, is a
  // field type error; a bad compressor hash reports the multihash error instead. 4294967296 is
  // 2^32, one past the largest u32, and negative values give the same range error. Names carry a
  // prefix such as "vamana: " or "graph_layout: " that tells where the key was expected.
  const Case cases[] = {
      {"not a map", V::array({}), GraphIndexError::not_a_map()},
      {"dim negative", with(t, {}, "dim", V::integer(-1)), GraphIndexError::integer_out_of_range()},
      {"dim too big", with(t, {}, "dim", V::integer(4294967296)), GraphIndexError::integer_out_of_range()},
      {"dim as text", with(t, {}, "dim", V::text("4")), GraphIndexError::missing_field("dim")},
      {"no algorithm", without(t, {}, "algorithm"), GraphIndexError::missing_field("algorithm")},
      {"no metric", without(t, {}, "metric"), GraphIndexError::missing_field("metric")},
      {"no params", without(t, {}, "params"), GraphIndexError::missing_field("params")},
      {"no layout", without(t, {}, "graph_layout"), GraphIndexError::missing_field("graph_layout")},
      {"spec id wrong length", with(t, {}, "embedding_spec_id", V::bytes(seed8)),
       GraphIndexError::field_type("embedding_spec_id")},
      {"spec id as text", with(t, {}, "embedding_spec_id", V::text("x")),
       GraphIndexError::field_type("embedding_spec_id")},
      {"params not a map", with(t, {}, "params", V::integer(1)), GraphIndexError::field_type("params (vamana-cosine)")},
      {"no version", without(t, {"params"}, "version"), GraphIndexError::missing_field("vamana: version")},
      {"version 6", with(t, {"params"}, "version", V::integer(6)), GraphIndexError::unsupported_params_version(6)},
      {"version 0", with(t, {"params"}, "version", V::integer(0)), GraphIndexError::unsupported_params_version(0)},
      {"alpha 8 bytes", with(t, {"params"}, "alpha", V::bytes(seed8)),
       GraphIndexError::field_type("alpha (4 bytes LE f32)")},
      {"alpha integer", with(t, {"params"}, "alpha", V::integer(1)), GraphIndexError::missing_field("vamana: alpha")},
      {"seed short", with(t, {"params"}, "build_seed", V::bytes(seed8)),
       GraphIndexError::field_type("build_seed (32 bytes)")},
      {"no seed", without(t, {"params"}, "build_seed"), GraphIndexError::missing_field("vamana: build_seed")},
      {"L_build spelling", with(without(t, {"params"}, "l_build"), {"params"}, "L_build", V::integer(1)),
       GraphIndexError::missing_field("vamana: l_build")},
      {"no l_search", without(t, {"params"}, "l_search"), GraphIndexError::missing_field("vamana: l_search")},
      {"no passes", without(t, {"params"}, "build_passes"), GraphIndexError::missing_field("vamana: build_passes")},
      {"l_build too big", with(t, {"params"}, "l_build", V::integer(1LL << 32)),
       GraphIndexError::integer_out_of_range()},
      {"layout not a map", with(t, {}, "graph_layout", V::integer(1)), GraphIndexError::field_type("graph_layout")},
      {"no R", without(t, {"graph_layout"}, "R"), GraphIndexError::missing_field("graph_layout: R")},
      {"R as text", with(t, {"graph_layout"}, "R", V::text("8")), GraphIndexError::missing_field("graph_layout: R")},
      {"no page_node_count", without(t, {"graph_layout"}, "page_node_count"),
       GraphIndexError::missing_field("graph_layout: page_node_count")},
      {"no page_bytes_target", without(t, {"graph_layout"}, "page_bytes_target"),
       GraphIndexError::missing_field("graph_layout: page_bytes_target")},
      {"no entry_point", without(t, {"graph_layout"}, "entry_point"),
       GraphIndexError::missing_field("graph_layout: entry_point")},
      {"no node_count", without(t, {"graph_layout"}, "node_count"),
       GraphIndexError::missing_field("graph_layout: node_count")},
      {"node_count too big", with(t, {"graph_layout"}, "node_count", V::integer(1LL << 32)),
       GraphIndexError::integer_out_of_range()},
      {"no vector_layout", without(t, {"graph_layout"}, "vector_layout"),
       GraphIndexError::missing_field("graph_layout: vector_layout")},
      {"vector_layout not a map", with(t, {"graph_layout"}, "vector_layout", V::integer(1)),
       GraphIndexError::field_type("vector_layout")},
      {"no record_bytes", without(t, {"graph_layout", "vector_layout"}, "record_bytes"),
       GraphIndexError::missing_field("vector_layout: record_bytes")},
      {"bad compressor hash", with(t, {"graph_layout", "vector_layout"}, "compressor_hash", V::bytes(seed8)),
       GraphIndexError::multihash(MultihashError::wrong_length(33, 8))},
      {"version 2 without spec", with(t, {"params"}, "version", V::integer(2)),
       GraphIndexError::version_spec_mismatch()},
      {"version 4 without compressor", with(t, {"params"}, "version", V::integer(4)),
       GraphIndexError::missing_field("compressed graph: compressor_hash")},
      {"version 5 without routing", with(t, {"params"}, "version", V::integer(5)),
       GraphIndexError::field_type("shard_routing")},
  };
  // Every tree here is valid CBOR, so a refusal comes from the record rules and not from the byte
  // parser. The ASSERT must come first, since error() is meaningful only on a failed result.
  for (const Case& c : cases) {
    const auto got = GraphIndex::decode(encode(c.tree));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << got.error().debug();
  }
  // A lone 0xff is the CBOR break code and cannot start an item. Only the kind is compared, which
  // leaves the wrapped parser error open.
  EXPECT_EQ(GraphIndex::decode(std::vector<uint8_t>{0xff}).error().kind(), K::Cbor);
  // Unknown keys are dropped from an ordinary record.
  const auto extra = GraphIndex::decode(encode(with(t, {}, "zzz", V::integer(1)))).value();
  // Re-encoding gives the bytes of the tree without the added key, so such a record does not keep
  // its original bytes, or its hash, through decoding.
  EXPECT_EQ(extra.to_cbor().value(), encode(t));
}

// The encoder applies the version rules too. Version 2 needs a spec id, version 1 must not have
// one, and version 4 needs a compressor hash. Version 6 gives version_spec_mismatch here, although
// decoding the same version gives unsupported_params_version.
TEST(GraphIndex, EncodeVersionRules) {
  GraphIndex v2 = raw_index();
  v2.params.vamana()->version = 2;
  EXPECT_EQ(v2.to_cbor().error(), GraphIndexError::version_spec_mismatch());
  GraphIndex v1 = raw_index();
  v1.embedding_spec_id = hash_of("spec");
  EXPECT_EQ(v1.to_cbor().error(), GraphIndexError::version_spec_mismatch());
  GraphIndex v6 = raw_index();
  v6.params.vamana()->version = 6;
  EXPECT_EQ(v6.to_cbor().error(), GraphIndexError::version_spec_mismatch());
  GraphIndex v4 = raw_index();
  v4.params.vamana()->version = 4;
  v4.embedding_spec_id = hash_of("spec");
  EXPECT_EQ(v4.to_cbor().error(), GraphIndexError::missing_field("compressed graph: compressor_hash"));
  // Adding the hash to the record that was just refused makes it encodable, so nothing else was
  // wrong with it.
  v4.graph_layout.vector_layout.compressor_hash = hash_of("pq");
  EXPECT_TRUE(v4.to_cbor().has_value());
}

TEST(GraphIndex, FreshParamsRefusals) {
  const GraphIndex base = raw_index();
  // The tree is taken from the encoder because lineage_root depends on the base's hash and could
  // not be written by hand as a constant.
  const V t = cbor::from_canonical_slice(fresh_index(base).to_cbor().value()).value();
  const GraphIndexError shape = GraphIndexError::field_type("fresh-vamana-params-v1");
  const std::vector<uint8_t> seed8(8, 0);
  struct Case {
    const char* name;
    V tree;
    GraphIndexError error;
  };
  // Most shape faults share one error, but a bad base version and a root of the wrong length keep
  // their own. Node ids start at zero, so with 610 nodes an entry point of 610 is the first value
  // out of range. Under the raw tag the same params are read as plain Vamana, whose version key is
  // not at that level.
  const Case cases[] = {
      {"extra key", with(t, {"params"}, "x", V::integer(1)), shape},
      {"wrong form", with(t, {"params"}, "form", V::text("fresh-vamana-params-v2")), shape},
      {"base with l_build",
       with(without(t, {"params", "base"}, "L_build"), {"params", "base"}, "l_build", V::integer(1)), shape},
      {"base version 7", with(t, {"params", "base"}, "version", V::integer(7)),
       GraphIndexError::unsupported_params_version(7)},
      {"root as text", with(t, {"params"}, "lineage_root", V::text("x")), shape},
      {"root short", with(t, {"params"}, "lineage_root", V::bytes(seed8)),
       GraphIndexError::multihash(MultihashError::wrong_length(33, 8))},
      {"negative threshold", with(t, {"params"}, "consolidation_threshold_seconds", V::integer(-1)), shape},
      {"fresh params under the raw tag", with(t, {}, "algorithm", V::text("kelvora.vamana-cosine")),
       GraphIndexError::missing_field("vamana: version")},
      {"entry point past node count", with(t, {"graph_layout"}, "entry_point", V::integer(610)), shape},
      {"compressed fresh graph",
       with(t, {"graph_layout", "vector_layout"}, "compressor_hash", V::bytes(hash_of("pq").as_bytes())), shape},
  };
  for (const Case& c : cases) {
    const auto got = GraphIndex::decode(encode(c.tree));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << got.error().debug();
  }
  // The consolidation thresholds are 64-bit, unlike the u32 sizes elsewhere in the record, so the
  // largest uint64_t must survive decoding unclipped.
  const auto big = GraphIndex::decode(
      encode(with(t, {"params"}, "consolidation_threshold_appends", V::integer(std::numeric_limits<uint64_t>::max()))));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->params.fresh()->consolidation_threshold_appends, std::numeric_limits<uint64_t>::max());
}

// Starts from a matching pair and alters one side at a time. Mismatches share a single error, so a
// failure does not say which field differed.
TEST(GraphIndex, FreshBaseCheck) {
  const GraphIndex base = raw_index();
  const GraphIndex fresh = fresh_index(base);
  EXPECT_TRUE(fresh.check_fresh_base(base).has_value());
  const GraphIndexError bad = GraphIndexError::field_type("fresh-vamana-params-v1");

  // The entry point is free to differ from the base, here 7 against 3, and the check still passes.
  GraphIndex moved = fresh;
  moved.graph_layout.entry_point = 7;
  EXPECT_TRUE(moved.check_fresh_base(base).has_value());

  GraphIndex other_root = fresh;
  FreshVamanaParams p = *fresh.params.fresh();
  p.lineage_root = hash_of("elsewhere");
  other_root.params = p;
  EXPECT_EQ(other_root.check_fresh_base(base).error(), bad);

  GraphIndex fewer = fresh;
  // A fresh graph may not have fewer nodes than its base: 599 against 600 is refused, while the
  // 610 of the untouched record is accepted.
  fewer.graph_layout.node_count = base.graph_layout.node_count - 1;
  EXPECT_EQ(fewer.check_fresh_base(base).error(), bad);

  GraphIndex other_seed_base = base;
  // Flipping one bit turns the first seed byte from 7 into 6. That changes the base's parameters
  // and therefore its object hash, so neither the stored copy nor the lineage root matches any
  // more.
  other_seed_base.params.vamana()->build_seed[0] ^= 1;
  EXPECT_EQ(fresh.check_fresh_base(other_seed_base).error(), bad);

  GraphIndex other_r = fresh;
  other_r.graph_layout.r = 9;
  EXPECT_EQ(other_r.check_fresh_base(base).error(), bad);

  // The base must be a raw Vamana record; its encoding errors pass through.
  EXPECT_EQ(fresh.check_fresh_base(fresh).error(), bad);
  // Version 2 without a spec id cannot be encoded, so the base has no object hash to compare, and
  // its own error is returned instead of the general mismatch.
  GraphIndex bad_base = base;
  bad_base.params.vamana()->version = 2;
  EXPECT_EQ(fresh.check_fresh_base(bad_base).error(), GraphIndexError::version_spec_mismatch());
}

TEST(GraphIndex, RouterChecks) {
  const GraphIndex good = router_index();
  const auto bytes = good.to_cbor().value();
  EXPECT_EQ(GraphIndex::decode(bytes).value(), good);
  const GraphIndexError bad = GraphIndexError::field_type("shard_routing");

  // Builds a new router for every call, so one case's change never carries over into the next.
  auto mutate = [&](auto fn) {
    GraphIndex g = router_index();
    fn(g);
    return g.to_cbor();
  };
  // Squared norm 1 + 2e-5.
  const float off = static_cast<float>(std::sqrt(1.0 + 2e-5));
  // Each change breaks one router rule, and all of them report the shard_routing error. The norm
  // case is about 1.00001 long, far enough from 1 to be refused, while the rounding in 0.6f and
  // 0.8f, near 5e-8 in the squared norm, is accepted. Neighbour 3 is one past the last shard,
  // fanout 2 exceeds an l_search of 1, and a node count of 4 disagrees with three shards. Even a
  // NaN alpha is reported this way.
  const std::vector<std::pair<const char*, std::function<void(GraphIndex&)>>> cases = {
      {"norm off",
       [&](GraphIndex& g) {
         g.shard_routing->shards[0].vector = {off, 0.0f};
       }},
      {"repeated id", [](GraphIndex& g) { g.shard_routing->shards[1].id = "a"; }},
      {"unsorted ids", [](GraphIndex& g) { g.shard_routing->shards[0].id = "d"; }},
      {"self neighbour", [](GraphIndex& g) { g.shard_routing->shards[1].neighbors = {1}; }},
      {"unsorted neighbours",
       [](GraphIndex& g) {
         g.shard_routing->shards[0].neighbors = {2, 1};
       }},
      {"neighbour out of range", [](GraphIndex& g) { g.shard_routing->shards[0].neighbors = {3}; }},
      {"fanout zero", [](GraphIndex& g) { g.shard_routing->fanout = 0; }},
      {"fanout above l_search", [](GraphIndex& g) { g.params.vamana()->l_search = 1; }},
      {"empty field", [](GraphIndex& g) { g.shard_routing->field.clear(); }},
      {"page bytes target", [](GraphIndex& g) { g.graph_layout.page_bytes_target = 1; }},
      {"node count", [](GraphIndex& g) { g.graph_layout.node_count = 4; }},
      {"routing on version 1", [](GraphIndex& g) { g.params.vamana()->version = 1; }},
      {"NaN alpha", [](GraphIndex& g) { g.params.vamana()->alpha = std::nanf(""); }},
  };
  for (const auto& [name, fn] : cases) {
    const auto got = mutate(fn);
    // Naming the case matters because the expected error is the same for every row.
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error(), bad) << name;
  }

  // A router record admits no unknown key anywhere.
  V tree = cbor::from_canonical_slice(bytes).value();
  // Ordinary records drop unknown keys, but a router refuses them. At the top level and in params
  // the error names the closed shape; inside shard_routing it names that field.
  EXPECT_EQ(GraphIndex::decode(encode(with(tree, {}, "zzz", V::integer(1)))).error(),
            GraphIndexError::field_type("router CLOSED shape"));
  EXPECT_EQ(GraphIndex::decode(encode(with(tree, {"params"}, "zzz", V::integer(1)))).error(),
            GraphIndexError::field_type("router CLOSED shape"));
  EXPECT_EQ(GraphIndex::decode(encode(with(tree, {"shard_routing"}, "zzz", V::integer(1)))).error(), bad);
  // A fanout of 2^32 does not fit in u32 and is reported as a range error, ahead of any rule about
  // its relation to l_search.
  EXPECT_EQ(GraphIndex::decode(encode(with(tree, {"shard_routing"}, "fanout", V::integer(1LL << 32)))).error(),
            GraphIndexError::integer_out_of_range());
  // The arguments of wrong_length are the expected length and then the actual one, so 33 comes
  // before 3.
  EXPECT_EQ(
      GraphIndex::decode(encode(with(tree, {"shard_routing"}, "schema", V::bytes(std::vector<uint8_t>(3))))).error(),
      GraphIndexError::multihash(MultihashError::wrong_length(33, 3)));
}

TEST(GraphIndexError, Texts) {
  // Wrapped errors build their expected text from the inner error's display(), so rewording that
  // inner message does not break these rows; the outer prefix is fixed.
  const std::pair<GraphIndexError, std::string> cases[] = {
      {GraphIndexError::cbor(CanonicalCborError::non_deterministic()),
       "CBOR error: " + CanonicalCborError::non_deterministic().display()},
      {GraphIndexError::not_a_map(), "GraphIndex CBOR must be a map"},
      {GraphIndexError::non_string_key(), "GraphIndex map contains a non-string key"},
      {GraphIndexError::missing_field("dim"), "GraphIndex missing required field: dim"},
      {GraphIndexError::field_type("shard_routing"), "GraphIndex field type error: shard_routing"},
      {GraphIndexError::integer_out_of_range(), "GraphIndex integer field out of u32 range"},
      {GraphIndexError::unsupported_params_version(6), "unsupported kelvora.vamana-cosine params version: 6"},
      {GraphIndexError::version_spec_mismatch(),
       "GraphIndex Vamana v1 must omit embedding_spec_id and v2 must carry it"},
      {GraphIndexError::multihash(MultihashError::unknown_algorithm_tag(31)),
       "GraphIndex multihash decode: " + MultihashError::unknown_algorithm_tag(31).display()},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  // debug() gives the kind's name with its payload, quoting text but not numbers, and omits the
  // parentheses when there is no payload. PrintTo shows this form in failure messages.
  EXPECT_EQ(GraphIndexError::missing_field("dim").debug(), "MissingField(\"dim\")");
  EXPECT_EQ(GraphIndexError::unsupported_params_version(6).debug(), "UnsupportedParamsVersion(6)");
  EXPECT_EQ(GraphIndexError::not_a_map().debug(), "NotAMap");
}

}  // namespace graph_index_test
}  // namespace kelvora
