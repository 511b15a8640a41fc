/*
 * Checks the ChaCha20 stream against published keystream and ciphertext vectors, then against
 * itself. Hex literals are decoded into keys, nonces and expected bytes, a stream is built from
 * them, and bytes are drawn from it for comparison. The streams are stateful: each draw continues
 * where the previous one ended, so the order of draws within a test matters. The last two tests
 * cover mixed-width draws from a seeded stream and the end of the block counter range.
 */
#include "core/chacha.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/panic.h"

namespace kelvora {
namespace chacha_test {

std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Comparing i + 1 with the size avoids unsigned underflow on empty input and leaves out a
  // trailing unpaired digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> array_of(std::string_view hex) {
  std::array<uint8_t, N> out{};
  auto bytes = unhex(hex);
  EXPECT_EQ(bytes.size(), N);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Takes the stream by reference, so the n bytes are consumed and the next draw on s starts after
// them.
std::vector<uint8_t> take(ChaCha20Stream& s, size_t n) {
  std::vector<uint8_t> out(n);
  s.fill(out);
  return out;
}

constexpr std::string_view kZero32 = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kZero12 = "000000000000000000000000";
constexpr std::string_view kKeySeq = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// RFC 8439, section 2.3.2 (block function) and appendix A.1 (keystream
// test vectors): key, nonce, initial block counter, first 64 keystream bytes.
TEST(ChaCha20Stream, Rfc8439KeystreamVectors) {
  struct Case {
    std::string_view name, key, nonce;
    uint32_t counter;
    std::string_view keystream;
  };
  const Case cases[] = {
      {"2.3.2", kKeySeq, "000000090000004a00000000", 1,
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
       "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
      {"A.1 #1", kZero32, kZero12, 0,
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
      {"A.1 #2", kZero32, kZero12, 1,
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
       "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
      {"A.1 #3", "0000000000000000000000000000000000000000000000000000000000000001", kZero12, 1,
       "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a"
       "8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
      {"A.1 #4", "00ff000000000000000000000000000000000000000000000000000000000000", kZero12, 2,
       "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca"
       "13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
      {"A.1 #5", kZero32, "000000000000000000000002", 0,
       "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c7"
       "8a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
  };
  for (const auto& c : cases) {
    ChaCha20Stream s(array_of<32>(c.key), array_of<12>(c.nonce), c.counter);
    // The case name is streamed into the failure message because all the vectors share this one
    // assertion.
    EXPECT_EQ(take(s, 64), unhex(c.keystream)) << c.name;
  }
}

// RFC 8439, section 2.4.2: the keystream XORed into the sample plaintext.
TEST(ChaCha20Stream, Rfc8439EncryptionVector) {
  const std::string_view plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  const auto expected = unhex(
      "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
      "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
      "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
      "5af90bbf74a35be6b40b8eedf2785e42874d");
  // The vector starts at block 1, so block 0 of this key and nonce is not part of the keystream
  // used here. The 114-byte text takes all of block 1 and the first 50 bytes of block 2, which
  // also covers a partly used block.
  ChaCha20Stream s(array_of<32>(kKeySeq), array_of<12>("000000000000004a00000000"), 1);
  auto ks = take(s, plaintext.size());
  std::vector<uint8_t> ct(plaintext.size());
  // The XOR promotes both bytes to int, and the result is narrowed back to a byte on assignment.
  for (size_t i = 0; i < ct.size(); ++i) ct[i] = static_cast<uint8_t>(plaintext[i]) ^ ks[i];
  EXPECT_EQ(ct, expected);
}

TEST(ChaCha20Stream, SeededStreamIsZeroNonceFromBlockZeroConsumedInOrder) {
  const auto seed = array_of<32>(kKeySeq);
  // The explicitly built stream, with zero nonce and counter 0, is the reference that from_seed
  // must reproduce.
  ChaCha20Stream whole(seed, ChaCha20Stream::Nonce{}, 0);
  const auto expected = take(whole, 9000);  // crosses internal refills

  // Draws of mixed widths and odd lengths see the same bytes in the same order.
  auto s = ChaCha20Stream::from_seed(seed);
  std::vector<uint8_t> got;
  // Unpacks an integer low byte first, so 0xade0b876 becomes 76 b8 e0 ad. This is what ties the
  // integer draws to the byte order of the keystream.
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) got.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // One round draws 4 + 8 + 4095 = 4107 bytes, and the 4200 margin keeps got within expected. Two
  // rounds run, ending at 8214 bytes, since 8214 + 4200 exceeds 9000. The odd chunk length puts
  // the second round's integers at an unaligned offset.
  while (got.size() + 4200 < expected.size()) {
    put(s.next_u32(), 4);
    put(s.next_u64(), 8);
    auto chunk = take(s, 4095);
    got.insert(got.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(s.position(), got.size());
  // Only the prefix is compared, because the loop stops before using all 9000 reference bytes.
  EXPECT_EQ(got, std::vector<uint8_t>(expected.begin(), expected.begin() + got.size()));

  // First words of the zero-seed stream (A.1 #1): 76 b8 e0 ad, then a0 f1 3d 90 40 5d 6a e5.
  auto z = ChaCha20Stream::from_seed({});
  EXPECT_EQ(z.next_u32(), 0xade0b876u);
  EXPECT_EQ(z.next_u64(), 0xe56a5d40903df1a0ull);
}

TEST(ChaCha20Stream, BlockCounterNeverWraps) {
  // 0xffffffff is the highest 32-bit counter value, so exactly one 64-byte block remains.
  ChaCha20Stream s(ChaCha20Stream::Key{}, ChaCha20Stream::Nonce{}, 0xffffffffu);
  take(s, 64);  // the last block of the counter space
  // The draw after that block must panic, since wrapping to block 0 would repeat keystream. The
  // take above sits outside EXPECT_THROW, so a panic raised one block too early fails the test as
  // well.
  EXPECT_THROW(s.next_u32(), Panic);
}

}  // namespace chacha_test
}  // namespace kelvora
