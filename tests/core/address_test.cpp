/*
 * Pins the exact texts, order and refusals of the pieces an address is built from: ref names,
 * spatial keys and time anchors, with the errors they give. Most tests walk a table in which
 * accepted input is parsed and written back unchanged, and refused input must give an exact error
 * value and display text. Errors of the single parsers are also wrapped into AddressError, by
 * conversion and through KV_TRY, and must keep their source. A change to a message or to an
 * accepted character shows up here as a failed row.
 */
#include "core/address.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/panic.h"
#include "core/spatial_key.h"
#include "core/time.h"

namespace kelvora {
namespace address_test {

// Checked at compile time. is_constructible counts explicit constructors but not private ones, so
// a public constructor that takes text and bypasses parse would stop the build.
static_assert(!std::is_constructible_v<RefName, std::string>, "ref names come only from RefName::parse");
static_assert(!std::is_constructible_v<RefName, std::string_view>, "ref names come only from RefName::parse");
static_assert(!std::is_constructible_v<RefName, const char*>, "ref names come only from RefName::parse");

// Makes a segment of an exact length, for the limits of 64 bytes a segment and 256 bytes a name.
std::string seg(size_t n, char c = 'a') { return std::string(n, c); }

TEST(RefName, Validation) {
  // The rows sit on the limits: a 64-byte segment, a 256-byte name, a lone "-", and one '@' with a
  // character on each side of it.
  const std::string valid[] = {
      "main",
      "datasets/cars",
      "a-b_c/d0",
      "main@rc1",
      "a",
      "-",
      "x/y@z",
      "0123456789",
      seg(64),
      seg(64) + "/" + seg(64),
      // 256 bytes: four 63-byte segments and three slashes, plus one byte.
      seg(63) + "/" + seg(63) + "/" + seg(63) + "/" + seg(64),
  };
  for (const auto& name : valid) {
    // validate and parse are separate entry points and must agree on each name; parse also has to
    // keep the text unchanged.
    EXPECT_TRUE(ref_name::validate(name).has_value()) << name;
    auto parsed = RefName::parse(name);
    ASSERT_TRUE(parsed.has_value()) << name;
    EXPECT_EQ(parsed->as_str(), name);
  }

  // The row with a NUL byte passes its length of 3. Built from the bare literal it would end at
  // the NUL and become "a", which is a valid name.
  const std::string invalid[] = {
      "",
      seg(257),
      seg(63) + "/" + seg(63) + "/" + seg(63) + "/" + seg(64) + "a",  // 257 bytes of valid segments
      seg(65),
      "a/" + seg(65),
      "Main",
      "mAin",
      "a//b",
      "a/",
      "/a",
      "/",
      "a@b@c",
      "a@b/c@d",  // at most one '@' in the whole name
      "@a",
      "a@",
      "a/@b",
      "a@/b",
      // No '.' at all, so no dot segments can reach a store path.
      ".",
      "..",
      "a/../b",
      "../refs/main",
      "a/./b",
      "v1.0",
      ".hidden",
      "caf\xc3\xa9",  // non-ASCII
      "a\xff",        // not UTF-8
      "a b",
      "a\\b",
      "a\nb",
      std::string("a\0b", 3),
      "a:b",
      "a+b",
      "~a",
  };
  for (const auto& name : invalid) {
    auto r = ref_name::validate(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), AddressError::invalid_ref_name(name)) << name;
    // A name longer than any valid one is echoed as its beginning and length.
    const std::string echoed =
        name.size() <= 256 ? name : name.substr(0, 64) + "\u2026 (" + std::to_string(name.size()) + " bytes)";
    // A 257-byte name shows as its first 64 bytes, an ellipsis and "(257 bytes)". A name refused
    // only for a 65-byte segment is within 256 bytes and is shown whole.
    EXPECT_EQ(r.error().display(), "invalid ref name: " + echoed);
    EXPECT_EQ(RefName::parse(name).error(), AddressError::invalid_ref_name(name));
  }
  EXPECT_EQ(RefName::parse("main").value().debug(), "\"main\"");
}

TEST(AddressError, Texts) {
  // One character short of the 53 a hash needs, so the table can take a real error from the parser
  // instead of building one by hand.
  const std::string short_hash(52, 'a');
  // The error field is an AddressError, so the rows that give a MultihashError, ModalityTagError,
  // SpatialKeyParseError or TimeAnchorError also test the implicit conversion.
  struct Case {
    AddressError error;
    std::string_view display;
    std::string_view debug;
  };
  // A wrapped error displays as a prefix naming the part, then its own text. In debug form it
  // stands inside the kind's name, as in TimeAnchor(NonHex).
  const Case cases[] = {
      {AddressError::empty(), "address is empty", "Empty"},
      {AddressError::wrong_segment_count(), "wrong segment count for address", "WrongSegmentCount"},
      {AddressError::unrecognized_segment("blobs"), "unrecognized address segment: blobs",
       "UnrecognizedSegment(\"blobs\")"},
      {AddressError::invalid_ref_name("Main"), "invalid ref name: Main", "InvalidRefName(\"Main\")"},
      {AddressError::wrong_scheme(), "URI does not start with kelvora:// scheme", "WrongScheme"},
      {AddressError::locator_prefix(), "intra-object locator must start with 'bytes:'", "LocatorPrefix"},
      {AddressError::malformed_locator(), "malformed bytes:<start>-<end> locator", "MalformedLocator"},
      {Multihash::parse_base32(short_hash).error(),
       "invalid multihash in address: wrong base32 length: expected 53 chars, got 52",
       "Multihash(WrongBase32Length { expected: 53, actual: 52 })"},
      {MultihashError::base32_uppercase_rejected(),
       "invalid multihash in address: base32 multihash must be lowercase per spec/0002 §8.1",
       "Multihash(Base32UppercaseRejected)"},
      {ModalityTagError::invalid_segment("H264"),
       "invalid modality in address: invalid modality segment 'H264' (must be lowercase [a-z0-9_])",
       "Modality(InvalidSegment(\"H264\"))"},
      {SpatialKeyParseError(U'x', 2),
       "invalid spatial key in address: invalid base2 char 'x' at position 2 (expected '0' or '1')",
       "SpatialKey(SpatialKeyParseError { character: 'x', position: 2 })"},
      {TimeAnchorError::wrong_length(16, 15),
       "invalid time encoding in address: time-anchor hex must be exactly 16 chars, got 15",
       "TimeAnchor(WrongLength { expected: 16, actual: 15 })"},
      {TimeAnchorError::uppercase(),
       "invalid time encoding in address: time-anchor hex must be lowercase per spec/0003 §6",
       "TimeAnchor(Uppercase)"},
      {TimeAnchorError::non_hex(), "invalid time encoding in address: time-anchor hex contained non-hex characters",
       "TimeAnchor(NonHex)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }

  // Wrapping keeps the source error, not only its text.
  AddressError wrapped = ModalityTagError::too_long(300, 256);
  EXPECT_EQ(wrapped.kind(), AddressError::Kind::Modality);
  // source gives a pointer that is null when another error type is held, so this has to hold
  // before the dereference on the next line.
  ASSERT_NE(wrapped.source<ModalityTagError>(), nullptr);
  EXPECT_EQ(*wrapped.source<ModalityTagError>(), ModalityTagError::too_long(300, 256));
  EXPECT_EQ(wrapped.source<MultihashError>(), nullptr);
  // get looks up AddressError's own payload types, and neither of these two is held while the kind
  // is Modality.
  EXPECT_EQ(wrapped.get<AddressError::UnrecognizedSegment>(), nullptr);
  EXPECT_EQ(wrapped.get<AddressError::InvalidRefName>(), nullptr);
  // The alternate form puts each field on its own line, indents four spaces per level and ends
  // each entry with a comma.
  EXPECT_EQ(debug_string_alt(wrapped), "Modality(\n    TooLong {\n        len: 300,\n        max: 256,\n    },\n)");
}

// KV_TRY converts a wrapped error into AddressError.
Result<Multihash, AddressError> parse_address_hash(std::string_view text) { return KV_TRY(Multihash::parse_base32(text)); }

TEST(AddressError, WrapsThroughTry) {
  // The text is both too short and uppercase. The expected error is the length, 4 instead of 53,
  // so the length is checked before the case.
  auto r = parse_address_hash("DAAA");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AddressError::Kind::Multihash);
  EXPECT_EQ(*r.error().source<MultihashError>(), MultihashError::wrong_base32_length(53, 4));
}

TEST(SpatialKey, Base2RoundTrip) {
  // The bits are listed one per element, each 0 or 1, in the order of the characters: "0110" is
  // {0, 1, 1, 0}.
  struct Case {
    std::string_view text;
    std::vector<uint8_t> bits;
  };
  const Case cases[] = {
      {"", {}},
      {"0", {0}},
      {"1", {1}},
      {"0110", {0, 1, 1, 0}},
      {"101", {1, 0, 1}},
      {"01101001", {0, 1, 1, 0, 1, 0, 0, 1}},
      {"0110100111", {0, 1, 1, 0, 1, 0, 0, 1, 1, 1}},
      {"0000000000000000000000000000000000000000000000000000000000000000001",
       [] {
         // 67 bits do not fit one 64-bit word, and the only 1 comes last, so a lost or shifted
         // tail shows.
         std::vector<uint8_t> v(67, 0);
         v.back() = 1;
         return v;
       }()},
  };
  for (const auto& c : cases) {
    auto key = SpatialKey::from_base2(c.text);
    ASSERT_TRUE(key.has_value()) << c.text;
    EXPECT_EQ(std::vector<uint8_t>(key->bits().begin(), key->bits().end()), c.bits) << c.text;
    EXPECT_EQ(key->to_base2(), c.text);
    // Both ways of building a key must give equal keys, not only equal text.
    EXPECT_EQ(*key, SpatialKey::from_bits(c.bits));
  }
  EXPECT_TRUE(SpatialKey::from_base2("").value().empty());
}

TEST(SpatialKey, ParseErrors) {
  struct Case {
    std::string text;
    // The decoded code point, not a byte: the two bytes c3 a9 are reported as one character,
    // U+00E9.
    char32_t character;
    uint64_t position;
    std::string_view display;
  };
  // The literal "\xc3\xa9" "0" is split because a hex escape would otherwise take the 0 as a
  // further digit. The bytes c0 b0 are an overlong form of '0' and must not pass as that digit. In
  // the longer rows, 'p' at 7 is the last of the first eight characters, while 'A' at 11 falls in
  // the four left over.
  const Case cases[] = {
      {"01x1", U'x', 2, "invalid base2 char 'x' at position 2 (expected '0' or '1')"},
      // Positions count characters, and the character is shown decoded.
      {"0\xc3\xa9", U'\u00e9', 1, "invalid base2 char '\xc3\xa9' at position 1 (expected '0' or '1')"},
      {"\xc3\xa9" "0", U'\u00e9', 0, "invalid base2 char '\xc3\xa9' at position 0 (expected '0' or '1')"},
      {"10\xf0\x9f\x98\x80", U'\U0001F600', 2,
       "invalid base2 char '\xf0\x9f\x98\x80' at position 2 (expected '0' or '1')"},
      {"2", U'2', 0, "invalid base2 char '2' at position 0 (expected '0' or '1')"},
      {" 0", U' ', 0, "invalid base2 char ' ' at position 0 (expected '0' or '1')"},
      {"011\n", U'\n', 3, "invalid base2 char '\n' at position 3 (expected '0' or '1')"},
      // Bytes that are not UTF-8 stand for U+FFFD.
      {"0\xff", U'\uFFFD', 1, "invalid base2 char '\xef\xbf\xbd' at position 1 (expected '0' or '1')"},
      {"0\xc3", U'\uFFFD', 1, "invalid base2 char '\xef\xbf\xbd' at position 1 (expected '0' or '1')"},
      {"0\xc0\xb0", U'\uFFFD', 1, "invalid base2 char '\xef\xbf\xbd' at position 1 (expected '0' or '1')"},
      {"0\xed\xa0\x80", U'\uFFFD', 1, "invalid base2 char '\xef\xbf\xbd' at position 1 (expected '0' or '1')"},
      // Longer texts are checked eight characters at a time, then the rest;
      // the stray character is found in either part, in place or on the heap.
      {"0101010p0101", U'p', 7, "invalid base2 char 'p' at position 7 (expected '0' or '1')"},
      {"01010101011A", U'A', 11, "invalid base2 char 'A' at position 11 (expected '0' or '1')"},
      {std::string("0000000\xff") + "10000000", U'\uFFFD', 7,
       "invalid base2 char '\xef\xbf\xbd' at position 7 (expected '0' or '1')"},
      {std::string(35, '1') + "\x01" + std::string(5, '0'), U'\x01', 35,
       "invalid base2 char '\x01' at position 35 (expected '0' or '1')"},
      {std::string(38, '0') + "/", U'/', 38, "invalid base2 char '/' at position 38 (expected '0' or '1')"},
  };
  for (const auto& c : cases) {
    auto r = SpatialKey::from_base2(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Compares the character and the position as values; the display check below covers only the
    // text made from them.
    EXPECT_EQ(r.error(), SpatialKeyParseError(c.character, c.position)) << c.text;
    EXPECT_EQ(r.error().display(), c.display);
  }
  // Debug text escapes a quote and a newline but leaves é readable. Display text does not escape,
  // as the "011\n" row above shows with its raw newline.
  EXPECT_EQ(SpatialKeyParseError(U'\u00e9', 1).debug(), "SpatialKeyParseError { character: '\xc3\xa9', position: 1 }");
  EXPECT_EQ(SpatialKeyParseError(U'\'', 0).debug(), "SpatialKeyParseError { character: '\\'', position: 0 }");
  EXPECT_EQ(SpatialKeyParseError(U'\n', 0).debug(), "SpatialKeyParseError { character: '\\n', position: 0 }");
}

TEST(SpatialKey, DebugTextAndOrder) {
  EXPECT_EQ(SpatialKey::from_bits(std::vector<uint8_t>{1, 0, 1}).debug(), "SpatialKey(101)");
  // A default-built key is the empty key, the same one that parsing "" gives.
  EXPECT_EQ(SpatialKey().debug(), "SpatialKey()");
  // One line in the alternate form too.
  EXPECT_EQ(debug_string_alt(std::vector<SpatialKey>{SpatialKey::from_base2("01").value()}),
            "[\n    SpatialKey(01),\n]");

  // Bytewise order, a proper prefix before its extensions.
  std::vector<std::string_view> sorted = {"", "0", "01", "1", "10", "100", "101", "11"};
  // Comparing neighbours is enough, as order carries over from pair to pair. "01" comes before "1"
  // although it is longer, so neither length nor numeric value decides.
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(SpatialKey::from_base2(sorted[i]).value(), SpatialKey::from_base2(sorted[i + 1]).value())
        << sorted[i] << " < " << sorted[i + 1];
  }

  // push appends at the end, so the first bit pushed is the first character of the text.
  SpatialKey k;
  k.push(true);
  k.push(false);
  k.push(true);
  EXPECT_EQ(k.to_base2(), "101");
}

// Short keys are held in place and long ones on the heap: copies, moves,
// assignments, growth and order must not depend on which holds a key.
TEST(SpatialKey, ShortAndLongKeysBehaveAlike) {
  // Lengths on both sides of the in-place bound; the bits vary by length
  // so that keys of one prefix differ.
  std::vector<std::vector<uint8_t>> all;
  // Ten lengths with two endings each give 20 entries. The two of length 0 are equal, so equality
  // is also tested between separate entries.
  for (const size_t n : std::initializer_list<size_t>{0, 1, 20, 31, 32, 33, 63, 64, 65, 130}) {
    for (const uint8_t last : std::initializer_list<uint8_t>{0, 1}) {
      std::vector<uint8_t> bits(n, 0);
      // The bit is 1 where i + n is a multiple of 3, since i * 7 and i leave the same remainder.
      // Lengths 31 and 64 therefore share a pattern, and the 31-bit key ending in 0 is a proper
      // prefix of the 64-bit ones, which tests prefix order across lengths.
      for (size_t i = 0; i < n; ++i) bits[i] = static_cast<uint8_t>((i * 7 + n) % 3 == 0);
      // back() on an empty vector is undefined, so length 0 is left alone.
      if (n != 0) bits.back() = last;
      all.push_back(bits);
    }
  }
  // Plain vectors of bits serve as the model that the keys are compared with.
  auto as_vector = [](const SpatialKey& k) { return std::vector<uint8_t>(k.bits().begin(), k.bits().end()); };
  for (const auto& bits : all) {
    SpatialKey pushed;
    // Growing bit by bit takes a long key through every shorter length, while from_bits gets the
    // final length at once. Both must end up equal.
    for (const uint8_t b : bits) pushed.push(b != 0);
    const SpatialKey built = SpatialKey::from_bits(bits);
    EXPECT_EQ(as_vector(pushed), bits);
    EXPECT_EQ(pushed, built);
    SpatialKey copy(built);
    SpatialKey moved(std::move(copy));
    EXPECT_EQ(as_vector(moved), bits);
    // Reads a moved-from key on purpose: a move has to leave its source empty, which is more than
    // the language asks of a moved-from object.
    EXPECT_TRUE(copy.empty());
    for (const auto& other : all) {
      const SpatialKey b = SpatialKey::from_bits(other);
      SpatialKey assigned = SpatialKey::from_bits(other);
      // The target already holds a key of every length in turn, so short replaces long, long
      // replaces short, and like replaces like.
      assigned = built;
      EXPECT_EQ(as_vector(assigned), bits);
      SpatialKey move_assigned = SpatialKey::from_bits(other);
      // The temporary copy makes this a move assignment and leaves built intact for the checks
      // that follow.
      move_assigned = SpatialKey(built);
      EXPECT_EQ(as_vector(move_assigned), bits);
      // Still growable after either assignment.
      assigned.push(true);
      EXPECT_EQ(assigned.to_base2(), built.to_base2() + "1");
      EXPECT_EQ(built == b, bits == other);
      // The vector's lexicographic order is the reference: the first differing bit decides, and
      // otherwise the shorter key comes first.
      EXPECT_EQ(built < b, bits < other) << built.to_base2() << " vs " << b.to_base2();
      EXPECT_EQ(built <=> b, bits <=> other);
    }
  }
}

// A wrong element raises Panic instead of returning an error as from_base2 does, so callers of
// from_bits must pass only 0 and 1.
TEST(SpatialKey, FromBitsRefusesNonBits) {
  // An element other than 0 or 1 would put other characters into store paths.
  EXPECT_THROW(SpatialKey::from_bits(std::vector<uint8_t>{0, 1, 2}), Panic);
  // Here the bad element stands alone, while above it follows two good ones, so looking at only
  // the first element would not be enough.
  EXPECT_THROW(SpatialKey::from_bits(std::vector<uint8_t>{0xff}), Panic);
}

TEST(TimeAnchor, Text) {
  struct Case {
    TimeAnchor t;
    std::string_view text;
  };
  // The text has a fixed width with the highest digit first: 255 ends in "00ff", 256 in "0100".
  // Padded lowercase hex therefore sorts as text in the same order as the numbers.
  const Case cases[] = {
      {0, "0000000000000000"},
      {255, "00000000000000ff"},
      {256, "0000000000000100"},
      {0x0123456789abcdefULL, "0123456789abcdef"},
      {uint64_t{1} << 63, "8000000000000000"},
      {std::numeric_limits<uint64_t>::max(), "ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time_anchor::to_text(c.t), c.text);
    // One byte longer than the text, to hold a marker right behind it. write_text adds no
    // terminator, so the view below is given its length explicitly.
    char buf[time_anchor::kTextLength + 1] = {};
    buf[time_anchor::kTextLength] = '#';
    time_anchor::write_text(c.t, buf);
    EXPECT_EQ(std::string_view(buf, time_anchor::kTextLength), c.text);
    EXPECT_EQ(buf[time_anchor::kTextLength], '#');  // writes exactly 16 characters
  }
}

TEST(TimeAnchor, ErrorTexts) {
  struct Case {
    TimeAnchorError error;
    std::string_view display;
    std::string_view debug;
  };
  // The same errors appear wrapped in the AddressError table; here they stand alone, without the
  // "invalid time encoding in address: " prefix or the surrounding TimeAnchor(...).
  const Case cases[] = {
      {TimeAnchorError::wrong_length(16, 3), "time-anchor hex must be exactly 16 chars, got 3",
       "WrongLength { expected: 16, actual: 3 }"},
      {TimeAnchorError::uppercase(), "time-anchor hex must be lowercase per spec/0003 §6", "Uppercase"},
      {TimeAnchorError::non_hex(), "time-anchor hex contained non-hex characters", "NonHex"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace address_test
}  // namespace kelvora
