/*
 * Pins down the bytes, decoded values and exact errors of ScalarIndex objects, of the keys derived
 * from scalar values, and of ScalarBTreePage pages. Small builders assemble CborValue trees, often
 * deliberately invalid ones, and raw() writes them as given, so the decoders meet input that the
 * canonical writers would not produce. The tables of cases are walked by a loop that compares
 * whole error values, payload included. Pages are read by both ScalarBTreePage::decode and
 * detail::decode_page_tree, which are held to the same result. The tests share builders but no
 * mutable state, so their order does not matter.
 */
#include "protocol/scalar/scalar_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/cbor_reader.h"
#include "core/endian.h"
#include "support/test_bytes.h"

namespace kelvora {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must sit in kelvora,
// the namespace of the printed types. Moved into scalar_index_test they would no longer be found,
// and a failed EXPECT_EQ would lose the readable text.
static void PrintTo(const ScalarIndex& v, std::ostream* os) { *os << debug_string(v); }
static void PrintTo(const ScalarIndexError& v, std::ostream* os) { *os << v.debug(); }
static void PrintTo(const ScalarBTreePage& v, std::ostream* os) { *os << debug_string(v); }
static void PrintTo(const ScalarBTreePageError& v, std::ostream* os) { *os << v.debug(); }

namespace scalar_index_test {

using test::from_hex;
using test::to_hex;

using V = CborValue;
using IK = ScalarIndexError::Kind;
using PK = ScalarBTreePageError::Kind;

// Builds one pair of a map. V::map takes a list of such pairs rather than a keyed container, which
// is what lets the cases below repeat a key or put keys in a chosen order.
V::Map::value_type e(std::string key, V value) { return {V::text(std::move(key)), std::move(value)}; }

// Encodes a tree as it is: pairs in the given order, repeats kept.
std::vector<uint8_t> raw(const V& tree) {
  // Floats pass through here as well: the cases that expect float_forbidden rely on the encoder
  // writing them, so that the refusal comes from the decoder under test. The encoder's status is
  // discarded, so a tree it could not write would surface only as a wrong error in the test that
  // uses the bytes.
  std::vector<uint8_t> out;
  (void)cbor::encode_value(out, tree);
  return out;
}

// The address depends on the seed alone, so two entries built from the same name carry equal
// addresses. How the addresses of different seeds compare is not apparent from the names: "b0"
// need not sort before "b2".
Multihash addr(std::string_view seed) { return Multihash::hash_bytes(as_bytes(seed)); }

// ---------------------------------------------------------------------------
// ScalarIndex object

TEST(ScalarIndexTest, DefaultObjectsHaveExactBytesAndRoundTrip) {
  struct Case {
    ScalarIndex index;
    // May contain spaces to set the fields apart. The comparison passes it through from_hex and
    // to_hex, which brings it to the same unspaced form as the actual bytes.
    std::string hex;
  };
  // The expected bytes are written out in full rather than built with the encoder, so a change of
  // key order or integer width is caught even if writer and reader change together. Shorter keys
  // come first: metric and params with 6 characters, then algorithm with 9 and field_name with 10.
  const Case cases[] = {
      {ScalarIndex::default_btree(kBTreeInt64Algorithm, "count"),
       "a4 666d6574726963 676f7264696e616c 66706172616d73"
       " a3 6776657273696f6e01 6b6c6561665f66616e6f7574191000 6f696e7465726e616c5f66616e6f7574190100"
       " 69616c676f726974686d 736b656c766f72612e62747265652d696e743634 6a6669656c645f6e616d65 65636f756e74"},
      {ScalarIndex::default_bitmap("flag"),
       "a4 666d6574726963 6b63617465676f726963616c 66706172616d73"
       " a2 6776657273696f6e01 7163617264696e616c6974795f6c696d69741a00010000"
       " 69616c676f726974686d 781a6b656c766f72612e6269746d61702d63617465676f726963616c"
       " 6a6669656c645f6e616d65 64666c6167"},
  };
  for (const auto& c : cases) {
    auto bytes = c.index.to_canonical_cbor();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(to_hex(*bytes), to_hex(from_hex(c.hex)));
    auto back = ScalarIndex::decode(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // Object equality and byte equality are separate demands. The first shows that decoding loses
    // nothing, the second that encoding the decoded object again is stable.
    EXPECT_EQ(*back, c.index);
    EXPECT_EQ(back->to_canonical_cbor().value(), *bytes);
  }
}

// The parameters are int64_t although the fields are u32, so a case can pass -1 or 2^32 and reach
// the range check instead of being narrowed here. The defaults form valid params, which lets a
// case spoil a single value: btree_params(1, 2, 1) keeps the leaf fanout at the permitted minimum
// of 2 and breaks only the internal one.
V btree_params(int64_t version = 1, int64_t leaf = 4096, int64_t internal = 256) {
  return V::map({e("version", V::integer(version)), e("leaf_fanout", V::integer(leaf)),
                 e("internal_fanout", V::integer(internal))});
}
V bitmap_params(int64_t version = 1, int64_t limit = 65536) {
  return V::map({e("version", V::integer(version)), e("cardinality_limit", V::integer(limit))});
}
// Lists algorithm before the shorter key metric, which is not the canonical order. Since raw()
// keeps that order and ParamsFormFollowsTheAlgorithm decodes such bytes successfully, the tests
// also depend on the reader accepting keys out of order. The field name is fixed at "f".
V object(std::string algorithm, std::string metric, V params) {
  return V::map({e("algorithm", V::text(std::move(algorithm))), e("field_name", V::text("f")),
                 e("metric", V::text(std::move(metric))), e("params", std::move(params))});
}
V btree_object(V params) { return object("kelvora.btree-int64", "ordinal", std::move(params)); }
V bitmap_object(V params) { return object("kelvora.bitmap-categorical", "categorical", std::move(params)); }

// Each input has to produce one exact error, so the table also fixes which check wins when an
// input breaks several rules. The ASSERT in the loop ends the whole test at the first input that
// is accepted, and later cases then do not run.
TEST(ScalarIndexTest, DecodeRefusals) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ScalarIndexError error;
  };
  // Where several faults meet, the expected error shows the precedence. With metric and params
  // both absent, metric is reported; an extra key such as depth is reported before the absent
  // fanouts. A known key with a value of the wrong type is named differently by place: at the top
  // level and in bitmap params it counts as an unknown field, while in B-tree params it is a
  // field_type error.
  const Case cases[] = {
      {"not a map", raw(V::array({})), ScalarIndexError(IK::NotAMap)},
      {"float in raw params", raw(object("x.custom", "m", V::floating(1.5))),
       ScalarIndexError::cbor(CanonicalCborError::float_forbidden())},
      {"metric as integer", raw(V::map({e("metric", V::integer(1))})), ScalarIndexError::unknown_field("metric")},
      {"unknown top-level key", raw(V::map({e("algorithm", V::text("a")), e("zone", V::text("z"))})),
       ScalarIndexError::unknown_field("zone")},
      {"metric and params missing",
       raw(V::map({e("algorithm", V::text("kelvora.btree-int64")), e("field_name", V::text("f"))})),
       ScalarIndexError::missing_field("metric")},
      {"btree params as array", raw(btree_object(V::array({}))), ScalarIndexError::field_type("params (btree)")},
      {"btree leaf_fanout 1", raw(btree_object(btree_params(1, 1))), ScalarIndexError(IK::FanoutTooSmall)},
      {"btree internal_fanout 1", raw(btree_object(btree_params(1, 2, 1))), ScalarIndexError(IK::FanoutTooSmall)},
      {"btree version 2", raw(btree_object(btree_params(2))), ScalarIndexError::unsupported_btree_version(2)},
      {"btree internal_fanout 2^32", raw(btree_object(btree_params(1, 2, int64_t{1} << 32))),
       ScalarIndexError(IK::IntegerOutOfRange)},
      {"btree version twice", raw(btree_object(V::map({e("version", V::integer(1)), e("version", V::integer(1))}))),
       ScalarIndexError::duplicate_field("btree: version")},
      {"btree extra key", raw(btree_object(V::map({e("version", V::integer(1)), e("depth", V::integer(3))}))),
       ScalarIndexError::unknown_field("btree params: `depth`")},
      {"btree fanout as text", raw(btree_object(V::map({e("leaf_fanout", V::text("4096"))}))),
       ScalarIndexError::field_type("btree: leaf_fanout")},
      {"btree internal_fanout missing",
       raw(btree_object(V::map({e("version", V::integer(1)), e("leaf_fanout", V::integer(2))}))),
       ScalarIndexError::missing_field("btree: internal_fanout")},
      {"btree metric categorical", raw(object("kelvora.btree-int64", "categorical", btree_params())),
       ScalarIndexError(IK::Mismatch)},
      {"bitmap version 2", raw(bitmap_object(bitmap_params(2))), ScalarIndexError::unsupported_bitmap_version(2)},
      {"bitmap version as text", raw(bitmap_object(V::map({e("version", V::text("1"))}))),
       ScalarIndexError::unknown_field("bitmap-categorical params: `version`")},
      {"bitmap negative limit", raw(bitmap_object(bitmap_params(1, -1))), ScalarIndexError(IK::IntegerOutOfRange)},
      {"bitmap limit missing", raw(bitmap_object(V::map({e("version", V::integer(1))}))),
       ScalarIndexError::missing_field("bitmap-categorical: cardinality_limit")},
      {"bitmap params not a map", raw(bitmap_object(V::integer(1))),
       ScalarIndexError::field_type("params (bitmap-categorical)")},
      {"bitmap metric ordinal", raw(object("kelvora.bitmap-categorical", "ordinal", bitmap_params())),
       ScalarIndexError(IK::Mismatch)},
  };
  for (const auto& c : cases) {
    auto r = ScalarIndex::decode(c.bytes);
    // Must come before the next check: error() may be read only from a result that holds an error,
    // and ASSERT leaves the test if this one holds a value.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().debug();
  }
}

// The algorithm string selects one of three forms for params: B-tree, bitmap or an untouched raw
// tree. The raw form skips the checks on versions and fanouts, so an object with an algorithm the
// reader does not know still decodes.
TEST(ScalarIndexTest, ParamsFormFollowsTheAlgorithm) {
  struct Case {
    std::string algorithm;
    std::string metric;
    V params;
    ScalarIndexParams expected;
  };
  // btree_params(9, 0, 0) would fail under kelvora.btree-int64 both for its version and for
  // fanouts below 2, yet under the tessal name it comes back as the same tree. The bitmap name is
  // matched more loosely: with the kelvora prefix, with the tessal prefix or with none it gives
  // typed params. The last case shows that raw params need not even be a map.
  const Case cases[] = {
      // Only the kelvora spelling is a B-tree; the checks do not apply to others.
      {"tessal.btree-int64", "ordinal", btree_params(9, 0, 0), ScalarIndexParams::raw(btree_params(9, 0, 0))},
      {"tessal.bitmap-categorical", "categorical", bitmap_params(), BitmapCategoricalParams{1, 65536}},
      {"bitmap-categorical", "categorical", bitmap_params(1, 7), BitmapCategoricalParams{1, 7}},
      {"kelvora.btree-string", "ordinal", btree_params(1, 2, 3), BTreeParams{1, 2, 3}},
      {"com.example.custom", "whatever", V::array({V::integer(1)}), ScalarIndexParams::raw(V::array({V::integer(1)}))},
  };
  for (const auto& c : cases) {
    auto r = ScalarIndex::decode(raw(object(c.algorithm, c.metric, c.params)));
    ASSERT_TRUE(r.has_value()) << c.algorithm << ": " << r.error().display();
    EXPECT_EQ(r->params, c.expected) << c.algorithm;
    EXPECT_EQ(r->algorithm, c.algorithm);
  }
}

// Repeated keys are treated unevenly, and stored objects may depend on it. Here the second
// field_name replaces the first, and a limit of 5 followed by 9 reads as 9, whereas DecodeRefusals
// expects a repeated version inside B-tree params to be an error.
TEST(ScalarIndexTest, RepeatsKeepTheLaterValueOutsideBTreeParams) {
  auto top = ScalarIndex::decode(
      raw(V::map({e("algorithm", V::text("kelvora.btree-int64")), e("field_name", V::text("first")),
                  e("metric", V::text("ordinal")), e("params", btree_params()), e("field_name", V::text("second"))})));
  ASSERT_TRUE(top.has_value()) << top.error().display();
  EXPECT_EQ(top->field_name, "second");

  auto bitmap = ScalarIndex::decode(raw(bitmap_object(V::map(
      {e("version", V::integer(1)), e("cardinality_limit", V::integer(5)), e("cardinality_limit", V::integer(9))}))));
  ASSERT_TRUE(bitmap.has_value()) << bitmap.error().display();
  EXPECT_EQ(bitmap->params, ScalarIndexParams(BitmapCategoricalParams{1, 9}));
}

// Objects are built in memory here, bypassing decode, so the writer's own checks are what is
// tested. If it accepted such an object, it would store bytes that cannot be read back.
TEST(ScalarIndexTest, WriterRefusesWhatItsReaderRefuses) {
  const std::string int64(kBTreeInt64Algorithm);
  const std::string bitmap(kBitmapCategoricalAlgorithm);
  struct Case {
    const char* name;
    ScalarIndex index;
    ScalarIndexError error;
  };
  // The braces follow the member order params, algorithm, field_name, metric, which differs from
  // the order of keys in the encoded map. The last three are strings, so swapping two of them
  // still compiles and merely tests something else.
  const Case cases[] = {
      {"btree leaf_fanout 1", {BTreeParams{1, 1, 256}, int64, "f", "ordinal"}, ScalarIndexError(IK::FanoutTooSmall)},
      {"btree version 2",
       {BTreeParams{2, 4096, 256}, int64, "f", "ordinal"},
       ScalarIndexError::unsupported_btree_version(2)},
      {"btree metric categorical", {BTreeParams{}, int64, "f", "categorical"}, ScalarIndexError(IK::Mismatch)},
      {"btree params under a bitmap tag", {BTreeParams{}, bitmap, "f", "ordinal"}, ScalarIndexError(IK::Mismatch)},
      // The reader knows bitmap version 1 only.
      {"bitmap version 2",
       {BitmapCategoricalParams{2, 10}, bitmap, "f", "categorical"},
       ScalarIndexError::unsupported_bitmap_version(2)},
      {"bitmap version 0",
       {BitmapCategoricalParams{0, 10}, bitmap, "f", "categorical"},
       ScalarIndexError::unsupported_bitmap_version(0)},
      {"bitmap metric ordinal", {BitmapCategoricalParams{}, bitmap, "f", "ordinal"}, ScalarIndexError(IK::Mismatch)},
      // Raw params under a typed tag would be read back by the typed reader.
      {"raw params under a btree tag",
       {ScalarIndexParams::raw(btree_params()), int64, "f", "ordinal"},
       ScalarIndexError(IK::Mismatch)},
      {"float in raw params",
       {ScalarIndexParams::raw(V::floating(0.5)), "x.custom", "f", "m"},
       ScalarIndexError::cbor(CanonicalCborError::float_forbidden())},
  };
  for (const auto& c : cases) {
    auto r = c.index.to_canonical_cbor();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().debug();
  }
  // What the writer accepts, its reader reads back unchanged; an object
  // stored with its params keys out of order (nested ones too) reads as the
  // value its own bytes give back.
  const V unsorted = V::map({e("zz", V::map({e("b", V::integer(2)), e("a", V::integer(1))})), e("z", V::null()),
                             e("z", V::integer(5)), e("aaa", V::array({}))});
  // The bytes carry the params in the order z-last: "zz" comes before "z", and inside it "b"
  // before "a". The decoder has to accept this and put both levels in order.
  auto stored = ScalarIndex::decode(raw(object("com.example.custom", "m", unsorted)));
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  // Keys sort by length first, so "zz" precedes "aaa" although a comes before z in the alphabet.
  // The two "z" pairs keep their relative order, null before 5, and both survive: in raw params a
  // repeat is neither merged nor refused.
  EXPECT_EQ(stored->params, ScalarIndexParams::raw(V::map({e("z", V::null()), e("z", V::integer(5)),
                                                           e("zz", V::map({e("a", V::integer(1)), e("b", V::integer(2))})),
                                                           e("aaa", V::array({}))})));
  auto rewritten = stored->to_canonical_cbor();
  ASSERT_TRUE(rewritten.has_value());
  auto reread = ScalarIndex::decode(*rewritten);
  ASSERT_TRUE(reread.has_value()) << reread.error().display();
  // Reading has already sorted the params, so one more trip through writer and reader must change
  // nothing. If the decoder kept the stored order instead, stored and reread would differ here.
  EXPECT_EQ(*reread, *stored);
  EXPECT_EQ(reread->to_canonical_cbor().value(), *rewritten);
  const ScalarIndex custom{ScalarIndexParams::raw(V::map({e("z", V::null()), e("a", V::integer(-3))})),
                           "com.example.custom", "f", "m"};
  auto bytes = custom.to_canonical_cbor();
  ASSERT_TRUE(bytes.has_value());
  auto back = ScalarIndex::decode(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // Compares bytes, not objects, since custom lists "z" before "a" while a decoded tree is in
  // sorted order. What has to hold is that the written bytes reproduce themselves.
  EXPECT_EQ(back->to_canonical_cbor().value(), *bytes);
}

// Fixes two texts for each error: display, a sentence for people, and debug, which names the kind
// and quotes its string payload. Text that matches on either would break if the wording changed.
TEST(ScalarIndexTest, ErrorTexts) {
  struct Case {
    ScalarIndexError error;
    std::string display;
    const char* debug;
  };
  // For the wrapped float error the expected text is composed from the inner error's own display,
  // so rewording that one does not break this table. The multihash case spells out its inner text
  // and therefore pins it too.
  const Case cases[] = {
      {ScalarIndexError::cbor(CanonicalCborError::float_forbidden()),
       "CBOR error: " + CanonicalCborError::float_forbidden().display(), "Cbor(FloatForbidden)"},
      {ScalarIndexError(IK::NotAMap), "ScalarIndex Object CBOR must be a map", "NotAMap"},
      {ScalarIndexError(IK::NonStringKey), "ScalarIndex Object map contains a non-string key", "NonStringKey"},
      {ScalarIndexError::missing_field("metric"), "ScalarIndex Object missing required field: metric",
       "MissingField(\"metric\")"},
      {ScalarIndexError::unknown_field("zone"), "ScalarIndex Object has unknown field: zone", "UnknownField(\"zone\")"},
      {ScalarIndexError::field_type("params (btree)"), "ScalarIndex Object field `params (btree)` had wrong CBOR type",
       "FieldType(\"params (btree)\")"},
      {ScalarIndexError::unsupported_bitmap_version(2), "unsupported `kelvora.bitmap-categorical` params version: 2",
       "UnsupportedBitmapVersion(2)"},
      {ScalarIndexError::unsupported_btree_version(3), "unsupported scalar B-tree params version: 3",
       "UnsupportedBTreeVersion(3)"},
      {ScalarIndexError::unsupported_algorithm("x.y"), "unsupported scalar B-tree algorithm: x.y",
       "UnsupportedAlgorithm(\"x.y\")"},
      {ScalarIndexError(IK::FanoutTooSmall), "scalar B-tree fanouts must be at least 2", "FanoutTooSmall"},
      {ScalarIndexError(IK::Mismatch), "scalar index algorithm, metric and params disagree", "Mismatch"},
      {ScalarIndexError::duplicate_field("btree: version"), "scalar index repeats field `btree: version`",
       "DuplicateField(\"btree: version\")"},
      {ScalarIndexError::hash(MultihashError::wrong_length(33, 32)),
       "invalid multihash: wrong multihash length: expected 33, got 32",
       "Hash(WrongLength { expected: 33, actual: 32 })"},
      {ScalarIndexError(IK::IntegerOutOfRange), "integer field out of u32 range", "IntegerOutOfRange"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // source<T>() gives a pointer to the wrapped error when there is one of type T, and null
  // otherwise. Mismatch wraps nothing, so the lookup below must not invent a cause.
  EXPECT_NE(ScalarIndexError::hash(MultihashError::wrong_length(33, 32)).source<MultihashError>(), nullptr);
  EXPECT_EQ(ScalarIndexError(IK::Mismatch).source<CanonicalCborError>(), nullptr);
}

// ---------------------------------------------------------------------------
// Typed keys

std::vector<uint8_t> text_value(size_t n, char c = 'a') {
  // The result is the CBOR item, not the bare string, so it is longer than n by the head: one byte
  // up to 23 characters, two up to 255 and three up to 65535. For n = 8192 that makes 8195 bytes.
  // SizeLimitOf65536Bytes counts on the three-byte head.
  return cbor::to_canonical_vec(V::text(std::string(n, c))).value();
}

// decode_key turns a CBOR scalar into bytes whose plain lexicographic order is the order of the
// values. The cases separate three refusals: malformed CBOR gives scalar_decode, well-formed but
// not shortest CBOR gives NonCanonicalScalar, and a canonical item that the algorithm cannot hold
// gives ScalarTypeMismatch.
TEST(ScalarBTreeKeyTest, KeysOfValues) {
  struct Case {
    std::string_view algorithm;
    std::vector<uint8_t> value;
    std::string key_hex;  // empty when `error` applies
    // Decides which branch the loop takes. An empty key_hex cannot serve as the signal, because
    // the empty string is a valid value whose key is also empty.
    std::optional<ScalarBTreePageError> error;
  };
  const std::string_view I = kBTreeInt64Algorithm, F = kBTreeFloat64Algorithm, S = kBTreeStringAlgorithm;
  const ScalarBTreePageError mismatch(PK::ScalarTypeMismatch), noncanonical(PK::NonCanonicalScalar);
  // An integer key is the 64-bit two's complement in big-endian order with the sign bit flipped:
  // -1 is ffffffffffffffff and becomes 7fffffffffffffff, just below 8000000000000000 for 0.
  // Canonical form is judged before type: bignum 1 is refused as non-canonical, while bignum 2^64,
  // which has no shorter form, is a type mismatch. String keys are the UTF-8 bytes without the
  // CBOR head, and the size limit counts those bytes alone.
  const Case cases[] = {
      {I, from_hex("20"), "7fffffffffffffff", {}},
      {I, from_hex("00"), "8000000000000000", {}},
      {I, from_hex("01"), "8000000000000001", {}},
      {I, from_hex("3b7fffffffffffffff"), "0000000000000000", {}},  // INT64_MIN
      {I, from_hex("1b7fffffffffffffff"), "ffffffffffffffff", {}},  // INT64_MAX
      {I, from_hex("1b8000000000000000"), "", mismatch},            // 2^63
      {I, from_hex("3b8000000000000000"), "", mismatch},            // -2^63 - 1
      {I, from_hex("6161"), "", mismatch},
      {I, from_hex("1801"), "", noncanonical},
      {I, from_hex("0100"), "", noncanonical},                // a byte after the item
      {I, from_hex("c24101"), "", noncanonical},              // bignum 1
      {I, from_hex("c249010000000000000000"), "", mismatch},  // bignum 2^64, canonical
      {I, from_hex("1b00"), "", ScalarBTreePageError::scalar_decode("truncated CBOR argument")},
      {I, {}, "", ScalarBTreePageError::scalar_decode("truncated CBOR item")},
      {I, from_hex("f7"), "", ScalarBTreePageError::scalar_decode("unsupported CBOR simple value undefined")},
      {F, from_hex("f9bc00"), "400fffffffffffff", {}},              // -1.0
      {F, from_hex("f98000"), "8000000000000000", {}},              // -0.0
      {F, from_hex("f90000"), "8000000000000000", {}},              // 0.0
      {F, from_hex("f93c00"), "bff0000000000000", {}},              // 1.0
      {F, from_hex("f93e00"), "bff8000000000000", {}},              // 1.5
      {F, from_hex("f90001"), "be70000000000000", {}},              // 2^-24, the least half subnormal
      {F, from_hex("fa3f8ccccd"), "bff19999a0000000", {}},          // 1.1f
      {F, from_hex("fb3fb999999999999a"), "bfb999999999999a", {}},  // 0.1
      {F, from_hex("fb3ff0000000000000"), "", noncanonical},        // 1.0 as a double
      {F, from_hex("fa3f800000"), "", noncanonical},                // 1.0 as a single
      {F, from_hex("fb3ff199999999999a"), "bff199999999999a", {}},  // 1.1
      {F, from_hex("f97e00"), "", mismatch},                        // NaN
      {F, from_hex("f97c00"), "", mismatch},                        // +inf
      {F, from_hex("f9fc00"), "", mismatch},                        // -inf
      {F, from_hex("01"), "", mismatch},
      {S, from_hex("60"), "", {}},
      {S, from_hex("626162"), "6162", {}},
      {S, from_hex("780161"), "", noncanonical},
      {S, from_hex("7f6161ff"), "", noncanonical},  // indefinite
      {S, from_hex("62c328"), "",
       ScalarBTreePageError::scalar_decode("invalid utf-8 sequence of 1 bytes from index 0")},
      {S, from_hex("426162"), "", mismatch},
      {S, from_hex("8101"), "", mismatch},
      {S, text_value(8193), "", ScalarBTreePageError::key_too_large(8193)},
      {"tessal.btree-int64", from_hex("01"), "", ScalarBTreePageError::unsupported_algorithm("tessal.btree-int64")},
  };
  for (const auto& c : cases) {
    auto r = scalar_btree::decode_key(c.algorithm, c.value);
    const std::string what = std::string(c.algorithm) + " " + to_hex(c.value);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << what << " gave " << to_hex(*r);
      EXPECT_EQ(r.error(), *c.error) << what << ": " << r.error().debug();
    } else {
      ASSERT_TRUE(r.has_value()) << what << ": " << r.error().debug();
      EXPECT_EQ(to_hex(*r), c.key_hex) << what;
    }
  }
  // The upper edge of what is accepted: 8192 key bytes pass although the encoded item is 8195
  // bytes long, and the table above shows that 8193 are refused.
  auto longest = scalar_btree::decode_key(S, text_value(8192, 'z'));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(*longest, std::vector<uint8_t>(8192, 'z'));
}

TEST(ScalarBTreeKeyTest, DeeplyNestedValueIsMalformed) {
  // The byte 0x81 opens an array of one item, so this is 300 arrays inside each other, beyond the
  // 256 levels named in the message. The final 0x01 completes the innermost array, leaving depth
  // as the only fault in the encoding. A shallow array would instead be a type mismatch, as the
  // value 8101 is for strings.
  std::vector<uint8_t> deep(300, 0x81);
  deep.push_back(0x01);
  auto r = scalar_btree::decode_key(kBTreeInt64Algorithm, deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PK::ScalarDecode);
  // get<T>() returns the payload of that error kind, or null if the error is of another kind, so
  // the pointer is checked before the message is read.
  const auto* decode = r.error().get<ScalarBTreePageError::ScalarDecode>();
  ASSERT_NE(decode, nullptr);
  EXPECT_EQ(decode->message, "CBOR nesting deeper than 256 levels");
}

// Every half-precision pattern is its own shortest form: finite ones key as
// their value does, and keys order as the values do.
TEST(ScalarBTreeKeyTest, EveryHalfFloatKeysInValueOrder) {
  struct Keyed {
    double value;
    std::vector<uint8_t> key;
  };
  std::vector<Keyed> keyed;
  // The counter has to be wider than 16 bits. A uint16_t would wrap from 0xffff to 0 and the loop
  // would never end.
  for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const uint8_t value[3] = {0xf9, static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    auto r = scalar_btree::decode_key(kBTreeFloat64Algorithm, value);
    const double d = cbor::half_to_double(static_cast<uint16_t>(bits));
    // Infinities and NaNs have no key. They are the patterns whose five exponent bits are all set:
    // 2 signs times 1024 fractions, so 2048 patterns are refused and the other 63488 are keyed.
    if (!std::isfinite(d)) {
      ASSERT_FALSE(r.has_value()) << bits;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << bits << ": " << r.error().debug();
    // The key of -0.0 is that of +0.0.
    const uint64_t b = std::bit_cast<uint64_t>(d == 0 ? 0.0 : d);
    std::vector<uint8_t> expected(8);
    // For non-negative values the sign bit is set, which lifts them above the negative ones; for
    // negative values all bits are inverted, so that a larger magnitude sorts lower. 1.0 is
    // 3ff0000000000000 and becomes bff0000000000000; -1.0 is bff0000000000000 and becomes
    // 400fffffffffffff. Big-endian storage then makes byte order agree with numeric order.
    store_be<uint64_t>(expected.data(), (b >> 63) ? ~b : b | (uint64_t{1} << 63));
    ASSERT_EQ(*r, expected) << bits;
    keyed.push_back({d, std::move(*r)});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  // Less-or-equal is needed because the two zeros share a key and may end up in either order after
  // the sort. Since -0.0 and 0.0 compare equal, both orders pass.
  for (size_t i = 1; i < keyed.size(); ++i) ASSERT_LE(keyed[i - 1].value, keyed[i].value);
}

TEST(ScalarBTreeKeyTest, IntegerKeysOrderAsTheIntegers) {
  // The list is ascending and steps across the points where the CBOR encoding grows, such as 23 to
  // 24, 255 to 256 and -24 to -25. The keys must keep their order across these steps even though
  // the encoded items change length.
  const int64_t values[] = {
      std::numeric_limits<int64_t>::min(), -70000, -256, -25, -24, -1, 0, 1, 23, 24, 255, 256, 65536,
      std::numeric_limits<int64_t>::max()};
  std::vector<uint8_t> previous;
  for (int64_t v : values) {
    auto key = scalar_btree::decode_key(kBTreeInt64Algorithm, cbor::to_canonical_vec(V::integer(v)).value());
    ASSERT_TRUE(key.has_value()) << v;
    // Skips the first value, which has no predecessor. Integer keys are eight bytes long, so
    // previous stays non-empty afterwards, even for INT64_MIN, whose key is eight zero bytes. The
    // strict comparison also demands that different integers never share a key.
    if (!previous.empty()) {
      EXPECT_LT(previous, *key) << v;
    }
    previous = *key;
  }
}

// ---------------------------------------------------------------------------
// Pages

std::vector<uint8_t> int_value(int64_t v) { return cbor::to_canonical_vec(V::integer(v)).value(); }

// value takes the encoded CBOR scalar, not the derived key. Offset and size are separate optionals
// so that a test can set one without the other and provoke IncompletePackRange.
ScalarBucketEntry leaf_entry(std::vector<uint8_t> value, uint64_t t_start, uint64_t t_end, std::string_view bucket,
                             std::optional<uint32_t> offset = std::nullopt,
                             std::optional<uint32_t> size = std::nullopt) {
  return ScalarBucketEntry{Bytes(std::move(value)), t_start, t_end, addr(bucket), offset, size};
}

// Unlike a leaf, an internal entry holds finished keys rather than CBOR values. Writing lo and hi
// big-endian makes byte order match numeric order, so child(9, 20) sorts after child(5, 5). The
// bounds are not checked here, which lets Validation build an inverted pair.
ScalarBTreeInternalEntry child(uint64_t lo, uint64_t hi, std::string_view name) {
  std::vector<uint8_t> a(8), b(8);
  store_be<uint64_t>(a.data(), lo);
  store_be<uint64_t>(b.data(), hi);
  return ScalarBTreeInternalEntry{Bytes(std::move(a)), Bytes(std::move(b)), addr(name)};
}

ScalarBTreePage int_leaf() {
  // Covers what a valid leaf may contain: two identical entries side by side, and two entries with
  // the same value and start time but different ends, buckets and pack ranges. Validation swaps
  // the last two and expects EntryOrder, so the canonical order has to look further than value and
  // t_start.
  return ScalarBTreePage{std::vector<ScalarBucketEntry>{
                             leaf_entry(int_value(-5), 0, 10, "b1"), leaf_entry(int_value(-5), 0, 10, "b1"),
                             leaf_entry(int_value(7), 3, 4, "b2", 0, 120), leaf_entry(int_value(7), 3, 9, "b0")},
                         std::string(kBTreeInt64Algorithm), 0};
}

ScalarBTreePage internal_page() {
  return ScalarBTreePage{
      std::vector<ScalarBTreeInternalEntry>{child(1, 5, "c1"), child(5, 5, "c2"), child(9, 20, "c3")},
      std::string(kBTreeFloat64Algorithm), 2};
}

// The tree a page's bytes stand for, for comparison with the canonical writer.
V page_tree(const ScalarBTreePage& page) {
  V::Array entries;
  // leaf() and internal() return a pointer to the entries of that type or null, so the branch not
  // taken here can dereference internal() directly.
  if (const auto* l = page.entries.leaf()) {
    for (const auto& x : *l) {
      V::Array a{V::bytes(x.value.view()), V::integer(x.t_start), V::integer(x.t_end),
                 V::bytes(x.bucket_address.as_bytes())};
      // byte_size is dereferenced on the strength of pack_offset alone, so the page passed in must
      // carry both or neither. The entry array accordingly has 4 or 6 items.
      if (x.pack_offset) {
        a.push_back(V::integer(*x.pack_offset));
        a.push_back(V::integer(*x.byte_size));
      }
      entries.push_back(V::array(std::move(a)));
    }
  } else {
    for (const auto& x : *page.entries.internal()) {
      entries.push_back(
          V::array({V::bytes(x.key_min.view()), V::bytes(x.key_max.view()), V::bytes(x.child_address.as_bytes())}));
    }
  }
  // The keys are deliberately left in non-canonical order. to_canonical_vec sorts them where
  // canonical bytes are wanted, while KeysInAnyOrderDecodeToTheSamePage passes the same tree
  // through raw() to keep them unsorted.
  return V::map({e("type", V::text(std::string(scalar_btree_page_type_name(page.type())))),
                 e("algorithm", V::text(page.algorithm)), e("level", V::integer(page.level)),
                 e("entries", V::array(std::move(entries)))});
}

TEST(ScalarBTreePageTest, PagesRoundTripThroughCanonicalBytes) {
  for (const ScalarBTreePage& page : {int_leaf(), internal_page()}) {
    auto bytes = ScalarBTreePage::to_canonical_cbor(page);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().debug();
    EXPECT_EQ(*bytes, cbor::to_canonical_vec(page_tree(page)).value());
    uint64_t entry_bytes = 0;
    if (const auto* l = page.entries.leaf()) {
      // A leaf entry's size comes wrapped in a result, because an entry with half a pack range has
      // no encoding. The internal counterpart below returns a plain number.
      for (const auto& x : *l) entry_bytes += ScalarBTreeLeafEntry::encoded(x).value();
    } else {
      for (const auto& x : *page.entries.internal()) entry_bytes += ScalarBTreeInternalEntry::encoded(x);
    }
    // Header around the entries: map, four keys, type word, level, array head, algorithm.
    const uint64_t header = bytes->size() - entry_bytes;
    // Key names cost one head byte plus their length: type 5, level 6, entries 8, algorithm 10.
    // The type word takes 5 for leaf or 9 for internal, and the map, level, array and algorithm
    // heads one byte each. For the int64 leaf with its 19-character algorithm this gives 57. The
    // single bytes hold only for levels, entry counts and name lengths below 24, as CBOR then
    // needs a second byte.
    EXPECT_EQ(header, 1 + 5 + 6 + 8 + 10 + (page.type() == ScalarBTreePageType::Leaf ? 5 : 9) + 1 + 1 + 1 +
                          page.algorithm.size());

    const Bytes shared{std::vector<uint8_t>(*bytes)};
    auto back = ScalarBTreePage::decode(shared);
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    EXPECT_EQ(*back, page);
    EXPECT_EQ(ScalarBTreePage::to_canonical_cbor(*back).value(), *bytes);
    if (const auto* l = back->entries.leaf()) {
      // Decoding from a shared Bytes must slice the input buffer rather than copy each value. A
      // copy would still pass the equality checks above, so this is the check that would notice
      // it.
      EXPECT_TRUE(l->front().value.shares_storage_with(shared));
    }
    EXPECT_EQ(scalar_btree::detail::decode_page_tree(*bytes).value(), page);
  }
  EXPECT_EQ(ScalarBucketEntry::encoded(leaf_entry(int_value(1), 0, 1, "b", 5, std::nullopt)).error().kind(),
            PK::IncompletePackRange);
}

// Leaf bounds are derived from the values: -5 is fffffffffffffffb and, with its sign bit flipped,
// 7ffffffffffffffb. Internal bounds are stored already, so the result runs from the 1 of the first
// child to the 20 of the last, which is 14 in hex. An empty page has no bounds and gives an error.
TEST(ScalarBTreePageTest, KeyBounds) {
  auto leaf = ScalarBTreePage::key_bounds(int_leaf());
  ASSERT_TRUE(leaf.has_value());
  EXPECT_EQ(to_hex(leaf->first), "7ffffffffffffffb");
  EXPECT_EQ(to_hex(leaf->second), "8000000000000007");
  auto internal = ScalarBTreePage::key_bounds(internal_page());
  ASSERT_TRUE(internal.has_value());
  EXPECT_EQ(to_hex(internal->first), "0000000000000001");
  EXPECT_EQ(to_hex(internal->second), "0000000000000014");
  ScalarBTreePage empty{std::vector<ScalarBucketEntry>{}, std::string(kBTreeInt64Algorithm), 0};
  EXPECT_EQ(ScalarBTreePage::key_bounds(empty).error().kind(), PK::EmptyPage);
}

TEST(ScalarBTreePageTest, Validation) {
  const std::string F(kBTreeFloat64Algorithm), S(kBTreeStringAlgorithm);
  // Both lambdas default to a level that suits their page type, 0 for leaves and 1 for internal
  // pages, so a level mismatch arises only where a case asks for it.
  auto leaf_of = [](std::string algorithm, std::vector<ScalarBucketEntry> entries, uint32_t level = 0) {
    return ScalarBTreePage{std::move(entries), std::move(algorithm), level};
  };
  auto internal_of = [](std::string algorithm, std::vector<ScalarBTreeInternalEntry> entries, uint32_t level = 1) {
    return ScalarBTreePage{std::move(entries), std::move(algorithm), level};
  };
  auto swapped_leaf = int_leaf();
  std::swap(swapped_leaf.entries.leaf()->at(2), swapped_leaf.entries.leaf()->at(3));
  auto swapped_internal = internal_page();
  std::swap(swapped_internal.entries.internal()->at(0), swapped_internal.entries.internal()->at(1));
  auto narrow = internal_page();
  narrow.entries.internal()->at(1).key_min = Bytes(std::vector<uint8_t>(7, 0));
  auto inverted = internal_page();
  // Starting at 21 keeps the child sorted after its neighbour at 5, so the order check has nothing
  // to report and the refusal must come from its own bounds, 21 above 20.
  inverted.entries.internal()->at(2) = child(21, 20, "c3");
  auto equal_children = internal_page();
  equal_children.entries.internal()->at(1) = equal_children.entries.internal()->at(0);
  auto unsupported = int_leaf();
  unsupported.algorithm = "tessal.btree-int64";

  // Both zeros derive the same key, and the cases using them give both entries the same extent and
  // bucket. What is left to order them is the encoded value: f90000 sorts before f98000, so +0.0
  // has to come first even though the keys tie.
  const auto zero = from_hex("f90000"), minus_zero = from_hex("f98000");
  struct Case {
    const char* name;
    ScalarBTreePage page;
    std::optional<ScalarBTreePageError> error;
  };
  // The two level mismatch cases use pages without entries, which fixes that the level is checked
  // before emptiness; otherwise they would report EmptyPage.
  const Case cases[] = {
      {"valid leaf with equal neighbours", int_leaf(), {}},
      {"valid internal", internal_page(), {}},
      {"internal with equal neighbours", equal_children, {}},
      {"both zeros, +0.0 first", leaf_of(F, {leaf_entry(zero, 0, 1, "a"), leaf_entry(minus_zero, 0, 1, "a")}), {}},
      {"both zeros, -0.0 first", leaf_of(F, {leaf_entry(minus_zero, 0, 1, "a"), leaf_entry(zero, 0, 1, "a")}),
       ScalarBTreePageError(PK::EntryOrder)},
      {"unsupported algorithm", unsupported, ScalarBTreePageError::unsupported_algorithm("tessal.btree-int64")},
      {"internal page at level 0", internal_of(F, {}, 0), ScalarBTreePageError(PK::LevelTypeMismatch)},
      {"leaf page at level 1", leaf_of(F, {}, 1), ScalarBTreePageError(PK::LevelTypeMismatch)},
      {"empty leaf", leaf_of(F, {}), ScalarBTreePageError(PK::EmptyPage)},
      {"empty extent", leaf_of(F, {leaf_entry(zero, 4, 4, "a")}), ScalarBTreePageError(PK::InvalidEntryExtent)},
      {"pack offset alone", leaf_of(F, {leaf_entry(zero, 0, 4, "a", 1)}),
       ScalarBTreePageError(PK::IncompletePackRange)},
      {"non-canonical value", leaf_of(F, {leaf_entry(from_hex("fb0000000000000000"), 0, 4, "a")}),
       ScalarBTreePageError(PK::NonCanonicalScalar)},
      {"swapped leaf entries", swapped_leaf, ScalarBTreePageError(PK::EntryOrder)},
      {"swapped internal entries", swapped_internal, ScalarBTreePageError(PK::EntryOrder)},
      {"7-byte numeric key", narrow, ScalarBTreePageError(PK::KeyWidth)},
      {"inverted child", inverted, ScalarBTreePageError(PK::InvalidChildBounds)},
      {"long string child key",
       internal_of(S, {ScalarBTreeInternalEntry{Bytes(std::vector<uint8_t>(3, 'a')),
                                                Bytes(std::vector<uint8_t>(8193, 'b')), addr("c")}}),
       ScalarBTreePageError::key_too_large(8193)},
  };
  for (const auto& c : cases) {
    auto r = ScalarBTreePage::validate(c.page);
    // The writer has to apply the same validation and return the same error, so an invalid page
    // cannot be encoded. For a valid page both calls must succeed.
    auto bytes = ScalarBTreePage::to_canonical_cbor(c.page);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().debug();
      EXPECT_TRUE(bytes.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().debug();
    ASSERT_FALSE(bytes.has_value()) << c.name;
    EXPECT_EQ(bytes.error(), *c.error) << c.name;
  }
}

// A string leaf whose encoding is exactly `target` bytes long. The last key
// is never empty, so it sorts after the others.
std::optional<ScalarBTreePage> string_leaf_of_size(size_t target) {
  // The search encodes a candidate page for each length of the last string instead of computing
  // the size. Eight strings of 8000 characters supply 8 times 8003, or 64024 bytes, so for a
  // target of 65536 the last one has to fill what remains of 1512 after the heads, extents and
  // addresses.
  for (size_t last = 1; last <= 8192; ++last) {
    std::vector<ScalarBucketEntry> entries;
    for (char c = 'a'; c < 'a' + 8; ++c) entries.push_back(leaf_entry(text_value(8000, c), 0, 1, "b"));
    entries.push_back(leaf_entry(text_value(last, 'z'), 0, 1, "b"));
    ScalarBTreePage page{std::move(entries), std::string(kBTreeStringAlgorithm), 0};
    auto bytes = ScalarBTreePage::to_canonical_cbor(page);
    size_t len;
    if (bytes) {
      len = bytes->size();
    } else if (const auto* too_large = bytes.error().get<ScalarBTreePageError::PageTooLarge>()) {
      // A page over the limit is refused, but the error carries the length it would have had, so
      // the comparison with the target works on both sides of the limit.
      len = too_large->length;
    } else {
      ADD_FAILURE() << bytes.error().debug();
      return std::nullopt;
    }
    if (len == target) return page;
    // The length grows with the last string but can skip a value: going from 255 to 256 characters
    // widens the text head from two bytes to three, so the page gains more than one byte. A target
    // inside such a gap has no page of this shape.
    if (len > target) return std::nullopt;
  }
  return std::nullopt;
}

TEST(ScalarBTreePageTest, SizeLimitOf65536Bytes) {
  auto page = string_leaf_of_size(ScalarBTreePage::kMaxEncodedLen);
  ASSERT_TRUE(page.has_value());
  auto bytes = ScalarBTreePage::to_canonical_cbor(*page);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 65536u);
  EXPECT_TRUE(ScalarBTreePage::decode(ByteView(*bytes)).has_value());

  auto bigger = *page;
  auto& last = bigger.entries.leaf()->back();
  // Subtracting 3 removes the text head and recovers the character count, and adding 1 makes the
  // string one longer. This is right only for strings of 256 characters or more, whose head takes
  // three bytes. The head widths stay the same, so the page grows by exactly one byte, to 65537.
  last.value = Bytes(text_value(last.value.size() - 3 + 1, 'z'));
  auto refused = ScalarBTreePage::to_canonical_cbor(bigger);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ScalarBTreePageError::page_too_large(65537));

  // Refused by its length alone, before any byte is read, by the fast and
  // the field-by-field readings alike: junk, and a valid page followed by a
  // byte the item reader would otherwise ignore.
  std::vector<uint8_t> padded = *bytes;
  padded.push_back(0);
  for (const auto& input : {std::vector<uint8_t>(65537, 0xff), padded}) {
    EXPECT_EQ(ScalarBTreePage::decode(ByteView(input)).error(), ScalarBTreePageError::page_too_large(65537));
    EXPECT_EQ(scalar_btree::detail::decode_page_tree(input).error(), ScalarBTreePageError::page_too_large(65537));
  }
}

TEST(ScalarBTreePageTest, DecodeRefusals) {
  // A valid entry for integer 1. The lambdas below wrap an entry or a level in an otherwise
  // correct page, so the error expected in a case stems from the part it replaces.
  const auto good_entry =
      V::array({V::bytes(int_value(1)), V::integer(0), V::integer(1), V::bytes(addr("b").as_bytes())});
  auto leaf = [&](V entry) {
    return V::map({e("type", V::text("leaf")), e("level", V::integer(0)), e("entries", V::array({std::move(entry)})),
                   e("algorithm", V::text("kelvora.btree-int64"))});
  };
  auto internal = [&](V entry) {
    return V::map({e("type", V::text("internal")), e("level", V::integer(1)),
                   e("entries", V::array({std::move(entry)})), e("algorithm", V::text("kelvora.btree-int64"))});
  };
  auto with_level = [&](V level) {
    return V::map({e("type", V::text("leaf")), e("level", std::move(level)), e("entries", V::array({good_entry})),
                   e("algorithm", V::text("kelvora.btree-int64"))});
  };
  // Filled with 0x1e, the tag that multihashes are expected to start with, so that only the length
  // of 32 instead of 33 is wrong. The array below is the converse: the right length with 0x1f as
  // its tag.
  auto short_address = V::bytes(std::vector<uint8_t>(32, 0x1e));
  std::vector<uint8_t> wrong_tag(33, 0);
  wrong_tag[0] = 0x1f;
  const auto child_key = V::bytes(std::vector<uint8_t>(8, 0));
  std::vector<uint8_t> truncated = raw(leaf(good_entry));
  // raw() writes the algorithm last, so dropping the final byte cuts that text short. This is why
  // the expected message speaks of a truncated string rather than a truncated item.
  truncated.pop_back();

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ScalarBTreePageError error;
  };
  // Entry fields are checked from left to right, and the first fault is reported: in the t_end
  // case the integer in the bucket's place goes unmentioned. Absent page fields are named in a
  // fixed order too, type before algorithm and algorithm before entries. The CBOR layer comes
  // before both, so a float is reported even though its entry has the wrong number of items. The
  // last case parses completely and fails only in the validation that follows.
  const Case cases[] = {
      {"not a map", raw(V::array({})), ScalarBTreePageError(PK::NotAMap)},
      {"truncated", truncated, ScalarBTreePageError::cbor(CanonicalCborError::decode_error("truncated CBOR string"))},
      {"float in an entry", raw(leaf(V::array({V::bytes(int_value(1)), V::floating(0.5)}))),
       ScalarBTreePageError::cbor(CanonicalCborError::float_forbidden())},
      {"type and entries missing", raw(V::map({e("level", V::integer(0))})),
       ScalarBTreePageError::missing_field("type")},
      {"algorithm missing", raw(V::map({e("type", V::text("leaf")), e("level", V::integer(0))})),
       ScalarBTreePageError::missing_field("algorithm")},
      {"unknown key", raw(V::map({e("type", V::text("leaf")), e("depth", V::integer(0))})),
       ScalarBTreePageError::unknown_field("depth")},
      {"type twice", raw(V::map({e("type", V::text("leaf")), e("type", V::text("leaf"))})),
       ScalarBTreePageError::duplicate_field("type")},
      {"type not text", raw(V::map({e("type", V::integer(1))})), ScalarBTreePageError::field_type("type")},
      {"entries not an array", raw(V::map({e("entries", V::map({}))})), ScalarBTreePageError::field_type("entries")},
      {"level as text", raw(with_level(V::text("0"))), ScalarBTreePageError::field_type("level")},
      {"level negative", raw(with_level(V::integer(-1))), ScalarBTreePageError(PK::IntegerOutOfRange)},
      {"level 2^32", raw(with_level(V::integer(int64_t{1} << 32))), ScalarBTreePageError(PK::IntegerOutOfRange)},
      {"unknown page type",
       raw(V::map({e("type", V::text("branch")), e("level", V::integer(0)), e("entries", V::array({})),
                   e("algorithm", V::text("kelvora.btree-int64"))})),
       ScalarBTreePageError::unknown_page_type("branch")},
      {"leaf entry not an array", raw(leaf(V::integer(1))), ScalarBTreePageError::field_type("leaf entry")},
      {"leaf entry of 5 items",
       raw(leaf(V::array(
           {V::bytes(int_value(1)), V::integer(0), V::integer(1), V::bytes(addr("b").as_bytes()), V::integer(0)}))),
       ScalarBTreePageError(PK::LeafEntryLength)},
      {"value not bytes", raw(leaf(V::array({V::integer(1), V::integer(0), V::integer(1), V::integer(0)}))),
       ScalarBTreePageError::field_type("value")},
      {"t_start as text", raw(leaf(V::array({V::bytes(int_value(1)), V::text("0"), V::integer(1), V::integer(0)}))),
       ScalarBTreePageError::field_type("integer")},
      {"t_end 2^64",
       raw(leaf(V::array({V::bytes(int_value(1)), V::integer(0), V::integer(__int128{1} << 64), V::integer(0)}))),
       ScalarBTreePageError(PK::IntegerOutOfRange)},
      {"bucket of 32 bytes", raw(leaf(V::array({V::bytes(int_value(1)), V::integer(0), V::integer(1), short_address}))),
       ScalarBTreePageError::hash(MultihashError::wrong_length(33, 32))},
      {"bucket with another tag",
       raw(leaf(V::array({V::bytes(int_value(1)), V::integer(0), V::integer(1), V::bytes(wrong_tag)}))),
       ScalarBTreePageError::hash(MultihashError::unknown_algorithm_tag(0x1f))},
      {"pack_offset 2^32",
       raw(leaf(V::array({V::bytes(int_value(1)), V::integer(0), V::integer(1), V::bytes(addr("b").as_bytes()),
                          V::integer(int64_t{1} << 32), V::integer(1)}))),
       ScalarBTreePageError(PK::IntegerOutOfRange)},
      {"internal entry of 2 items", raw(internal(V::array({child_key, child_key}))),
       ScalarBTreePageError(PK::ChildEntryLength)},
      {"key_min not bytes", raw(internal(V::array({V::integer(0), child_key, child_key}))),
       ScalarBTreePageError::field_type("key_min")},
      {"child of 32 bytes", raw(internal(V::array({child_key, child_key, short_address}))),
       ScalarBTreePageError::hash(MultihashError::wrong_length(33, 32))},
      {"leaf entry out of order after decoding",
       raw(V::map({e("type", V::text("leaf")), e("level", V::integer(0)),
                   e("entries", V::array({V::array({V::bytes(int_value(2)), V::integer(0), V::integer(1),
                                                    V::bytes(addr("b").as_bytes())}),
                                          good_entry})),
                   e("algorithm", V::text("kelvora.btree-int64"))})),
       ScalarBTreePageError(PK::EntryOrder)},
  };
  for (const auto& c : cases) {
    auto r = ScalarBTreePage::decode(ByteView(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().debug();
  }
}

TEST(ScalarBTreePageTest, KeysInAnyOrderDecodeToTheSamePage) {
  const auto page = int_leaf();
  auto tree = page_tree(page);  // type, algorithm, level, entries: not canonical order
  // The bytes are a temporary that is gone after this statement, so the comparison below relies on
  // the decoded page not pointing into them.
  auto r = ScalarBTreePage::decode(ByteView(raw(tree)));
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(*r, page);
}

// The fast reading of writer-shaped pages and the field-by-field reading agree
// on every input, including damaged ones.
TEST(ScalarBTreePageTest, FastAndReferenceReadingsAgreeOnDamagedPages) {
  std::vector<std::vector<uint8_t>> seeds;
  for (const ScalarBTreePage& page : {int_leaf(), internal_page()}) {
    seeds.push_back(ScalarBTreePage::to_canonical_cbor(page).value());
  }
  std::vector<ScalarBucketEntry> strings;
  // The strings are already in key order, with the empty one first and "a" before its extension
  // "ab". The writer validates order, so a list out of order would make value() fail while the
  // seeds are being built.
  for (const char* s : {"", "a", "ab", "b"})
    strings.push_back(leaf_entry(cbor::to_canonical_vec(V::text(s)).value(), 1, 2, s));
  seeds.push_back(
      ScalarBTreePage::to_canonical_cbor(ScalarBTreePage{strings, std::string(kBTreeStringAlgorithm), 0}).value());

  // The fixed seed makes the engine produce the same sequence on each run, so a failing input
  // comes up again. With three pages and 3000 rounds each, 9000 damaged inputs are compared.
  std::mt19937 rng(7);
  for (const auto& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::vector<uint8_t> b = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < edits; ++k) {
        const size_t at = rng() % b.size();
        // The four kinds of damage are overwriting a byte, flipping one bit, cutting the page off
        // at a position and inserting a byte. The edits accumulate, so later ones act on bytes
        // that are already damaged.
        switch (rng() % 4) {
          case 0: b[at] = static_cast<uint8_t>(rng()); break;
          case 1: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 2: b.resize(at); break;
          default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
        }
        // A cut at position 0 empties the buffer, and the next edit would then compute rng() % 0.
        // One zero byte keeps the size non-zero.
        if (b.empty()) b.push_back(0);
      }
      auto fast = ScalarBTreePage::decode(ByteView(b));
      auto reference = scalar_btree::detail::decode_page_tree(b);
      ASSERT_EQ(fast.has_value(), reference.has_value()) << to_hex(b);
      if (fast) {
        ASSERT_EQ(*fast, *reference) << to_hex(b);
      } else {
        // Agreeing to refuse is not enough: the fast reading must name the same error as the
        // reference. Any shortcut in it therefore has to keep the order in which faults are
        // detected.
        ASSERT_EQ(fast.error(), reference.error()) << to_hex(b);
      }
    }
  }
}

TEST(ScalarBTreePageTest, ErrorTextsAndRecordDebug) {
  struct Case {
    ScalarBTreePageError error;
    std::string display;
    const char* debug;
  };
  // Display and debug can show the same payload differently: the unknown tag reads 0x1f in the
  // sentence and 31 in the debug form. Limits such as 8192 and 65536 are part of the expected
  // sentences, so changing a limit means changing the texts here.
  const Case cases[] = {
      {ScalarBTreePageError::cbor(CanonicalCborError::non_string_map_key()),
       "CBOR error: " + CanonicalCborError::non_string_map_key().display(), "Cbor(NonStringMapKey)"},
      {ScalarBTreePageError::hash(MultihashError::unknown_algorithm_tag(0x1f)),
       "invalid multihash: unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for BLAKE3-256)",
       "Hash(UnknownAlgorithmTag(31))"},
      {ScalarBTreePageError(PK::NotAMap), "scalar B-tree page must be a map", "NotAMap"},
      {ScalarBTreePageError(PK::NonStringKey), "scalar B-tree page contains a non-string key", "NonStringKey"},
      {ScalarBTreePageError::missing_field("type"), "scalar B-tree page missing `type`", "MissingField(\"type\")"},
      {ScalarBTreePageError::unknown_field("x"), "scalar B-tree page has unknown field `x`", "UnknownField(\"x\")"},
      {ScalarBTreePageError::duplicate_field("level"), "scalar B-tree page repeats field `level`",
       "DuplicateField(\"level\")"},
      {ScalarBTreePageError::field_type("key_min"), "scalar B-tree field `key_min` has the wrong type",
       "FieldType(\"key_min\")"},
      {ScalarBTreePageError::unknown_page_type("branch"), "unknown scalar B-tree page type `branch`",
       "UnknownPageType(\"branch\")"},
      {ScalarBTreePageError::unsupported_algorithm("a"), "unsupported scalar B-tree algorithm `a`",
       "UnsupportedAlgorithm(\"a\")"},
      {ScalarBTreePageError(PK::ScalarTypeMismatch), "scalar value does not match the page algorithm",
       "ScalarTypeMismatch"},
      {ScalarBTreePageError::scalar_decode("truncated CBOR item"),
       "scalar value CBOR is malformed: truncated CBOR item", "ScalarDecode(\"truncated CBOR item\")"},
      {ScalarBTreePageError(PK::NonCanonicalScalar), "scalar value CBOR is not canonical", "NonCanonicalScalar"},
      {ScalarBTreePageError(PK::EmptyPage), "scalar B-tree pages must be non-empty", "EmptyPage"},
      {ScalarBTreePageError(PK::LevelTypeMismatch), "scalar B-tree page type contradicts its level",
       "LevelTypeMismatch"},
      {ScalarBTreePageError(PK::EntryOrder), "scalar B-tree entries are not in canonical order", "EntryOrder"},
      {ScalarBTreePageError(PK::InvalidEntryExtent), "scalar B-tree leaf has an invalid time extent",
       "InvalidEntryExtent"},
      {ScalarBTreePageError(PK::IncompletePackRange), "scalar B-tree leaf must carry both pack_offset and byte_size",
       "IncompletePackRange"},
      {ScalarBTreePageError(PK::InvalidChildBounds), "scalar B-tree child bounds are invalid", "InvalidChildBounds"},
      {ScalarBTreePageError(PK::KeyWidth), "scalar B-tree numeric key must be eight bytes", "KeyWidth"},
      {ScalarBTreePageError::key_too_large(8193), "scalar B-tree string key is 8193 bytes, above the 8192-byte limit",
       "KeyTooLarge(8193)"},
      {ScalarBTreePageError(PK::LeafEntryLength), "scalar B-tree leaf entry must have 4 or 6 fields",
       "LeafEntryLength"},
      {ScalarBTreePageError(PK::ChildEntryLength), "scalar B-tree internal entry must have 3 fields",
       "ChildEntryLength"},
      {ScalarBTreePageError(PK::IntegerOutOfRange), "scalar B-tree integer is out of range", "IntegerOutOfRange"},
      {ScalarBTreePageError::page_too_large(65537), "scalar B-tree page is 65537 bytes, above the 65536-byte limit",
       "PageTooLarge(65537)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  const auto h = addr("b");
  const auto entry = leaf_entry(from_hex("01"), 2, 3, "b", 4096, 7);
  // The debug form prints value bytes as a list of decimal numbers and wraps a present optional in
  // Some. The address is taken from to_base32() because a digest written out here would only
  // repeat the hash function's result.
  EXPECT_EQ(debug_string(entry), "ScalarBucketEntry { value: [1], t_start: 2, t_end: 3, bucket_address: Multihash(" +
                                     h.to_base32() + "), pack_offset: Some(4096), byte_size: Some(7) }");
  EXPECT_EQ(debug_string(ScalarIndex::default_btree(kBTreeInt64Algorithm, "n")),
            "ScalarIndex { params: BTree { version: 1, leaf_fanout: 4096, internal_fanout: 256 }, algorithm: "
            "\"kelvora.btree-int64\", field_name: \"n\", metric: \"ordinal\" }");
}

}  // namespace scalar_index_test
}  // namespace kelvora
