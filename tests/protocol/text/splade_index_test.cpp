/*
 * Checks how a sparse index of terms, postings and float weights is written to CBOR and read back.
 * Small helpers build raw CBOR as hex text, so cases can hold shapes other than the canonical one,
 * and decode_hex hands the bytes to the decoder. The encoder tests compare exact bytes or bits and
 * then decode again; the decoder tests run tables of inputs, some refused and some odd but still
 * read. The last tests cover debug text, memory accounting and the order of weights, where NaN
 * needs a place of its own.
 */
#include "protocol/text/splade_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace splade_index_test {

using test::from_hex;
using test::to_hex;

// Hex of CBOR items, for hand-made objects.
std::string head(uint8_t major, uint64_t arg) {
  // Nine bytes hold the longest CBOR head: one byte for major type and length code, then up to
  // eight for the argument. The encoder returns how many it used, so head(0, 300) gives 19012c and
  // head(5, 4) gives just a4.
  uint8_t buf[9];
  return to_hex(ByteView(buf, cbor::encode_head(buf, major, arg)));
}
// The length in the head counts bytes, not characters. txt("a") gives 6161: a text head for one
// byte, then the letter.
std::string txt(std::string_view s) {
  return head(3, s.size()) + to_hex(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
std::string uint(uint64_t v) { return head(0, v); }
std::string arr(uint64_t n) { return head(4, n); }
// 1.0 as the 4-byte weight string.
const std::string kW = "440000803f";

// A map of the three scalar keys (algorithm "a", doc_count 3,
// max_active_dims 9) and `extra_pairs` more pairs given in `extra`.
std::string with_scalars(size_t extra_pairs, const std::string& extra) {
  // The head counts pairs and knows nothing of the text that follows, so extra_pairs has to agree
  // with what extra holds unless a case wants a map that is cut short. with_scalars(1, ...) opens
  // with a4, a map of four pairs.
  return head(5, 3 + extra_pairs) + txt("algorithm") + txt("a") + txt("doc_count") + uint(3) + txt("max_active_dims") +
         uint(9) + extra;
}

Result<SpladeIndex, SpladeIndexError> decode_hex(const std::string& hex) { return SpladeIndex::decode(from_hex(hex)); }

// Takes the weight as a bit pattern, since a NaN with a chosen payload has no plain float literal.
SpladePosting posting(uint64_t anchor, uint32_t bits) { return {anchor, std::bit_cast<float>(bits)}; }

// The index of the format's worked example: two documents, term 7 with
// (1, 0.5) and (300, 1.5), term 70000 with (2, 2.0).
SpladeIndex two_terms() {
  SpladeIndex ix;
  ix.algorithm = std::string(SpladeIndex::kAlgorithm);
  ix.doc_count = 2;
  ix.max_active_dims = 256;
  ix.terms = {{7, {{1, 0.5f}, {300, 1.5f}}}, {70000, {{2, 2.0f}}}};
  return ix;
}

TEST(SpladeIndexEncode, WorkedExampleBytes) {
  const auto bytes = two_terms().to_canonical_cbor();
  ASSERT_TRUE(bytes.has_value());
  // The keys are not sorted: terms comes after the longer max_active_dims. Each weight is a
  // four-byte string, lowest byte first, so 0.5, which is 0x3f000000, is written 44 0000003f.
  // Passing the expected text through from_hex and back takes out the spaces.
  EXPECT_EQ(to_hex(*bytes), to_hex(from_hex("a4 69616c676f726974686d 756b656c766f72612e73706c6164652d636f73696e65"
                                             "69646f635f636f756e74 02 6f6d61785f6163746976655f64696d73 190100"
                                             "657465726d73"
                                             "82 82 07 82 82 01 44 00 00 00 3f 82 19 01 2c 44 00 00 c0 3f"
                                             "82 1a 00 01 11 70 81 82 02 44 00 00 00 40")));
  const auto back = SpladeIndex::decode(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, two_terms());
}

TEST(SpladeIndexEncode, EncoderHashComesLastAndEmptyTermsAreTheEmptyArray) {
  SpladeIndex ix;
  ix.algorithm = "x";
  const auto bare = *ix.to_canonical_cbor();
  // An empty term list is still written, as 80, while an absent hash leaves no key at all. The map
  // therefore opens with a4, four pairs, and the untouched counts are written as 0.
  EXPECT_EQ(to_hex(bare), "a4" + txt("algorithm") + txt("x") + txt("doc_count") + "00" + txt("max_active_dims") + "00" +
                              txt("terms") + "80");

  std::vector<uint8_t> raw(Multihash::kLength, 0x22);
  raw[0] = Multihash::kBlake3Tag;
  ix.encoder_hash = *Multihash::from_bytes(raw);
  const auto with_hash = *ix.to_canonical_cbor();
  EXPECT_EQ(with_hash[0], 0xa5);
  // Apart from the map head, the bytes written without a hash are unchanged and the new pair
  // follows them. In 5821 the 58 announces a one-byte length and 21 is that length, 33 in decimal.
  EXPECT_EQ(to_hex(with_hash), "a5" + to_hex(ByteView(bare).subspan(1)) + txt("encoder_hash") + "5821" + to_hex(raw));
  EXPECT_EQ(*SpladeIndex::decode(with_hash), ix);
}

TEST(SpladeIndexEncode, WeightsRoundTripBitForBit) {
  // Quiet and signalling NaNs with payloads, infinities, -0.0, the least
  // subnormal and a negative weight.
  const uint32_t patterns[] = {0x7fc00001u, 0xffc12345u, 0x7f800001u, 0x7f800000u, 0xff800000u,
                               0x80000000u, 0x00000001u, 0xbf800000u};
  SpladeIndex ix;
  ix.algorithm = std::string(SpladeIndex::kAlgorithm);
  ix.doc_count = 1;
  ix.terms.push_back({1, {}});
  for (size_t i = 0; i < std::size(patterns); ++i) ix.terms[0].postings.push_back(posting(i, patterns[i]));
  const auto bytes = *ix.to_canonical_cbor();
  for (const uint32_t p : patterns) {
    // Builds the expected item by hand: 44 is the head of a four-byte string and the shifts put
    // the lowest byte first. For 0x7fc00001 this gives 44 0100c07f.
    uint8_t le[5] = {0x44, static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p >> 16),
                     static_cast<uint8_t>(p >> 24)};
    EXPECT_NE(to_hex(bytes).find(to_hex(ByteView(le, 5))), std::string::npos) << std::hex << p;
  }
  const auto back = SpladeIndex::decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  ASSERT_EQ(back->terms.size(), 1u);
  ASSERT_EQ(back->terms[0].postings.size(), std::size(patterns));
  for (size_t i = 0; i < std::size(patterns); ++i) {
    // Bits are compared because a NaN is not equal to itself as a float, and because -0.0 and 0.0
    // would pass as equal.
    EXPECT_EQ(std::bit_cast<uint32_t>(back->terms[0].postings[i].weight), patterns[i]) << i;
  }
  // This needs an index equality that accepts NaN weights; plain float comparison of the members
  // would fail here.
  EXPECT_EQ(*back, ix);
}

TEST(SpladeIndexEncode, AnchorsAndIdsOfEveryHeadWidthRoundTrip) {
  // The values sit on both sides of each step in head size: up to 23 in the first byte itself,
  // then one, two, four and eight further bytes.
  const uint64_t values[] = {0, 23, 24, 255, 256, 65535, 65536, 4294967295u, 4294967296u, UINT64_MAX};
  SpladeIndex ix;
  ix.algorithm = "a";
  for (const uint64_t v : values) {
    // The cast keeps the low 32 bits, so 4294967296 becomes id 0 and UINT64_MAX becomes
    // 4294967295. Both ids then occur twice and out of order, and the round trip must keep the
    // repeats and the order.
    ix.terms.push_back({static_cast<uint32_t>(v), {}});
    for (const uint64_t a : values) ix.terms.back().postings.push_back({a, static_cast<float>(a % 7)});
  }
  const auto back = SpladeIndex::decode(*ix.to_canonical_cbor());
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, ix);
}

TEST(SpladeIndexDecode, Refusals) {
  // A valid index with `n` arrays nested in the value of an unknown key.
  const auto nested = [](int n) {
    // 81 is an array of one item, so n of them with 00 inside nest n deep. The map around them is
    // one more level: nested(255) reaches 256.
    std::string hex = head(5, 4) + txt("x");
    for (int i = 0; i < n; ++i) hex += "81";
    return hex + "00" + txt("algorithm") + txt("a") + txt("doc_count") + "01" + txt("max_active_dims") + "01";
  };
  struct Case {
    const char* what;
    std::string hex;
    std::string display;  // exact, or the prefix of a Cbor failure
  };
  const std::string cbor = "splade-index: cbor: ";
  // Well-formedness is judged before type: a complete array gives "not a CBOR map", but 8201, an
  // array cut after its first item, gives a Cbor error. Malformed parts are refused even under
  // unknown or repeated keys. A scalar of the wrong type counts as missing, and so does a
  // doc_count of 2^64, written as tag 2 over nine bytes. With several fields absent the order of
  // report is algorithm, doc_count, max_active_dims.
  const Case cases[] = {
      {"integer", "05", "splade-index: not a CBOR map"},
      {"text", "6161", "splade-index: not a CBOR map"},
      {"array", "820102", "splade-index: not a CBOR map"},
      {"null", "f6", "splade-index: not a CBOR map"},
      {"undefined", "f7", "splade-index: not a CBOR map"},
      {"float", "fa3f800000", "splade-index: not a CBOR map"},
      {"tagged map", "c6" + with_scalars(0, ""), "splade-index: not a CBOR map"},
      {"empty map", "a0", "splade-index: missing field algorithm"},
      {"algorithm only", "a1" + txt("algorithm") + txt("a"), "splade-index: missing field doc_count"},
      {"algorithm as integer", "a3" + txt("algorithm") + "05" + txt("doc_count") + "01" + txt("max_active_dims") + "01",
       "splade-index: missing field algorithm"},
      {"doc_count as text", "a3" + txt("algorithm") + txt("a") + txt("doc_count") + txt("1") + txt("max_active_dims") +
                                "01",
       "splade-index: missing field doc_count"},
      {"no max_active_dims", "a2" + txt("algorithm") + txt("a") + txt("doc_count") + "01",
       "splade-index: missing field max_active_dims"},
      {"doc_count as a bignum past 2^64", "a3" + txt("algorithm") + txt("a") + txt("doc_count") + "c249010000000000000000" +
                                              txt("max_active_dims") + "01",
       "splade-index: missing field doc_count"},
      {"lone break", "ff", cbor},
      {"not a map and cut short", "8201", cbor},
      {"map cut short", with_scalars(1, txt("terms")), cbor},
      {"reserved additional info", "bc", cbor},
      {"simple value 16 in an unknown key", with_scalars(1, txt("zz") + "f0"), cbor},
      {"invalid UTF-8 in an unknown key's value", with_scalars(1, txt("zz") + "62c328"), cbor},
      {"invalid UTF-8 in an integer key's value", with_scalars(1, "07" "62c328"), cbor},
      {"invalid UTF-8 in a key", with_scalars(1, "62c328" "00"), cbor},
      {"a second terms key that is not well-formed", with_scalars(2, txt("terms") + "80" + txt("terms") + "62c328"), cbor},
      {"break inside a posting", with_scalars(1, txt("terms") + "81820181ff"), cbor},
      {"posting cut inside its weight", with_scalars(1, txt("terms") + "818201818205440000"), cbor},
      {"posting cut inside a wide anchor", with_scalars(1, txt("terms") + "81820181821b000000"), cbor},
      {"nesting of 257 levels", nested(256), cbor},
  };
  for (const Case& c : cases) {
    const auto r = decode_hex(c.hex);
    ASSERT_FALSE(r.has_value()) << c.what;
    // The bare prefix marks a case where only the kind and the start of the message are fixed; the
    // rest of the text is left open.
    if (c.display == cbor) {
      EXPECT_EQ(r.error().kind(), SpladeIndexError::Kind::Cbor) << c.what << ": " << r.error().display();
      EXPECT_TRUE(r.error().display().starts_with(cbor)) << c.what;
    } else {
      EXPECT_EQ(r.error().display(), c.display) << c.what;
    }
  }
  // 256 levels, the map included, are read.
  const auto deep = decode_hex(nested(255));
  EXPECT_TRUE(deep.has_value()) << deep.error().display();
}

TEST(SpladeIndexDecode, ErrorTexts) {
  EXPECT_EQ(SpladeIndexError::not_a_map().debug(), "NotAMap");
  EXPECT_EQ(SpladeIndexError::missing_field("doc_count").debug(), "MissingField(\"doc_count\")");
  EXPECT_EQ(SpladeIndexError::cbor("x").display(), "splade-index: cbor: x");
  EXPECT_EQ(SpladeIndexError::cbor("x").debug(), "Cbor(\"x\")");
  // get returns a pointer to the payload of the asked kind, and null when the error is of another
  // kind, as the next check shows.
  EXPECT_EQ(SpladeIndexError::missing_field("algorithm").get<SpladeIndexError::MissingField>()->field, "algorithm");
  EXPECT_EQ(SpladeIndexError::not_a_map().get<SpladeIndexError::Cbor>(), nullptr);
}

TEST(SpladeIndexDecode, LenientReading) {
  const std::string w2 = "440000803f";  // 1.0
  std::vector<uint8_t> hash(Multihash::kLength, 0x33);
  hash[0] = Multihash::kBlake3Tag;
  const std::string hash_hex = to_hex(hash);
  const std::string other_tag = "1f" + hash_hex.substr(2);
  struct Case {
    const char* what;
    std::string hex;
    // Expected after keeping the low 32 bits: -1 gives 4294967295, 2^32 gives 0 and 2^32 + 5 gives
    // 5.
    uint32_t doc_count;
    std::vector<SpladeTerm> terms;
    // True only for a 33-byte string with the expected tag. Other values leave the hash empty
    // without failing the decode.
    bool has_hash;
  };
  const std::vector<SpladeTerm> one{{1, {{5, 1.0f}}}};
  const std::string one_hex = arr(1) + "820181" "8205" + kW;
  // Six pairs: an unknown key whose value is a map, an integer key, and the four known keys out of
  // their written order. The decoder has to skip whole values, or the inner map would be misread
  // as further keys.
  const std::string key_soup = head(5, 6) + txt("zz") + "a1" "01" "02" + txt("terms") + one_hex + "07" + txt("ok") +
                               txt("max_active_dims") + "09" + txt("doc_count") + "03" + txt("algorithm") + txt("a");
  // Misshapen entries are dropped one by one while their neighbours stay. In the shapes case
  // postings 5, 7 and 9 survive: the lone text, the two-byte weight for 6 and the bare [8] go, and
  // the extra item after 9 is ignored. A terms value that is not an untagged array reads as no
  // terms. Of two equal keys the first counts, even if the second has the wrong type. Negative
  // integers wrap: 20, which is -1, becomes 4294967295 as a term id and 2^64 - 1 as an anchor.
  const Case cases[] = {
      {"keys in another order, unknown and integer keys", key_soup, 3, one, false},
      {"indefinite map, indefinite key text", "bf" "7f" "6461" "6c676f" "6572697468" "6d" "ff" + txt("a") +
                                                  txt("doc_count") + "03" + txt("max_active_dims") + "09" +
                                                  txt("terms") + one_hex + "ff",
       3, one, false},
      {"no terms key", with_scalars(0, ""), 3, {}, false},
      {"terms null", with_scalars(1, txt("terms") + "f6"), 3, {}, false},
      {"terms an integer", with_scalars(1, txt("terms") + "07"), 3, {}, false},
      {"terms a map", with_scalars(1, txt("terms") + "a1" "01" + one_hex), 3, {}, false},
      {"terms a tagged array", with_scalars(1, txt("terms") + "d818" + one_hex), 3, {}, false},
      {"two terms keys: the first counts", with_scalars(2, txt("terms") + one_hex + txt("terms") + "80"), 3, one, false},
      {"doc_count -1", head(5, 3) + txt("algorithm") + txt("a") + txt("doc_count") + "20" + txt("max_active_dims") + "09",
       4294967295u, {}, false},
      {"doc_count 2^32", head(5, 3) + txt("algorithm") + txt("a") + txt("doc_count") + "1b0000000100000000" +
                             txt("max_active_dims") + "09",
       0, {}, false},
      {"doc_count a bignum of 2^32 + 5 with leading zeros",
       head(5, 3) + txt("algorithm") + txt("a") + txt("doc_count") + "c24c000000000000000100000005" +
           txt("max_active_dims") + "09",
       5, {}, false},
      {"two algorithm keys: the first counts", head(5, 4) + txt("algorithm") + txt("a") + txt("algorithm") + "05" +
                                                   txt("doc_count") + "03" + txt("max_active_dims") + "09",
       3, {}, false},
      {"bytes after the map", with_scalars(0, "") + "ffff00", 3, {}, false},
      {"encoder hash", with_scalars(1, txt("encoder_hash") + "5821" + hash_hex), 3, {}, true},
      {"encoder hash of 32 bytes", with_scalars(1, txt("encoder_hash") + "5820" + hash_hex.substr(2)), 3, {}, false},
      {"encoder hash with tag byte 0x1f", with_scalars(1, txt("encoder_hash") + "5821" + other_tag), 3, {}, false},
      {"encoder hash an integer", with_scalars(1, txt("encoder_hash") + "07"), 3, {}, false},
      {"shapes dropped", with_scalars(1, txt("terms") + "84" "82" "01" "86" "8205" + kW + "6174" "82" "06" "420000" "8207" +
                                             kW + "8108" "8309" + kW + "6174" "6174" "82" "f6" "81" "8201" + kW +
                                             "82" "02" "81" "8201" + kW),
       3, {{1, {{5, 1.0f}, {7, 1.0f}, {9, 1.0f}}}, {2, {{1, 1.0f}}}}, false},
      {"float weight dropped, chunked weight read",
       with_scalars(1, txt("terms") + "8182" "01" "82" "8205" "f93c00" "8206" "5f" "420000" "42803f" "ff"), 3,
       {{1, {{6, 1.0f}}}}, false},
      {"[1] and [1, postings, 99]", with_scalars(1, txt("terms") + "82" "8101" "8301" "818202" + kW + "1863"), 3,
       {{1, {}}, {1, {{2, 1.0f}}}}, false},
      {"negative and wide integers wrap", with_scalars(1, txt("terms") + "82" "8220" "818220" + kW +
                                                          "821b0000000100000007" "80"),
       3, {{4294967295u, {{18446744073709551615ull, 1.0f}}}, {7, {}}}, false},
      {"bignum ids and anchors: in range read, past 2^64 skipped",
       with_scalars(1, txt("terms") + "83" "82c34100" "80" "82c249010000000000000000" "80" "8201" "82" "82c34100" + kW +
                           "82c249010000000000000000" + kW),
       3, {{4294967295u, {}}, {1, {{18446744073709551615ull, 1.0f}}}}, false},
      {"any tag passed over", with_scalars(2, txt("zz") + "d9d9f7c1a1" "00" "00" + txt("terms") +
                                                  "82" "820180" "82" "d8200280"),
       3, {{1, {}}}, false},
      {"indefinite terms, term and postings", with_scalars(1, txt("terms") + "9f" "9f" "01" "9f" "9f" "05" + kW +
                                                               "ff" "ff" "ff" "ff"),
       3, one, false},
  };
  for (const Case& c : cases) {
    const auto r = decode_hex(c.hex);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
    EXPECT_EQ(r->algorithm, "a") << c.what;
    EXPECT_EQ(r->doc_count, c.doc_count) << c.what;
    EXPECT_EQ(r->max_active_dims, 9u) << c.what;
    EXPECT_EQ(r->terms, c.terms) << c.what << ": " << debug_string(r->terms);
    EXPECT_EQ(r->encoder_hash.has_value(), c.has_hash) << c.what;
    if (c.has_hash) {
      EXPECT_EQ(to_hex(r->encoder_hash->raw()), hash_hex);
    }
  }
}

TEST(SpladeIndexDecode, DeclaredLengthsBeyondTheBytesReserveNothing) {
  // Counts of 2^64 - 1 terms and postings over a few bytes: read until the
  // bytes end, refused as cut short, without reserving for the count.
  const std::string huge = "1bffffffffffffffff";
  // substr(2) takes off the 1b head and keeps the eight ff bytes, which 9b then turns into the
  // item count of an array. The last case uses 9a, with a four-byte count of 2147483647.
  const std::string cases[] = {
      with_scalars(1, txt("terms") + "9b" + huge.substr(2)),
      with_scalars(1, txt("terms") + "81" "8201" "9b" + huge.substr(2) + "8205" + kW),
      with_scalars(1, txt("terms") + "9a7fffffff" "8201" "80"),
  };
  for (const std::string& hex : cases) {
    const auto r = decode_hex(hex);
    ASSERT_FALSE(r.has_value()) << hex;
    EXPECT_EQ(r.error().kind(), SpladeIndexError::Kind::Cbor) << hex;
  }
}

TEST(SpladeIndex, DebugTextAndHeapSize) {
  SpladeIndex ix = two_terms();
  ix.terms[1].postings[0].weight = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(debug_string(ix),
            "SpladeIndex { algorithm: \"kelvora.splade-cosine\", doc_count: 2, max_active_dims: 256, terms: "
            "[SpladeTerm { term_id: 7, postings: [SpladePosting { doc_anchor: 1, weight: 0.5 }, SpladePosting { "
            "doc_anchor: 300, weight: 1.5 }] }, SpladeTerm { term_id: 70000, postings: [SpladePosting { doc_anchor: 2, "
            "weight: NaN }] }], encoder_hash: None }");

  // Capacities, spare room included, are charged.
  SpladeIndex big = two_terms();
  const uint64_t before = big.heap_size();
  big.terms[0].postings.reserve(1000);
  // The 2 is the capacity assumed before the reserve, for a list made from two postings. Only the
  // room added since then may show in the difference.
  EXPECT_EQ(big.heap_size() - before, (big.terms[0].postings.capacity() - 2) * sizeof(SpladePosting));
  big.algorithm.reserve(4096);
  // A lower bound, because the difference still includes the postings reserved above and a string
  // may round its capacity up.
  EXPECT_GE(big.heap_size() - before, 4096u);
}

TEST(SpladeIndex, WeightOrderIsTotal) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {nan, 1.0f, -inf, -nan, 0.0f, inf, -0.0f, -2.5f, nan, 3.0f};
  // std::sort needs a strict weak ordering. Plain < breaks that rule once NaNs are mixed with
  // numbers, and the sort would then have undefined behaviour.
  std::sort(v.begin(), v.end(), [](float a, float b) { return splade_index::weight_cmp(a, b) < 0; });
  // Both zeros are written as 0.0, because -0.0 compares equal to it and their order among
  // themselves is not fixed.
  const std::vector<float> numbers = {-inf, -2.5f, 0.0f, 0.0f, 1.0f, 3.0f, inf};
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(v[i], numbers[i]) << i;
  // Seven of the ten values are numbers, so the last three places must hold the NaNs, the negative
  // one included.
  for (size_t i = numbers.size(); i < v.size(); ++i) EXPECT_TRUE(std::isnan(v[i])) << i;
  EXPECT_EQ(splade_index::weight_cmp(nan, -nan), std::weak_ordering::equivalent);
  EXPECT_EQ(splade_index::weight_cmp(inf, nan), std::weak_ordering::less);
  EXPECT_EQ(splade_index::weight_cmp(-0.0f, 0.0f), std::weak_ordering::equivalent);
}

}  // namespace splade_index_test
}  // namespace kelvora
