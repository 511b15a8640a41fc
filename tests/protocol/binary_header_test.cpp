#include "protocol/binary_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kelvora {
namespace binary_header_test {

using namespace binary_header;

constexpr Magic kMagic = {'T', 'E', 'S', 'T'};

std::vector<uint8_t> header(size_t size, uint32_t version) {
  std::vector<uint8_t> h(size);
  write_prefix(h.data(), kMagic, version);
  return h;
}

TEST(BinaryHeader, PrefixRefusalsInOrder) {
  EXPECT_TRUE(check_prefix(header(16, 3), 16, kMagic, 3));

  // Too short wins over a bad magic and version.
  const auto shortened = check_prefix(std::vector<uint8_t>(15, 0xff), 16, kMagic, 3);
  ASSERT_FALSE(shortened);
  const auto* too_short = std::get_if<TooShort>(&shortened.error());
  ASSERT_NE(too_short, nullptr);
  EXPECT_EQ(too_short->need, 16u);
  EXPECT_EQ(too_short->got, 15u);

  // A bad magic wins over a bad version.
  std::vector<uint8_t> bad = header(16, 9);
  bad[3] = 'X';
  const auto magic = check_prefix(bad, 16, kMagic, 3);
  ASSERT_FALSE(magic);
  const auto* m = std::get_if<BadMagic>(&magic.error());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->expected, kMagic);
  EXPECT_EQ(m->actual, (Magic{'T', 'E', 'S', 'X'}));

  // The version is big-endian.
  const auto version = check_prefix(header(16, 0x01020304), 16, kMagic, 3);
  ASSERT_FALSE(version);
  const auto* v = std::get_if<BadVersion>(&version.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->actual, 0x01020304u);
  EXPECT_EQ(header(8, 0x01020304)[4], 0x01);
}

TEST(BinaryHeader, ModalityField) {
  struct Case {
    std::string field;  // exactly the 32 bytes of the field
    std::string text;   // expected text, or "" with bad >= 0
    int bad;            // offset of the first non-ASCII byte, -1 for none
  };
  const std::string pad(32, '\0');
  const std::vector<Case> cases = {
      {"image/png" + pad.substr(9), "image/png", -1},
      {std::string(32, 'a'), std::string(32, 'a'), -1},
      {pad, "", -1},
      // Bytes after the first NUL still count for the ASCII rule.
      {"ab" + std::string(1, '\0') + "\x80" + pad.substr(4), "", 3},
      {"\xff" + pad.substr(1), "", 0},
  };
  for (const Case& c : cases) {
    const auto got = read_modality(ByteView(reinterpret_cast<const uint8_t*>(c.field.data()), c.field.size()));
    if (c.bad < 0) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), static_cast<size_t>(c.bad));
    }
  }

  // Input: only the 32 bytes the field keeps are checked, and written.
  EXPECT_EQ(check_modality_input("ok\x81").error(), 2u);
  EXPECT_TRUE(check_modality_input(std::string(32, 'a').append("\x81")));
  std::vector<uint8_t> field(40, 0);
  write_modality(field.data(), std::string(35, 'z'));
  EXPECT_EQ(field[31], 'z');
  EXPECT_EQ(field[32], 0);
}

TEST(BinaryHeader, TotalsAndEncodedLength) {
  EXPECT_TRUE(check_total(128, 3, 10, 158));
  EXPECT_EQ(check_total(128, 3, 10, 159).error(), 158u);
  // The largest 32-bit count and size do not wrap.
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  EXPECT_EQ(check_total(kMax, kMax, kMax, 0).error(), uint64_t{kMax} + uint64_t{kMax} * kMax);

  EXPECT_EQ(encoded_len(160, 8, 2), 176u);
  EXPECT_EQ(encoded_len(160, 8, kMax), 160u + uint64_t{8} * kMax);
  EXPECT_FALSE(encoded_len(160, 8, uint64_t{kMax} + 1));
  EXPECT_FALSE(encoded_len(std::numeric_limits<uint64_t>::max(), 1, 1));
}

}  // namespace binary_header_test
}  // namespace kelvora
