/*
 * Pins the canonical CBOR form of a Genesis, the address hashed from it, and the texts and order
 * of its errors. A fixed nonce makes encodings predictable, while Genesis::fresh() is checked for
 * differing nonces. Encoding also validates the horizon, and address() passes on the same failure.
 */
#include "protocol/lineage/genesis.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core/cbor.h"

namespace kelvora {
namespace genesis_test {

// Fills the 16 bytes by counting up from `first`: 0xf0 gives 0xf0 to 0xff.
Genesis with_nonce(uint8_t first) {
  Genesis g;
  std::iota(g.nonce.begin(), g.nonce.end(), first);
  return g;
}

// Keeps the keys in encoded order, so callers can check member order as well as presence.
std::vector<std::string> keys_of(const std::vector<uint8_t>& bytes) {
  auto value = cbor::from_canonical_slice(bytes);
  EXPECT_TRUE(value.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *value->as_map()) keys.push_back(*k.as_text());
  return keys;
}

TEST(Genesis, NonceOnlyEncodesTo24BytesAndAddressHashesThem) {
  const Genesis g = with_nonce(0xf0);
  // The CBOR head for a map of one pair, a five-letter text key and the head for 16 bytes make 8
  // bytes; the nonce brings the total to 24.
  std::vector<uint8_t> expected = {0xa1, 0x65, 'n', 'o', 'n', 'c', 'e', 0x50};
  expected.insert(expected.end(), g.nonce.begin(), g.nonce.end());
  auto bytes = g.encode();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, expected);
  auto address = g.address();
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, Multihash::hash_bytes(expected));
}

TEST(Genesis, AddressDependsOnTheNonceOnly) {
  EXPECT_NE(*with_nonce(0).address(), *with_nonce(1).address());
  EXPECT_EQ(*with_nonce(7).address(), *with_nonce(7).address());
  // The secure source draws a different nonce each time.
  EXPECT_NE(Genesis::fresh().nonce, Genesis::fresh().nonce);
  // Unset optional members are left out of the map, not written as null.
  EXPECT_EQ(keys_of(*Genesis::fresh().encode()), std::vector<std::string>{"nonce"});
}

TEST(Genesis, AllMembersInWrittenOrder) {
  Genesis g = with_nonce(1);
  g.origin = 42;
  g.horizon = std::pair<uint64_t, uint64_t>{5, 6};
  g.canonical_name = "main";
  auto bytes = g.encode();
  ASSERT_TRUE(bytes.has_value());
  // Shorter keys come first: 5, 6, 7 and 14 letters. Any change in this order changes the bytes
  // and so the address.
  EXPECT_EQ(keys_of(*bytes), (std::vector<std::string>{"nonce", "origin", "horizon", "canonical_name"}));
  auto value = *cbor::from_canonical_slice(*bytes);
  EXPECT_EQ(value.find("origin")->as_u64(), 42u);
  EXPECT_EQ(*value.find("horizon"), CborValue::array({CborValue::integer(5), CborValue::integer(6)}));
  EXPECT_EQ(*value.find("canonical_name")->as_text(), "main");
}

TEST(Genesis, HorizonMustBeOrdered) {
  // The horizon is half-open, so equal bounds such as [5, 5) are empty and refused just like the
  // reversed pair 9, 2.
  for (auto [t_min, t_max] : {std::pair<uint64_t, uint64_t>{5, 5}, {9, 2}}) {
    Genesis g = with_nonce(0);
    g.horizon = std::pair{t_min, t_max};
    auto bytes = g.encode();
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), GenesisError::bad_horizon(t_min, t_max));
    EXPECT_EQ(g.address().error(), bytes.error());
  }
  EXPECT_EQ(GenesisError::bad_horizon(5, 5).display(), "Genesis horizon must satisfy t_min < t_max (got [5, 5))");
}

TEST(GenesisError, Texts) {
  const std::vector<std::pair<GenesisError, std::string>> cases = {
      {GenesisError(CanonicalCborError::float_forbidden()),
       "CBOR error: Kelvora CBOR forbids floating-point values in hashable fields (per spec/0002 §3.1)"},
      {GenesisError::not_a_map(), "Genesis CBOR must be a map"},
      {GenesisError::non_string_key(), "Genesis map contains a non-string key"},
      {GenesisError::missing_nonce(), "Genesis is missing the required `nonce` field"},
      {GenesisError::nonce_length(), "Genesis `nonce` must be exactly 16 bytes"},
      {GenesisError::wrong_type("origin"), "Genesis field `origin` had wrong CBOR type"},
      {GenesisError::unknown_field("x"), "Genesis has unknown field `x`"},
      {GenesisError::bad_horizon(5, 5), "Genesis horizon must satisfy t_min < t_max (got [5, 5))"},
      {GenesisError::integer_too_large(), "integer field exceeds u64 range"},
      {GenesisError::integer_out_of_range(), "integer field is out of u64 range (negative or > u64::MAX)"},
  };
  // A row's index must equal the numeric value of its kind, so a new kind needs its row at the
  // matching place in the list.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.display(), cases[i].second);
  }
}

}  // namespace genesis_test
}  // namespace kelvora
