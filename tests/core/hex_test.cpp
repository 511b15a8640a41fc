/*
 * Checks hex encoding to lowercase and decoding that takes either case.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace hex_test {

TEST(Hex, EncodeAndStrictDecode) {
  const std::vector<uint8_t> bytes{0x00, 0x1e, 0xab, 0xff};
  EXPECT_EQ(hex::encode(bytes), "001eabff");
  EXPECT_EQ(hex::encode({}), "");
  EXPECT_EQ(hex::decode("001EabFF"), bytes);
  EXPECT_EQ(hex::decode(""), std::vector<uint8_t>{});
  // Odd lengths, foreign characters, spaces and signs must give nullopt, not a partial result.
  for (const char* bad : {"0", "001", "0g", "00 11", "-1"}) EXPECT_EQ(hex::decode(bad), std::nullopt) << bad;
}

}  // namespace hex_test
}  // namespace kelvora
