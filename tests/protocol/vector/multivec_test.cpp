#include <gtest/gtest.h>

#include <string>

#include "protocol/vector/multivec.h"

namespace kelvora {
namespace {

TEST(MultiVectorError, Texts) {
  using E = MultiVectorError;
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

  EXPECT_EQ(E::token_ordinal(20, 16).debug(), "TokenOrdinal { ordinal: 20, max_tokens: 16 }");
  EXPECT_EQ(E::parameter_not_u32("dim").debug(), "ParameterNotU32(\"dim\")");
  EXPECT_EQ(E::document_window(3).debug(), "DocumentWindow(3)");
  EXPECT_EQ(E::zero_max_tokens().debug(), "ZeroMaxTokens");
}

}  // namespace
}  // namespace kelvora
