/*
 * Pins the exact display and debug texts of the geometry, embedding spec, multi-vector and Vamana
 * errors. The errors are built directly, not provoked by bad input, so the values in them need not
 * be faulty ones: alpha 1.0 appears in a message that demands at least 1.0.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/embedding_identity.h"
#include "protocol/geometry.h"
#include "protocol/multivec.h"
#include "protocol/vamana.h"

namespace kelvora {
namespace {

TEST(ProtocolErrorTexts, WrappingMessages) {
  EXPECT_EQ(GeometryError("mesh has no levels").display(), "invalid geometry: mesh has no levels");
  EXPECT_EQ(GeometryError("mesh has no levels").debug(), "GeometryError { message: \"mesh has no levels\" }");
  EXPECT_EQ(EmbeddingSpecError("x").display(), "invalid embedding spec: x");
}

TEST(ProtocolErrorTexts, MultiVector) {
  using E = MultiVectorError;
  // 18446744073709551615 is the largest u64, so the id must be carried and printed as an unsigned
  // 64-bit number.
  const std::pair<E, std::string> cases[] = {
      {E::wrong_family(), "multi-vector modality must be the built-in embedding.f32 family"},
      {E::non_canonical_parameters(), "multi-vector modality does not use the canonical v1 parameter set and order"},
      {E::parameter_not_u32("dim"), "multi-vector parameter `dim` is not a u32"},
      {E::parameter_not_canonical("maxtokens"), "multi-vector parameter `maxtokens` is not in canonical decimal form"},
      {E::zero_dimension(), "multi-vector dimension must be at least 1"},
      {E::zero_max_tokens(), "multi-vector max_tokens must be at least 1"},
      {E::token_ordinal(20, 16), "token ordinal 20 is not below max_tokens 16"},
      {E::document_window(18446744073709551615u),
       "document id 18446744073709551615 cannot form a complete multi-vector anchor window"},
      {E::anchor_outside_window(7), "token anchor 7 is outside every representable document window"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);

  // The debug shape follows the payload: braces with field names for two values, parentheses for
  // one, the bare name for none.
  EXPECT_EQ(E::token_ordinal(20, 16).debug(), "TokenOrdinal { ordinal: 20, max_tokens: 16 }");
  EXPECT_EQ(E::parameter_not_u32("dim").debug(), "ParameterNotU32(\"dim\")");
  EXPECT_EQ(E::document_window(3).debug(), "DocumentWindow(3)");
  EXPECT_EQ(E::zero_max_tokens().debug(), "ZeroMaxTokens");
}

TEST(ProtocolErrorTexts, VamanaParams) {
  using E = VamanaParamsError;
  // U+2265 is three bytes in UTF-8.
  EXPECT_EQ(E::invalid_r().display(), "Vamana params.r must be \xe2\x89\xa5 1");
  // The expected texts are the shortest digits that identify the float, written without an
  // exponent. 1e20f is stored as 100000002004087734272, yet prints as 1 and twenty zeros; a whole
  // number gets no point, and negative zero keeps its sign.
  const std::pair<float, std::string> alphas[] = {
      {0.5f, "0.5"},        {1.2f, "1.2"},         {1.0f, "1"},
      {0.99f, "0.99"},      {-0.0f, "-0"},         {1e20f, "100000000000000000000"},
      {1e-7f, "0.0000001"}, {123.456f, "123.456"}, {-2.5e-3f, "-0.0025"},
  };
  for (const auto& [alpha, text] : alphas) {
    EXPECT_EQ(E::invalid_alpha(alpha).display(), "Vamana params.alpha must be \xe2\x89\xa5 1.0; got " + text);
  }
  EXPECT_EQ(E::invalid_inputs("no vectors").display(), "invalid Vamana inputs: no vectors");

  EXPECT_EQ(E::invalid_alpha(0.5f).debug(), "InvalidAlpha(0.5)");
  // Debug keeps the fraction that display drops: 1.0 here, 1 in the table above.
  EXPECT_EQ(E::invalid_alpha(1.0f).debug(), "InvalidAlpha(1.0)");
  EXPECT_EQ(E::invalid_r().debug(), "InvalidR");
  EXPECT_EQ(E::invalid_inputs("x").debug(), "InvalidInputs(\"x\")");
}

}  // namespace
}  // namespace kelvora
