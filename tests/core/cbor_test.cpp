/*
 * Tests the CBOR encoders, the canonical checks, the general decoder, the tokenizer and the UTF-8
 * and float helpers against hand-written bytes and error texts. Small builders make value trees
 * and hex turns byte listings into input. From there encode takes the canonical path, which checks
 * the tree and sorts map keys, while encode_plain writes a tree in the order given, floats and
 * non-text keys included, and so supplies input for the refusal tests. The key order is stated a
 * second time in reference_sort, which fixed maps and seeded random trees are compared with.
 */
#include "core/cbor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/cbor_reader.h"
#include "core/debug.h"
#include "core/endian.h"

namespace kelvora {

// Failure output in debug text.
static void PrintTo(const CborValue& v, std::ostream* os) { *os << debug_string(v); }
static void PrintTo(const CanonicalCborError& e, std::ostream* os) { *os << e.debug(); }
static void PrintTo(const CborReadError& e, std::ostream* os) { *os << debug_string(e); }
namespace cbor {
// GoogleTest finds PrintTo by argument-dependent lookup, so this overload has to sit in the
// namespace of DecodedItem; elsewhere a failure would fall back to the default printing.
static void PrintTo(const DecodedItem& d, std::ostream* os) {
  *os << debug_string(d.value) << " (" << d.consumed << " bytes)";
}
}  // namespace cbor
// Lookup reaches this template through the namespaces of T and E, since std::expected itself lives
// in std. The error branch comes first because dereferencing a failed result is undefined, and the
// void branch is needed because there is no value to print.
template <class T, class E>
static void PrintTo(const std::expected<T, E>& r, std::ostream* os) {
  if (!r.has_value()) {
    *os << ::testing::PrintToString(r.error());
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << ::testing::PrintToString(*r);
  }
}

namespace cbor_test {

using V = CborValue;
using Err = CanonicalCborError;

// 2^64 is the first magnitude that no longer fits the 8-byte argument of a CBOR head, so integers
// change to the bignum form here.
constexpr __int128 kTwo64 = static_cast<__int128>(1) << 64;
// All 128 bits set, shifted right once as unsigned so that a zero enters at the top, gives 2^127 -
// 1. The minimum below is reached by subtracting 1 from its negation, because 2^127 itself does
// not fit the signed type.
constexpr __int128 kI128Max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
constexpr __int128 kI128Min = -kI128Max - 1;

const std::string kIndefinite = "Kelvora CBOR forbids indefinite-length items (per spec/0002 §3.1)";

// "82 01 02" -> {0x82, 0x01, 0x02}
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  // The pending high digit, or -1 between two bytes. Spaces are skipped without touching it, so
  // they may stand anywhere.
  int hi = -1;
  for (char c : s) {
    if (c == ' ') continue;
    // Letters must be lowercase: 'A' - 'a' + 10 would give -22. Digits must also come in pairs,
    // since an unpaired last one is dropped without notice.
    int d = c <= '9' ? c - '0' : c - 'a' + 10;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> repeat(const std::vector<uint8_t>& unit, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

V I(__int128 n) { return V::integer(n); }
V T(std::string s) { return V::text(std::move(s)); }
V M(V::Map pairs) { return V::map(std::move(pairs)); }
V A(V::Array items) { return V::array(std::move(items)); }

std::vector<uint8_t> encode(const V& v) {
  auto r = cbor::to_canonical_vec(v);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result. After a failure the caller gets an empty vector, and its own comparison
  // fails too instead of dereferencing a missing value.
  EXPECT_TRUE(r.has_value()) << debug_string(v) << ": " << r.error().debug();
  return r ? *r : std::vector<uint8_t>{};
}

// Writes map entries in the order they are held and accepts floats and non-text keys, so it can
// produce the bytes of trees that encode refuses. Nesting that is too deep still fails here.
std::vector<uint8_t> encode_plain(const V& v) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(cbor::encode_value(out, v).has_value());
  return out;
}

Err decode_err(std::string text) { return Err::decode_error(std::move(text)); }

// Independent statement of the key order for text keys: shorter UTF-8 first,
// then bytewise; equal keys keep their input order.
V reference_sort(const V& v) {
  // Rebuilds the tree from the bottom up, through tags, arrays and map values. Keys are copied as
  // they are and must be text, because the comparison below dereferences as_text() unchecked.
  if (const auto* t = v.as_tag()) return V::tag(t->number, reference_sort(*t->value));
  if (const auto* a = v.as_array()) {
    V::Array out;
    for (const auto& e : *a) out.push_back(reference_sort(e));
    return A(std::move(out));
  }
  if (const auto* m = v.as_map()) {
    V::Map out;
    for (const auto& [k, val] : *m) out.emplace_back(k, reference_sort(val));
    // The sort has to be stable: the encoder keeps equal keys in input order, and a plain sort
    // could swap two entries with the same key.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      const std::string& x = *a.first.as_text();
      const std::string& y = *b.first.as_text();
      // Comparing lengths first matches comparing encoded bytes, because a longer text has a
      // larger length in its head. So "b" (61 62) comes before "aa" (62 61 61).
      return x.size() != y.size() ? x.size() < y.size() : x < y;  // char_traits<char> compares unsigned
    });
    return M(std::move(out));
  }
  return v;
}

// ---------------------------------------------------------------------------
// Encoding

TEST(CborEncode, ShortestHeadsAndBignums) {
  struct Case {
    V value;
    const char* bytes;
  };
  // The values sit on both sides of each change of head width, such as 23 and 24 or 255 and 256. A
  // negative n is stored as -1 - n, so -25 becomes 24 and needs the extra byte 18. By the same
  // rule -2^64 still fits with an argument of 2^64 - 1, while -2^64 - 1 becomes tag 3 over the
  // nine bytes of 2^64.
  const Case cases[] = {
      {I(0), "00"},
      {I(23), "17"},
      {I(24), "18 18"},
      {I(255), "18 ff"},
      {I(256), "19 01 00"},
      {I(65535), "19 ff ff"},
      {I(65536), "1a 00 01 00 00"},
      {I(0xffffffff), "1a ff ff ff ff"},
      {I(0x100000000), "1b 00 00 00 01 00 00 00 00"},
      {I(kTwo64 - 1), "1b ff ff ff ff ff ff ff ff"},
      {I(-1), "20"},
      {I(-24), "37"},
      {I(-25), "38 18"},
      {I(-kTwo64), "3b ff ff ff ff ff ff ff ff"},
      {I(kTwo64), "c2 49 01 00 00 00 00 00 00 00 00"},
      {I(-kTwo64 - 1), "c3 49 01 00 00 00 00 00 00 00 00"},
      {I(kI128Max), "c2 50 7f ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff"},
      {I(kI128Min), "c3 50 7f ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff"},
      {T(std::string(23, 'x')), "77"},
      {T(std::string(24, 'x')), "78 18"},
      {V::bytes(std::vector<uint8_t>(256, 7)), "59 01 00"},
      {A(V::Array(24, V::null())), "98 18"},
      {V::tag(1000, V::boolean(true)), "d9 03 e8 f5"},
      {V::tag(0xffffffffffffffffull, V::boolean(false)), "db ff ff ff ff ff ff ff ff f4"},
      {V::null(), "f6"},
      {T(""), "60"},
      {V::bytes(std::vector<uint8_t>{}), "40"},
      {A({}), "80"},
      {M({}), "a0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_string(c.value));
    const std::vector<uint8_t> want = hex(c.bytes);
    const std::vector<uint8_t> got = encode(c.value);
    // Long strings and arrays: compare the head only.
    ASSERT_GE(got.size(), want.size());
    // The ASSERT_GE above keeps this range inside got; with a shorter result the end iterator
    // would run past the vector.
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<ptrdiff_t>(want.size())), want);
    // Decoding the whole output covers the bytes after the head, which the prefix comparison
    // leaves out for long strings and arrays.
    EXPECT_EQ(cbor::from_canonical_slice(got), c.value);
  }
}

TEST(CborEncode, MapKeysSortByEncodedBytes) {
  // "b" < "aa" < "ab": the shorter encoding first, then bytewise.
  const std::vector<uint8_t> want = hex("a3 61 62 02 62 61 61 01 62 61 62 03");
  std::vector<std::pair<V, V>> pairs = {{T("aa"), I(1)}, {T("ab"), I(3)}, {T("b"), I(2)}};
  // next_permutation reaches all six orders only when it starts from the ascending one, and it
  // returns false on wrapping round to it.
  std::vector<size_t> order = {0, 1, 2};
  do {
    V::Map m;
    for (size_t i : order) m.push_back(pairs[i]);
    EXPECT_EQ(encode(M(m)), want);
  } while (std::next_permutation(order.begin(), order.end()));

  // 23-byte key (head 0x77) before a 24-byte one (head 0x78 0x18), although
  // its text is bytewise larger.
  const std::string k23(23, 'z');
  const std::string k24(24, 'a');
  const auto got = encode(M({{T(k24), I(1)}, {T(k23), I(2)}}));
  EXPECT_EQ(got, cat(cat(cat(hex("a2 77"), std::vector<uint8_t>(k23.begin(), k23.end())), hex("02 78 18")),
                     cat(std::vector<uint8_t>(k24.begin(), k24.end()), hex("01"))));

  // Larger maps, in scrambled order with every key twice: keys of lengths
  // around 16 bytes, and many keys that agree on their first 16 encoded bytes.
  V::Map big;
  const std::string prefix = "shared-prefix-0123456789";
  for (int i = 0; i < 240; ++i) {
    // 37 and 120 share no factor, so k runs through 0 to 119 once in each half of the loop. Odd k
    // that lie 60 apart also give the same key: 1 and 61 both end in 11. Each entry carries its
    // own i as value, so swapping two equal keys would change the result.
    const int k = (i * 37) % 120;
    // Odd k share 20 leading characters and have one length. Their first 16 encoded bytes, the
    // head and 15 characters, are therefore equal, and the order is decided by later bytes. Even k
    // vary the length, from 13 to 20 characters.
    const std::string key = k % 2 == 0 ? prefix.substr(0, static_cast<size_t>(12 + k % 8)) + std::to_string(k % 30)
                                       : prefix.substr(0, 20) + std::to_string(10 + k % 60);
    big.emplace_back(T(key), I(i));
  }
  // And every key length from 0 to 20, three times each, shuffled.
  V::Map lengths;
  for (int k = 0; k < 63; ++k) lengths.emplace_back(T(std::string(static_cast<size_t>(k % 21), 'k')), I(k));
  // The fixed seed gives the same shuffle on each run of a build, so a failure can be repeated.
  std::shuffle(lengths.begin(), lengths.end(), std::mt19937(7));
  big.insert(big.end(), lengths.begin(), lengths.end());
  const V want_sorted = reference_sort(M(big));
  EXPECT_EQ(cbor::canonicalize(M(big)), want_sorted);
  EXPECT_EQ(cbor::from_canonical_slice(encode(M(big))), want_sorted);
}

TEST(CborEncode, NestedMapsSortedTagsKept) {
  // [1000({"b": 1, "a": [{"d": 1, "c": 2}]})]
  const V v = A({V::tag(1000, M({{T("b"), I(1)}, {T("a"), A({M({{T("d"), I(1)}, {T("c"), I(2)}})})}}))});
  // Both maps come out reordered: the outer one starts with "a" (61 61) although the tree lists
  // "b" first, and the inner one starts with "c". The tag 1000 stays in front as d9 03 e8.
  const auto want = hex("81 d9 03 e8 a2 61 61 81 a2 61 63 02 61 64 01 61 62 01");
  EXPECT_EQ(encode(v), want);
  // The input is left as it was.
  EXPECT_EQ(*(*v.as_array())[0].as_tag()->value->as_map()->front().first.as_text(), "b");
  // canonicalize sorts the same way; encode_value of it gives the same bytes.
  const V sorted = cbor::canonicalize(v).value();
  EXPECT_EQ(encode_plain(sorted), want);
  EXPECT_EQ(cbor::from_canonical_slice(want), sorted);
}

TEST(CborEncode, DuplicateKeysKeptInInputOrder) {
  const V v = M({{T("b"), I(0)}, {T("a"), I(1)}, {T("b"), I(2)}, {T("a"), I(3)}});
  const auto bytes = encode(v);
  EXPECT_EQ(bytes, hex("a4 61 61 01 61 61 03 61 62 00 61 62 02"));
  const V decoded = cbor::from_canonical_slice(bytes).value();
  EXPECT_EQ(decoded, M({{T("a"), I(1)}, {T("a"), I(3)}, {T("b"), I(0)}, {T("b"), I(2)}}));
  // With duplicates present, find returns the first entry in stored order, so it gives 1 and not
  // 3.
  EXPECT_EQ(*decoded.find("a"), I(1));
}

TEST(CborEncode, CanonicalLenMatchesEncoding) {
  // The sizes reach several head widths: 300 bytes need a two-byte length and 70000 a four-byte
  // one. An integer outside 64 bits counts as tag, string head and magnitude, which makes 1 + 1 +
  // 9 = 11 bytes for 2^64. The maps are unsorted, so the returned value must differ from the input
  // in key order.
  const V trees[] = {
      I(0),
      M({{T("zz"), A({I(kTwo64), I(-kTwo64 - 1), V::bytes(std::vector<uint8_t>(300, 1))})}, {T("a"), V::null()}}),
      V::tag(55799, M({{T("k"), M({{T("y"), T(std::string(70000, 'q'))}, {T("x"), V::boolean(true)}})}})),
  };
  for (const auto& t : trees) {
    SCOPED_TRACE(debug_string(t));
    const auto bytes = encode(t);
    const auto len = cbor::canonical_len(t).value();
    EXPECT_EQ(len.len, bytes.size());
    EXPECT_EQ(len.value, cbor::canonicalize(t).value());
    // One allocation of the exact size.
    std::vector<uint8_t> out;
    out.reserve(len.len);
    const uint8_t* storage = out.data();
    ASSERT_TRUE(cbor::encode_value(out, len.value).has_value());
    EXPECT_EQ(out, bytes);
    // An unchanged pointer shows that the reserved size was enough, since growing the vector would
    // have moved its storage.
    EXPECT_EQ(out.data(), storage);
  }
}

TEST(CborEncode, LengthCounterOverflow) {
  auto c = cbor::length_counter();
  ASSERT_TRUE(c.add(std::numeric_limits<uint64_t>::max() - 1).has_value());
  ASSERT_TRUE(c.add(1).has_value());
  // The counter now stands at the largest 64-bit value. One more must be refused rather than wrap
  // to 0, and the refused amount must leave the count as it was.
  auto r = c.add(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "encoded length overflows a machine word");
  EXPECT_EQ(c.count(), std::numeric_limits<uint64_t>::max());
}

TEST(CborEncode, FloatsOnlyThroughEncodeValue) {
  struct Case {
    double value;
    const char* bytes;
  };
  // The encoder picks the narrowest width that keeps the value exactly: 65504 is the largest
  // finite half, 100000 is beyond the half range but exact as a single, and 0.1 needs all the bits
  // of a double.
  const Case cases[] = {
      {1.0, "f9 3c 00"},
      {-0.0, "f9 80 00"},
      {65504.0, "f9 7b ff"},
      {5.960464477539063e-8, "f9 00 01"},  // smallest half subnormal
      {std::numeric_limits<double>::infinity(), "f9 7c 00"},
      {std::numeric_limits<double>::quiet_NaN(), "f9 7e 00"},
      {100000.0, "fa 47 c3 50 00"},
      {0.1, "fb 3f b9 99 99 99 99 99 9a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(encode_plain(V::floating(c.value)), hex(c.bytes));
    // The canonical path refuses each of these, including 1.0: a whole number held as a float is
    // not turned into an integer.
    EXPECT_EQ(cbor::to_canonical_vec(V::floating(c.value)), std::unexpected(Err::float_forbidden()));
  }
}

// ---------------------------------------------------------------------------
// Tree check: the same verdict on encoding and on decoding.

TEST(CborTreeCheck, FloatsAndNonTextKeys) {
  const V f = V::floating(1.5);
  struct Case {
    const char* name;
    V value;
    Err error;
  };
  // The walk follows document order and stops at the first problem. Within a pair the key is
  // judged before the value, and only by its type: a key that is an array holding a float reports
  // the key, not the float. A tag around a text does not count as a text key.
  const Case cases[] = {
      {"float", f, Err::float_forbidden()},
      {"float in array in tagged map value", M({{T("a"), V::tag(9, M({{T("b"), A({I(1), f})}}))}}),
       Err::float_forbidden()},
      {"tagged float", V::tag(1, V::tag(2, f)), Err::float_forbidden()},
      {"integer key", M({{I(1), I(2)}}), Err::non_string_map_key()},
      {"tagged text key", M({{V::tag(0, T("a")), I(2)}}), Err::non_string_map_key()},
      {"bytes key", A({M({{V::bytes(std::vector<uint8_t>{0x61}), I(2)}})}), Err::non_string_map_key()},
      {"key checked before its value", M({{I(1), f}}), Err::non_string_map_key()},
      {"keys are not descended into", M({{A({f}), I(1)}}), Err::non_string_map_key()},
      {"first pair decides", M({{T("a"), f}, {I(1), I(1)}}), Err::float_forbidden()},
      {"first element decides", A({M({{T("a"), I(1)}, {V::null(), I(1)}}), f}), Err::non_string_map_key()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cbor::check_value_tree(c.value), std::unexpected(c.error));
    EXPECT_EQ(cbor::to_canonical_vec(c.value), std::unexpected(c.error));
    EXPECT_EQ(cbor::canonical_len(c.value).error(), c.error);
    // encode_plain writes the refused tree anyway, so the reader meets the same problem in bytes
    // and must return the same error as the encoder.
    EXPECT_EQ(cbor::from_canonical_slice(encode_plain(c.value)), std::unexpected(c.error));
  }
  // An explicit bignum tag over a byte string passes the tree check, although reading its bytes
  // back gives the integer 1 and not a tag.
  EXPECT_TRUE(cbor::check_value_tree(M({{T("a"), V::tag(2, V::bytes(std::vector<uint8_t>{1}))}})).has_value());
}

// ---------------------------------------------------------------------------
// Byte-level validation

TEST(CborCheckCanonical, ErrorTexts) {
  struct Case {
    const char* bytes;
    Err error;
  };
  // Where one input has several problems, its text shows which check comes first. A string length
  // of 2^64 - 1 would wrap if added to a position, yet it must read as truncated. A map counts two
  // items per pair: 2^63 pairs make 2^64 items and overflow, while 2^63 - 1 pairs make 2^64 - 2,
  // which fits, so the input just ends too early. An index in a UTF-8 text counts from the start
  // of the string content.
  const Case cases[] = {
      {"9f", decode_err(kIndefinite)},
      {"5f 41 00 ff", decode_err(kIndefinite)},
      {"7f ff", decode_err(kIndefinite)},
      {"a1 61 61 bf ff", decode_err(kIndefinite)},
      {"ff", decode_err("unexpected CBOR break")},
      {"1f", decode_err("unexpected CBOR break")},
      {"82 01 ff", decode_err("unexpected CBOR break")},
      {"1c", decode_err("reserved CBOR additional info")},
      {"5e", decode_err("reserved CBOR additional info")},
      {"fd", decode_err("reserved CBOR additional info")},
      {"19 01", decode_err("truncated CBOR argument")},
      {"9b 00 00 00", decode_err("truncated CBOR argument")},
      {"fa 00 00", decode_err("truncated CBOR argument")},
      {"62 61", decode_err("truncated CBOR string")},
      {"5b ff ff ff ff ff ff ff ff 00", decode_err("truncated CBOR string")},
      {"", decode_err("truncated CBOR item")},
      {"82 01", decode_err("truncated CBOR item")},
      {"c0", decode_err("truncated CBOR item")},
      {"a1 61 61", decode_err("truncated CBOR item")},
      {"9b ff ff ff ff ff ff ff ff", decode_err("truncated CBOR item")},
      {"a1 01 02", Err::non_string_map_key()},
      {"a1 c0 61 61 01", Err::non_string_map_key()},
      {"a2 61 61 01 ff", Err::non_string_map_key()},  // key position checked before the break
      {"a1 1c", Err::non_string_map_key()},           // ... and before reserved info
      {"a1 61 61 a1 40 00", Err::non_string_map_key()},
      {"fa 00 00 00 00", Err::float_forbidden()},
      {"f9 3c 00", Err::float_forbidden()},
      {"81 fb 00 00 00 00 00 00 00 00", Err::float_forbidden()},
      {"bb 80 00 00 00 00 00 00 00", decode_err("CBOR item count overflows")},
      {"bb ff ff ff ff ff ff ff ff", decode_err("CBOR item count overflows")},
      {"bb 7f ff ff ff ff ff ff ff", decode_err("truncated CBOR item")},  // just below the count limit
      {"61 ff", decode_err("invalid utf-8 sequence of 1 bytes from index 0")},
      {"64 61 e2 82 41", decode_err("invalid utf-8 sequence of 2 bytes from index 1")},
      {"63 61 e2 82", decode_err("incomplete utf-8 byte sequence from index 1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(cbor::check_canonical(hex(c.bytes)), std::unexpected(c.error));
  }
}

TEST(CborCheckCanonical, AcceptsWhatItDoesNotPolice) {
  // This check guards structure, text keys, UTF-8 and the ban on floats. It does not prove that
  // the bytes are what the encoder would write, so callers cannot use it to compare encodings.
  const char* accepted[] = {
      "18 05",     // non-shortest head
      "01 ff ff",  // bytes after the item
      "a0",
      "80",
      "60",
      "40",                    // empty containers and strings
      "a2 61 62 01 61 61 02",  // unsorted keys
      "a2 61 61 01 61 61 02",  // duplicate keys
      "f4",
      "f5",
      "f6",
      "f7",
      "f8 ff",     // simple values incl. undefined
      "c2 41 01",  // bignum of a small number
      "db ff ff ff ff ff ff ff ff 00",
  };
  for (const char* b : accepted) {
    SCOPED_TRACE(b);
    auto r = cbor::check_canonical(hex(b));
    EXPECT_TRUE(r.has_value()) << r.error().debug();
  }
  // Deep nesting needs no recursion.
  EXPECT_TRUE(cbor::check_canonical(cat(repeat(hex("82 00"), 100000), hex("00"))).has_value());
}

// ---------------------------------------------------------------------------
// from_canonical_slice

TEST(CborFromCanonicalSlice, Accepts) {
  EXPECT_EQ(cbor::from_canonical_slice(hex("18 05")), I(5));
  // Accepting is not the same as being canonical: the two-byte form of 5 is read, and writing the
  // value again gives the single byte 05.
  EXPECT_EQ(encode(cbor::from_canonical_slice(hex("18 05")).value()), hex("05"));
  EXPECT_EQ(cbor::from_canonical_slice(hex("01 ff")), I(1));
  EXPECT_EQ(cbor::from_canonical_slice(hex("a0")), M({}));
  EXPECT_EQ(cbor::from_canonical_slice(hex("80")), A({}));
  EXPECT_EQ(cbor::from_canonical_slice(hex("60")), T(""));
  EXPECT_EQ(cbor::from_canonical_slice(hex("c2 41 01")), I(1));
  // Reading does not sort. The entries stay in input order, "b" before "a", until the tree is
  // encoded or canonicalized.
  EXPECT_EQ(cbor::from_canonical_slice(hex("a2 61 62 f5 61 61 c1 18 ff")),
            M({{T("b"), V::boolean(true)}, {T("a"), V::tag(1, I(255))}}));
}

// Canonical items are read in one pass, anything else by the general
// decoder; either way the tree is the general decoder's.
TEST(CborFromCanonicalSlice, TreeMatchesTheGeneralDecoder) {
  const char* inputs[] = {
      "a3 61 61 83 00 20 3b ff ff ff ff ff ff ff ff 61 62 a1 62 c3 a9 42 01 02 61 63 f6",  // nested, non-ASCII key
      "82 f4 f5",                                                                          // booleans
      "81 f8 14",                                                                          // false in the two-byte form
      "a1 78 01 61 19 00 05",                                // non-shortest key and value heads
      "82 c2 41 01 c1 01",                                   // bignum and tag inside an array
      "a2 61 62 01 61 61 02",                                // unsorted keys
      "83 6b 68 65 6c 6c 6f 20 77 6f 72 6c 64 40 60",        // longer text, empty strings
      "a1 6e 61 62 63 64 65 66 67 68 69 6a 6b 6c ce b1 80",  // non-ASCII after eight ASCII bytes
  };
  for (const char* b : inputs) {
    SCOPED_TRACE(b);
    // The general decoder serves as the reference here. It has to succeed first, because its value
    // is dereferenced in the comparison below.
    auto general = cbor::decode_item(hex(b));
    ASSERT_TRUE(general.has_value()) << debug_string(general.error());
    EXPECT_EQ(cbor::from_canonical_slice(hex(b)), general->value);
  }
  // Invalid UTF-8 after an ASCII run is still refused.
  EXPECT_EQ(cbor::from_canonical_slice(hex("a1 69 61 62 63 64 65 66 67 68 ff 00")),
            std::unexpected(decode_err("invalid utf-8 sequence of 1 bytes from index 8")));
}

TEST(CborFromCanonicalSlice, ReportsDecoderThenTreeThenValidator) {
  struct Case {
    const char* name;
    const char* bytes;
    Err error;
  };
  // Each input with two problems shows which stage speaks first. In 9f 01 fa ... ff the decoder
  // succeeds and the tree check finds the float before the validator can object to the indefinite
  // length. In 82 f9 00 00 f7 the float comes earlier, but the decoder fails on f7 and no tree
  // exists to check. The two huge counts carry the decoder's text, where check_canonical has
  // another one for the same bytes.
  const Case cases[] = {
      // The general decoder accepts indefinite lengths; the tree check or
      // the validator refuses them.
      {"indefinite array of integers", "9f 01 02 ff", decode_err(kIndefinite)},
      {"indefinite array holding a float", "9f 01 fa 00 00 00 00 ff", Err::float_forbidden()},
      {"indefinite map with an integer key", "bf 01 02 ff", Err::non_string_map_key()},
      {"indefinite text", "7f 61 61 ff", decode_err(kIndefinite)},
      // Decoder failures come first, with the decoder's own texts.
      {"truncated indefinite array with a float", "9f fa 00 00 00 00", decode_err("truncated CBOR item")},
      {"undefined", "f7", decode_err("unsupported CBOR simple value undefined")},
      {"undefined after a float", "82 f9 00 00 f7", decode_err("unsupported CBOR simple value undefined")},
      {"reserved", "1c", decode_err("reserved CBOR additional info")},
      {"truncated string", "62 61", decode_err("truncated CBOR string")},
      {"bad utf-8", "61 ff", decode_err("invalid utf-8 sequence of 1 bytes from index 0")},
      {"float key", "a1 f9 00 00 01", Err::non_string_map_key()},
      {"huge array", "9b ff ff ff ff ff ff ff ff", decode_err("CBOR array length exceeds the remaining input")},
      {"huge map", "bb 80 00 00 00 00 00 00 00", decode_err("CBOR map length exceeds the remaining input")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cbor::from_canonical_slice(hex(c.bytes)), std::unexpected(c.error));
  }
}

// ---------------------------------------------------------------------------
// General decoder

TEST(CborDecodeItem, GeneralForms) {
  struct Case {
    const char* bytes;
    V value;
    size_t consumed;
  };
  // Bignum tags over byte strings become integers while the magnitude is below 2^127, leading zero
  // bytes ignored: the 18 bytes after c2 52 still give 2^127 - 1. Tag 3 means -1 - n, so the same
  // magnitude under c3 gives -2^127. The consumed count ends with the first item, as in f4 f5,
  // where one byte is used and the second item is left alone. Duplicate and integer keys are kept
  // as read.
  const Case cases[] = {
      {"5f 41 01 42 02 03 40 ff", V::bytes(std::vector<uint8_t>{1, 2, 3}), 8},
      {"5f ff", V::bytes(std::vector<uint8_t>{}), 2},
      {"7f 61 61 62 c3 a9 ff", T("a\xc3\xa9"), 7},
      {"9f 01 9f ff 82 02 03 ff 00", A({I(1), A({}), A({I(2), I(3)})}), 8},
      {"bf 61 62 01 61 61 bf ff ff", M({{T("b"), I(1)}, {T("a"), M({})}}), 9},
      {"a2 01 02 01 03", M({{I(1), I(2)}, {I(1), I(3)}}), 5},
      {"1b 00 00 00 00 00 00 00 05", I(5), 9},
      {"3b ff ff ff ff ff ff ff ff", I(-kTwo64), 9},
      {"c2 49 01 00 00 00 00 00 00 00 00", I(kTwo64), 11},
      {"c3 49 01 00 00 00 00 00 00 00 00", I(-kTwo64 - 1), 11},
      {"c2 40", I(0), 2},
      {"c2 52 00 00 7f ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff", I(kI128Max), 20},
      {"c3 50 7f ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff", I(kI128Min), 18},
      {"c2 5f 41 01 ff", I(1), 5},
      // Magnitudes of 2^127 and more stay tags, as do bignum tags on non-bytes.
      {"c2 50 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       V::tag(2, V::bytes(hex("80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"))), 18},
      {"c3 61 61", V::tag(3, T("a")), 3},
      {"d8 20 c1 00", V::tag(32, V::tag(1, I(0))), 4},
      {"f9 3c 00", V::floating(1.0), 3},
      {"f9 00 01", V::floating(5.960464477539063e-8), 3},
      {"f9 fc 00", V::floating(-std::numeric_limits<double>::infinity()), 3},
      {"fa 3f c0 00 00", V::floating(1.5), 5},
      {"fb 3f b9 99 99 99 99 99 9a", V::floating(0.1), 9},
      {"f4 f5", V::boolean(false), 1},
      {"f6", V::null(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = cbor::decode_item(hex(c.bytes));
    ASSERT_TRUE(r.has_value()) << debug_string(r.error());
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->consumed, c.consumed);
  }
}

TEST(CborDecodeItem, Failures) {
  struct Case {
    const char* bytes;
    const char* text;
    size_t offset;
  };
  // The offset is that of the head where the bad item starts, while the UTF-8 index in the text
  // counts within that string: in 82 01 61 ff the string is at byte 2 and its bad byte at index 0.
  // When an item is missing altogether, the offset is the end of the input. A count that cannot
  // fit is refused at its own head: three pairs need six bytes and only four follow.
  const Case cases[] = {
      {"", "truncated CBOR item", 0},
      {"82 01 61 ff", "invalid utf-8 sequence of 1 bytes from index 0", 2},
      // Chunks are checked one by one: a character split between two is refused.
      {"7f 61 61 61 c3 61 a9 ff", "incomplete utf-8 byte sequence from index 0", 3},
      {"5f 61 61 ff", "invalid chunk in indefinite-length CBOR string", 1},
      {"5f 5f ff ff", "invalid chunk in indefinite-length CBOR string", 1},
      {"bf 61 61 ff", "CBOR break between a map key and its value", 3},
      {"ff", "unexpected CBOR break", 0},
      {"81 ff", "unexpected CBOR break", 1},
      {"c1 ff", "unexpected CBOR break", 1},
      {"1f", "indefinite length is invalid for CBOR major type 0", 0},
      {"df", "indefinite length is invalid for CBOR major type 6", 0},
      {"f7", "unsupported CBOR simple value undefined", 0},
      {"f0", "unsupported CBOR simple value 16", 0},
      {"f8 ff", "unsupported CBOR simple value 255", 0},
      {"fe", "reserved CBOR additional info", 0},
      {"1a 00 00", "truncated CBOR argument", 0},
      {"5a ff ff ff ff", "truncated CBOR string", 0},
      {"9a ff ff ff ff", "CBOR array length exceeds the remaining input", 0},
      {"9f 01 02", "truncated CBOR item", 3},
      {"ba 00 00 00 03 61 61 01 61", "CBOR map length exceeds the remaining input", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(cbor::decode_item(hex(c.bytes)), std::unexpected(CborReadError{c.text, c.offset}));
  }
  // The displayed form adds the byte position to the text: the head 61 stands at byte 2 and
  // promises one byte that is not there.
  EXPECT_EQ(cbor::decode_item(hex("82 01 61")).error().display(), "truncated CBOR string at byte 2");
}

TEST(CborDecodeItem, NestingLimit) {
  struct Shape {
    const char* name;
    std::vector<uint8_t> open;  // one nesting level
    std::vector<uint8_t> innermost;
  };
  // A tag opens a level just as an array or map does, so the innermost tag shape is a tag around
  // 0, not a bare integer, which would open none.
  const Shape shapes[] = {
      {"arrays", hex("81"), hex("80")},
      {"indefinite arrays", hex("9f"), hex("80")},
      {"maps", hex("a1 61 6b"), hex("a0")},
      {"tags", hex("c1"), hex("d8 20 00")},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    // `levels` counts the innermost container too.
    auto nested = [&](size_t levels) {
      // The wrappers make levels - 1 and the innermost item makes the last one, so levels must be
      // at least 1; with 0 the subtraction would wrap.
      auto b = cat(repeat(s.open, levels - 1), s.innermost);
      // Only the wrappers are open-ended and need a break each. The innermost 80 has a definite
      // length and takes none.
      if (s.name == std::string_view("indefinite arrays")) b = cat(b, repeat(hex("ff"), levels - 1));
      return b;
    };
    auto ok = cbor::decode_item(nested(256));
    ASSERT_TRUE(ok.has_value()) << debug_string(ok.error());
    EXPECT_EQ(ok->consumed, nested(256).size());
    auto too_deep = cbor::decode_item(nested(257));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().text, "CBOR nesting deeper than 256 levels");
    // The failure is reported at the head of the 257th level, after 256 complete openers. For maps
    // that is byte 256 * 3 = 768.
    EXPECT_EQ(too_deep.error().offset, 256 * s.open.size());
  }
  // 255 wrappers and the innermost empty array make exactly 256 levels, the deepest input
  // accepted; one more wrapper is refused below.
  EXPECT_TRUE(cbor::from_canonical_slice(cat(repeat(hex("81"), 255), hex("80"))).has_value());
  EXPECT_EQ(cbor::from_canonical_slice(cat(repeat(hex("81"), 256), hex("80"))),
            std::unexpected(decode_err("CBOR nesting deeper than 256 levels")));
  // Far deeper input fails at the limit without recursing.
  EXPECT_EQ(cbor::decode_item(repeat(hex("81"), 1000000)).error().offset, 256u);
}

// Takes a chain of one-child containers apart from the top, so a very deep
// test tree is not destroyed by recursion.
void unchain(V& v) {
  // Each round replaces v by its first child, so the old container is destroyed with that child
  // already emptied. A chain is thus freed in a loop, whatever its length. Only the first element,
  // or the first pair's value, is followed; siblings are destroyed in the ordinary way.
  for (;;) {
    V* child = nullptr;
    if (auto* a = v.as_array(); a != nullptr && !a->empty()) child = &a->front();
    if (auto* m = v.as_map(); m != nullptr && !m->empty()) child = &m->front().second;
    // The child is about to be moved from, so const has to go. The tag that held it is discarded
    // in the same round.
    if (const auto* t = v.as_tag()) child = const_cast<V*>(t->value.get());
    if (child == nullptr) return;
    // The child lives inside v. Moving it into a local first keeps it alive while the assignment
    // to v destroys the old container around it.
    V next = std::move(*child);
    v = std::move(next);
  }
}

// The encoders refuse exactly the trees the reader refuses as too deep, and
// walk trees of any depth without recursing on them.
TEST(CborEncode, NestingLimitMatchesTheReader) {
  const Err too_deep = Err::encode_error("CBOR nesting deeper than 256 levels");
  struct Shape {
    const char* name;
    V (*wrap)(V);  // one nesting level around a value
    V innermost;   // opens one level itself
  };
  // Each innermost value opens a level itself, so the same count fits all shapes. The last shape
  // holds no container at its core, but 2^64 is written as a tag over bytes, and that tag takes
  // the 256th level.
  const Shape shapes[] = {
      {"arrays",
       [](V v) {
         V::Array a;
         a.push_back(std::move(v));
         return V::array(std::move(a));
       },
       V::array({})},
      {"maps",
       [](V v) {
         V::Map m;
         m.emplace_back(V::text("k"), std::move(v));
         return V::map(std::move(m));
       },
       V::map({})},
      {"tags", [](V v) { return V::tag(1, std::move(v)); }, V::tag(1, V::null())},
      // The bignum tag of an integer outside 64 bits is a level of its own.
      {"arrays around a bignum",
       [](V v) {
         V::Array a;
         a.push_back(std::move(v));
         return V::array(std::move(a));
       },
       V::integer(kTwo64)},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    auto nested = [&](size_t levels) {
      V v = s.innermost;
      // Counting starts at 1 because the innermost value is already one level: nested(256) wraps
      // 255 times.
      for (size_t i = 1; i < levels; ++i) v = s.wrap(std::move(v));
      return v;
    };
    const V deepest = nested(256);
    const auto bytes = cbor::to_canonical_vec(deepest);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().debug();
    EXPECT_EQ(cbor::from_canonical_slice(*bytes).value(), deepest);
    EXPECT_EQ(cbor::canonical_len(deepest).value().len, bytes->size());
    std::vector<uint8_t> plain;
    EXPECT_TRUE(cbor::encode_value(plain, deepest).has_value());
    EXPECT_EQ(plain, *bytes);
    EXPECT_TRUE(cbor::canonicalize(deepest).has_value());
    // Written inside two levels of an outer item it no longer reads back.
    EXPECT_TRUE(cbor::check_value_tree(nested(254), 2).has_value());
    // The second argument is the number of levels already open around the value: 254 + 2 = 256
    // still fits, and 255 + 2 = 257 is one too many.
    EXPECT_EQ(cbor::check_value_tree(nested(255), 2), std::unexpected(too_deep));

    // 257 is the first depth refused. 70000 shows in addition that the refusal does not depend on
    // walking the whole chain on the call stack.
    for (size_t levels : {size_t{257}, size_t{70000}}) {
      SCOPED_TRACE(levels);
      V deeper = nested(levels);
      EXPECT_EQ(cbor::check_value_tree(deeper), std::unexpected(too_deep));
      EXPECT_EQ(cbor::to_canonical_vec(deeper).error(), too_deep);
      EXPECT_EQ(cbor::canonical_len(deeper).error(), too_deep);
      EXPECT_EQ(cbor::canonicalize(deeper).error(), too_deep);
      // Nothing is appended.
      std::vector<uint8_t> out = {0xaa};
      EXPECT_EQ(cbor::encode_value(out, deeper), std::unexpected(too_deep));
      // The byte placed there beforehand must be all that is left. An encoder that wrote heads
      // before noticing the depth would leave them behind it.
      EXPECT_EQ(out, std::vector<uint8_t>{0xaa});
      // Has to run before deeper goes out of scope: destroying 70000 nested values directly would
      // recurse once or more for each level.
      unchain(deeper);
    }
  }
  // The depth problem is found where it is, after earlier problems.
  V::Array first_float;
  first_float.push_back(V::floating(1.0));
  V deep = V::array({});
  for (int i = 0; i < 300; ++i) {
    V::Array a;
    a.push_back(std::move(deep));
    deep = V::array(std::move(a));
  }
  first_float.push_back(std::move(deep));
  // The float is the first element and the deep chain the second, so the float must be reported
  // although the depth alone would also be refused.
  EXPECT_EQ(cbor::to_canonical_vec(V::array(std::move(first_float))).error(), Err::float_forbidden());
}

TEST(CborDecodeItem, HostileLengthsFailWithoutAllocating) {
  // Each level claims as many elements as there are bytes left, 200 deep,
  // over 64 KiB of zeros: reserving every claim would take gigabytes.
  constexpr size_t kLevels = 200;
  constexpr size_t kTotal = 64 * 1024;
  std::vector<uint8_t> b;
  for (size_t i = 0; i < kLevels; ++i) {
    b.push_back(0x9a);
    // The count equals the bytes left after this five-byte head, 65531 for the first level, so
    // each claim just passes the length check. The 200 levels also stay below the nesting limit,
    // so neither check ends the test early.
    put_be<uint32_t>(b, static_cast<uint32_t>(kTotal - 5 * (i + 1)));
  }
  b.resize(kTotal, 0x00);
  // The innermost array claims 65536 - 1000 = 64536 elements and gets them from the zeros. That
  // uses up the input, and the array around it finds no second element.
  EXPECT_EQ(cbor::decode_item(b).error().text, "truncated CBOR item");
  EXPECT_EQ(cbor::from_canonical_slice(b), std::unexpected(decode_err("truncated CBOR item")));

  // Counts beyond the input, for every head width.
  for (const char* h : {"98 05 00", "99 ff ff", "9a ff ff ff ff", "9b ff ff ff ff ff ff ff ff"}) {
    SCOPED_TRACE(h);
    // An element takes at least one byte, so a count above the bytes left can be refused at the
    // head, before an element is read or room is set aside.
    EXPECT_EQ(cbor::decode_item(hex(h)).error().text, "CBOR array length exceeds the remaining input");
  }
  // A map of n pairs needs at least 2n bytes.
  EXPECT_EQ(cbor::decode_item(hex("b9 00 03 61 61 01 61")).error().text, "CBOR map length exceeds the remaining input");
  // A declared string length past the end allocates nothing either.
  EXPECT_EQ(cbor::decode_item(hex("5b 7f ff ff ff ff ff ff ff 00")).error().text, "truncated CBOR string");
}

TEST(CborTokenizer, ReportsEveryToken) {
  const auto bytes = hex("9f 20 7f 61 61 ff f7 f8 10 fa 3f c0 00 00 d9 01 00 a1 ff");
  cbor::Tokenizer tok(bytes);
  struct Want {
    cbor::TokenKind kind;
    uint64_t arg;
    bool indefinite;
  };
  using K = cbor::TokenKind;
  // Tokens come out flat, without regard to structure: the map head is followed by a break, which
  // the decoder would refuse but the tokenizer reports. For a negative integer arg is the stored
  // argument, so -1 has 0, and for a float it is the raw bits 3fc00000, with the value 1.5 in
  // number.
  const Want want[] = {{K::Array, 0, true},    {K::Negative, 0, false},       {K::Text, 0, true},
                       {K::Text, 1, false},    {K::Break, 0, false},          {K::Simple, 23, false},
                       {K::Simple, 16, false}, {K::Float, 0x3fc00000, false}, {K::Tag, 256, false},
                       {K::Map, 1, false},     {K::Break, 0, false}};
  for (const auto& w : want) {
    auto t = tok.next();
    ASSERT_TRUE(t.has_value()) << debug_string(t.error());
    EXPECT_EQ(t->kind, w.kind) << "at " << t->offset;
    EXPECT_EQ(t->arg, w.arg) << "at " << t->offset;
    EXPECT_EQ(t->indefinite, w.indefinite) << "at " << t->offset;
    if (t->kind == K::Float) {
      EXPECT_EQ(t->number, 1.5);
    }
    if (t->kind == K::Text && !t->indefinite) {
      EXPECT_EQ(std::string(t->content.begin(), t->content.end()), "a");
    }
  }
  EXPECT_TRUE(tok.at_end());
  // Running out of input is an error, not a break token, so a reading loop has to ask at_end()
  // first.
  EXPECT_EQ(tok.next().error().text, "truncated CBOR item");
}

// The argument of the first token when KV_CBOR_TAKE takes it as `kind`.
std::optional<uint64_t> take_arg(ByteView bytes, cbor::TokenKind kind) {
  cbor::Tokenizer tok(bytes);
  // On any other token, or on an error, the macro itself returns from this function. That is why
  // it is wrapped in a function returning std::optional: the nullopt cases below come from that
  // early return.
  KV_CBOR_TAKE(t, tok, kind);
  return t->arg;
}

TEST(CborTokenizer, TakeGivesUpOnAnyOtherToken) {
  using K = cbor::TokenKind;
  struct Case {
    std::string_view bytes;
    K kind;
    std::optional<uint64_t> arg;
  };
  const Case cases[] = {
      {"83 01 02 03", K::Array, 3},
      {"b8 20", K::Map, 32},
      {"61 61", K::Text, 1},
      {"1b 00 00 00 01 00 00 00 00", K::Unsigned, uint64_t{1} << 32},
      {"a1 61 61 01", K::Array, std::nullopt},  // another kind
      {"61 61", K::Bytes, std::nullopt},
      {"9f ff", K::Array, std::nullopt},  // indefinite length
      {"7f ff", K::Text, std::nullopt},
      {"", K::Unsigned, std::nullopt},  // no token
      {"1c", K::Unsigned, std::nullopt},
      {"62 61", K::Text, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(take_arg(hex(c.bytes), c.kind), c.arg) << c.bytes;
}

// ---------------------------------------------------------------------------
// UTF-8 and floats

TEST(CborUtf8, ErrorPositionsAndLengths) {
  struct Case {
    std::string bytes;
    std::optional<cbor::Utf8Error> error;
  };
  // The pair is the index of the first bad sequence and the number of its bytes to blame. Length 0
  // means that the input ended inside a character that was valid so far. After e2 82 an A breaks
  // the sequence, so two bytes are blamed; in e0 80 the second byte is already wrong, so one is.
  // The literals are split because the A would otherwise be read as a further digit of the hex
  // escape.
  const Case cases[] = {
      {"plain ascii text", std::nullopt},
      {"\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9", std::nullopt},
      {"\xc0\x80", cbor::Utf8Error{0, 1}},          // overlong lead byte
      {"\xe0\x80\x80", cbor::Utf8Error{0, 1}},      // overlong three-byte form
      {"\xed\xa0\x80", cbor::Utf8Error{0, 1}},      // surrogate
      {"\xf4\x90\x80\x80", cbor::Utf8Error{0, 1}},  // above U+10FFFF
      {"\xf5", cbor::Utf8Error{0, 1}},
      {"a\xe2\x82"
       "A",
       cbor::Utf8Error{1, 2}},
      {"\xf0\x9f\x98"
       "A",
       cbor::Utf8Error{0, 3}},
      {"ab\xc3", cbor::Utf8Error{2, 0}},
      {"\xf0\x9f\x98", cbor::Utf8Error{0, 0}},
      {"aaaaaaaaa\xff", cbor::Utf8Error{9, 1}},  // after the eight-byte fast path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(cbor::check_utf8(as_bytes(c.bytes)), c.error);
  }
  EXPECT_EQ((cbor::Utf8Error{3, 2}).text(), "invalid utf-8 sequence of 2 bytes from index 3");
  EXPECT_EQ((cbor::Utf8Error{7, 0}).text(), "incomplete utf-8 byte sequence from index 7");
}

TEST(CborFloat, HalfAndSingleConversions) {
  EXPECT_EQ(cbor::half_to_double(0x3c00), 1.0);
  EXPECT_EQ(cbor::half_to_double(0xc000), -2.0);
  EXPECT_EQ(cbor::half_to_double(0x7bff), 65504.0);
  EXPECT_EQ(cbor::half_to_double(0x0400), 6.103515625e-05);
  EXPECT_EQ(cbor::half_to_double(0x03ff), 6.097555160522461e-05);
  EXPECT_EQ(cbor::half_to_double(0x7c00), std::numeric_limits<double>::infinity());
  // Negative zero compares equal to zero, so only the sign bit can show that it was kept. NaN
  // below needs its own test because it is unequal even to itself.
  EXPECT_TRUE(std::signbit(cbor::half_to_double(0x8000)));
  EXPECT_TRUE(std::isnan(cbor::half_to_double(0x7e00)));
  EXPECT_EQ(cbor::single_to_double(0x00000001), 1.401298464324817e-45);
  EXPECT_EQ(cbor::single_to_double(0x7f7fffff), 3.4028234663852886e+38);

  // Every half (NaN payloads included) survives widening and narrowing.
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    // Comparing bit patterns instead of doubles lets NaNs and both zeros take part.
    ASSERT_EQ(cbor::double_to_half(cbor::half_to_double(static_cast<uint16_t>(h))), h) << h;
  }
  for (uint32_t s : {0x00000001u, 0x007fffffu, 0x00800000u, 0x3fc00000u, 0x7f7fffffu, 0xff800000u, 0x7fc00001u}) {
    EXPECT_EQ(cbor::double_to_single(cbor::single_to_double(s)), s) << s;
  }
  // Narrowing must refuse instead of rounding. 65520 lies halfway between the largest half, 65504,
  // and 65536, which is out of range; 2.98e-8 is 2^-25, half of the smallest subnormal; 0.1 needs
  // more precision; the last two are far outside the range.
  for (double inexact : {0.1, 65520.0, 2.9802322387695312e-08, 1e300, 5e-324}) {
    EXPECT_EQ(cbor::double_to_half(inexact), std::nullopt) << inexact;
  }
  EXPECT_EQ(cbor::double_to_single(0.1), std::nullopt);
  // The smallest single is about 1.4e-45. The double nearest to 1e-45 is another number, so it has
  // no exact single form.
  EXPECT_EQ(cbor::double_to_single(1e-45), std::nullopt);
}

// ---------------------------------------------------------------------------
// Values and errors

TEST(CborValue, AccessorsAndDebugText) {
  const V m = M({{I(1), T("int key")}, {T("n"), I(-7)}, {T("n"), I(8)}, {T("big"), I(kTwo64)}});
  // The integer key in front is passed over, and of the two "n" entries the first one counts. On a
  // value that is not a map, find gives null, as it does for a missing key.
  EXPECT_EQ(*m.find("n"), I(-7));
  EXPECT_EQ(m.find("missing"), nullptr);
  EXPECT_EQ(I(1).find("n"), nullptr);
  EXPECT_EQ(m.find("n")->as_i64(), -7);
  // as_u64 gives nothing for a negative integer and nothing from 2^64 on; 2^64 - 1 is the last
  // value it returns.
  EXPECT_EQ(m.find("n")->as_u64(), std::nullopt);
  EXPECT_EQ(m.find("big")->as_u64(), std::nullopt);
  EXPECT_EQ(I(kTwo64 - 1).as_u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(T("x").as_integer(), std::nullopt);
  EXPECT_EQ(V().type(), V::Type::Null);
  EXPECT_EQ(V::type_name(V::tag(1, I(1)).type()), "tag");
  EXPECT_NE(I(1), T("1"));
  EXPECT_NE(V::tag(1, I(1)), V::tag(2, I(1)));

  struct Case {
    V value;
    const char* text;
  };
  const Case cases[] = {
      {I(5), "Integer(5)"},
      {I(kI128Min), "Integer(-170141183460469231731687303715884105728)"},
      {V::bytes(std::vector<uint8_t>{1, 2}), "Bytes([1, 2])"},
      {V::floating(1.0), "Float(1.0)"},
      {T("a\"b"), R"(Text("a\"b"))"},
      {V::boolean(true), "Bool(true)"},
      {V::null(), "Null"},
      {V::tag(2, V::bytes(std::vector<uint8_t>{1})), "Tag(2, Bytes([1]))"},
      {A({I(1), A({})}), "Array([Integer(1), Array([])])"},
      {M({{T("a"), I(1)}}), R"(Map([(Text("a"), Integer(1))]))"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.value), c.text);
}

TEST(CborError, DisplayAndDebugTexts) {
  struct Case {
    Err error;
    const char* display;
    const char* debug;
  };
  // The display form shows the message as it is, while the debug form quotes it and escapes quotes
  // and line breaks, so it stays on one line.
  const Case cases[] = {
      {Err::encode_error("encoded length overflows a machine word"),
       "CBOR encode failed: encoded length overflows a machine word",
       R"(EncodeError("encoded length overflows a machine word"))"},
      {decode_err("truncated CBOR item"), "CBOR decode failed: truncated CBOR item",
       R"(DecodeError("truncated CBOR item"))"},
      {decode_err("a \"quoted\"\nline"), "CBOR decode failed: a \"quoted\"\nline",
       R"(DecodeError("a \"quoted\"\nline"))"},
      {Err::float_forbidden(), "Kelvora CBOR forbids floating-point values in hashable fields (per spec/0002 §3.1)",
       "FloatForbidden"},
      {Err::non_string_map_key(),
       "Kelvora CBOR maps require string keys; integer-keyed maps are forbidden (per spec/0002 §3.1)",
       "NonStringMapKey"},
      {Err::non_deterministic(), "CBOR encoding is non-deterministic (round-trip failed)", "NonDeterministic"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
  // Equality includes the kind of error and not just its text, so an encode failure cannot pass
  // for a decode failure in the comparisons above.
  EXPECT_NE(decode_err("x"), Err::encode_error("x"));
}

// ---------------------------------------------------------------------------
// Round trip over generated trees

class TreeGen {
 public:
  V value(int depth) {
    // At depth 0 only the first six cases can be drawn. They have no children, so the recursion
    // ends. Integers hold two of the nine cases and come up twice as often as the others. Floats
    // are left out because the canonical encoder refuses them.
    switch (pick(depth > 0 ? 9 : 6)) {
      case 0: return integer();
      case 1: {
        std::vector<uint8_t> b(pick(40));
        for (auto& x : b) x = static_cast<uint8_t>(pick(256));
        return V::bytes(std::move(b));
      }
      case 2: return T(text());
      case 3: return V::boolean(pick(2) == 1);
      case 4: return V::null();
      case 5: return integer();
      case 6: {
        // Tags 2 and 3 are absent: over a short byte string the decoder would turn them into an
        // integer, and the tree would not come back equal.
        static constexpr uint64_t kTags[] = {0, 1, 24, 256, 55799, 0x100000000ull, ~0ull};
        return V::tag(kTags[pick(std::size(kTags))], value(depth - 1));
      }
      case 7: {
        V::Array a(pick(6));
        for (auto& e : a) e = value(depth - 1);
        return A(std::move(a));
      }
      default: {
        // Mostly small maps, some past the insertion-sort size.
        V::Map m(pick(4) == 0 ? pick(40) : pick(6));
        for (auto& [k, v] : m) {
          k = T(key());
          v = value(depth - 1);
        }
        return M(std::move(m));
      }
    }
  }

 private:
  // Gives 0 to n - 1, so n must not be 0. A size drawn with pick(6) may be 0, which brings in
  // empty containers.
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  V integer() {
    static const __int128 kEdges[] = {0,          23,     24, 255, 256, 65535,   65536,       0xffffffff, 0x100000000,
                                      kTwo64 - 1, kTwo64, -1, -24, -25, -kTwo64, -kTwo64 - 1, kI128Max,   kI128Min};
    switch (pick(3)) {
      case 0: return I(kEdges[pick(std::size(kEdges))]);
      case 1: return I(static_cast<int64_t>(rng_()));
      // Two draws fill the upper and lower 64 bits, so a result that still fits an 8-byte argument
      // is very rare and this case exercises bignums of both signs.
      default: return I(static_cast<__int128>((static_cast<unsigned __int128>(rng_()) << 64) | rng_()));
    }
  }

  std::string text() {
    // Each piece is one whole character of one to four bytes, so joining them gives valid UTF-8.
    // With up to 29 pieces the text can run from empty to past the 23-byte limit of a one-byte
    // head.
    static const char* kPieces[] = {"a", "z", "0", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f"};
    std::string s;
    for (size_t n = pick(30); n > 0; --n) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  // A small pool so that maps get duplicate keys and keys around the
  // 23/24-byte head boundary.
  std::string key() {
    static const std::string kKeys[] = {
        "", "a", "b", "aa", "ab", "B", "\xc3\xa9", std::string(23, 'k'), std::string(24, 'a'), std::string(300, 'k')};
    return kKeys[pick(std::size(kKeys))];
  }

  // The fixed seed brings back the same trees on each run of a build, so the tree shown by the
  // trace of a failure can be produced again.
  std::mt19937_64 rng_{20240611};
};

TEST(CborRoundTrip, GeneratedTrees) {
  TreeGen gen;
  for (int i = 0; i < 400; ++i) {
    const V t = gen.value(4);
    SCOPED_TRACE(debug_string(t));
    const V sorted = cbor::canonicalize(t).value();
    // This one stops the test, because the decoding check below compares with sorted and would
    // only repeat the same failure.
    ASSERT_EQ(sorted, reference_sort(t));
    const auto bytes = encode(t);
    ASSERT_EQ(cbor::from_canonical_slice(bytes), sorted);
    EXPECT_TRUE(cbor::check_canonical(bytes).has_value());
    // Once the keys are sorted, the plain encoder has to give the canonical bytes.
    EXPECT_EQ(encode_plain(sorted), bytes);
    // Encoding an already sorted tree must change nothing, duplicate keys included.
    EXPECT_EQ(encode(sorted), bytes);
    EXPECT_EQ(cbor::canonical_len(t).value().len, bytes.size());
  }
}

}  // namespace cbor_test
}  // namespace kelvora
