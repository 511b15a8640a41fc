#include <gtest/gtest.h>

#include <string>

#include "protocol/vector/vamana.h"

namespace kelvora {
namespace {

TEST(VamanaParamsError, Texts) {
  using E = VamanaParamsError;
  // U+2265 is three bytes in UTF-8.
  EXPECT_EQ(E::invalid_r().display(), "Vamana params.r must be \xe2\x89\xa5 1");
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
  EXPECT_EQ(E::invalid_alpha(1.0f).debug(), "InvalidAlpha(1.0)");
  EXPECT_EQ(E::invalid_r().debug(), "InvalidR");
  EXPECT_EQ(E::invalid_inputs("x").debug(), "InvalidInputs(\"x\")");
}

}  // namespace
}  // namespace kelvora
