// Debug texts, positions and causes of the SpatialBucket, tombstone list,
// tombstone index page and scalar B-tree page errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/debug.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/scalar/tombstone_index.h"
#include "protocol/vector/spatial_bucket.h"
#include "support/debug_rows.h"

namespace kelvora {
namespace page_error_vocabulary_test {

using test::expect_variant_table;
using test::named;
using test::tuple;
using test::unit;
using test::q;

// Most variants hold plain fields, so their expected texts come from named() and tuple(). BadMagic
// and BadSpatialIndexHash are written out as a pair, the one-line text first and the indented one
// second, because an array spreads over several lines and quotes inside a string need escaping.
TEST(PageErrorVocabulary, SpatialBucketError) {
  using S = SpatialBucketError;
  // Magic bytes print as decimal numbers, not characters: V, B, U, U become 86, 66, 85, 85. String
  // fields are wrapped in q(), while numbers and enumerators such as Inline are given bare. The
  // size row is consistent in itself, 64 + 3 * 16 = 112. 1ull << 62 is 4611686018427387904, and 8
  // records' worth of that count is 2^65, beyond 64 bits.
  expect_variant_table<S>({
      {S(S::HeaderTooShort{64, 10}), named("HeaderTooShort", {{"need", "64"}, {"got", "10"}})},
      {S(S::BadMagic{{'V', 'B', 'U', 'U'}, {0, 0, 0, 0}}),
       {"BadMagic { expected: [86, 66, 85, 85], actual: [0, 0, 0, 0] }",
        "BadMagic {\n    expected: [\n        86,\n        66,\n        85,\n        85,\n    ],\n"
        "    actual: [\n        0,\n        0,\n        0,\n        0,\n    ],\n}"}},
      {S(S::UnsupportedVersion{1, 9}), named("UnsupportedVersion", {{"expected", "1"}, {"actual", "9"}})},
      {S(S::UnexpectedHeaderSize{64, 32}), named("UnexpectedHeaderSize", {{"expected", "64"}, {"actual", "32"}})},
      {S(S::RecordSizeTooSmall{4}), tuple("RecordSizeTooSmall", "4")},
      {S(S::BadSpatialIndexHash{"spatial_index_hash: \"x\""}),
       {R"(BadSpatialIndexHash("spatial_index_hash: \"x\""))",
        "BadSpatialIndexHash(\n    \"spatial_index_hash: \\\"x\\\"\",\n)"}},
      {S(S::NonAsciiModality{31}), tuple("NonAsciiModality", "31")},
      {S(S::SizeMismatch{3, 16, 112, 100}),
       named("SizeMismatch",
             {{"expected_records", "3"}, {"record_size", "16"}, {"expected_total", "112"}, {"actual", "100"}})},
      {S(S::LayoutOverflow{64, 4294967295u, 4294967295u}),
       named("LayoutOverflow", {{"header_size", "64"}, {"record_count", "4294967295"}, {"record_size", "4294967295"}})},
      {S(S::VectorLengthMismatch{2, 12, 16}),
       named("VectorLengthMismatch", {{"idx", "2"}, {"vector_len", "12"}, {"expected", "16"}})},
      {S(S::ModalityTooLong{40, 32}), named("ModalityTooLong", {{"actual", "40"}, {"max", "32"}})},
      {S(S::NonAsciiModalityInput{5}), tuple("NonAsciiModalityInput", "5")},
      {S(S::LineageMismatch{"aaa", "bbb"}),
       named("LineageMismatch", {{"bucket_hash", q("aaa")}, {"expected_hash", q("bbb")}})},
      {S(S::RecordIndexOutOfRange{7, 7}), named("RecordIndexOutOfRange", {{"idx", "7"}, {"count", "7"}})},
      {S(S::UnknownMode{255}), tuple("UnknownMode", "255")},
      {S(S::ModeMismatch{BucketRecordMode::Inline, BucketRecordMode::Reference}),
       named("ModeMismatch", {{"actual", "Inline"}, {"expected", "Reference"}})},
      {S(S::ReferenceCompression{"short"}), tuple("ReferenceCompression", q("short"))},
      {S(S::BadVectorCompressorHash{"bad"}), tuple("BadVectorCompressorHash", q("bad"))},
      {S(S::EncodedLengthOverflow{8, 1ull << 62}),
       named("EncodedLengthOverflow", {{"record_size", "8"}, {"record_count", "4611686018427387904"}})},
  });
}

// Variants that carry data are made by static functions, and those without data directly from a
// Kind. The second form gives just the bare name in the debug text.
TEST(PageErrorVocabulary, TombstoneErrors) {
  using L = TombstoneListError;
  using I = TombstoneIndexError;
  // The nested errors chosen here have no arguments of their own, so their text is a single word
  // and tuple() can take it like a number. A nested error with arguments would need its indented
  // form written out.
  expect_variant_table<L>({
      {L::cbor(CanonicalCborError::non_deterministic()), tuple("Cbor", "NonDeterministic")},
      {L::multihash(MultihashError::base32_malformed()), tuple("Multihash", "Base32Malformed")},
      {L::unknown_kind("kelvora.x"), tuple("UnknownKind", q("kelvora.x"))},
      {L::wrong_shape("anchors"), tuple("WrongShape", q("anchors"))},
      {L(L::Kind::UnsortedAnchors), unit("UnsortedAnchors")},
      {L(L::Kind::DuplicateAnchor), unit("DuplicateAnchor")},
  });
  // A tombstone index page error shares several variant names with the list error, such as
  // WrongShape and UnknownKind, yet it is a separate type and has its own rows. A change to the
  // debug text of one does not cover the other.
  expect_variant_table<I>({
      {I::cbor(CanonicalCborError::float_forbidden()), tuple("Cbor", "FloatForbidden")},
      {I::multihash(MultihashError::base32_uppercase_rejected()), tuple("Multihash", "Base32UppercaseRejected")},
      {I::unknown_kind("page"), tuple("UnknownKind", q("page"))},
      {I::unknown_field("x"), tuple("UnknownField", q("x"))},
      {I::duplicate_field("level"), tuple("DuplicateField", q("level"))},
      {I::missing_field("entries"), tuple("MissingField", q("entries"))},
      {I::wrong_shape("children"), tuple("WrongShape", q("children"))},
      {I(I::Kind::UnsortedEntries), unit("UnsortedEntries")},
      {I(I::Kind::UnsortedParents), unit("UnsortedParents")},
      {I(I::Kind::DuplicateParent), unit("DuplicateParent")},
      {I(I::Kind::OverlappingChildren), unit("OverlappingChildren")},
      {I(I::Kind::BadChildSummary), unit("BadChildSummary")},
      {I(I::Kind::BadChildLevel), unit("BadChildLevel")},
      {I(I::Kind::ReasonTooLong), unit("ReasonTooLong")},
      {I::page_too_large(70000), tuple("PageTooLarge", "70000")},
  });
}

TEST(PageErrorVocabulary, ScalarBTreePageError) {
  using P = ScalarBTreePageError;
  using K = P::Kind;
  // DecodeError and UnknownAlgorithmTag carry arguments, so the indented form nests two levels and
  // each level ends in a comma on its own line. Those two rows therefore give both texts in full.
  // KeyTooLarge and PageTooLarge are built from their own payload types, not from a Kind or a
  // static function.
  expect_variant_table<P>({
      {P::cbor(CanonicalCborError::decode_error("eof")), {R"(Cbor(DecodeError("eof")))",
                                                          "Cbor(\n    DecodeError(\n        \"eof\",\n    ),\n)"}},
      {P::hash(MultihashError::unknown_algorithm_tag(0)), {"Hash(UnknownAlgorithmTag(0))",
                                                           "Hash(\n    UnknownAlgorithmTag(\n        0,\n    ),\n)"}},
      {P(K::NotAMap), unit("NotAMap")},
      {P(K::NonStringKey), unit("NonStringKey")},
      {P::missing_field("level"), tuple("MissingField", q("level"))},
      {P::unknown_field("x"), tuple("UnknownField", q("x"))},
      {P::duplicate_field("entries"), tuple("DuplicateField", q("entries"))},
      {P::field_type("level"), tuple("FieldType", q("level"))},
      {P::unknown_page_type("branch"), tuple("UnknownPageType", q("branch"))},
      {P::unsupported_algorithm("kelvora.hash"), tuple("UnsupportedAlgorithm", q("kelvora.hash"))},
      {P(K::ScalarTypeMismatch), unit("ScalarTypeMismatch")},
      {P::scalar_decode("truncated"), tuple("ScalarDecode", q("truncated"))},
      {P(K::NonCanonicalScalar), unit("NonCanonicalScalar")},
      {P(K::EmptyPage), unit("EmptyPage")},
      {P(K::LevelTypeMismatch), unit("LevelTypeMismatch")},
      {P(K::EntryOrder), unit("EntryOrder")},
      {P(K::InvalidEntryExtent), unit("InvalidEntryExtent")},
      {P(K::IncompletePackRange), unit("IncompletePackRange")},
      {P(K::InvalidChildBounds), unit("InvalidChildBounds")},
      {P(K::KeyWidth), unit("KeyWidth")},
      {P(P::KeyTooLarge{8193}), tuple("KeyTooLarge", "8193")},
      {P(K::LeafEntryLength), unit("LeafEntryLength")},
      {P(K::ChildEntryLength), unit("ChildEntryLength")},
      {P(K::IntegerOutOfRange), unit("IntegerOutOfRange")},
      {P(P::PageTooLarge{65537}), tuple("PageTooLarge", "65537")},
  });
}

// The codec and multihash errors are the causes, whatever the variant's name.
TEST(PageErrorVocabulary, Causes) {
  // Both samples are reused in the checks below, so the lambda can compare a returned cause with
  // the very value that was wrapped.
  const CanonicalCborError cbor = CanonicalCborError::non_string_map_key();
  const MultihashError hash = MultihashError::wrong_length(33, 2);
  // Generic because the four error classes are separate types that share debug() and source(). The
  // two flags say which cause is expected; passing false for both demands that neither is found.
  auto check = [&](const auto& error, bool has_cbor, bool has_hash) {
    SCOPED_TRACE(error.debug());
    // The `template` keyword is required since the type of error depends on the lambda's
    // parameter; without it the `<` would be read as a comparison. A null pointer means there is
    // no cause of the requested type.
    const CanonicalCborError* c = error.template source<CanonicalCborError>();
    const MultihashError* m = error.template source<MultihashError>();
    EXPECT_EQ(c != nullptr, has_cbor);
    EXPECT_EQ(m != nullptr, has_hash);
    // EXPECT_EQ carries on after a failure, so a missing cause must not be dereferenced here. When
    // present it has to equal the wrapped error, not just have the right type.
    if (c != nullptr) {
      EXPECT_EQ(*c, cbor);
    }
    if (m != nullptr) {
      EXPECT_EQ(*m, hash);
    }
  };
  check(TombstoneListError::cbor(cbor), true, false);
  check(TombstoneListError::multihash(hash), false, true);
  // Variants holding a string, a number or nothing must report neither cause, which guards against
  // source() answering for the wrong variant.
  check(TombstoneListError::wrong_shape("x"), false, false);
  check(TombstoneIndexError::cbor(cbor), true, false);
  check(TombstoneIndexError::multihash(hash), false, true);
  check(TombstoneIndexError::page_too_large(70000), false, false);
  check(ScalarBTreePageError::cbor(cbor), true, false);
  check(ScalarBTreePageError::hash(hash), false, true);
  check(ScalarBTreePageError(ScalarBTreePageError::Kind::EmptyPage), false, false);
  // The hash error is passed on as display text only. The variant stores a string, so there is no
  // MultihashError left to hand out, even though the text came from one.
  check(SpatialBucketError(SpatialBucketError::BadSpatialIndexHash{hash.display()}), false, false);
}

// Byte values of a magic turn hexadecimal on request like any integer.
TEST(PageErrorVocabulary, HexadecimalRequest) {
  // The actual bytes cover the formatting cases: 0xde and 0xad need two letters, 0 shows that no
  // padding is added, and 10 shows a single digit in upper case.
  const SpatialBucketError e(SpatialBucketError::BadMagic{{'V', 'B', 'U', 'U'}, {0xde, 0xad, 0, 10}});
  std::string out;
  // The text is read back from out, so the string has to outlive the sink and starts empty.
  StringSink sink(out);
  // Asserts rather than expects, because comparing the text makes no sense once writing has
  // failed. Turning alternate off keeps the output on one line, so the request changes the digits
  // alone.
  ASSERT_TRUE(debug_to(sink, e, {.alternate = false, .hex = DebugHex::Upper}).has_value());
  // V, B and U are 86, 66 and 85, which is 56, 42 and 55 in hexadecimal. No 0x prefix is written.
  EXPECT_EQ(out, "BadMagic { expected: [56, 42, 55, 55], actual: [DE, AD, 0, A] }");
}

}  // namespace page_error_vocabulary_test
}  // namespace kelvora
