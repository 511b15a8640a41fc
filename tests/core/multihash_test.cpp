/*
 * Checks the 33-byte content address, a tag byte 0x1e followed by a 32-byte BLAKE3 digest, along
 * with its text form, its errors and the set that stores it. Digests are compared with b3sum_hex
 * over the same bytes, and both text and raw bytes must lead back to an equal address. The base32
 * codec is also tried alone, padded and unpadded. The set tests make addresses by hashing short
 * numbered strings, so a given number yields the same address again when membership is checked.
 * The tests share no state and can run in any order.
 */
#include "core/multihash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base32.h"
#include "core/multihash_set.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace multihash_test {

using test::pattern_bytes;
using test::to_hex;
using test::b3sum_hex;

TEST(Multihash, DigestsMatchB3sum) {
  // BLAKE3 splits its input into 1024-byte chunks, so 1023, 1024 and 1025 fall just below, on and
  // just past a chunk boundary. 1 << 20 gives a full tree of 1024 chunks.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{1} << 20}) {
    auto data = pattern_bytes(n, static_cast<uint32_t>(n));
    Multihash m = Multihash::hash_bytes(data);
    EXPECT_EQ(m.algorithm_tag(), 0x1e);
    EXPECT_EQ(to_hex(m.digest()), b3sum_hex(data)) << "size " << n;
    // Streaming in uneven pieces gives the same address.
    Blake3Hasher h;
    for (size_t at = 0; at < n;) {
      // The step is at least 1, so the loop ends, and is capped at what is left. Offsets run 0, 1,
      // 3, 7 and so on up to 4095, where 4095 % 4093 = 2 makes the next step 3, so updates start
      // and stop at many places inside a chunk.
      size_t step = std::min<size_t>(n - at, 1 + at % 4093);
      h.update(ByteView(data).subspan(at, step));
      at += step;
    }
    // For n = 0 the loop never ran, so a hasher that got no update must still give the empty
    // input's address.
    EXPECT_EQ(Multihash::from_hasher(h), m);
  }
  // The well-known digest of the empty input.
  EXPECT_EQ(to_hex(Multihash::hash_bytes({}).digest()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Multihash, TextFormRoundTrips) {
  for (uint32_t seed = 0; seed < 200; ++seed) {
    Multihash m = Multihash::hash_bytes(pattern_bytes(seed, seed));
    std::string text = m.to_base32();
    // 33 bytes are 264 bits, and 53 characters of 5 bits hold 265, which leaves one spare bit at
    // the end.
    ASSERT_EQ(text.size(), 53u);
    for (char c : text) ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << text;
    // The tag fixes the first eight bits; the last character has a clear low bit.
    EXPECT_EQ(text[0], 'd');
    // 0x1e is 00011110. The first five bits, 00011, are 3, or 'd'; the other three, 110, start the
    // second character, whose value is therefore 24 to 27: y, z, 2 or 3.
    EXPECT_NE(std::string_view("yz23").find(text[1]), std::string_view::npos) << text;
    // With the spare bit clear the last value is even: a, c, e and so on to y (24), then 2, 4 and
    // 6 (26, 28, 30).
    EXPECT_NE(std::string_view("acegikmoqsuwy246").find(text.back()), std::string_view::npos) << text;
    auto parsed = Multihash::parse_base32(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, m);
    EXPECT_EQ(Multihash::from_bytes(m.as_bytes()).value(), m);
  }
}

TEST(Multihash, ParseErrors) {
  const std::string good = Multihash::hash_bytes(as_bytes("kelvora")).to_base32();
  std::string upper_malformed = good;
  // Holds both an upper-case letter and a '0', which is outside the alphabet. The table expects
  // the upper-case error, so that one must win over the malformed one.
  upper_malformed[5] = 'Q';
  upper_malformed[6] = '0';
  std::string low_bit = good;
  // 'b' has value 1, so it sets just the spare bit. Accepting it would let two texts stand for one
  // address.
  low_bit.back() = 'b';
  std::array<uint8_t, 33> zeros{};
  // Right length, lower case and decodable, so parsing gets as far as the tag and fails there with
  // 0.
  const std::string zero_text = base32::encode_unpadded(zeros, true);

  struct Case {
    std::string text;
    MultihashError error;
  };
  // Length is judged before content, so the rows meant to fail on content keep exactly 53 bytes,
  // for example 52 good characters plus one bad one. The length error takes the expected size
  // first, then the actual one.
  const Case cases[] = {
      {good.substr(0, 52), MultihashError::wrong_base32_length(53, 52)},
      {good + "a", MultihashError::wrong_base32_length(53, 54)},
      {"", MultihashError::wrong_base32_length(53, 0)},
      // Length is measured in bytes: 51 ASCII characters plus one 2-byte character.
      {good.substr(0, 51) + "\xc3\xa9", MultihashError::base32_malformed()},
      {good.substr(0, 52) + "\xc3\xa9", MultihashError::wrong_base32_length(53, 54)},
      {upper_malformed, MultihashError::base32_uppercase_rejected()},
      {good.substr(0, 52) + "0", MultihashError::base32_malformed()},
      {good.substr(0, 52) + "1", MultihashError::base32_malformed()},
      {good.substr(0, 52) + "8", MultihashError::base32_malformed()},
      {good.substr(0, 52) + "9", MultihashError::base32_malformed()},
      {"=" + good.substr(1), MultihashError::base32_malformed()},
      {low_bit, MultihashError::base32_malformed()},
      {zero_text, MultihashError::unknown_algorithm_tag(0)},
  };
  for (const auto& c : cases) {
    auto r = Multihash::parse_base32(c.text);
    // Stops here on success, since there would be no error to read below.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text << ": " << r.error().debug();
  }
}

TEST(Multihash, FromBytesErrors) {
  // A digest can be any 32 bytes, so filling the whole buffer with the tag value gives a valid
  // address.
  std::vector<uint8_t> raw(33, 0x1e);
  EXPECT_TRUE(Multihash::from_bytes(raw).has_value());
  EXPECT_EQ(Multihash::from_bytes(ByteView(raw).first(32)).error(), MultihashError::wrong_length(33, 32));
  raw.push_back(0);
  EXPECT_EQ(Multihash::from_bytes(raw).error(), MultihashError::wrong_length(33, 34));
  // Back to 33 bytes, so that the length passes and the changed tag is what fails.
  raw.pop_back();
  raw[0] = 0x1f;
  EXPECT_EQ(Multihash::from_bytes(raw).error(), MultihashError::unknown_algorithm_tag(0x1f));
}

TEST(Multihash, Texts) {
  struct Case {
    MultihashError error;
    const char* display;
    const char* debug;
  };
  // The display text shows the tag as two hex digits, the debug text in decimal: 0xab becomes 171,
  // and 0 becomes 0x00 and 0.
  const Case cases[] = {
      {MultihashError::unknown_algorithm_tag(0),
       "unknown multihash algorithm tag: 0x00 (Kelvora v0 expects 0x1e for BLAKE3-256)", "UnknownAlgorithmTag(0)"},
      {MultihashError::unknown_algorithm_tag(0xab),
       "unknown multihash algorithm tag: 0xab (Kelvora v0 expects 0x1e for BLAKE3-256)",
       "UnknownAlgorithmTag(171)"},
      {MultihashError::wrong_length(33, 32), "wrong multihash length: expected 33, got 32",
       "WrongLength { expected: 33, actual: 32 }"},
      {MultihashError::wrong_base32_length(53, 52), "wrong base32 length: expected 53 chars, got 52",
       "WrongBase32Length { expected: 53, actual: 52 }"},
      {MultihashError::base32_uppercase_rejected(), "base32 multihash must be lowercase per spec/0002 §8.1",
       "Base32UppercaseRejected"},
      {MultihashError::base32_malformed(), "base32 decode failed: malformed input", "Base32Malformed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  Multihash m = Multihash::hash_bytes({});
  EXPECT_EQ(m.display(), m.to_base32());
  EXPECT_EQ(m.debug(), "Multihash(" + m.to_base32() + ")");
  // Stays on one line in the alternate form, inside lists and options.
  std::vector<std::optional<Multihash>> v{m, std::nullopt};
  EXPECT_EQ(debug_string_alt(v), "[\n    Some(\n        Multihash(" + m.to_base32() + "),\n    ),\n    None,\n]");
}

TEST(Base32, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* padded;
  };
  // Inputs of 0 to 6 bytes meet each possible padding length. "f" is 01100110, split into 01100
  // (12, 'M') and 110 filled up to 11000 (24, 'Y'), then six '=' to complete the group of eight.
  const Case cases[] = {{"", ""},
                        {"f", "MY======"},
                        {"fo", "MZXQ===="},
                        {"foo", "MZXW6==="},
                        {"foob", "MZXW6YQ="},
                        {"fooba", "MZXW6YTB"},
                        {"foobar", "MZXW6YTBOI======"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base32::encode_padded(as_bytes(c.in)), c.padded);
    auto d = base32::decode_padded(c.padded);
    ASSERT_TRUE(d.has_value()) << c.padded;
    EXPECT_EQ(std::string(d->begin(), d->end()), c.in);
    std::string unpadded = c.padded;
    // For "MZXQ====" the last other character is at 3, so erasing from 4 leaves "MZXQ".
    unpadded.erase(unpadded.find_last_not_of('=') + 1);
    if (std::string_view(c.in).empty()) unpadded.clear();
    EXPECT_EQ(base32::encode_unpadded(as_bytes(c.in)), unpadded);
    EXPECT_EQ(base32::decode_unpadded(unpadded).value(), std::vector<uint8_t>(d->begin(), d->end()));
  }
  // Covers missing or short padding, lower case, and '1', which is outside the alphabet.
  // "MZ======" carries the same eight data bits as "MY======", but 'Z' (11001) leaves nonzero bits
  // behind them.
  for (const char* bad : {"M", "MZX", "MZXW6Y", "MZ======", "MY=====", "my======", "MZ1Q===="}) {
    EXPECT_FALSE(base32::decode_padded(bad).has_value()) << bad;
  }
}

// The flat table through several doublings: addresses that share their
// first digest bytes (probe runs) and ones differing only in the last byte.
TEST(MultihashSet, KeepsEveryAddressThroughGrowth) {
  std::vector<Multihash> addresses;
  for (int i = 0; i < 3000; ++i) addresses.push_back(Multihash::hash_bytes(as_bytes("a" + std::to_string(i))));
  Multihash::Raw base = addresses[0].raw();
  for (uint8_t b = 0; b < 200; ++b) {
    // One of the 200 values may equal the last byte that addresses[0] already had, which would
    // make a duplicate.
    base[Multihash::kLength - 1] = b;
    addresses.push_back(Multihash::from_bytes(ByteView(base)).value());
  }
  MultihashSet set;
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(addresses[0]));
  size_t distinct = 0;
  // insert returns true when the address was already held, so its negation counts the new ones.
  for (const Multihash& a : addresses) distinct += !set.insert(a);
  // The ordered set settles the number, which depends on whether the loop above made a duplicate.
  EXPECT_EQ(distinct, std::set<Multihash>(addresses.begin(), addresses.end()).size());
  EXPECT_EQ(set.size(), distinct);
  for (const Multihash& a : addresses) {
    EXPECT_TRUE(set.contains(a));
    EXPECT_TRUE(set.insert(a));
  }
  EXPECT_EQ(set.size(), distinct);
  EXPECT_FALSE(set.contains(Multihash::hash_bytes(as_bytes("absent"))));
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(addresses[5]));
  EXPECT_FALSE(set.insert(addresses[5]));

  // Moved, the table goes whole; the set moved from is empty and takes
  // inserts again.
  MultihashSet moved = std::move(set);
  EXPECT_TRUE(moved.contains(addresses[5]));
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(addresses[5]));
  EXPECT_FALSE(set.insert(addresses[6]));
  // Move assignment replaces what the target held: addresses[6], inserted just before, must be
  // gone and not merged in.
  set = std::move(moved);
  EXPECT_TRUE(set.contains(addresses[5]));
  EXPECT_FALSE(set.contains(addresses[6]));
  EXPECT_TRUE(moved.empty());
  EXPECT_FALSE(moved.contains(addresses[5]));
}

// Room made ahead of inserts, on an empty table and on one that already
// holds addresses (larger, equal and smaller than it has): nothing held is
// lost, and later inserts are found as before.
TEST(MultihashSet, ReserveKeepsEveryAddress) {
  const auto address = [](int i) { return Multihash::hash_bytes(as_bytes("r" + std::to_string(i))); };
  struct Case {
    const char* name;
    int before;
    size_t reserve;
    int after;
  };
  // The numbers are the addresses inserted before reserve, the room asked for, and the new ones
  // inserted after it. The second row outgrows its reservation of 0 and the last one asks for less
  // than the 300 held, so the table must still grow by itself.
  const Case cases[] = {
      {"empty, then filled to the reservation", 0, 1000, 1000},
      {"empty, reserving nothing", 0, 0, 40},
      {"held addresses, room for many more", 300, 5000, 2000},
      {"held addresses, room for fewer than held", 300, 10, 100},
  };
  for (const Case& c : cases) {
    MultihashSet set;
    for (int i = 0; i < c.before; ++i) ASSERT_FALSE(set.insert(address(i))) << c.name;
    set.reserve(c.reserve);
    EXPECT_EQ(set.size(), static_cast<size_t>(c.before)) << c.name;
    for (int i = 0; i < c.before; ++i) EXPECT_TRUE(set.contains(address(i))) << c.name << " " << i;
    // Goes over old and new addresses in one pass. With 300 before and 100 after, 0 to 299 must
    // report as held and 300 to 399 as new, which leaves 400 in the set and address(400) absent.
    for (int i = 0; i < c.before + c.after; ++i) EXPECT_EQ(set.insert(address(i)), i < c.before) << c.name << " " << i;
    EXPECT_EQ(set.size(), static_cast<size_t>(c.before + c.after)) << c.name;
    EXPECT_FALSE(set.contains(address(c.before + c.after))) << c.name;
  }
  MultihashSet set;
  // A size that cannot be met must throw and leave the set as it was.
  EXPECT_THROW(set.reserve(SIZE_MAX), std::length_error);
  EXPECT_TRUE(set.empty());
}

// Every byte of an address reaches the table's hash: addresses that differ
// in any one byte (the tag, the digest's first and last bytes, each word)
// hash apart, so none of them is left out of the mix.
TEST(MultihashSet, HashMixesEveryByte) {
  const Multihash::Raw base = Multihash::hash_bytes(as_bytes("mix")).raw();
  const size_t hashed = MultihashSet::Hash::of(base);
  std::set<size_t> seen{hashed};
  for (size_t at = 0; at < Multihash::kLength; ++at) {
    Multihash::Raw changed = base;
    // At byte 0 this turns the tag into 0x1f, which from_bytes would refuse; the hash takes raw
    // bytes and does not check them.
    changed[at] ^= 0x01;
    EXPECT_NE(MultihashSet::Hash::of(changed), hashed) << "byte " << at;
    seen.insert(MultihashSet::Hash::of(changed));
  }
  // The changed addresses must also differ among themselves: 33 of them plus the base make 34
  // values.
  EXPECT_EQ(seen.size(), Multihash::kLength + 1);
  EXPECT_EQ(MultihashSet::Hash::of(base), hashed);
}

}  // namespace multihash_test
}  // namespace kelvora
