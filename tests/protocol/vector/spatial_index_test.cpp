/*
 * Checks spatial index records in two stages: as stored CBOR objects, and as the source of
 * assigners that turn vectors into bit-string keys. The first namespace builds records as typed
 * values or as CBOR trees, alters them with with() and without(), and compares bytes, round trips
 * and refusals. The second hands SpatialIndex values to SpatialKeyAssigner::from_index and
 * spatial_index::build_assigner, whose error texts differ, then checks assigned keys, probe order
 * and limits. Many L2 expectations are exact doubles, so a change in the order of arithmetic can
 * break them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/endian.h"
#include "core/object_key.h"
#include "protocol/vector/spatial_index.h"
#include "support/test_bytes.h"

namespace kelvora {

// Sits in the namespace of SpatialIndex so that GoogleTest finds it by argument-dependent lookup
// and prints a failed comparison as debug text.
static void PrintTo(const SpatialIndex& v, std::ostream* os) { *os << debug_string(v); }

namespace spatial_index_test {

using test::to_hex;

using V = CborValue;
using K = SpatialIndexObjectError::Kind;

std::vector<uint8_t> f32le(std::initializer_list<float> values) {
  std::vector<uint8_t> out;
  for (float f : values) put_f32_le(out, f);
  return out;
}

// A bucket width travels as an 8-byte string, so infinities, NaN and -0.0 reach the decoder with
// their exact bits.
std::vector<uint8_t> f64le(double v) {
  std::vector<uint8_t> out;
  put_f64_le(out, v);
  return out;
}

// Canonical encoding lets the cases append map entries in whatever order is handy.
std::vector<uint8_t> encode_tree(const V& tree) { return cbor::to_canonical_vec(tree).value(); }

V::Map::value_type e(std::string key, V value) { return {V::text(std::move(key)), std::move(value)}; }

// The fixed embedding_spec_id. Records with version 2 params must carry one and version 1 params
// must not, so adding it to a version 1 tree is itself a fault.
Multihash spec_id() { return Multihash::hash_bytes(as_bytes("embedding spec")); }

// A decodable record per form, as a CBOR tree that cases then alter.
V ivf_tree(V params) {
  // The params map is passed in separately, so a case can damage either the outer record or its
  // params and leave the other valid.
  return V::map({e("algorithm", V::text("kelvora.ivf-cosine")), e("metric", V::text("cosine")), e("dim", V::integer(2)),
                 e("bits", V::integer(1)), e("params", std::move(params))});
}
V ivf_params() {
  // k × dim = 2 × 2, so four floats. Changing k, or the dim in ivf_tree, without changing this
  // array gives a length error.
  return V::map({e("version", V::integer(1)), e("k", V::integer(2)), e("centroids", V::bytes(f32le({1, 0, 0, 1})))});
}
V lsh_tree(V params) {
  return V::map({e("algorithm", V::text("kelvora.lsh-cosine")), e("metric", V::text("cosine")), e("dim", V::integer(2)),
                 e("bits", V::integer(1)), e("params", std::move(params))});
}
// The optional explicit_hyperplanes entry is absent here; version and seed are enough for a
// decodable record.
V lsh_params() { return V::map({e("version", V::integer(1)), e("seed", V::bytes(std::vector<uint8_t>(32, 7)))}); }
// dim is a parameter because the half-split depends on it: for dim 4 and k_sub 2, each half holds
// 2 × 4/2 = 4 floats.
V imi_tree(uint32_t dim, V params) {
  return V::map({e("algorithm", V::text("kelvora.imi-cosine")), e("metric", V::text("cosine")),
                 e("dim", V::integer(dim)), e("bits", V::integer(2)), e("params", std::move(params))});
}
// The halves come as raw bytes, not floats, so a case can pass a length that is not a multiple of
// 4.
V imi_params(std::vector<uint8_t> high, std::vector<uint8_t> low) {
  return V::map({e("version", V::integer(1)), e("k_sub", V::integer(2)), e("centroids_high", V::bytes(std::move(high))),
                 e("centroids_low", V::bytes(std::move(low)))});
}
// bits is fixed at 64, the width the L2 form requires. The metric can be replaced to provoke the
// combined metric and bits refusal.
V l2_tree(V params, std::string metric = "l2") {
  return V::map({e("algorithm", V::text("kelvora.lsh-l2")), e("metric", V::text(std::move(metric))),
                 e("dim", V::integer(3)), e("bits", V::integer(64)), e("params", std::move(params))});
}
V l2_params(double width) {
  return V::map({e("version", V::integer(1)), e("seed", V::bytes(std::vector<uint8_t>(32, 1))),
                 e("bucket_width_f64le", V::bytes(f64le(width)))});
}

// Appends without looking for an existing entry, so using it on a present key gives a map with
// that key twice, and the later value is the one decoded. To replace a value, apply without()
// first. The argument is taken by value, so the caller's tree is unchanged; it has to be a map.
V with(V map, std::string key, V value) {
  map.as_map()->push_back(e(std::move(key), std::move(value)));
  return map;
}
V without(V map, std::string_view key) {
  // Removes all entries with this key, not just the first. The keys are read as text, so the map
  // must have text keys throughout.
  std::erase_if(*map.as_map(), [&](const auto& p) { return *p.first.as_text() == key; });
  return map;
}

// Default records of dataset creation for a zero seed: the exact bytes and
// the store address (BLAKE3 by b3sum).
TEST(SpatialIndexObject, DefaultRecordsHaveFixedBytesAndAddresses) {
  struct Case {
    SpatialIndex index;
    std::string hex;
    std::string address;
  };
  // The hex shows the canonical key order, shorter keys first: dim, bits, metric, params,
  // algorithm. An absent embedding_spec_id and an empty parents list leave no entry at all. In the
  // L2 record bits 64 takes two bytes, 18 40, and width 1.0 is the 8-byte little-endian string
  // ending in f03f.
  const Case cases[] = {
      {lsh_cosine::default_index(4, 20, {}),
       "a56364696d04646269747314666d657472696366636f73696e6566706172616d73a264736565645820"
       "00000000000000000000000000000000000000000000000000000000000000006776657273696f6e01"
       "69616c676f726974686d726b656c766f72612e6c73682d636f73696e65",
       "dymthlsqbk46rbfea6ilifppa32apwcgbvbg72nnobdtok7hj7yhy"},
      {lsh_l2::default_index(4, {}),
       "a56364696d0464626974731840666d6574726963626c3266706172616d73a364736565645820"
       "00000000000000000000000000000000000000000000000000000000000000006776657273696f6e01"
       "726275636b65745f77696474685f6636346c6548000000000000f03f"
       "69616c676f726974686d6e6b656c766f72612e6c73682d6c32",
       "dyrfsf67fjrwzglaxbzsvdn5gokmjnvz6sd6kb666civ254xtpub6"},
  };
  for (const auto& c : cases) {
    const auto bytes = c.index.to_canonical_cbor().value();
    EXPECT_EQ(to_hex(bytes), c.hex) << c.index.algorithm;
    EXPECT_EQ(Multihash::hash_bytes(bytes).to_base32(), c.address);
    // The object's path is the kind's prefix followed by the base32 form of the hash of its bytes,
    // so a change in the encoding also moves the object to another path.
    EXPECT_EQ(ObjectKey::spatial_index(Multihash::hash_bytes(bytes)).to_path(), "spatial-index/" + c.address);
    EXPECT_EQ(SpatialIndex::decode(bytes).value(), c.index);
  }
}

// Opaque params as a decoder hands them back: map entries in canonical order.
SpatialIndexParams opaque(const V& value) { return SpatialIndexParams::opaque(cbor::canonicalize(value).value()); }

TEST(SpatialIndexObject, EveryFormRoundTripsToTheSameBytes) {
  const auto parent = Multihash::hash_bytes(as_bytes("parent"));
  // Covers version 1 params without a spec id and version 2 params with one. The IVF tag is
  // accepted with a foreign namespace and with none, and still gives typed params. The same parent
  // listed twice stays twice. The explicit hyperplanes hold dim × bits = 2 × 2 = 4 floats.
  std::vector<SpatialIndex> records = {
      lsh_cosine::default_index(3, 8, {1, 2, 3}),
      SpatialIndex{"kelvora.lsh-cosine",
                   "cosine",
                   2,
                   2,
                   LshCosineParams{2, {9}, std::vector<float>{1, -0.5f, 0, 3}},
                   spec_id(),
                   {parent, parent}},
      SpatialIndex{"tessal.ivf-cosine", "cosine", 2, 1, IvfCosineParams{1, 2, {1, 0, 0, 1}}, std::nullopt, {}},
      SpatialIndex{"ivf-cosine", "cosine", 2, 1, IvfCosineParams{2, 2, {1, 0, 0, 1}}, spec_id(), {}},
      SpatialIndex{"kelvora.imi-cosine",
                   "cosine",
                   4,
                   2,
                   ImiCosineParams{1, 2, {1, 0, 0, 1}, {0, 1, 1, 0}},
                   std::nullopt,
                   {parent}},
      SpatialIndex{"kelvora.lsh-l2", "l2", 3, 64, LshL2Params{2, {5}, 0.25}, spec_id(), {}},
      // Unknown algorithms keep their params as they were, version rules aside.
      SpatialIndex{"com.example.pq-tree",
                   "dot",
                   8,
                   12,
                   opaque(V::map({e("version", V::integer(7)), e("fanout", V::integer(4))})),
                   std::nullopt,
                   {}},
      // An L2 tag in another namespace is not L2: its params stay opaque.
      SpatialIndex{"tessal.lsh-l2", "l2", 3, 64, opaque(l2_params(1.0)), std::nullopt, {}},
  };
  for (const auto& r : records) {
    const auto bytes = r.to_canonical_cbor().value();
    const auto back = SpatialIndex::decode(bytes).value();
    EXPECT_EQ(back, r) << r.algorithm;
    // Equal values alone would not be enough: records are addressed by the hash of their bytes, so
    // encoding a decoded record must reproduce them exactly.
    EXPECT_EQ(back.to_canonical_cbor().value(), bytes) << r.algorithm;
  }

  // An empty parents array decodes to no parents and is not written back.
  const V tree = with(ivf_tree(ivf_params()), "parents", V::array({}));
  const auto bytes = encode_tree(tree);
  const auto decoded = SpatialIndex::decode(bytes).value();
  EXPECT_TRUE(decoded.parents.empty());
  // Such an object, decoded and encoded again, has other bytes and so another hash. Its address
  // therefore has to be taken from the bytes that were read.
  EXPECT_NE(decoded.to_canonical_cbor().value(), bytes);
}

TEST(SpatialIndexObject, DecodeTakesTheLaterOfARepeatedKey) {
  // The tree now holds bits twice, 1 from ivf_tree and then the appended 2.
  V tree = with(ivf_tree(ivf_params()), "bits", V::integer(2));
  EXPECT_EQ(SpatialIndex::decode(encode_tree(tree)).value().bits, 2u);
}

// Encoding validates as well, so a record assembled in memory with inconsistent fields yields an
// error and no bytes.
TEST(SpatialIndexObject, EncodeRefusals) {
  // bits is fixed at 4 so that the case varies dim, params and spec id alone; the case with zero
  // bits spells out its record in full.
  auto ivf = [](uint32_t dim, IvfCosineParams p, std::optional<Multihash> spec = std::nullopt) {
    return SpatialIndex{"kelvora.ivf-cosine", "cosine", dim, 4, std::move(p), spec, {}};
  };
  auto l2 = [](std::string metric, uint32_t bits, double width) {
    return SpatialIndex{"kelvora.lsh-l2", std::move(metric), 3, bits, LshL2Params{1, {}, width}, std::nullopt, {}};
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    SpatialIndex index;
    K kind;
    std::string text;
  };
  // A mismatch between the L2 tag and its params gives the same text from either side. For ivf(2,
  // {1, 2, {1, 0, 0}}) the centroids need 2 × 2 = 4 floats and have 3. The IMI case with dim 7 has
  // 3 floats per half, which is what 7 / 2 gives when rounded down, so it takes the separate
  // evenness check to refuse it. NaN is listed because a bare "width <= 0" comparison is false for
  // it.
  const Case cases[] = {
      {ivf(0, {1, 1, {}}), K::DimZero, "SpatialIndex Object `dim` must be ≥ 1"},
      {SpatialIndex{"kelvora.ivf-cosine", "cosine", 1, 0, IvfCosineParams{1, 1, {1}}, std::nullopt, {}}, K::BitsZero,
       "SpatialIndex Object `bits` must be ≥ 1"},
      {SpatialIndex{"kelvora.lsh-l2", "l2", 3, 64, LshCosineParams{}, std::nullopt, {}}, K::WrongType,
       "SpatialIndex Object field `lsh-l2 algorithm/params mismatch` had wrong CBOR type"},
      {SpatialIndex{"kelvora.lsh-cosine", "l2", 3, 64, LshL2Params{}, std::nullopt, {}}, K::WrongType,
       "SpatialIndex Object field `lsh-l2 algorithm/params mismatch` had wrong CBOR type"},
      {ivf(1, {2, 1, {1}}), K::VersionSpecMismatch,
       "SpatialIndex params v1 must omit embedding_spec_id and v2 must carry it"},
      {ivf(1, {1, 1, {1}}, spec_id()), K::VersionSpecMismatch,
       "SpatialIndex params v1 must omit embedding_spec_id and v2 must carry it"},
      {SpatialIndex{"kelvora.lsh-cosine", "cosine", 3, 4, LshCosineParams{2, {}, {}}, std::nullopt, {}},
       K::VersionSpecMismatch, "SpatialIndex params v1 must omit embedding_spec_id and v2 must carry it"},
      {ivf(1, {1, 0, {}}), K::IvfKZero, "`kelvora.ivf-cosine` `k` must be ≥ 1"},
      {ivf(2, {1, 2, {1, 0, 0}}), K::IvfCentroidLength, "`kelvora.ivf-cosine` centroids length must equal k × dim"},
      {SpatialIndex{"kelvora.imi-cosine", "cosine", 4, 4, ImiCosineParams{1, 0, {}, {}}, std::nullopt, {}},
       K::ImiKSubZero, "`kelvora.imi-cosine` `k_sub` must be ≥ 1"},
      {SpatialIndex{
           "kelvora.imi-cosine", "cosine", 7, 4, ImiCosineParams{1, 1, {1, 0, 0}, {1, 0, 0}}, std::nullopt, {}},
       K::ImiDimOdd, "`kelvora.imi-cosine` `dim` must be even (half-split convention)"},
      {SpatialIndex{"kelvora.imi-cosine", "cosine", 4, 4, ImiCosineParams{1, 1, {1, 0}, {1}}, std::nullopt, {}},
       K::ImiCentroidLength, "`kelvora.imi-cosine` centroids length must equal k_sub × dim/2"},
      {l2("cosine", 64, 1.0), K::WrongType, "SpatialIndex Object field `lsh-l2 metric/bits/width` had wrong CBOR type"},
      {l2("l2", 32, 1.0), K::WrongType, "SpatialIndex Object field `lsh-l2 metric/bits/width` had wrong CBOR type"},
      {l2("l2", 64, 0.0), K::WrongType, "SpatialIndex Object field `lsh-l2 metric/bits/width` had wrong CBOR type"},
      {l2("l2", 64, -1.0), K::WrongType, "SpatialIndex Object field `lsh-l2 metric/bits/width` had wrong CBOR type"},
      {l2("l2", 64, inf), K::WrongType, "SpatialIndex Object field `lsh-l2 metric/bits/width` had wrong CBOR type"},
      {l2("l2", 64, nan), K::WrongType, "SpatialIndex Object field `lsh-l2 metric/bits/width` had wrong CBOR type"},
  };
  for (const auto& c : cases) {
    const auto r = c.index.to_canonical_cbor();
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
  }
  // Opaque params have no version rule.
  SpatialIndex opaque{"x.unknown", "cosine", 1, 1, SpatialIndexParams::opaque(V::map({})), spec_id(), {}};
  EXPECT_TRUE(opaque.to_canonical_cbor().has_value());
}

TEST(SpatialIndexObject, DecodeRefusals) {
  // Has the right length of 33 bytes and a wrong tag, so decoding reports the tag and not the
  // length.
  const auto bad_tag = [] {
    std::vector<uint8_t> b(33, 0);
    b[0] = 0x1f;
    return b;
  }();
  // The smallest positive double. It is accepted at the end of this test, which places the lower
  // limit of the width just above zero.
  const double subnormal = std::numeric_limits<double>::denorm_min();
  struct Case {
    // A tree, not a typed record, because wrong CBOR types, unknown fields and missing fields
    // cannot be expressed in a SpatialIndex value.
    V tree;
    // Display text is compared here in place of the kind, since several causes share one kind and
    // differ in the field they name.
    std::string text;
  };
  // With dim and metric both missing, dim is the one named. A known key with a value of the wrong
  // type is often reported as an unknown field, as for dim given as text, while -1 and 2^32 are
  // integers outside u32 and get their own text. Appending without removing works for such cases
  // because the later entry is the one read. The L2 params map with seed twice and no version has
  // three entries like a valid one, so counting entries would not expose it.
  const Case cases[] = {
      {V::array({}), "SpatialIndex Object CBOR must be a map"},
      {without(ivf_tree(ivf_params()), "algorithm"), "SpatialIndex Object missing required field: algorithm"},
      {without(without(ivf_tree(ivf_params()), "dim"), "metric"), "SpatialIndex Object missing required field: dim"},
      {without(ivf_tree(ivf_params()), "params"), "SpatialIndex Object missing required field: params"},
      {with(without(ivf_tree(ivf_params()), "dim"), "dim", V::text("2")), "SpatialIndex Object has unknown field: dim"},
      {with(ivf_tree(ivf_params()), "dim", V::integer(-1)), "integer field out of u32 range"},
      {with(ivf_tree(ivf_params()), "bits", V::integer(int64_t{1} << 32)), "integer field out of u32 range"},
      {with(ivf_tree(ivf_params()), "comment", V::text("x")), "SpatialIndex Object has unknown field: comment"},
      {with(ivf_tree(ivf_params()), "parents", V::text("x")), "SpatialIndex Object has unknown field: parents"},
      {with(ivf_tree(ivf_params()), "parents", V::array({V::integer(1)})),
       "SpatialIndex Object field `parents[i] (not bytes)` had wrong CBOR type"},
      {with(ivf_tree(ivf_params()), "parents", V::array({V::bytes(spec_id().as_bytes()), V::bytes(bad_tag)})),
       "SpatialIndex Object parents[1] malformed: unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for "
       "BLAKE3-256)"},
      {with(ivf_tree(ivf_params()), "parents", V::array({V::bytes(std::vector<uint8_t>(3, 0x1e))})),
       "SpatialIndex Object parents[0] malformed: wrong multihash length: expected 33, got 3"},
      {with(ivf_tree(ivf_params()), "embedding_spec_id", V::text("x")),
       "SpatialIndex Object field `embedding_spec_id` had wrong CBOR type"},
      {with(ivf_tree(ivf_params()), "embedding_spec_id", V::bytes(bad_tag)),
       "invalid multihash: unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for BLAKE3-256)"},
      {with(ivf_tree(ivf_params()), "dim", V::integer(0)), "SpatialIndex Object `dim` must be ≥ 1"},
      {with(ivf_tree(ivf_params()), "bits", V::integer(0)), "SpatialIndex Object `bits` must be ≥ 1"},
      {with(ivf_tree(ivf_params()), "embedding_spec_id", V::bytes(spec_id().as_bytes())),
       "SpatialIndex params v1 must omit embedding_spec_id and v2 must carry it"},
      // lsh-cosine params
      {lsh_tree(V::array({})), "SpatialIndex Object field `params (lsh-cosine)` had wrong CBOR type"},
      {lsh_tree(with(without(lsh_params(), "seed"), "seed", V::bytes(std::vector<uint8_t>(31, 0)))),
       "SpatialIndex Object `seed` must be exactly 32 bytes"},
      {lsh_tree(with(without(lsh_params(), "seed"), "seed", V::text("seed"))),
       "SpatialIndex Object has unknown field: lsh-cosine params: `seed`"},
      {lsh_tree(with(lsh_params(), "explicit_hyperplanes", V::bytes(std::vector<uint8_t>(10, 0)))),
       "SpatialIndex Object field `explicit_hyperplanes (must be multiple of 4 bytes)` had wrong CBOR type"},
      {lsh_tree(with(lsh_params(), "nprobe", V::integer(3))),
       "SpatialIndex Object has unknown field: lsh-cosine params: `nprobe`"},
      {lsh_tree(without(lsh_params(), "version")), "SpatialIndex Object missing required field: lsh-cosine: version"},
      {lsh_tree(without(lsh_params(), "seed")), "SpatialIndex Object missing required field: lsh-cosine: seed"},
      {lsh_tree(with(without(lsh_params(), "version"), "version", V::integer(3))),
       "unsupported `kelvora.lsh-cosine` params version: 3 (expected 1 or 2)"},
      // ivf-cosine params
      {ivf_tree(V::integer(1)), "SpatialIndex Object field `params (ivf-cosine)` had wrong CBOR type"},
      {ivf_tree(with(ivf_params(), "nprobe", V::integer(8))),
       "SpatialIndex Object has unknown field: ivf-cosine params: `nprobe`"},
      {ivf_tree(with(without(ivf_params(), "k"), "k", V::text("2"))),
       "SpatialIndex Object has unknown field: ivf-cosine params: `k`"},
      {ivf_tree(with(without(ivf_params(), "centroids"), "centroids", V::bytes(std::vector<uint8_t>(6, 0)))),
       "SpatialIndex Object field `centroids (must be multiple of 4 bytes)` had wrong CBOR type"},
      {ivf_tree(without(ivf_params(), "version")), "SpatialIndex Object missing required field: ivf-cosine: version"},
      {ivf_tree(without(ivf_params(), "k")), "SpatialIndex Object missing required field: ivf-cosine: k"},
      {ivf_tree(without(ivf_params(), "centroids")),
       "SpatialIndex Object missing required field: ivf-cosine: centroids"},
      {ivf_tree(with(without(ivf_params(), "version"), "version", V::integer(0))),
       "unsupported `kelvora.ivf-cosine` params version: 0 (expected 1 or 2)"},
      {ivf_tree(with(without(ivf_params(), "k"), "k", V::integer(0))), "`kelvora.ivf-cosine` `k` must be ≥ 1"},
      {ivf_tree(with(without(ivf_params(), "k"), "k", V::integer(3))),
       "`kelvora.ivf-cosine` centroids length must equal k × dim"},
      // imi-cosine params
      {imi_tree(4, V::text("x")), "SpatialIndex Object field `params (imi-cosine)` had wrong CBOR type"},
      {imi_tree(7, imi_params(f32le({1, 0, 0}), f32le({1, 0, 0}))),
       "`kelvora.imi-cosine` `dim` must be even (half-split convention)"},
      {imi_tree(4, imi_params(f32le({1, 0, 0, 1}), f32le({1, 0, 0}))),
       "`kelvora.imi-cosine` centroids length must equal k_sub × dim/2"},
      {imi_tree(4, imi_params(f32le({1, 0, 0, 1}), std::vector<uint8_t>(5, 0))),
       "SpatialIndex Object field `centroids_low (must be multiple of 4 bytes)` had wrong CBOR type"},
      {imi_tree(4, without(imi_params(f32le({1, 0, 0, 1}), f32le({1, 0, 0, 1})), "centroids_low")),
       "SpatialIndex Object missing required field: imi-cosine: centroids_low"},
      {imi_tree(4, with(without(imi_params(f32le({}), f32le({})), "k_sub"), "k_sub", V::integer(0))),
       "`kelvora.imi-cosine` `k_sub` must be ≥ 1"},
      {imi_tree(4, with(imi_params(f32le({1, 0, 0, 1}), f32le({1, 0, 0, 1})), "k", V::integer(2))),
       "SpatialIndex Object has unknown field: imi-cosine params: `k`"},
      // lsh-l2 params: a closed map
      {l2_tree(V::array({})), "SpatialIndex Object field `lsh-l2 params` had wrong CBOR type"},
      {l2_tree(with(l2_params(1.0), "extra", V::integer(1))),
       "SpatialIndex Object field `lsh-l2 CLOSED params` had wrong CBOR type"},
      {l2_tree(with(without(l2_params(1.0), "version"), "seed", V::bytes(std::vector<uint8_t>(32, 0)))),
       "SpatialIndex Object field `lsh-l2 CLOSED params` had wrong CBOR type"},
      {l2_tree(with(without(l2_params(1.0), "version"), "version", V::integer(3))),
       "SpatialIndex Object field `lsh-l2 version` had wrong CBOR type"},
      {l2_tree(with(without(l2_params(1.0), "seed"), "seed", V::text("s"))),
       "SpatialIndex Object `seed` must be exactly 32 bytes"},
      {l2_tree(l2_params(0.0)), "SpatialIndex Object field `lsh-l2 width` had wrong CBOR type"},
      {l2_tree(l2_params(-0.0)), "SpatialIndex Object field `lsh-l2 width` had wrong CBOR type"},
      {l2_tree(l2_params(-1.0)), "SpatialIndex Object field `lsh-l2 width` had wrong CBOR type"},
      {l2_tree(l2_params(std::numeric_limits<double>::infinity())),
       "SpatialIndex Object field `lsh-l2 width` had wrong CBOR type"},
      {l2_tree(l2_params(std::numeric_limits<double>::quiet_NaN())),
       "SpatialIndex Object field `lsh-l2 width` had wrong CBOR type"},
      {l2_tree(with(without(l2_params(1.0), "bucket_width_f64le"), "bucket_width_f64le", V::bytes(f32le({1})))),
       "SpatialIndex Object field `lsh-l2 width` had wrong CBOR type"},
      {l2_tree(l2_params(1.0), "cosine"), "SpatialIndex Object field `lsh-l2 metric/bits` had wrong CBOR type"},
  };
  for (const auto& c : cases) {
    // The trees are well-formed CBOR and have to encode without error; what is wrong with them is
    // left for SpatialIndex::decode to find.
    const auto r = SpatialIndex::decode(encode_tree(c.tree));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
  }

  // Bytes the canonical decoder refuses, and the smallest positive width.
  const std::vector<uint8_t> truncated = {0xa5, 0x63, 0x64};
  // 0xa5 opens a map of five entries and 0x63 a text of three bytes, but one byte follows. The
  // CBOR layer fails before a field is looked at.
  EXPECT_EQ(SpatialIndex::decode(truncated).error().kind(), K::Cbor);
  EXPECT_EQ(SpatialIndex::decode(encode_tree(l2_tree(l2_params(subnormal)))).value().params.lsh_l2()->bucket_width,
            subnormal);
}

// Debug text nests the debug text of an inner error, prints kinds without data as a bare name, and
// gives the required 32 for a seed length error, not the length that was found.
TEST(SpatialIndexObject, ErrorDebugTexts) {
  EXPECT_EQ(SpatialIndexObjectError::unknown_field("dim").debug(), "UnknownField(\"dim\")");
  EXPECT_EQ(SpatialIndexObjectError::malformed_parent(2, MultihashError::unknown_algorithm_tag(31)).debug(),
            "MalformedParent(2, UnknownAlgorithmTag(31))");
  EXPECT_EQ(SpatialIndexObjectError::seed_length().debug(), "SeedLength(32)");
  EXPECT_EQ(SpatialIndexObjectError(K::IntegerOutOfRange).debug(), "IntegerOutOfRange");
  EXPECT_EQ(debug_string(lsh_l2::default_index(1, {}).params),
            "LshL2(LshL2Params { version: 1, seed: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0, 0, 0, 0], bucket_width: 1.0 })");
}

// Only what stands before the first dot may differ: "a.b.ivf-cosine" and "kelvora.b.ivf-cosine"
// both leave "b.ivf-cosine". An empty namespace counts as none, so ".x" equals "x". What remains
// must match in full, which keeps "ivf-cosine2" apart from "ivf-cosine".
TEST(SpatialIndexObject, AlgorithmNamesCompareWithoutNamespace) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"kelvora.ivf-cosine", "tessal.ivf-cosine", true},
      {"kelvora.ivf-cosine", "ivf-cosine", true},
      {"ivf-cosine", "ivf-cosine", true},
      {"kelvora.ivf-cosine", "kelvora.imi-cosine", false},
      {"a.b.ivf-cosine", "kelvora.b.ivf-cosine", true},
      {"kelvora.ivf-cosine", "kelvora.ivf-cosine2", false},
      {"", "", true},
      {".x", "x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(algorithm_name_eq(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace spatial_index_test
}  // namespace kelvora

namespace kelvora {
namespace assigner {

using AK = SpatialKeyAssigner::Kind;

// Turns keys into strings of 0 and 1, so that a failed comparison shows the bits.
std::vector<std::string> texts(const std::vector<SpatialKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.to_base2());
  return out;
}

std::string bin_text(int64_t bin) { return lsh_l2::bin_key(bin).to_base2(); }

// A seed whose offset draw u has its low 12 bits zero, so with width 1 the
// offset u / 2^32 has 20 fraction bits and a float query can place the bin
// position b exactly.
std::array<uint8_t, 32> exact_offset_seed() {
  std::array<uint8_t, 32> s{};
  s[0] = 0xb7;
  s[1] = 0x0d;
  return s;
}

// default_index sets the width itself, so the params are replaced as a whole, and version and seed
// have to be given again along with the new width.
SpatialIndex l2_index(uint32_t dim, const std::array<uint8_t, 32>& seed, double width = 1.0) {
  auto index = lsh_l2::default_index(dim, seed);
  index.params = LshL2Params{1, seed, width};
  return index;
}

// A dim-1 L2 assigner's projection is ±1: the float giving b = position.
float query_at(const LshL2Assigner& a, double position) {
  // Inverts b = (p · x + offset) / width. As p is 1 or -1, multiplying by it is the same as
  // dividing. With p = -1, offset 0.25 and width 1, position 10.5 gives x = -10.25, and 10.25 +
  // 0.25 is 10.5 again.
  return static_cast<float>((position * a.bucket_width() - a.offset()) * a.projection()[0]);
}

// Fixes the numbers derived from a seed, because stored keys depend on them: another projection or
// offset would put the same vector into another bin.
TEST(LshL2, ZeroSeedProjectionOffsetAndKeysAreFixed) {
  // Computed independently from the RFC 8439 zero-key keystream.
  const auto a = LshL2Assigner::from_index(lsh_l2::default_index(3, {})).value();
  // Hexadecimal literals name the doubles exactly, and the comparison has no tolerance. The three
  // values form a unit vector: their squares, about 0.338, 0.626 and 0.035, add up to 1.
  EXPECT_EQ(a.projection(), (std::vector<double>{-0x1.29c1972384a2dp-1, -0x1.953580c28d0a4p-1, -0x1.818eb2c65584cp-3}));
  EXPECT_EQ(a.offset(), 0x1.45ec3298p-3);
  // The dot product is about -2.729. Adding the offset of about 0.159 and dividing by width 1
  // gives -2.570.
  EXPECT_EQ(a.bin(std::vector<float>{1, 2, 3}).value(), -0x1.48f72485d7b6bp+1);
  struct Case {
    std::vector<float> v;
    int64_t bin;
  };
  // The bin is the floor of that position, so -2.570 falls into -3, not -2. The second vector
  // lands at about 3.053, in bin 3. The zero vector is valid for L2 and lands on the offset,
  // 0.159, in bin 0, whereas the cosine assigners refuse it.
  const Case cases[] = {{{1, 2, 3}, -3}, {{-10.5f, 4, 0.25f}, 3}, {{0, 0, 0}, 0}};
  const auto via_dispatch = SpatialKeyAssigner::from_index(lsh_l2::default_index(3, {})).value();
  for (const auto& c : cases) {
    EXPECT_EQ(a.assign(c.v).value().to_base2(), bin_text(c.bin));
    EXPECT_EQ(via_dispatch.assign(c.v).value().to_base2(), bin_text(c.bin));
  }
  // Keys sort as their bins: bin 0 is 1 then 63 zeros, bin -1 is 0 then 63 ones.
  EXPECT_EQ(bin_text(0), "1" + std::string(63, '0'));
  // The key is the bin shifted up by 2^63 and written as 64 unsigned bits, which flips the sign
  // bit. Bin -1 becomes 2^63 - 1, just below the key of bin 0.
  EXPECT_EQ(bin_text(-1), "0" + std::string(63, '1'));
  EXPECT_LT(bin_text(-3), bin_text(0));

  // A second assigner built from the same record has to agree exactly, so that a writer and a
  // later reader compute the same keys.
  const auto again = LshL2Assigner::from_index(lsh_l2::default_index(3, {})).value();
  EXPECT_EQ(again.projection(), a.projection());
  EXPECT_EQ(again.offset(), a.offset());
}

// The first probe is the bin that holds the query. Further ones alternate between the sides by the
// distance from the query to the nearest edge of the bin.
TEST(LshL2, ProbesWalkOutwardByDistance) {
  const auto a = LshL2Assigner::from_index(l2_index(1, exact_offset_seed())).value();
  struct Case {
    double position;
    size_t probes;
    std::vector<int64_t> bins;
  };
  // Position 10.75 lies in bin 10. The edge of bin 11 is 0.25 away, that of bin 9 is 0.75 away and
  // that of bin 12 is 1.25 away, which gives 10, 11, 9, 12. For -2.25 the holding bin is -3, and
  // bin -2 starts 0.25 above the query.
  const Case cases[] = {
      {10.5, 0, {}},
      {10.5, 1, {10}},
      {10.5, 3, {10, 9, 11}},            // equal distances: the lower bin first
      {10.75, 4, {10, 11, 9, 12}},       // distances 0.25, 0.75, 1.25
      {-2.25, 5, {-3, -2, -4, -1, -5}},  // distances 0.25, 0.75, 1.25, 1.75
  };
  for (const auto& c : cases) {
    const std::vector<float> q = {query_at(a, c.position)};
    // Exact equality is needed: if the float query were rounded, the tie at 10.5 would no longer
    // be a tie and the expected order would not apply.
    ASSERT_EQ(a.bin(q).value(), c.position);
    std::vector<std::string> expected;
    for (int64_t b : c.bins) expected.push_back(bin_text(b));
    EXPECT_EQ(texts(a.probe_keys(q, c.probes).value()), expected) << c.position;
  }
  // probe_count 0 is the empty list even for a query that cannot be binned.
  EXPECT_TRUE(a.probe_keys(std::vector<float>{1, 2}, 0).value().empty());
}

// Goes to both ends of the signed 64-bit range, where a step outward would overflow. Beyond the
// ends assign gives an error, and at the ends the probe walk continues on the side that is left.
TEST(LshL2, BinRangeEndsAreCheckedNeverWrapped) {
  const auto a = LshL2Assigner::from_index(l2_index(1, exact_offset_seed())).value();
  // Multiplying the query by the projection's sign makes the dot product positive whichever sign
  // the seed gave.
  const float sign = static_cast<float>(a.projection()[0]);

  // b = 2^63 is outside; b = -2^63 is the lowest bin, with no lower neighbour.
  EXPECT_EQ(a.assign(std::vector<float>{sign * 0x1p63f}).error(), "projected bin outside signed 64-bit range");
  // Doubles near 2^63 are at least 1024 apart, so adding the small offset changes nothing and the
  // position is exactly the lowest bin.
  const std::vector<float> lowest = {-sign * 0x1p63f};
  EXPECT_EQ(a.assign(lowest).value().to_base2(), std::string(64, '0'));
  // With nothing below, the three probes are the lowest bin and the two above it.
  EXPECT_EQ(texts(a.probe_keys(lowest, 3).value()),
            (std::vector<std::string>{std::string(64, '0'), std::string(63, '0') + "1", std::string(62, '0') + "10"}));

  // b = 2^63 - 2048: 2047 bins above, the last of them 2^63 - 1 (all ones).
  const auto top = LshL2Assigner::from_index(l2_index(1, exact_offset_seed(), std::nextafter(0.5, 1.0))).value();
  // The width is 0.5 × (1 + 2^-52), so 2^62 divided by it rounds to 2^63 × (1 - 2^-52) = 2^63 -
  // 2048. A width of exactly 0.5 would give 2^63, which is already out of range.
  const std::vector<float> high = {static_cast<float>(top.projection()[0]) * 0x1p62f};
  ASSERT_EQ(top.bin(high).value(), 0x1p63 - 2048);
  // 5000 is more than the upper side can supply. The holding bin and the 2047 above it make 2048,
  // so the other 2952 have to come from below.
  const auto probes = texts(top.probe_keys(high, 5000).value());
  ASSERT_EQ(probes.size(), 5000u);
  EXPECT_EQ(std::count(probes.begin(), probes.end(), std::string(64, '1')), 1);
  // The lowest bin would appear if the upward walk wrapped from 2^63 - 1 to -2^63.
  EXPECT_EQ(std::count(probes.begin(), probes.end(), std::string(64, '0')), 0);
  // As many distinct keys as probes means that no bin is returned twice once one side has run out.
  EXPECT_EQ(std::set<std::string>(probes.begin(), probes.end()).size(), probes.size());
}

// An enormous probe_count is not an error. The result stops at a budget counted in key bits, here
// kMaxProbeKeyBits divided by the 64 bits of an L2 key.
TEST(LshL2, ProbeCountNeverSizesMemory) {
  const auto a = LshL2Assigner::from_index(l2_index(1, exact_offset_seed())).value();
  const auto probes = a.probe_keys(std::vector<float>{0.0f}, std::numeric_limits<size_t>::max()).value();
  EXPECT_EQ(probes.size(), kMaxProbeKeyBits / 64);
}

// A wrong dimension and a NaN component share one text. assign returns its error as a plain
// string, while probe_keys returns an error object that has both display and debug text.
TEST(LshL2, QueryRefusals) {
  const auto a = SpatialKeyAssigner::from_index(lsh_l2::default_index(2, {})).value();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(a.assign(std::vector<float>{1}).error(), "L2 index: vector dimension or nonfinite component");
  EXPECT_EQ(a.assign(std::vector<float>{1, nan}).error(), "L2 index: vector dimension or nonfinite component");
  EXPECT_EQ(a.probe_keys(std::vector<float>{1, 2, 3}, 2, 1).error().display(),
            "L2 index: vector dimension or nonfinite component");
  EXPECT_EQ(a.probe_keys(std::vector<float>{1, 2, 3}, 2, 1).error().debug(),
            "L2(\"vector dimension or nonfinite component\")");
}

// The three cosine tags are matched with the namespace ignored. The L2 tag is matched in full,
// which is why "tessal.lsh-l2" is missing here and turns up among the build failures.
TEST(SpatialKeyAssigner, DispatchesByTag) {
  const ImiCosineParams imi_params{1, 2, {1, 0, 0, 1}, {1, 0, 0, 1}};
  struct Case {
    SpatialIndex index;
    AK kind;
  };
  const Case cases[] = {
      {lsh_l2::default_index(4, {}), AK::L2},
      {lsh_cosine::default_index(4, 20, {}), AK::Lsh},
      {SpatialIndex{"tessal.lsh-cosine", "cosine", 4, 20, LshCosineParams{}, {}, {}}, AK::Lsh},
      {SpatialIndex{"ivf-cosine", "cosine", 2, 1, IvfCosineParams{1, 2, {1, 0, 0, 1}}, {}, {}}, AK::Ivf},
      {SpatialIndex{"tessal.ivf-cosine", "cosine", 2, 1, IvfCosineParams{1, 2, {1, 0, 0, 1}}, {}, {}}, AK::Ivf},
      {SpatialIndex{"kelvora.imi-cosine", "cosine", 4, 2, imi_params, {}, {}}, AK::Imi},
  };
  for (const auto& c : cases) {
    const auto a = SpatialKeyAssigner::from_index(c.index).value();
    EXPECT_EQ(a.kind(), c.kind) << c.index.algorithm;
    EXPECT_EQ(a.dim(), c.index.dim);
    // The writer's builder has to choose the same assigner as the query side, or stored keys and
    // probed keys would not meet.
    EXPECT_EQ(spatial_index::build_assigner(c.index).value().kind(), c.kind);
  }
  EXPECT_EQ(SpatialKeyAssigner::from_index(lsh_l2::default_index(4, {})).value().key_bits(), 64u);
}

// Both builders refuse the same records with different wording. For cosine failures build_assigner
// puts the algorithm in front, as in "lsh: ", while from_index leaves the text bare; L2 failures
// carry "L2 index: " on both sides.
TEST(SpatialKeyAssigner, BuildFailuresOnBothSides) {
  // Starts from a valid default record and applies one edit, so the refusal can be traced to that
  // edit alone.
  auto l2_with = [](auto edit) {
    auto index = lsh_l2::default_index(3, {});
    edit(index);
    return index;
  };
  struct Case {
    SpatialIndex index;
    std::string query_text;   // SpatialKeyAssigner::from_index
    std::string writer_text;  // spatial_index::build_assigner
  };
  // These records go to the builders without having been encoded, so the builders must apply the
  // record rules themselves, as the L2 cases with version 2 and with width 0 show. The last case
  // needs k_sub × dim/2 = 2 × 2 = 4 floats per half and has 2 in the low one.
  const Case cases[] = {
      {SpatialIndex{"tessal.lsh-l2", "l2", 3, 64, SpatialIndexParams::opaque(CborValue::map({})), {}, {}},
       "unsupported spatial-key algorithm: tessal.lsh-l2", "unsupported SpatialIndex algorithm: tessal.lsh-l2"},
      {SpatialIndex{"kelvora.hnsw", "cosine", 3, 8, SpatialIndexParams{}, {}, {}},
       "unsupported spatial-key algorithm: kelvora.hnsw", "unsupported SpatialIndex algorithm: kelvora.hnsw"},
      {l2_with([](SpatialIndex& i) { i.params = LshCosineParams{}; }), "L2 index: wrong params",
       "L2 index: wrong params"},
      {l2_with([](SpatialIndex& i) { i.bits = 32; }), "L2 index: algorithm/metric/dimension/key width mismatch",
       "L2 index: algorithm/metric/dimension/key width mismatch"},
      {l2_with([](SpatialIndex& i) { i.metric = "cosine"; }), "L2 index: algorithm/metric/dimension/key width mismatch",
       "L2 index: algorithm/metric/dimension/key width mismatch"},
      // A stored dim never sizes the projection table unchecked.
      {l2_with([](SpatialIndex& i) { i.dim = (1u << 29) + 1; }),
       "L2 index: tables for dim 536870913 and bits 64 exceed the 256 MiB assigner cap",
       "L2 index: tables for dim 536870913 and bits 64 exceed the 256 MiB assigner cap"},
      {l2_with([](SpatialIndex& i) {
         i.params = LshL2Params{2, {}, 1.0};
       }),
       "L2 index: SpatialIndex params v1 must omit embedding_spec_id and v2 must carry it",
       "L2 index: SpatialIndex params v1 must omit embedding_spec_id and v2 must carry it"},
      {l2_with([](SpatialIndex& i) {
         i.params = LshL2Params{1, {}, 0.0};
       }),
       "L2 index: SpatialIndex Object field `lsh-l2 metric/bits/width` had wrong CBOR type",
       "L2 index: SpatialIndex Object field `lsh-l2 metric/bits/width` had wrong CBOR type"},
      {lsh_cosine::default_index(0, 20, {}), "dim must be ≥ 1", "lsh: dim must be ≥ 1"},
      {SpatialIndex{"kelvora.ivf-cosine", "cosine", 2, 40, IvfCosineParams{1, 2, {1, 0, 0, 1}}, {}, {}},
       "bits=40 exceeds the 32-bit centroid ids it encodes", "ivf: bits=40 exceeds the 32-bit centroid ids it encodes"},
      {SpatialIndex{"kelvora.imi-cosine", "cosine", 4, 2, ImiCosineParams{1, 2, {1, 0, 0, 1}, {1, 0}}, {}, {}},
       "low-half centroid length mismatch: expected 4, got 2",
       "imi: low-half centroid length mismatch: expected 4, got 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpatialKeyAssigner::from_index(c.index).error().display(), c.query_text);
    EXPECT_EQ(spatial_index::build_assigner(c.index).error(), c.writer_text);
  }
  EXPECT_EQ(SpatialKeyAssigner::from_index(lsh_cosine::default_index(0, 20, {})).error().debug(), "Lsh(DimZero)");
}

// A small stored object can name tables of gigabytes; every assigner refuses
// tables above 256 MiB (panel padding included) before allocating them.
TEST(SpatialKeyAssigner, TablesAboveTheCapAreRefusedBeforeAllocating) {
  const std::array<uint8_t, 32> seed{7};
  struct Case {
    const char* name;
    SpatialIndex index;
    // The encoded size shows how little input is needed: 136 bytes are enough to name the L2
    // tables of the first case.
    size_t stored_len;  // of the encoded object; 0: not checked
    std::string query_debug;
    std::string writer_text;
  };
  // At dim 2^25 + 1 a single f64 per dimension already takes 256 MiB and 8 bytes. LSH with dim
  // 2^24 and 64 bits needs 2^30 floats, or 4 GiB. For dim 2^22 one row is just 16 MiB, so the
  // refusal shows that the size padded to 16 rows is what counts. The two IMI halves are 8 MiB
  // each before padding.
  const Case cases[] = {
      // Two f64 tables of dim, 8 GiB, before the cap.
      {"l2 dim 2^29", lsh_l2::default_index(1u << 29, seed), 136,
       R"(L2("tables for dim 536870912 and bits 64 exceed the 256 MiB assigner cap"))",
       "L2 index: tables for dim 536870912 and bits 64 exceed the 256 MiB assigner cap"},
      {"l2 dim 2^25 + 1", lsh_l2::default_index((1u << 25) + 1, seed), 0,
       R"(L2("tables for dim 33554433 and bits 64 exceed the 256 MiB assigner cap"))",
       "L2 index: tables for dim 33554433 and bits 64 exceed the 256 MiB assigner cap"},
      // 2^30 f32 values: within the old 4 GiB cap.
      {"lsh dim 2^24 bits 64", lsh_cosine::default_index(1u << 24, 64, seed), 116,
       "Lsh(TableBudget { dim: 16777216, bits: 64, allocation_failed: false })",
       "lsh: tables for dim 16777216 and bits 64 exceed the 256 MiB assigner cap"},
      // One hyperplane is padded to a panel of 16 rows.
      {"lsh dim 2^22 bits 1", lsh_cosine::default_index(1u << 22, 1, seed), 0,
       "Lsh(TableBudget { dim: 4194304, bits: 1, allocation_failed: false })",
       "lsh: tables for dim 4194304 and bits 1 exceed the 256 MiB assigner cap"},
      {"ivf k 1 dim 2^22",
       SpatialIndex{"kelvora.ivf-cosine",
                    "cosine",
                    1u << 22,
                    1,
                    IvfCosineParams{1, 1, std::vector<float>(size_t{1} << 22, 1.0f)},
                    {},
                    {}},
       0, "Ivf(TableBudget { dim: 4194304, bits: 1, allocation_failed: false })",
       "ivf: tables for dim 4194304 and bits 1 exceed the 256 MiB assigner cap"},
      {"imi k_sub 1 dim 2^22",
       SpatialIndex{
           "kelvora.imi-cosine",
           "cosine",
           1u << 22,
           1,
           ImiCosineParams{1, 1, std::vector<float>(size_t{1} << 21, 1.0f), std::vector<float>(size_t{1} << 21, 1.0f)},
           {},
           {}},
       0, "Imi(TableBudget { dim: 4194304, bits: 1, allocation_failed: false })",
       "imi: tables for dim 4194304 and bits 1 exceed the 256 MiB assigner cap"},
  };
  for (const auto& c : cases) {
    SpatialIndex index = c.index;
    if (c.stored_len != 0) {
      const std::vector<uint8_t> stored = index.to_canonical_cbor().value();
      EXPECT_EQ(stored.size(), c.stored_len) << c.name;
      // Continues with the decoded record. Decoding accepts such a dim, so it falls to the
      // assigner to refuse the table size.
      index = SpatialIndex::decode(stored).value();
    }
    EXPECT_EQ(SpatialKeyAssigner::from_index(index).error().debug(), c.query_debug) << c.name;
    EXPECT_EQ(spatial_index::build_assigner(index).error(), c.writer_text) << c.name;
  }
}

// Errors from assign are strings that start with the algorithm's short name. Errors from
// probe_keys are objects that keep the algorithm as their kind and print the cosine text without
// that prefix.
TEST(SpatialKeyAssigner, AssignAndProbeErrorsCarryTheAlgorithm) {
  const auto lsh = SpatialKeyAssigner::from_index(lsh_cosine::default_index(3, 8, {})).value();
  // Has two centroids, so the request for 5 probes at the end of this test returns 2 keys, all
  // there are.
  const auto ivf = SpatialKeyAssigner::from_index(
                       SpatialIndex{"kelvora.ivf-cosine", "cosine", 2, 1, IvfCosineParams{1, 2, {1, 0, 0, 1}}, {}, {}})
                       .value();
  const ImiCosineParams imi_params{1, 2, {1, 0, 0, 1}, {1, 0, 0, 1}};
  const auto imi =
      SpatialKeyAssigner::from_index(SpatialIndex{"kelvora.imi-cosine", "cosine", 4, 2, imi_params, {}, {}}).value();
  // A zero vector has no direction, so it is an easy input that all three cosine assigners refuse.
  const std::vector<float> zero3(3, 0.0f), zero2(2, 0.0f), zero4(4, 0.0f);
  EXPECT_EQ(lsh.assign(zero3).error(), "lsh: vector norm is zero (cannot normalize)");
  EXPECT_EQ(ivf.assign(zero2).error(), "ivf: vector norm is zero (cannot normalize)");
  EXPECT_EQ(imi.assign(zero4).error(), "imi: vector norm is zero (cannot normalize)");
  // The batch call fails as a whole with the text of its failing vector.
  const std::span<const float> many[] = {zero4};
  EXPECT_EQ(imi.assign_many(many).error(), "imi: vector norm is zero (cannot normalize)");

  EXPECT_EQ(lsh.probe_keys(zero3, 0, 1).error().kind(), SpatialKeyAssignerError::Kind::Lsh);
  // source gives access to the wrapped CosineError, which names its algorithm as well.
  EXPECT_EQ(lsh.probe_keys(zero3, 0, 1).error().source<CosineError>()->algorithm(), CosineAlgorithm::Lsh);
  // The vector is zero here too, yet the probe count is what gets reported: IVF checks it before
  // the norm. The count is the second argument of probe_keys and the Hamming distance the third.
  EXPECT_EQ(ivf.probe_keys(zero2, 0, 0).error().debug(), "Ivf(ProbeCountZero)");
  EXPECT_EQ(imi.probe_keys(zero4, 1, 0).error().display(), "vector norm is zero (cannot normalize)");
  // max_hamming_distance is read by Lsh only.
  EXPECT_EQ(ivf.probe_keys(std::vector<float>{1, 0}, 5, 9).value().size(), 2u);
}

// The assigners share one error type; the algorithm it carries picks the
// texts that differ between them, and takes part in equality.
TEST(CosineError, TextsFollowTheAlgorithm) {
  using A = CosineAlgorithm;
  using K = CosineError::Kind;
  struct Case {
    CosineError error;
    std::string display;
    std::string debug;
  };
  // Two bits hold 4 ids, too few for k = 5. For IMI the ids number the cells: k_sub 3 gives 3 × 3
  // = 9 cells, and 3 bits hold 8, so at least 4 are needed. Debug text does not name the
  // algorithm, though its fields can depend on it, such as k for IVF and k_sub for IMI.
  const Case cases[] = {
      {CosineError(A::Lsh, K::ProbeCountZero), "probe_count must be ≥ 1 (use 1 for exact-key match)", "ProbeCountZero"},
      {CosineError(A::Ivf, K::ProbeCountZero), "probe_count must be ≥ 1", "ProbeCountZero"},
      {CosineError(A::Imi, K::ProbeCountZero), "probe_count must be ≥ 1", "ProbeCountZero"},
      {CosineError(A::Lsh, K::NumericOverflow),
       "intermediate f32 computation produced NaN/inf (overflow on huge magnitudes)", "NumericOverflow"},
      {CosineError(A::Imi, K::NumericOverflow), "intermediate f32 computation produced NaN/inf", "NumericOverflow"},
      {CosineError(A::Lsh, K::TableTooLarge), "hyperplane table size would exceed cap (dim × bits × 4 > 4 GiB)",
       "TableTooLarge"},
      {CosineError(A::Ivf, K::TableTooLarge), "centroid table size would exceed cap (k × dim × 4 > 4 GiB)",
       "TableTooLarge"},
      {CosineError(A::Imi, K::TableTooLarge), "centroid table size exceeds cap (k_sub × dim/2 × 4 > 4 GiB)",
       "TableTooLarge"},
      {CosineError(A::Imi, K::ParamsShape), "SpatialIndex params shape doesn't match `kelvora.imi-cosine`",
       "ParamsShape"},
      {CosineError::algorithm_mismatch(A::Lsh, "x.y"), "expected algorithm `kelvora.lsh-cosine`, got `x.y`",
       "AlgorithmMismatch(\"x.y\")"},
      {CosineError::bits_too_narrow(A::Ivf, 2, 5), "bits=2 too narrow to encode k=5 centroid ids",
       "BitsTooNarrow { bits: 2, k: 5 }"},
      {CosineError::bits_too_narrow(A::Imi, 3, 3), "bits=3 too narrow to encode k_sub²=9 cells (need ≥ 4)",
       "BitsTooNarrow { k_sub: 3, bits: 3 }"},
      {CosineError::bits_too_wide(A::Ivf, 33), "bits=33 exceeds the 32-bit centroid ids it encodes", "BitsTooWide(33)"},
      {CosineError::bits_too_wide(A::Imi, 33), "bits=33 exceeds the 32-bit cell ids it encodes", "BitsTooWide(33)"},
      {CosineError::centroid_length(6, 5), "centroid array length mismatch: expected 6, got 5",
       "CentroidLength { expected: 6, actual: 5 }"},
      {CosineError::centroid_length(imi_cosine::Half::Low, 4, 3),
       "low-half centroid length mismatch: expected 4, got 3",
       "CentroidLength { half: \"low\", expected: 4, actual: 3 }"},
      {CosineError::centroid_non_finite(1), "centroid 1 contains NaN or infinity", "CentroidNonFinite(1)"},
      {CosineError::centroid_non_finite(imi_cosine::Half::High, 1), "high-half centroid 1 contains NaN or infinity",
       "CentroidNonFinite { half: \"high\", row: 1 }"},
      {CosineError::centroid_zero_norm(2), "centroid 2 has zero norm", "CentroidZeroNorm(2)"},
      {CosineError::table_budget(A::Lsh, 16777216, 64, false),
       "tables for dim 16777216 and bits 64 exceed the 256 MiB assigner cap",
       "TableBudget { dim: 16777216, bits: 64, allocation_failed: false }"},
      {CosineError::hamming_unsupported(3), "max_hamming_distance 3 not supported (v0 supports 1 or 2)",
       "HammingUnsupported(3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(CosineError(A::Ivf, K::ZeroNorm), CosineError(A::Ivf, K::ZeroNorm));
  // Same kind, different algorithm: unequal, because the two can stand for different texts.
  EXPECT_NE(CosineError(A::Ivf, K::ZeroNorm), CosineError(A::Imi, K::ZeroNorm));
  // The numbers an error carries are compared as well, here an actual dimension of 5 against 6.
  EXPECT_NE(CosineError::wrong_dim(A::Lsh, 4, 5), CosineError::wrong_dim(A::Lsh, 4, 6));
  // This factory takes no algorithm argument; the error it makes belongs to LSH.
  EXPECT_EQ(CosineError::retry_budget(3).algorithm(), A::Lsh);
}

}  // namespace assigner
}  // namespace kelvora
