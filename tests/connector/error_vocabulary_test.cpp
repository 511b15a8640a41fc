// Debug and display texts of the codec, address, modality, connector and
// verified-read errors: one row per variant, in declaration order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/connector.h"
#include "core/cbor.h"
#include "core/debug.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "support/debug_rows.h"

namespace kelvora {
namespace error_vocabulary_test {

using test::debug_row;
using test::expect_debug_rows;


// Renders a value on one line (alternate is false) with its integers in the requested hexadecimal
// case. A failed write is reported as a test failure but does not stop the caller, which then gets
// whatever text reached the string.
template <class T>
std::string debug_hex(const T& value, DebugHex hex) {
  std::string out;
  StringSink sink(out);
  EXPECT_TRUE(debug_to(sink, value, {.alternate = false, .hex = hex}).has_value());
  return out;
}

// Two different addresses, so that a mismatch error which swaps expected and actual gives a
// different text.
const Multihash kEmpty = Multihash::hash_bytes({});
// The explicit length 3 keeps the literal's terminating NUL out of the hash.
const Multihash kAbc = Multihash::hash_bytes(ByteView(reinterpret_cast<const uint8_t*>("abc"), 3));
// The debug form of an address, built from its own base32 text: rows using it check the wrapping
// and the field order, not the digest itself.
std::string mh(const Multihash& m) { return "Multihash(" + m.to_base32() + ")"; }

TEST(CoreErrorVocabulary, CanonicalCborError) {
  // Each row gives the value, its one-line debug text, its indented debug text and, where given,
  // its display text. The first row shows the difference: quotes, backslash and newline are
  // escaped in both debug forms, while the display text carries them raw.
  expect_debug_rows({
      debug_row(CanonicalCborError::encode_error("say \"hi\"\\\n"), R"(EncodeError("say \"hi\"\\\n"))",
          "EncodeError(\n    \"say \\\"hi\\\"\\\\\\n\",\n)", "CBOR encode failed: say \"hi\"\\\n"),
      debug_row(CanonicalCborError::decode_error("eof\t"), R"(DecodeError("eof\t"))", "DecodeError(\n    \"eof\\t\",\n)",
          "CBOR decode failed: eof\t"),
      debug_row(CanonicalCborError::float_forbidden(), "FloatForbidden", "FloatForbidden",
          "Kelvora CBOR forbids floating-point values in hashable fields (per spec/0002 §3.1)"),
      debug_row(CanonicalCborError::non_string_map_key(), "NonStringMapKey", "NonStringMapKey",
          "Kelvora CBOR maps require string keys; integer-keyed maps are forbidden (per spec/0002 §3.1)"),
      debug_row(CanonicalCborError::non_deterministic(), "NonDeterministic", "NonDeterministic",
          "CBOR encoding is non-deterministic (round-trip failed)"),
  });
  // Declaration order is observable through the kind's position.
  EXPECT_EQ(static_cast<int>(CanonicalCborError::Kind::FloatForbidden), 2);
  // Positions count from zero, so the fourth row's kind is 3. Reordering the kinds, or inserting
  // one ahead of these, would shift the numbers.
  EXPECT_EQ(static_cast<int>(CanonicalCborError::Kind::NonStringMapKey), 3);
}

TEST(CoreErrorVocabulary, MultihashError) {
  // The same tag reads 31 in the debug text and 0x1f in the display text. The two length errors
  // take expected before actual, and unequal numbers reveal a swap. The lengths agree with each
  // other: 33 bytes are 264 bits, which at five bits per character need 52.8, so 53 characters.
  expect_debug_rows({
      debug_row(MultihashError::unknown_algorithm_tag(0x1f), "UnknownAlgorithmTag(31)", "UnknownAlgorithmTag(\n    31,\n)",
          "unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for BLAKE3-256)"),
      debug_row(MultihashError::wrong_length(33, 7), "WrongLength { expected: 33, actual: 7 }",
          "WrongLength {\n    expected: 33,\n    actual: 7,\n}", "wrong multihash length: expected 33, got 7"),
      debug_row(MultihashError::wrong_base32_length(53, 52), "WrongBase32Length { expected: 53, actual: 52 }",
          "WrongBase32Length {\n    expected: 53,\n    actual: 52,\n}", "wrong base32 length: expected 53 chars, got 52"),
      debug_row(MultihashError::base32_uppercase_rejected(), "Base32UppercaseRejected", "Base32UppercaseRejected",
          "base32 multihash must be lowercase per spec/0002 §8.1"),
      debug_row(MultihashError::base32_malformed(), "Base32Malformed", "Base32Malformed",
          "base32 decode failed: malformed input"),
  });
}

TEST(CoreErrorVocabulary, ModalityTagError) {
  // These rows give debug texts only. A variant without a payload reads the same in both layouts;
  // one with named fields uses braces, one with a bare value parentheses, and the indented layout
  // puts a comma after the last item too.
  expect_debug_rows({
      debug_row(ModalityTagError::empty(), "Empty", "Empty"),
      debug_row(ModalityTagError::empty_segment(), "EmptySegment", "EmptySegment"),
      debug_row(ModalityTagError::too_long(300, 256), "TooLong { len: 300, max: 256 }",
          "TooLong {\n    len: 300,\n    max: 256,\n}"),
      debug_row(ModalityTagError::invalid_segment("Bad-Seg"), R"(InvalidSegment("Bad-Seg"))",
          "InvalidSegment(\n    \"Bad-Seg\",\n)"),
      debug_row(ModalityTagError::empty_param_key(), "EmptyParamKey", "EmptyParamKey"),
      debug_row(ModalityTagError::invalid_param_value("dim=\"x\""), R"(InvalidParamValue("dim=\"x\""))",
          "InvalidParamValue(\n    \"dim=\\\"x\\\"\",\n)"),
      debug_row(ModalityTagError::missing_encoding(), "MissingEncoding", "MissingEncoding"),
      debug_row(ModalityTagError::user_defined_requires_reverse_dns(), "UserDefinedRequiresReverseDns",
          "UserDefinedRequiresReverseDns"),
      debug_row(ModalityTagError::user_defined_uses_builtin_class("image"), R"(UserDefinedUsesBuiltinClass("image"))",
          "UserDefinedUsesBuiltinClass(\n    \"image\",\n)"),
      debug_row(ModalityTagError::ambiguous_namespace(), "AmbiguousNamespace", "AmbiguousNamespace"),
  });
}

TEST(StorageErrorVocabulary, ConnectorError) {
  // The out-of-bounds row nests a ByteRange, whose fields must be indented one level deeper than
  // the error's own. The last row builds its string with an explicit length of 3, because a
  // conversion from the bare literal would stop at the NUL and leave only "a"; the debug text must
  // show that byte as \0.
  expect_debug_rows({
      debug_row(ConnectorError::not_found("refs/main"), R"(NotFound { path: "refs/main" })",
          "NotFound {\n    path: \"refs/main\",\n}", "not found: refs/main"),
      debug_row(ConnectorError::invalid_range(9, 3), "InvalidRange { start: 9, end: 3 }",
          "InvalidRange {\n    start: 9,\n    end: 3,\n}", "invalid byte range: end (3) must be > start (9)"),
      debug_row(ConnectorError::range_out_of_bounds({10, 20}, 15),
          "RangeOutOfBounds { requested: ByteRange { start: 10, end: 20 }, object_len: 15 }",
          "RangeOutOfBounds {\n    requested: ByteRange {\n        start: 10,\n        end: 20,\n    },\n"
          "    object_len: 15,\n}"),
      debug_row(ConnectorError::not_supported("multipart"), R"(NotSupported("multipart"))",
          "NotSupported(\n    \"multipart\",\n)"),
      debug_row(ConnectorError::auth_failed("403"), R"(AuthFailed("403"))", "AuthFailed(\n    \"403\",\n)"),
      debug_row(ConnectorError::transient("reset"), R"(Transient("reset"))", "Transient(\n    \"reset\",\n)"),
      debug_row(ConnectorError::backend("disk full"), R"(Backend("disk full"))", "Backend(\n    \"disk full\",\n)",
          "backend error: disk full"),
      debug_row(ConnectorError::backend(std::string("a\0b", 3)), R"(Backend("a\0b"))", "Backend(\n    \"a\\0b\",\n)"),
  });
}

TEST(StorageErrorVocabulary, RangeVerificationError) {
  // The span mismatch takes expected start and end, then actual start and end. Wrapping an I/O
  // error keeps its kind in the debug text, but the display text carries only the message after
  // its own prefix.
  expect_debug_rows({
      debug_row(RangeVerificationError::invalid_range(5, 5), "InvalidRange { start: 5, end: 5 }",
          "InvalidRange {\n    start: 5,\n    end: 5,\n}"),
      debug_row(RangeVerificationError::range_out_of_bounds({0, 4096}, 1024),
          "RangeOutOfBounds { requested: ByteRange { start: 0, end: 4096 }, object_len: 1024 }",
          "RangeOutOfBounds {\n    requested: ByteRange {\n        start: 0,\n        end: 4096,\n    },\n"
          "    object_len: 1024,\n}"),
      debug_row(RangeVerificationError::data_span_mismatch(0, 2048, 1024, 2048),
          "DataSpanMismatch { expected_start: 0, expected_end: 2048, actual_start: 1024, actual_end: 2048 }",
          "DataSpanMismatch {\n    expected_start: 0,\n    expected_end: 2048,\n    actual_start: 1024,\n"
          "    actual_end: 2048,\n}"),
      debug_row(RangeVerificationError::verification({IoError::Kind::InvalidData, "hash mismatch"}),
          R"(Verification(Custom { kind: InvalidData, error: "hash mismatch" }))",
          "Verification(\n    Custom {\n        kind: InvalidData,\n        error: \"hash mismatch\",\n    },\n)",
          "Bao range verification failed: hash mismatch"),
  });
}

TEST(StorageErrorVocabulary, VerifiedReadError) {
  // The wrapper adds its variant name to the debug text, while the display text is the inner
  // error's, unchanged. A content mismatch displays both addresses as bare base32, without the
  // Multihash(...) that the debug text puts round them.
  expect_debug_rows({
      debug_row(VerifiedReadError(ConnectorError::not_found("a/b")), R"(Connector(NotFound { path: "a/b" }))",
          "Connector(\n    NotFound {\n        path: \"a/b\",\n    },\n)", "not found: a/b"),
      debug_row(VerifiedReadError(RangeVerificationError::invalid_range(2, 1)),
          "Verification(InvalidRange { start: 2, end: 1 })",
          "Verification(\n    InvalidRange {\n        start: 2,\n        end: 1,\n    },\n)",
          "invalid byte range: end (1) must be > start (2)"),
      debug_row(VerifiedReadError::content_mismatch(kEmpty, kAbc),
          "ContentMismatch { expected: " + mh(kEmpty) + ", actual: " + mh(kAbc) + " }",
          "ContentMismatch {\n    expected: " + mh(kEmpty) + ",\n    actual: " + mh(kAbc) + ",\n}",
          "whole-object fallback content mismatch: expected " + kEmpty.to_base32() + ", got " + kAbc.to_base32()),
  });
}

// Only a failed verification of the Bao stream exposes a cause: the I/O error.
TEST(StorageErrorVocabulary, VerifiedReadErrorSource) {
  // Kept as a named object because the table below points at it as the expected cause.
  const IoError io{IoError::Kind::UnexpectedEof, "short outboard"};
  struct Case {
    VerifiedReadError error;
    // Null means that the error must expose no cause.
    const IoError* want;
  };
  // Two rows wrap a RangeVerificationError and still expect null: being a verification error is
  // not enough, it must carry an I/O error.
  const std::vector<Case> cases = {
      {VerifiedReadError(ConnectorError::backend("boom")), nullptr},
      {VerifiedReadError(RangeVerificationError::data_span_mismatch(0, 1024, 0, 2048)), nullptr},
      {VerifiedReadError(RangeVerificationError::range_out_of_bounds({1, 2}, 1)), nullptr},
      {VerifiedReadError::content_mismatch(kEmpty, kAbc), nullptr},
      {VerifiedReadError(RangeVerificationError::verification(io)), &io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const IoError* got = c.error.source();
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      // Stops here on null, since the next line dereferences the pointer. The comparison is by
      // value, so the cause need not be the same object as io.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, *c.want);
    }
  }
  // The codec, address, modality and connector errors wrap nothing.
  EXPECT_EQ(CanonicalCborError::decode_error("x").source<CanonicalCborError>(), nullptr);
  EXPECT_EQ(ConnectorError::backend("x").source<ConnectorError>(), nullptr);
}

// Integers render in hexadecimal when the caller asks, in the case asked for;
// text, names and addresses stay as they are.
TEST(CoreErrorVocabulary, HexadecimalRequest) {
  struct Case {
    std::string lower;
    std::string upper;
    std::string got_lower;
    std::string got_upper;
  };
  // Renders both cases at once and keeps only strings, which lets one table hold errors of
  // different types.
  auto c = [](const auto& v, std::string lower, std::string upper) {
    return Case{std::move(lower), std::move(upper), debug_hex(v, DebugHex::Lower), debug_hex(v, DebugHex::Upper)};
  };
  // Digits carry no 0x prefix: 33 becomes 21, 300 becomes 12c or 12C, and 10, 20 and 255 become a,
  // 14 and ff. The request must also reach the nested ByteRange. The segment "ab" would pass for
  // hexadecimal digits, so its row shows that text is not uppercased, and the address row shows
  // the same for base32.
  const std::vector<Case> cases = {
      c(MultihashError::unknown_algorithm_tag(0x1f), "UnknownAlgorithmTag(1f)", "UnknownAlgorithmTag(1F)"),
      c(MultihashError::wrong_length(33, 7), "WrongLength { expected: 21, actual: 7 }",
        "WrongLength { expected: 21, actual: 7 }"),
      c(ModalityTagError::too_long(300, 256), "TooLong { len: 12c, max: 100 }", "TooLong { len: 12C, max: 100 }"),
      c(ConnectorError::range_out_of_bounds({10, 20}, 255),
        "RangeOutOfBounds { requested: ByteRange { start: a, end: 14 }, object_len: ff }",
        "RangeOutOfBounds { requested: ByteRange { start: A, end: 14 }, object_len: FF }"),
      c(VerifiedReadError::content_mismatch(kEmpty, kAbc),
        "ContentMismatch { expected: " + mh(kEmpty) + ", actual: " + mh(kAbc) + " }",
        "ContentMismatch { expected: " + mh(kEmpty) + ", actual: " + mh(kAbc) + " }"),
      c(ModalityTagError::invalid_segment("ab"), R"(InvalidSegment("ab"))", R"(InvalidSegment("ab"))"),
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.got_lower, k.lower);
    EXPECT_EQ(k.got_upper, k.upper);
  }
}

}  // namespace error_vocabulary_test
}  // namespace kelvora
