/*
 * Tests which CBOR maps EmbeddingSpec accepts, the exact text of its refusals, and what makes two
 * specs equal. The fixture's valid_spec is the starting point: a test edits one part through the
 * reference-returning helpers and parses the result with from_value or decode. The parts depend on
 * one another, since the identity basis holds a hash of the realization manifest and the records
 * name an anchor. An edit to the manifest is therefore followed by recommit, unless the stale hash
 * is the point of the case.
 */
#include "protocol/registry/embedding_identity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/embedding_identity_fixture.h"

namespace kelvora {
namespace embedding_identity_test {

using namespace kelvora::identity_fixture;

// Two implementation records (decoders "a" and "b") in ascending order of
// their canonical encodings.
std::pair<CborValue, CborValue> ordered_records(const CborValue& anchor) {
  CborValue a = implementation_record("a", anchor);
  CborValue b = implementation_record("b", anchor);
  // The encoded bytes settle the order, so callers must not assume that the record returned first
  // has decoder "a".
  if (!(cbor::to_canonical_vec(a).value() < cbor::to_canonical_vec(b).value())) std::swap(a, b);
  return {a, b};
}

// These helpers return references into the spec passed in, so assigning through them edits that
// spec in place. record0 indexes the array directly and needs at least one record. A reference
// from it ends with the list it points into, so fetch it again after the list is replaced.
CborValue& record0(CborValue& spec) { return (*at(spec, "implementation_records").as_array())[0]; }
CborValue& impl0(CborValue& spec) { return at(record0(spec), "impl"); }
CborValue& parity0(CborValue& spec) { return at(record0(spec), "parity"); }
CborValue& basis(CborValue& spec) { return at(spec, "identity_basis"); }
CborValue& realization(CborValue& spec) { return at(spec, "realization_manifest"); }

TEST(EmbeddingSpec, AcceptsAValidSpec) {
  const CborValue value = valid_spec(384);
  auto spec = EmbeddingSpec::from_value(value);
  ASSERT_TRUE(spec) << spec.error().display();
  EXPECT_EQ(spec->dim(), 384u);
  EXPECT_EQ(spec->spec_id(), spec_id_of(value));
  EXPECT_EQ(spec->value(), value);
  CborValue copy = value;
  EXPECT_EQ(CborValue::bytes(spec->realization_commitment().as_bytes()), at(basis(copy), "realization_commitment"));
}

TEST(EmbeddingSpec, RefusalTexts) {
  using Edit = std::function<void(CborValue&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string message;
  };
  // Taken from MultihashError itself, so the case checks that its text is passed through after the
  // field path. 33 is the expected length and 32 the length of the bytes in the "commitment short"
  // case.
  const std::string mh_wrong_length = MultihashError::wrong_length(33, 32).display();
  // Unknown, repeated and missing keys are refused with the path of the map they concern. For dim,
  // -1 fails as not unsigned, 0 as not positive, and 4294967296, which is 2^32, as one more than a
  // u32 can hold.
  const Case cases[] = {
      // Closed maps.
      {"not a map", [](CborValue& s) { s = U(1); }, "embed_spec is not a map"},
      {"non-text key", [](CborValue& s) { s.as_map()->emplace_back(U(1), U(1)); }, "embed_spec has a non-text key"},
      {"missing part", [](CborValue& s) { erase(s, "realization_manifest"); },
       "embed_spec is missing field realization_manifest"},
      {"unknown basis key", [](CborValue& s) { add(basis(s), "x", U(1)); }, "identity_basis has unknown field x"},
      {"repeated basis key", [](CborValue& s) { add(basis(s), "output", T("pooled")); },
       "identity_basis repeats field output"},
      {"first missing key in byte order",
       [](CborValue& s) {
         // Two fields go missing here, output first, yet the message names dim: missing keys are
         // reported by byte order, and d comes before o.
         erase(basis(s), "output");
         erase(basis(s), "dim");
       },
       "identity_basis is missing field dim"},
      // Basis fields.
      {"checkpoint not text", [](CborValue& s) { at(basis(s), "checkpoint") = U(3); },
       "identity_basis.checkpoint is not text"},
      {"negative dim", [](CborValue& s) { at(basis(s), "dim") = U(-1); },
       "identity_basis.dim is not an unsigned integer"},
      {"zero dim", [](CborValue& s) { at(basis(s), "dim") = U(0); }, "identity_basis.dim must be positive"},
      {"dim past u32", [](CborValue& s) { at(basis(s), "dim") = U(4294967296); }, "identity_basis.dim exceeds u32"},
      {"tokenizer not a map", [](CborValue& s) { at(basis(s), "tokenizer") = T("bpe"); },
       "identity_basis.tokenizer is not a map"},
      {"tokenizer max_length", [](CborValue& s) { at(at(basis(s), "tokenizer"), "max_length") = T("512"); },
       "identity_basis.tokenizer.max_length is not an unsigned integer"},
      {"commitment not bytes", [](CborValue& s) { at(basis(s), "realization_commitment") = T("x"); },
       "identity_basis.realization_commitment is not a multihash byte string"},
      {"commitment short",
       [](CborValue& s) { at(basis(s), "realization_commitment") = CborValue::bytes(std::vector<uint8_t>(32, 0x1e)); },
       "identity_basis.realization_commitment: " + mh_wrong_length},
      // Realization manifest.
      {"basis core differs",
       [](CborValue& s) {
         // The commitment in the basis hashes this manifest. recommit brings it back in step, so
         // the difference in basis_core is the one fault left; the "stale commitment" case shows
         // the error when that step is left out.
         at(at(realization(s), "basis_core"), "output") = T("mean");
         recommit(s);
       },
       "realization_manifest.basis_core.output differs from identity_basis"},
      {"basis core tokenizer differs",
       [](CborValue& s) {
         at(at(at(realization(s), "basis_core"), "tokenizer"), "padding") = T("left");
         recommit(s);
       },
       "realization_manifest.basis_core.tokenizer differs from identity_basis"},
      {"basis core tokenizer unknown key",
       [](CborValue& s) {
         // The copy inside basis_core is a closed map as well: the extra key gets its own error
         // instead of a plain difference from the basis.
         add(at(at(realization(s), "basis_core"), "tokenizer"), "x", U(1));
         recommit(s);
       },
       "realization_manifest.basis_core.tokenizer has unknown field x"},
      {"too few probes",
       [](CborValue& s) {
         // Both counts drop to 999 together. Lowering the probe count alone would also break its
         // match with the reference count, and this case is about the minimum of 1000.
         at(at(realization(s), "probe_set"), "count") = U(999);
         at(at(realization(s), "reference"), "count") = U(999);
         recommit(s);
       },
       "realization_manifest.probe_set.count must be at least 1000"},
      {"probe encoding",
       [](CborValue& s) {
         at(at(realization(s), "probe_set"), "encoding") = T("kelvora.probe-array.v2");
         recommit(s);
       },
       "realization_manifest.probe_set.encoding is not kelvora.probe-array.v1"},
      {"reference count",
       [](CborValue& s) {
         at(at(realization(s), "reference"), "count") = U(1001);
         recommit(s);
       },
       "realization reference count differs from probe count"},
      {"reference dim",
       [](CborValue& s) {
         at(at(realization(s), "reference"), "dim") = U(9);
         recommit(s);
       },
       "realization reference dim differs from identity basis"},
      {"reference dtype",
       [](CborValue& s) {
         at(at(realization(s), "reference"), "dtype") = T("f16le");
         recommit(s);
       },
       "unsupported realization reference dtype f16le"},
      {"stale commitment", [](CborValue& s) { at(at(realization(s), "reference"), "digest") = H("other"); },
       "realization_commitment does not hash realization_manifest"},
      // Implementation records.
      {"records not an array", [](CborValue& s) { at(s, "implementation_records") = M({}); },
       "implementation_records is not an array"},
      {"no records", [](CborValue& s) { at(s, "implementation_records") = CborValue::array({}); },
       "implementation_records must contain the anchor realization"},
      {"float in a record", [](CborValue& s) { at(impl0(s), "decoder") = CborValue::floating(1.5); },
       "encode implementation_records[0]: " + CanonicalCborError::float_forbidden().display()},
      {"equal records",
       [](CborValue& s) {
         // A copy encodes to the same bytes, and a strict order allows no equals, so the order
         // check also catches duplicates. The index in the message is that of the later record,
         // here 1.
         CborValue& records = at(s, "implementation_records");
         records.as_array()->push_back(records.as_array()->front());
       },
       "implementation_records is not a strictly ordered set at index 1"},
      {"descending records",
       [](CborValue& s) {
         // Both records name the anchor of the record already there, which leaves their order as
         // the one fault. The anchor is read before the list is overwritten.
         auto [a, b] = ordered_records(at(parity0(s), "against"));
         at(s, "implementation_records") = CborValue::array({b, a});
       },
       "implementation_records is not a strictly ordered set at index 1"},
      {"decoder not text", [](CborValue& s) { at(impl0(s), "decoder") = U(1); },
       "implementation_records[0].impl.decoder is not text"},
      {"no artifacts", [](CborValue& s) { at(impl0(s), "artifacts") = CborValue::array({}); },
       "implementation_records[0].impl.artifacts has no weights entry"},
      {"no weights",
       [](CborValue& s) {
         // The list is not empty, yet the error is the one for an empty list: what counts is an
         // entry with the role weights, not the number of entries.
         at(impl0(s), "artifacts") = CborValue::array({M({{"digest", H("tok")}, {"role", T("tokenizer")}})});
       },
       "implementation_records[0].impl.artifacts has no weights entry"},
      {"repeated artifact",
       [](CborValue& s) {
         CborValue& artifacts = at(impl0(s), "artifacts");
         artifacts.as_array()->push_back(artifacts.as_array()->front());
       },
       "implementation_records[0].impl.artifacts is not a strictly ordered set"},
      {"artifact role", [](CborValue& s) { at((*at(impl0(s), "artifacts").as_array())[0], "role") = U(1); },
       "implementation_records[0].impl.artifacts[0].role is not text"},
      {"parity anchor", [](CborValue& s) { at(parity0(s), "against") = H("elsewhere"); },
       "implementation_records[0].parity.against does not name the fixed anchor"},
      {"parity count", [](CborValue& s) { at(parity0(s), "count") = U(999); },
       "implementation_records[0].parity.count differs from the committed probe count"},
      {"mean not 8 bytes",
       [](CborValue& s) { at(parity0(s), "mean_f64le") = CborValue::bytes(std::vector<uint8_t>(7)); },
       "implementation_records[0].parity.mean_f64le is not an 8-byte string"},
      {"min not finite",
       [](CborValue& s) { at(parity0(s), "min_f64le") = F64(std::numeric_limits<double>::quiet_NaN()); },
       "implementation_records[0].parity.min_f64le is not finite"},
      {"mean one ulp below the threshold",
       [](CborValue& s) { at(parity0(s), "mean_f64le") = F64(std::nextafter(0.999, 0.0)); },
       "implementation_records[0].parity is below the spec/0024 parity threshold"},
      {"min below the threshold", [](CborValue& s) { at(parity0(s), "min_f64le") = F64(0.98); },
       "implementation_records[0].parity is below the spec/0024 parity threshold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh spec for each case keeps one edit from showing up in the next.
    CborValue spec = valid_spec();
    c.edit(spec);
    auto r = EmbeddingSpec::from_value(spec);
    ASSERT_FALSE(r);
    // message is the bare reason; display puts the fixed prefix in front of it.
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().display(), "invalid embedding spec: " + c.message);
  }
}

TEST(EmbeddingSpec, AcceptsThresholdsAndOrderedSets) {
  CborValue at_threshold = valid_spec();
  // Both limits are inclusive: exactly 0.999 and 0.99 pass, while in the refusal table the next
  // double below 0.999 fails as a mean and 0.98 as a minimum.
  at(parity0(at_threshold), "mean_f64le") = F64(0.999);
  at(parity0(at_threshold), "min_f64le") = F64(0.99);
  EXPECT_TRUE(EmbeddingSpec::from_value(at_threshold));

  CborValue two = valid_spec();
  auto [a, b] = ordered_records(at(parity0(two), "against"));
  at(two, "implementation_records") = CborValue::array({a, b});
  EXPECT_TRUE(EmbeddingSpec::from_value(two));

  // Artifacts ordered by role, then digest; "weights" need not come first.
  CborValue artifacts = valid_spec();
  // The roles set the order here, since "tokenizer" sorts before "weights"; a check that looked
  // for weights at index 0 would refuse this list.
  at(impl0(artifacts), "artifacts") = CborValue::array({
      M({{"digest", H("t")}, {"role", T("tokenizer")}}),
      M({{"digest", H("w")}, {"role", T("weights")}}),
  });
  EXPECT_TRUE(EmbeddingSpec::from_value(artifacts));
}

TEST(EmbeddingSpec, EqualityAndIdentity) {
  const auto base = EmbeddingSpec::from_value(valid_spec()).value();
  EXPECT_TRUE(base.eq(EmbeddingSpec::from_value(valid_spec()).value()));

  // Another implementation record: same space, another identity.
  CborValue other = valid_spec();
  auto [a, b] = ordered_records(at(parity0(other), "against"));
  at(other, "implementation_records") = CborValue::array({a, b});
  const auto more = EmbeddingSpec::from_value(other).value();
  // An equal spec_id therefore does not mean equal specs: code that must tell the record sets
  // apart needs eq.
  EXPECT_EQ(more.spec_id(), base.spec_id());
  EXPECT_FALSE(more.eq(base));

  // Another dimension: another space.
  EXPECT_NE(EmbeddingSpec::from_value(valid_spec(16)).value().spec_id(), base.spec_id());
}

TEST(EmbeddingSpec, DecodesBytes) {
  const CborValue value = valid_spec();
  std::vector<uint8_t> bytes = cbor::to_canonical_vec(value).value();
  auto decoded = EmbeddingSpec::decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->value(), cbor::canonicalize(value).value());

  // Keys in the builder's order, not canonical: still an identity, the same one.
  std::vector<uint8_t> unsorted;
  // encode_value writes the keys in the order they stand in the map, while to_canonical_vec sorts
  // them. The ASSERT_NE that follows makes sure the two encodings really differ; if the fixture
  // were built in canonical order, the loose decode would prove nothing.
  ASSERT_TRUE(cbor::encode_value(unsorted, value));
  ASSERT_NE(unsorted, bytes);
  auto loose = EmbeddingSpec::decode(unsorted);
  ASSERT_TRUE(loose) << loose.error().display();
  EXPECT_EQ(loose->value(), value);
  EXPECT_TRUE(loose->eq(*decoded));

  // A zero byte is a complete CBOR item, the integer 0, yet decode takes exactly one item and
  // refuses what is left over.
  bytes.push_back(0);
  EXPECT_EQ(EmbeddingSpec::decode(bytes).error().message(), "trailing bytes after embed_spec CBOR");

  // Ten bytes end inside the map, so decoding fails. The check covers the prefix and leaves the
  // rest of the text open.
  const std::vector<uint8_t> truncated(unsorted.begin(), unsorted.begin() + 10);
  auto bad = EmbeddingSpec::decode(truncated);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode CBOR: ")) << bad.error().message();
}

TEST(EmbeddingSpec, DebugText) {
  EXPECT_EQ(EmbeddingSpecError("identity_basis.dim must be positive").debug(),
            "EmbeddingSpecError { message: \"identity_basis.dim must be positive\" }");
  EXPECT_EQ(EmbeddingSpecError("x").display(), "invalid embedding spec: x");
}

}  // namespace embedding_identity_test
}  // namespace kelvora
