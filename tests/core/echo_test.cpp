// Input echoed in error texts: whole up to its bound, else its beginning
// (never a split character) and its length.
#include "core/echo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvora {
namespace echo_test {

TEST(Echo, LongValuesAreCutToTheirBeginningAndLength) {
  const std::string a64(64, 'a');
  // 63 ASCII bytes, then a two-byte character straddling byte 64.
  const std::string straddling = std::string(63, 'b') + "\xc3\xa9" + std::string(300, 'c');
  struct Case {
    std::string value;
    std::string quoted;
    std::string bare;
  };
  const std::vector<Case> cases = {
      {"", "``", ""},
      {"main", "`main`", "main"},
      {std::string(256, 'a'), "`" + std::string(256, 'a') + "`", std::string(256, 'a')},
      {std::string(257, 'a'), "of 257 bytes beginning `" + a64 + "\u2026`", a64 + "\u2026 (257 bytes)"},
      {std::string(1 << 20, 'a'), "of 1048576 bytes beginning `" + a64 + "\u2026`", a64 + "\u2026 (1048576 bytes)"},
      {straddling, "of 365 bytes beginning `" + std::string(63, 'b') + "\u2026`",
       std::string(63, 'b') + "\u2026 (365 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(echo_quoted(c.value), c.quoted) << c.value.size();
    EXPECT_EQ(echo_bare(c.value), c.bare) << c.value.size();
  }
}

}  // namespace echo_test
}  // namespace kelvora
