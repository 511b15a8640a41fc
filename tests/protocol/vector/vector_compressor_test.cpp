/*
 * Checks how a vector compressor record is written as canonical CBOR, read back and used to code
 * vectors. Small helpers build a valid CborValue tree, swap or drop one key and encode the result,
 * so the decoder can be given malformed records without going through the writer. The decode tests
 * fix what is accepted, which fault is reported when several are present, and the exact message.
 * The coding tests at the end run vectors through the raw and unknown algorithms, where a wrong
 * input size is reported ahead of an unsupported operation.
 */
#include "protocol/vector/vector_compressor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/endian.h"
#include "core/object_key.h"
#include "support/test_bytes.h"

namespace kelvora {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of VectorCompressor. Failed comparisons then print debug_string(v).
static void PrintTo(const VectorCompressor& v, std::ostream* os) { *os << debug_string(v); }

namespace vector_compressor_test {

using test::to_hex;
using V = CborValue;
using K = VectorCompressorError::Kind;

V::Map::value_type e(std::string key, V value) { return {V::text(std::move(key)), std::move(value)}; }

std::vector<uint8_t> encode_tree(const V& tree) { return cbor::to_canonical_vec(tree).value(); }

// Takes the tree by value, so a shared base such as raw or rabitq in the refusal test stays
// unchanged. The old entry is erased before the new one is appended; otherwise replacing "dim"
// would leave two "dim" keys and test duplicates instead of the value. The tree must be a map, and
// key may be moved only after erase_if has finished comparing with it.
V with(V map, std::string key, V value) {
  auto& m = *map.as_map();
  std::erase_if(m, [&](const auto& p) { return p.first.as_text() != nullptr && *p.first.as_text() == key; });
  m.push_back(e(std::move(key), std::move(value)));
  return map;
}
// The tree must be a map whose keys are text, because the key pointer is dereferenced directly.
// Dropping a key that is absent leaves the tree as it was.
V without(V map, std::string_view key) {
  std::erase_if(*map.as_map(), [&](const auto& p) { return *p.first.as_text() == key; });
  return map;
}

// dim and code_bytes are independent arguments, so a caller can make them disagree on purpose.
// params may be any CBOR value, not just a map, which the wrong-type and unknown-algorithm cases
// use.
V top(std::string algorithm, uint64_t dim, uint64_t code_bytes, V params) {
  return V::map({e("algorithm", V::text(std::move(algorithm))), e("metric", V::text("cosine")),
                 e("dim", V::integer(dim)), e("code_bytes", V::integer(code_bytes)),
                 e("supports_decode", V::boolean(true)), e("params", std::move(params))});
}
V raw_params() { return V::map({e("version", V::integer(1))}); }
// The codebook length is given in bytes and not derived from m and k, so that it can be made
// wrong. A consistent length is m × k × (dim / m) × 4: for dim 8, m 2, k 4 that is 2 × 4 × 4 × 4 =
// 128, and for dim 512, m 64, k 256 it is 64 × 256 × 8 × 4 = 524288.
V pq_params(uint64_t m, uint64_t k, size_t codebook_bytes) {
  return V::map({e("version", V::integer(1)), e("m", V::integer(m)), e("k", V::integer(k)),
                 e("codebooks", V::bytes(std::vector<uint8_t>(codebook_bytes, 0))),
                 e("training_seed", V::bytes(std::vector<uint8_t>(32, 9)))});
}
// Without correction the flag's key is left out, not written as false. The decoder has to accept
// both forms, and the explicit false is added by hand where it is needed.
V rabitq_params(uint64_t bits, bool correction) {
  V p = V::map({e("version", V::integer(1)), e("bits_per_dim", V::integer(bits)),
                e("rotation_seed", V::bytes(std::vector<uint8_t>(32, 5)))});
  if (correction) p = with(std::move(p), "with_correction_factors", V::boolean(true));
  return p;
}
// dim 8, m 2, k 4: codebooks of 2 × 4 × 4 values.
V pq_tree(V params) { return top("kelvora.pq-cosine", 8, 2, std::move(params)); }
// The 17 fits 1 bit per dimension with correction factors: 100 bits round up to 13 bytes, and the
// factors add 4. Other settings need code_bytes replaced, such as 13 without factors or 25 for 2
// bits (200 / 8).
V rabitq_tree(V params) { return top("kelvora.rabitq-cosine", 100, 17, std::move(params)); }

// code_bytes comes from the library's own length function, so the record agrees with its
// parameters. The result is dereferenced unchecked, so dim and bits must be a combination that
// function accepts.
VectorCompressor rabitq_compressor(uint32_t dim, uint32_t bits, bool correction) {
  RabitqParams p{.version = 1, .rotation_seed = {}, .bits_per_dim = bits, .with_correction_factors = correction};
  return VectorCompressor{.algorithm = std::string(kRabitqCosineAlgorithm),
                          .metric = "cosine",
                          .dim = dim,
                          .code_bytes = *vector_compressor::rabitq_code_length(dim, p),
                          .supports_decode = true,
                          .params = p};
}

// The compressor the publishing function builds for dim 512 with its
// defaults (zero seed, 1 bit, correction factors): its exact bytes.
TEST(VectorCompressorObject, PublishedRabitqDefaultHasFixedBytes) {
  // The bytes are pinned because the object key below is made from their hash: a different key
  // order or integer width would give the same record another address.
  const auto bytes = rabitq_compressor(512, 1, true).to_canonical_cbor().value();
  EXPECT_EQ(bytes.size(), 188u);
  EXPECT_EQ(to_hex(bytes),
            "a66364696d190200666d657472696366636f73696e6566706172616d73a46776657273696f6e01"
            "6c626974735f7065725f64696d016d726f746174696f6e5f736565645820"
            "0000000000000000000000000000000000000000000000000000000000000000"
            "77776974685f636f7272656374696f6e5f666163746f7273f5"
            "69616c676f726974686d756b656c766f72612e7261626974712d636f73696e65"
            "6a636f64655f62797465731844"
            "6f737570706f7274735f6465636f6465f5");
  const auto decoded = VectorCompressor::decode(bytes).value();
  // 512 dimensions at 1 bit take 64 bytes, and the correction factors add 4.
  EXPECT_EQ(decoded.code_bytes, 68u);
  EXPECT_EQ(decoded, rabitq_compressor(512, 1, true));
  // The 18 characters are exactly the directory prefix with its slash; the hash that follows is
  // not compared.
  EXPECT_EQ(ObjectKey::vector_compressor(Multihash::hash_bytes(bytes)).to_path().substr(0, 18), "vector-compressor/");
}

TEST(VectorCompressorObject, EveryFormRoundTripsToTheSameBytes) {
  // With dim 4 and m 2 a subspace has 2 values, so the codebooks hold 2 × 3 × 2 = 12 floats. They
  // run from -5.5 to 5.5, all different, so a swapped or dropped value would show up.
  PqParams pq{.version = 1, .m = 2, .k = 3, .codebooks = {}, .training_seed = {}};
  for (int i = 0; i < 2 * 3 * 2; ++i) pq.codebooks.push_back(static_cast<float>(i) - 5.5f);
  pq.training_seed.fill(0xab);
  // The rows vary what the decoder must carry through untouched: older PQ tags, a metric other
  // than cosine, and supports_decode false. The last row has an unknown tag, so its nested params
  // are held as an opaque tree and its 77 code bytes for dim 9 are not checked against a formula.
  const std::vector<VectorCompressor> records = {
      {"kelvora.raw-f32", "cosine", 3, 12, true, RawF32Params{}},
      {"tessal.pq-cosine", "cosine", 4, 2, false, pq},
      {"pq-cosine", "l2", 4, 2, true, pq},
      rabitq_compressor(100, 1, true),
      rabitq_compressor(100, 1, false),
      rabitq_compressor(100, 2, false),
      rabitq_compressor(7, 8, false),
      {"acme.future-codec", "dot", 9, 77, true,
       VectorCompressorParams::opaque(V::map({e("a", V::array({V::integer(1), V::text("x")}))}))},
  };
  for (const auto& r : records) {
    const auto bytes = r.to_canonical_cbor().value();
    const auto back = VectorCompressor::decode(bytes).value();
    EXPECT_EQ(back, r);
    // Equal records are not enough, since objects are addressed by their bytes; encoding the
    // decoded record must give back the same byte sequence.
    EXPECT_EQ(back.to_canonical_cbor().value(), bytes) << r.algorithm;
  }
}

// What the decoder keeps of records that are valid but unusual.
TEST(VectorCompressorObject, DecodeKeepsTagsAndIgnoresUnknownKeys) {
  struct Case {
    const char* name;
    V tree;
    VectorCompressorParams::Form form;
    // Also tells the correction case apart further down, where 17 stands for a flag that is true.
    uint32_t code_bytes;
  };
  // Accepted records need code_bytes to agree with their params. Raw takes 4 bytes per dimension
  // (512 gives 2048), PQ one byte per subspace (m 64 gives 64), and rabitq dim × bits rounded up
  // to bytes, plus 4 with correction factors. The unknown algorithm has no such rule, so dim 5
  // with 1 code byte and a text as params is still accepted.
  const Case cases[] = {
      {"unknown top key", with(top("kelvora.raw-f32", 2, 8, raw_params()), "zz", V::integer(1)),
       VectorCompressorParams::Form::RawF32, 8},
      {"unknown params key", top("kelvora.raw-f32", 2, 8, with(raw_params(), "extra", V::text("x"))),
       VectorCompressorParams::Form::RawF32, 8},
      {"legacy pq tag", with(pq_tree(pq_params(2, 4, 128)), "algorithm", V::text("tessal.pq-cosine")),
       VectorCompressorParams::Form::Pq, 2},
      {"bare pq tag", with(pq_tree(pq_params(2, 4, 128)), "algorithm", V::text("pq-cosine")),
       VectorCompressorParams::Form::Pq, 2},
      {"unknown algorithm, any params", top("kelvora.zstd-f16", 5, 1, V::text("whatever")),
       VectorCompressorParams::Form::Opaque, 1},
      {"rabitq dim 100, 1 bit, correction", rabitq_tree(rabitq_params(1, true)),
       VectorCompressorParams::Form::Rabitq, 17},
      {"rabitq dim 100, 2 bits", with(rabitq_tree(rabitq_params(2, false)), "code_bytes", V::integer(25)),
       VectorCompressorParams::Form::Rabitq, 25},
      {"rabitq dim 100, 1 bit", with(rabitq_tree(rabitq_params(1, false)), "code_bytes", V::integer(13)),
       VectorCompressorParams::Form::Rabitq, 13},
      {"correction flag false", with(rabitq_tree(with(rabitq_params(1, false), "with_correction_factors",
                                                       V::boolean(false))),
                                     "code_bytes", V::integer(13)),
       VectorCompressorParams::Form::Rabitq, 13},
      {"raw dim 512", top("kelvora.raw-f32", 512, 2048, raw_params()), VectorCompressorParams::Form::RawF32, 2048},
      {"pq dim 512 m 64 k 256", top("kelvora.pq-cosine", 512, 64, pq_params(64, 256, 524288)),
       VectorCompressorParams::Form::Pq, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = encode_tree(c.tree);
    auto decoded = VectorCompressor::decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->params.form(), c.form);
    EXPECT_EQ(decoded->code_bytes, c.code_bytes);
    // The older PQ tags must survive decoding as they were written. Mapping them to the current
    // tag would change the bytes on the next encode, and with them the object's key.
    EXPECT_EQ(decoded->algorithm, *c.tree.find("algorithm")->as_text());
    // Written back with its own tag and without the unknown keys.
    const auto again = decoded->to_canonical_cbor().value();
    EXPECT_EQ(VectorCompressor::decode(again).value(), *decoded);
    const auto tree = cbor::from_canonical_slice(again).value();
    EXPECT_EQ(tree.find("zz"), nullptr);
    // The opaque case carries a text as params, so there is no map to look into.
    if (c.form != VectorCompressorParams::Form::Opaque) {
      EXPECT_EQ(tree.find("params")->find("extra"), nullptr);
      // The flag is written only when it is true, so an input with an explicit false loses the key
      // when encoded again. Among these cases a true flag goes with 17 code bytes and no other row
      // has 17; for raw and PQ the right side is false, which requires the key to be absent.
      EXPECT_EQ(tree.find("params")->find("with_correction_factors") != nullptr,
                c.form == VectorCompressorParams::Form::Rabitq && c.code_bytes == 17);
    }
  }
}

// A record can hold several faults, and callers see one, so the order is part of the contract. An
// integer beyond 32 bits is reported even when algorithm is absent. A required field of the wrong
// type counts as missing, while a seed of the wrong length or params that are not a map give
// FieldType. Rabitq settings are judged before code_bytes: 3 bits is refused as unsupported
// although 17 is also the wrong length.
TEST(VectorCompressorObject, DecodeRefusesInFixedOrderWithExactTexts) {
  // Valid as it stands (512 × 4 = 2048), so a refusal comes from what a case changes.
  const V raw = top("kelvora.raw-f32", 512, 2048, raw_params());
  const V rabitq = rabitq_tree(rabitq_params(1, true));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    K kind;
    // Left empty where the text is not compared, as for the truncated input.
    std::string display;
  };
  // Several rows are built so that a single check can catch them. With k 257 the codebooks have
  // the matching 2 × 257 × 4 × 4 = 257 × 32 bytes, leaving k as the fault. With dim 0 and m
  // 4000000000, dim divides evenly, the expected codebook length is 0 and code_bytes equals m, so
  // just the explicit zero check refuses it. The overflow rows reach 2^32 exactly: 2^30 × 4 for
  // raw and 2^29 × 8 for rabitq.
  const Case cases[] = {
      {"truncated", {0xa1, 0x63}, K::Cbor, ""},
      {"array", encode_tree(V::array({})), K::NotAMap, "VectorCompressor CBOR must be a map"},
      {"no algorithm", encode_tree(without(raw, "algorithm")), K::MissingField,
       "VectorCompressor missing required field: algorithm"},
      {"algorithm as bytes", encode_tree(with(raw, "algorithm", V::bytes(std::vector<uint8_t>{1}))),
       K::MissingField, "VectorCompressor missing required field: algorithm"},
      {"dim as text", encode_tree(with(raw, "dim", V::text("512"))), K::MissingField,
       "VectorCompressor missing required field: dim"},
      {"missing order: dim before code_bytes", encode_tree(without(without(raw, "dim"), "code_bytes")),
       K::MissingField, "VectorCompressor missing required field: dim"},
      {"no code_bytes", encode_tree(without(raw, "code_bytes")), K::MissingField,
       "VectorCompressor missing required field: code_bytes"},
      {"no metric", encode_tree(without(raw, "metric")), K::MissingField,
       "VectorCompressor missing required field: metric"},
      {"supports_decode as int", encode_tree(with(raw, "supports_decode", V::integer(1))), K::MissingField,
       "VectorCompressor missing required field: supports_decode"},
      {"no params", encode_tree(without(raw, "params")), K::MissingField,
       "VectorCompressor missing required field: params"},
      {"dim 2^32", encode_tree(with(raw, "dim", V::integer(4294967296))), K::IntegerOutOfRange,
       "VectorCompressor integer field out of u32 range"},
      {"negative code_bytes", encode_tree(with(raw, "code_bytes", V::integer(-1))), K::IntegerOutOfRange,
       "VectorCompressor integer field out of u32 range"},
      {"out of range before missing", encode_tree(without(with(raw, "dim", V::integer(4294967296)), "algorithm")),
       K::IntegerOutOfRange, "VectorCompressor integer field out of u32 range"},
      // raw-f32
      {"raw params text", encode_tree(with(raw, "params", V::text("p"))), K::FieldType,
       "VectorCompressor field type error: params (raw-f32)"},
      {"raw no version", encode_tree(with(raw, "params", V::map({}))), K::MissingField,
       "VectorCompressor missing required field: raw-f32: version"},
      {"raw version 2", encode_tree(with(raw, "params", V::map({e("version", V::integer(2))}))),
       K::UnsupportedRawVersion, "unsupported kelvora.raw-f32 params version: 2"},
      {"raw version 2^32", encode_tree(with(raw, "params", V::map({e("version", V::integer(4294967296))}))),
       K::IntegerOutOfRange, "VectorCompressor integer field out of u32 range"},
      {"raw code_bytes 2044", encode_tree(with(raw, "code_bytes", V::integer(2044))), K::CodeBytesMismatch,
       "code_bytes mismatch for algorithm `kelvora.raw-f32`: expected 2048, got 2044"},
      {"raw 4 × dim past 32 bits", encode_tree(with(raw, "dim", V::integer(1073741824))), K::IntegerOutOfRange,
       "VectorCompressor integer field out of u32 range"},
      // pq-cosine
      {"pq params array", encode_tree(pq_tree(V::array({}))), K::FieldType,
       "VectorCompressor field type error: params (pq-cosine)"},
      {"pq no version", encode_tree(pq_tree(without(pq_params(2, 4, 128), "version"))), K::MissingField,
       "VectorCompressor missing required field: pq-cosine: version"},
      {"pq no m", encode_tree(pq_tree(without(without(pq_params(2, 4, 128), "m"), "k"))), K::MissingField,
       "VectorCompressor missing required field: pq-cosine: m"},
      {"pq no k", encode_tree(pq_tree(without(pq_params(2, 4, 128), "k"))), K::MissingField,
       "VectorCompressor missing required field: pq-cosine: k"},
      {"pq codebooks as text", encode_tree(pq_tree(with(pq_params(2, 4, 128), "codebooks", V::text("c")))),
       K::MissingField, "VectorCompressor missing required field: pq-cosine: codebooks"},
      {"pq no seed", encode_tree(pq_tree(without(pq_params(2, 4, 128), "training_seed"))), K::MissingField,
       "VectorCompressor missing required field: pq-cosine: training_seed"},
      {"pq seed of 31 bytes",
       encode_tree(pq_tree(with(pq_params(2, 4, 128), "training_seed", V::bytes(std::vector<uint8_t>(31, 0))))),
       K::FieldType, "VectorCompressor field type error: pq-cosine: training_seed (32 bytes)"},
      {"pq version 2", encode_tree(pq_tree(with(pq_params(2, 4, 128), "version", V::integer(2)))),
       K::UnsupportedPqVersion, "unsupported kelvora.pq-cosine params version: 2"},
      {"pq dim 10 m 3", encode_tree(top("kelvora.pq-cosine", 10, 3, pq_params(3, 4, 0))), K::InvalidPqShape,
       "invalid kelvora.pq-cosine shape: dim=10 not divisible by m=3"},
      {"pq k 0", encode_tree(pq_tree(pq_params(2, 0, 0))), K::InvalidPqShape,
       "invalid kelvora.pq-cosine shape: k=0 out of range (1..=256)"},
      {"pq k 257", encode_tree(pq_tree(pq_params(2, 257, 257 * 32))), K::InvalidPqShape,
       "invalid kelvora.pq-cosine shape: k=257 out of range (1..=256)"},
      {"pq codebooks short", encode_tree(pq_tree(pq_params(2, 4, 124))), K::InvalidPqShape,
       "invalid kelvora.pq-cosine shape: codebook byte length 124 != m(2) × k(4) × dsub(4) × 4 = 128"},
      {"pq code_bytes 3", encode_tree(with(pq_tree(pq_params(2, 4, 128)), "code_bytes", V::integer(3))),
       K::CodeBytesMismatch, "code_bytes mismatch for algorithm `kelvora.pq-cosine`: expected 2, got 3"},
      {"pq m 0", encode_tree(with(pq_tree(pq_params(0, 4, 0)), "code_bytes", V::integer(0))), K::InvalidPqShape,
       "invalid kelvora.pq-cosine shape: m=0: at least one subspace is needed"},
      // A zero dim with a huge m would let m size a score table of m × k.
      {"pq dim 0", encode_tree(top("kelvora.pq-cosine", 0, 4000000000, pq_params(4000000000, 256, 0))),
       K::InvalidPqShape, "invalid kelvora.pq-cosine shape: dim=0: every subspace would be empty"},
      // rabitq-cosine
      {"rabitq params text", encode_tree(rabitq_tree(V::text("p"))), K::FieldType,
       "VectorCompressor field type error: params (rabitq-cosine)"},
      {"rabitq no version", encode_tree(rabitq_tree(without(rabitq_params(1, true), "version"))), K::MissingField,
       "VectorCompressor missing required field: rabitq: version"},
      {"rabitq no seed", encode_tree(rabitq_tree(without(rabitq_params(1, true), "rotation_seed"))), K::MissingField,
       "VectorCompressor missing required field: rabitq: rotation_seed"},
      {"rabitq no bits", encode_tree(rabitq_tree(without(rabitq_params(1, true), "bits_per_dim"))), K::MissingField,
       "VectorCompressor missing required field: rabitq: bits_per_dim"},
      {"rabitq seed of 33 bytes",
       encode_tree(rabitq_tree(with(rabitq_params(1, true), "rotation_seed", V::bytes(std::vector<uint8_t>(33, 0))))),
       K::FieldType, "VectorCompressor field type error: rabitq: rotation_seed (32 bytes)"},
      {"rabitq version 0", encode_tree(rabitq_tree(with(rabitq_params(1, true), "version", V::integer(0)))),
       K::UnsupportedRabitqVersion, "unsupported kelvora.rabitq-cosine params version: 0"},
      {"rabitq 3 bits", encode_tree(rabitq_tree(rabitq_params(3, false))), K::Unsupported,
       "VectorCompressor algorithm not supported by this SDK: kelvora.rabitq-cosine: bits_per_dim=3 not supported "
       "(use 1, 2, 4, 8)"},
      {"rabitq correction with 2 bits", encode_tree(rabitq_tree(rabitq_params(2, true))), K::Unsupported,
       "VectorCompressor algorithm not supported by this SDK: kelvora.rabitq-cosine: with_correction_factors only "
       "valid for bits_per_dim=1"},
      {"rabitq code_bytes 13 with correction", encode_tree(with(rabitq, "code_bytes", V::integer(13))),
       K::CodeBytesMismatch, "code_bytes mismatch for algorithm `kelvora.rabitq-cosine`: expected 17, got 13"},
      {"rabitq dim × bits past 32 bits",
       encode_tree(with(rabitq_tree(rabitq_params(8, false)), "dim", V::integer(536870912))), K::IntegerOutOfRange,
       "VectorCompressor integer field out of u32 range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VectorCompressor::decode(c.bytes);
    // Must stop here on an unexpected success, since error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
}

TEST(VectorCompressorErrorText, DisplayAndDebugOfEveryKind) {
  using E = VectorCompressorError;
  struct Case {
    E error;
    std::string display;
    std::string debug;
  };
  // The checks after the loop pick rows by position: 0 and 15 wrap another error, 3 is a missing
  // field and 4 a field type. A row inserted before them shifts those indices. Wrapped errors
  // build their expected text from the inner error, so its wording is not repeated here.
  const Case cases[] = {
      {E::cbor(CanonicalCborError::decode_error("truncated")), "CBOR error: " +
                                                                   CanonicalCborError::decode_error("truncated").display(),
       "Cbor(DecodeError(\"truncated\"))"},
      {E(K::NotAMap), "VectorCompressor CBOR must be a map", "NotAMap"},
      {E(K::NonStringKey), "VectorCompressor map contains a non-string key", "NonStringKey"},
      {E::missing_field("dim"), "VectorCompressor missing required field: dim", "MissingField(\"dim\")"},
      {E::field_type("params (pq-cosine)"), "VectorCompressor field type error: params (pq-cosine)",
       "FieldType(\"params (pq-cosine)\")"},
      {E(K::IntegerOutOfRange), "VectorCompressor integer field out of u32 range", "IntegerOutOfRange"},
      {E::dimension_mismatch(4, 3), "vector dimension mismatch: expected 4, got 3",
       "DimensionMismatch { expected: 4, actual: 3 }"},
      {E::code_length_mismatch(8, 7), "code bytes length mismatch: expected 8, got 7",
       "CodeLengthMismatch { expected: 8, actual: 7 }"},
      {E::code_bytes_mismatch("kelvora.raw-f32", 2048, 2044),
       "code_bytes mismatch for algorithm `kelvora.raw-f32`: expected 2048, got 2044",
       "CodeBytesMismatch { algorithm: \"kelvora.raw-f32\", expected: 2048, actual: 2044 }"},
      {E::unsupported("acme.x"), "VectorCompressor algorithm not supported by this SDK: acme.x",
       "Unsupported(\"acme.x\")"},
      {E::unsupported_raw_version(2), "unsupported kelvora.raw-f32 params version: 2", "UnsupportedRawVersion(2)"},
      {E::unsupported_pq_version(3), "unsupported kelvora.pq-cosine params version: 3", "UnsupportedPqVersion(3)"},
      {E::unsupported_rabitq_version(0), "unsupported kelvora.rabitq-cosine params version: 0",
       "UnsupportedRabitqVersion(0)"},
      {E::invalid_pq_shape("k=0 out of range (1..=256)"), "invalid kelvora.pq-cosine shape: k=0 out of range (1..=256)",
       "InvalidPqShape(\"k=0 out of range (1..=256)\")"},
      {E::pq_code_out_of_range(1, 4, 4), "PQ code byte for sub-quantizer 1 is 4 but k=4 (max valid 3)",
       "PqCodeOutOfRange { subspace: 1, byte: 4, k: 4 }"},
      {E::multihash_decode(MultihashError::wrong_length(33, 32)),
       "VectorCompressor multihash decode: " + MultihashError::wrong_length(33, 32).display(),
       "MultihashDecode(" + MultihashError::wrong_length(33, 32).debug() + ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // source<T>() gives the wrapped error when there is one of that type, and null for a kind that
  // wraps nothing.
  EXPECT_NE(cases[0].error.source<CanonicalCborError>(), nullptr);
  EXPECT_NE(cases[15].error.source<MultihashError>(), nullptr);
  EXPECT_EQ(cases[3].error.source<CanonicalCborError>(), nullptr);
  // get<T>() hands out the payload of the error's own kind. Asking a FieldType error for
  // MissingField gives null, although both carry a text.
  EXPECT_EQ(cases[3].error.get<E::MissingField>()->field, "dim");
  EXPECT_EQ(cases[4].error.get<E::MissingField>(), nullptr);
}

TEST(VectorCompressorCoding, RawF32CodesAreTheValuesAndHaveNoAdc) {
  const VectorCompressor raw{"kelvora.raw-f32", "cosine", 3, 12, true, RawF32Params{}};
  // Negative zero and a very small value are here because careless conversion could lose a sign or
  // round to zero.
  const std::vector<float> v = {1.5f, -0.0f, 3e-38f};
  const auto code = raw.encode_vector(v).value();
  std::vector<uint8_t> expected;
  for (float x : v) put_f32_le(expected, x);
  EXPECT_EQ(code, expected);
  const auto back = raw.decode_code(code).value();
  ASSERT_EQ(back.size(), 3u);
  // Compares bit patterns, because -0.0f == 0.0f is true and a plain comparison would not notice a
  // lost sign.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(back[i]), std::bit_cast<uint32_t>(v[i]));
  // Raw codes need no lookup tables, so a query of the right dimension succeeds with an empty
  // result; the refusal comes later, from adc_score.
  EXPECT_EQ(raw.prepare_query(v).value(), PreparedQuery{});

  using E = VectorCompressorError;
  // The expected size is the first argument and the received one the second. A swap would still
  // give the right kind, so whole errors are compared.
  EXPECT_EQ(raw.encode_vector(std::vector<float>(2)).error(), E::dimension_mismatch(3, 2));
  EXPECT_EQ(raw.prepare_query(std::vector<float>(4)).error(), E::dimension_mismatch(3, 4));
  EXPECT_EQ(raw.decode_code(std::vector<uint8_t>(11)).error(), E::code_length_mismatch(12, 11));
  // The length is checked before the refusal.
  EXPECT_EQ(raw.adc_score({}, std::vector<uint8_t>(11)).error(), E::code_length_mismatch(12, 11));
  // This code has the right 12 bytes, so the call gets past the length check and reaches the
  // refusal.
  EXPECT_EQ(raw.adc_score({}, code).error().display(),
            "VectorCompressor algorithm not supported by this SDK: kelvora.raw-f32 has no ADC; use exact dot product "
            "after decode");
}

TEST(VectorCompressorCoding, UnknownAlgorithmRefusesEveryOperationWithItsTag) {
  // An unknown tag is no decode error, even with an integer as params: the record can be read and
  // stored, and it is refused once an operation needs the algorithm.
  const auto decoded =
      VectorCompressor::decode(encode_tree(top("acme.hash-codes", 2, 3, V::integer(7)))).value();
  // The inputs below have the sizes the record declares, 2 values and 3 code bytes, so the size
  // checks pass. The payload is the bare tag, without the explanation that raw-f32 adds for its
  // missing ADC.
  const auto unsupported = VectorCompressorError::unsupported("acme.hash-codes");
  EXPECT_EQ(decoded.encode_vector(std::vector<float>(2)).error(), unsupported);
  EXPECT_EQ(decoded.decode_code(std::vector<uint8_t>(3)).error(), unsupported);
  EXPECT_EQ(decoded.prepare_query(std::vector<float>(2)).error(), unsupported);
  EXPECT_EQ(decoded.adc_score({}, std::vector<uint8_t>(3)).error(), unsupported);
  // First checks still come first.
  EXPECT_EQ(decoded.encode_vector(std::vector<float>(1)).error().kind(), K::DimensionMismatch);
  EXPECT_EQ(decoded.decode_code(std::vector<uint8_t>(2)).error().kind(), K::CodeLengthMismatch);
}

}  // namespace vector_compressor_test
}  // namespace kelvora
