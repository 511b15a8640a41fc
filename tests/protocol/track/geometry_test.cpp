/*
 * Pins down the geometry formats from the bottom up: record keys, record checks, the index and
 * page encoders, the field readers, and last the Track encoder and decoder. Refusals are mostly
 * tables of near-valid inputs passed through refusal(), so a row fixes the exact text and with it
 * which rule is tested first. Encoder output is compared with CBOR trees built by hand from T, I,
 * H and A and turned into bytes by canonical(). Random inputs come from generators with fixed
 * seeds, and their expected keys from bit-by-bit models or from functions checked earlier on.
 */
#include "protocol/track/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/endian.h"
#include "protocol/track/record_order.h"
#include "support/geometry_records.h"

namespace kelvora {
namespace geometry_test {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

Multihash hash_of(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)); }

CborValue T(std::string s) { return CborValue::text(std::move(s)); }
// Takes __int128 so that rows can hold both negative numbers and 2^64, which lie on either side of
// the uint64_t range the field readers accept.
CborValue I(__int128 v) { return CborValue::integer(v); }
CborValue H(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }
CborValue A(CborValue::Array a) { return CborValue::array(std::move(a)); }

// Puts map pairs into canonical order, so expected maps may list their pairs in whatever order
// reads best. raw() below keeps the given order, which is how the decoder tests obtain a Track
// with misplaced keys.
std::vector<uint8_t> canonical(const CborValue& v) { return cbor::to_canonical_vec(v).value(); }

// Writes the tree as given: pairs in this order, no checks.
std::vector<uint8_t> raw(const CborValue& v) {
  std::vector<uint8_t> out;
  // Has to be EXPECT: the ASSERT macros return without a value, which does not compile in a
  // function that returns a vector.
  EXPECT_TRUE(cbor::encode_value(out, v));
  return out;
}

// Folds success and failure into one string, so a table needs a single expected column. It uses
// message(), which lacks the "invalid geometry: " prefix that display() adds.
template <class T>
std::string refusal(const Result<T, GeometryError>& r) {
  return r ? std::string("accepted") : r.error().message();
}

TEST(GeometryError, Texts) {
  EXPECT_EQ(GeometryError("mesh has no levels").display(), "invalid geometry: mesh has no levels");
  EXPECT_EQ(GeometryError("mesh has no levels").debug(), "GeometryError { message: \"mesh has no levels\" }");
}

TEST(GeometryFamily, WordsWidthsAndDebugNames) {
  struct Case {
    std::string_view word;
    GeometryFamily family;
    uint64_t width;
    std::string debug;
  };
  // The widths follow from the layouts: a point is three 16-bit coordinates and 4 more bytes, 6 +
  // 4 = 10, and a splat is the coordinates and ten 32-bit floats, 6 + 40 = 46. Mesh has no
  // fixed-size record, hence 0, so code that divides by the width must deal with Mesh first.
  for (const Case& c :
       {Case{"point", GeometryFamily::Point, 10, "Point"}, Case{"splat", GeometryFamily::Splat, 46, "Splat"},
        Case{"mesh", GeometryFamily::Mesh, 0, "Mesh"}}) {
    EXPECT_EQ(GeometryFamily::from_text(c.word).value(), c.family);
    EXPECT_EQ(c.family.as_wire_str(), c.word);
    EXPECT_EQ(c.family.record_width(), c.width);
    EXPECT_EQ(debug_string(c.family), c.debug);
  }
  // Matching is exact: a capital, a plural, an empty word and a trailing space are each refused.
  for (std::string_view bad : {"Point", "points", "", "mesh "})
    EXPECT_EQ(refusal(GeometryFamily::from_text(bad)), "family");
}

// ---------------------------------------------------------------------------
// Record keys

uint64_t morton_bitwise(uint16_t x, uint16_t y, uint16_t z) {
  // Interleaves the coordinates one bit at a time: bit i of x goes to bit 3i, of y to 3i + 1 and
  // of z to 3i + 2. For example x = 2 has bit 1 set, which lands on bit 3 and gives 8. It is a
  // plain model to hold morton_code against.
  uint64_t m = 0;
  for (int i = 0; i < 16; ++i) {
    // The bit is widened to 64 bits before the shift, because shifts here reach 47 and would
    // overflow an int.
    m |= uint64_t{(x >> i) & 1u} << (3 * i);
    m |= uint64_t{(y >> i) & 1u} << (3 * i + 1);
    m |= uint64_t{(z >> i) & 1u} << (3 * i + 2);
  }
  return m;
}

// Mirrors the low 48 bits: bit j moves to 47 - j. The Morton code 8 of the point (2, 0, 0) has bit
// 3 set, so its key is 1 << 44, as in the table of the next test. Bits above 47 are dropped.
uint64_t reverse48_bitwise(uint64_t m) {
  uint64_t k = 0;
  for (int j = 0; j < 48; ++j) k |= ((m >> j) & 1u) << (47 - j);
  return k;
}

TEST(GeometryKeys, RecordAndCellKeys) {
  struct Case {
    uint16_t x, y, z;
    uint64_t key;
  };
  // Each key can be worked out by hand as Morton code, then mirror. For x = 0x8000, bit 15 goes to
  // Morton bit 45 and then to key bit 47 - 45 = 2, giving 4. For z = 0x8000 it goes to bit 47 and
  // then to bit 0, giving 1.
  const Case cases[] = {
      {1, 0, 0, uint64_t{1} << 47},  // x bit 0 leads the key
      {0, 1, 0, uint64_t{1} << 46},
      {0, 0, 1, uint64_t{1} << 45},
      {2, 0, 0, uint64_t{1} << 44},
      {0x8000, 0, 0, 4},
      {0, 0, 0x8000, 1},
      {0xffff, 0xffff, 0xffff, (uint64_t{1} << 48) - 1},  // the widest key
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(geometry::record_key(c.x, c.y, c.z), c.key) << c.x << "," << c.y << "," << c.z;
    // Mirroring 48 bits twice restores them, so the function that makes a key out of a Morton code
    // also recovers the Morton code from the key.
    EXPECT_EQ(geometry::reverse_key_bits(c.key), geometry::morton_code(c.x, c.y, c.z));
  }
  // At depth 1 the two lowest-bit records share cell 0; the top bits choose
  // the coarsest octant.
  EXPECT_EQ(geometry::cell_key(geometry::morton_code(1, 0, 0), 1), 0u);
  EXPECT_EQ(geometry::cell_key(geometry::morton_code(0, 1, 0), 1), 0u);
  // The cell key at depth d is the top 3d bits of the 48-bit Morton code. Here x and z set bits 45
  // and 47 and y leaves bit 46 clear, so the top three bits are 101, or 5. Depth 16 keeps all 48
  // bits and depth 0 none.
  EXPECT_EQ(geometry::cell_key(geometry::morton_code(0x8000, 0, 0x8000), 1), 5u);
  EXPECT_EQ(geometry::cell_key(geometry::morton_code(0xffff, 0xffff, 0xffff), 16), (uint64_t{1} << 48) - 1);
  EXPECT_EQ(geometry::cell_key(geometry::morton_code(0xffff, 0xffff, 0xffff), 0), 0u);

  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const auto x = static_cast<uint16_t>(rng()), y = static_cast<uint16_t>(rng()), z = static_cast<uint16_t>(rng());
    const uint64_t m = morton_bitwise(x, y, z);
    // ASSERT rather than EXPECT, so a broken key function reports one triple and not up to 2000 of
    // them.
    ASSERT_EQ(geometry::morton_code(x, y, z), m);
    ASSERT_EQ(geometry::record_key(x, y, z), reverse48_bitwise(m));
  }
}

TEST(GeometryKeys, CellKeyValidityAtEveryDepth) {
  for (uint32_t d = 0; d <= 16; ++d) {
    // Each level splits a cell in eight, so depth d has 8^d cells with keys 0 to 8^d - 1. At depth
    // 16 that is 2^48, which still fits in 64 bits.
    const uint64_t cells = uint64_t{1} << (3 * d);
    EXPECT_TRUE(geometry::valid_cell_key(cells - 1, d)) << d;
    EXPECT_FALSE(geometry::valid_cell_key(cells, d)) << d;
  }
  // Key 0 is in range wherever there is a cell at all, so these two refusals must come from the
  // depth. The depth has to be tested before it is used as a shift count: 3 × 255 = 765 is far
  // beyond the width of a uint64_t, where a shift is undefined.
  EXPECT_FALSE(geometry::valid_cell_key(0, 17));
  EXPECT_FALSE(geometry::valid_cell_key(0, 255));
}

// ---------------------------------------------------------------------------
// Records

std::vector<uint8_t> point(uint16_t x, uint16_t y, uint16_t z, uint32_t extra = 0xdeadbeef) {
  return test::point_record(x, y, z, extra);
}

// Covariance xx, xy, xz, yy, yz, zz, then R, G, B, A.
std::vector<uint8_t> splat(uint16_t x, uint16_t y, uint16_t z, std::array<float, 10> v) {
  // Builds on a point record for its six coordinate bytes. The floats start at byte 6, so the
  // first of them overwrites the point's remaining four bytes, and the last ends at 6 + 4 × 10 =
  // 46.
  std::vector<uint8_t> r = point(x, y, z);
  r.resize(46);
  // The bit pattern is stored as it is, so NaN and infinity reach the checker unchanged and the
  // bytes do not depend on the machine's byte order.
  for (size_t i = 0; i < 10; ++i) store_le<uint32_t>(r.data() + 6 + 4 * i, std::bit_cast<uint32_t>(v[i]));
  return r;
}

// An identity covariance with mid-grey, opaque colour: a valid splat from which the tables below
// depart by one value at a time.
constexpr std::array<float, 10> kUnitSplat = {1, 0, 0, 1, 0, 1, 0.5f, 0.5f, 0.5f, 1};

// Works on its own copy, so the shared base array stays intact. Indices 0 to 5 are the covariance
// and 6 to 9 are R, G, B and A; i must be below 10, since operator[] does not check it.
std::array<float, 10> with(std::array<float, 10> v, size_t i, float value) {
  v[i] = value;
  return v;
}

TEST(GeometryRecord, PointsKeepTheirBytes) {
  const auto r = point(1, 0, 0);
  const auto checked = geometry::check_record(r, GeometryFamily::Point).value();
  EXPECT_EQ(checked.key, uint64_t{1} << 47);
  EXPECT_EQ(checked.bytes, r);
  // The width must match exactly. One byte short, one byte over and a whole splat's width are all
  // refused for a point.
  for (size_t n : {0, 9, 11, 46}) {
    EXPECT_EQ(refusal(geometry::check_record(std::vector<uint8_t>(n), GeometryFamily::Point)), "record width") << n;
  }
  // The family is tested before the width. Mesh has width 0, so without that order the empty
  // record on the next line would count as having the right width.
  EXPECT_EQ(refusal(geometry::check_record(r, GeometryFamily::Mesh)), "mesh has no cell prefix");
  EXPECT_EQ(refusal(geometry::check_record(std::vector<uint8_t>{}, GeometryFamily::Mesh)), "mesh has no cell prefix");
}

TEST(GeometryRecord, SplatValueAndCovarianceChecks) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::array<float, 10> v;
    std::string text;
  };
  // The covariance must be positive definite, tested by its leading minors. "correlated" passes
  // with minors 2, 2 × 2 - 1 × 1 = 3 and 4.5. "second minor zero" gives 1 × 1 - 1 × 1 = 0.
  // "indefinite" has 1 and 1 - 0.81 = 0.19, but its determinant is about -2.89, so checking two
  // minors would let it through. Non-finite values are reported under the finite/RGBA text even
  // when they sit in the covariance, so that check comes first. Colour bounds 0 and 1 are
  // themselves allowed.
  const Case cases[] = {
      {"unit", kUnitSplat, "accepted"},
      {"colour bounds", {1, 0, 0, 1, 0, 1, 0, 0, 1, 1}, "accepted"},
      {"correlated", {2, 1, 0.5f, 2, 1, 2, 0, 0, 0, 0}, "accepted"},
      {"alpha just above 1", with(kUnitSplat, 9, 1.0000001f), "splat finite/RGBA"},
      {"negative red", with(kUnitSplat, 6, -0.01f), "splat finite/RGBA"},
      {"NaN green", with(kUnitSplat, 7, nan), "splat finite/RGBA"},
      {"infinite covariance", with(kUnitSplat, 0, inf), "splat finite/RGBA"},
      {"NaN covariance", with(kUnitSplat, 4, nan), "splat finite/RGBA"},
      {"zero matrix", {0, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0.5f, 1}, "splat covariance"},
      {"xx not positive", with(kUnitSplat, 0, -1), "splat covariance"},
      {"second minor zero", {1, 1, 0, 1, 0, 1, 0, 0, 0, 1}, "splat covariance"},
      {"determinant zero", with(kUnitSplat, 5, 0), "splat covariance"},
      {"determinant negative", with(kUnitSplat, 5, -1), "splat covariance"},
      // Both leading minors positive, the full determinant negative.
      {"indefinite", {1, 0.9f, -0.9f, 1, 0.9f, 1, 0, 0, 0, 1}, "splat covariance"},
  };
  for (const Case& c : cases) {
    const auto r = splat(3, 2, 1, c.v);
    const auto checked = geometry::check_record(r, GeometryFamily::Splat);
    EXPECT_EQ(refusal(checked), c.text) << c.name;
    // The record is looked at on success only, since a refused result holds an error and no key or
    // bytes.
    if (checked) {
      EXPECT_EQ(checked->key, geometry::record_key(3, 2, 1));
      EXPECT_EQ(checked->bytes, r);
    }
    // The batch form agrees, record by record.
    auto batch = splat(9, 9, 9, kUnitSplat);
    // A valid splat goes in front of the one under test, so a batch check that stopped after the
    // first record would accept the bad rows and fail here.
    batch.insert(batch.end(), r.begin(), r.end());
    EXPECT_EQ(refusal(geometry::check_records(batch, GeometryFamily::Splat)), c.text) << c.name;
  }
  EXPECT_EQ(refusal(geometry::check_record(point(0, 0, 0), GeometryFamily::Splat)), "record width");
}

// Every way of computing keys the machine can run gives record_key's value,
// whatever follows the coordinates, at point and splat widths.
TEST(GeometryRecord, KeyMethodsAgree) {
  using geometry::detail::KeyMethod;
  // The values lie around byte boundaries, at both ends of the range and on alternating bit
  // patterns. All combinations make 11 × 11 × 11 = 1331 triples, which also mixes carry-like
  // neighbours such as 0x00ff and 0x0100 across the axes.
  const uint16_t edges[] = {0, 1, 2, 0x00ff, 0x0100, 0x5555, 0x7fff, 0x8000, 0xaaaa, 0xfffe, 0xffff};
  std::vector<std::array<uint16_t, 3>> coords;
  for (const uint16_t x : edges) {
    for (const uint16_t y : edges) {
      for (const uint16_t z : edges) coords.push_back({x, y, z});
    }
  }
  // Sets each of the 48 coordinate bits on its own, so a method that sends one bit to the wrong
  // place is shown by the coordinate that fails.
  for (int b = 0; b < 16; ++b) {
    const auto v = static_cast<uint16_t>(1u << b);
    coords.push_back({v, 0, 0});
    coords.push_back({0, v, 0});
    coords.push_back({0, 0, v});
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 1000; ++i) {
    coords.push_back({static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())});
  }
  for (const size_t width : {size_t{10}, size_t{46}}) {
    std::vector<uint8_t> records(coords.size() * width);
    // Fills whole records with noise before the coordinates are written over it; the other order
    // would destroy them. The noise after byte 6 catches a method that loads more than six bytes
    // and lets the extra ones leak into the key.
    for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < coords.size(); ++i) {
      for (size_t c = 0; c < 3; ++c) store_le<uint16_t>(records.data() + i * width + 2 * c, coords[i][c]);
    }
    // Runs the methods over the same bytes, so a difference can come from the method alone.
    for (const auto method : {KeyMethod::Shifts, KeyMethod::Table, KeyMethod::Pdep}) {
      std::vector<uint64_t> keys(coords.size());
      // A false return means the method cannot run on this machine. That is allowed for Pdep only;
      // Shifts and Table have to work everywhere, so the check below fails if one of them
      // declines.
      if (!geometry::detail::record_keys_by(method, records.data(), coords.size(), width, keys.data())) {
        EXPECT_EQ(method, KeyMethod::Pdep);
        continue;
      }
      for (size_t i = 0; i < coords.size(); ++i) {
        const auto& [x, y, z] = coords[i];
        ASSERT_EQ(keys[i], geometry::record_key(x, y, z))
            << "method " << static_cast<int>(method) << " width " << width << " at " << x << "," << y << "," << z;
      }
    }
  }
}

// The one-pass check of point records answers as their keys do, with the
// fault first, last, on either side of a group of eight or in the tail, with
// and without a tail; a machine without the vector instructions it needs gets
// no answer.
TEST(GeometryRecord, PointsInCellRisingAnswersAsTheKeys) {
  // 37 points (four groups of eight and five more) of cell 5 at depth 1, in
  // key order: x and z in the upper half, y in the lower.
  std::mt19937 rng(11);
  std::vector<std::vector<uint8_t>> sorted;
  for (int i = 0; i < 37; ++i) {
    sorted.push_back(point(static_cast<uint16_t>(rng() | 0x8000), static_cast<uint16_t>(rng() & 0x7fff),
                           static_cast<uint16_t>(rng() | 0x8000), static_cast<uint32_t>(rng())));
  }
  // Reads the key back from the record's own bytes, so records that have been swapped, repeated or
  // replaced still get the key they really carry.
  const auto key = [](const std::vector<uint8_t>& r) {
    return geometry::record_key(load_le<uint16_t>(r.data()), load_le<uint16_t>(r.data() + 2),
                                load_le<uint16_t>(r.data() + 4));
  };
  // The cases need these keys to rise strictly, not just to be sorted. Should two random points
  // share a key, "in order" would no longer hold, and the model in the loop below would report
  // that as a mismatch with the table.
  std::ranges::sort(sorted, {}, key);
  // Cell 5 at depth 1 fixes the top three Morton bits to 101. Mirrored, they become the lowest
  // three bits of the record key, still 101 because the pattern is symmetric. Membership is
  // therefore (key & 7) == 5, with no need to mirror each key back.
  const uint64_t bits = geometry::reverse_key_bits(uint64_t{5} << 45);
  const uint64_t mask = 7;
  // The point (1, 1, 1) has the key 7 << 45, whose low three bits are 0 and not 5, so it lies
  // outside the cell.
  const std::vector<uint8_t> elsewhere = point(1, 1, 1);

  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> records;
    std::optional<uint64_t> before;
    bool holds;
  };
  // Exchanges a record with its successor, so i + 1 must still be an index. The largest i used is
  // 35, which swaps the last two of the 37.
  const auto swapped = [&](size_t i) {
    auto r = sorted;
    std::swap(r[i], r[i + 1]);
    return r;
  };
  // Copies a record over its successor. Equal keys must be refused, because rising is meant
  // strictly.
  const auto repeated = [&](size_t i) {
    auto r = sorted;
    r[i + 1] = r[i];
    return r;
  };
  const auto moved_out = [&](size_t i) {
    auto r = sorted;
    r[i] = elsewhere;
    return r;
  };
  // The key passed as before is compared but need not belong to the cell: key(sorted[0]) - 1 ends
  // in 100, not 101, and the case still holds. The subtraction cannot wrap, since a key in this
  // cell is at least 5.
  std::vector<Case> cases = {
      {"in order", sorted, std::nullopt, true},
      {"after a lower key", sorted, key(sorted[0]) - 1, true},
      {"after the same key", sorted, key(sorted[0]), false},
      {"after a higher key", sorted, key(sorted[1]), false},
      {"fewer than eight", std::vector(sorted.begin(), sorted.begin() + 5), std::nullopt, true},
      {"fewer than eight after a higher key", std::vector(sorted.begin(), sorted.begin() + 5), key(sorted[4]), false},
  };
  // Two whole groups and no more.
  const auto first16 = [](std::vector<std::vector<uint8_t>> r) {
    // Cuts the list to exactly two groups of eight, so the last record to be checked ends a group
    // and no tail follows it. The changes passed in sit at 14 and 15 and so survive the cut.
    r.resize(16);
    return r;
  };
  cases.push_back({"two groups", first16(sorted), std::nullopt, true});
  cases.push_back({"two groups, the last two swapped", first16(swapped(14)), std::nullopt, false});
  cases.push_back({"two groups, the last outside the cell", first16(moved_out(15)), std::nullopt, false});
  // Groups cover 0 to 7, 8 to 15, 16 to 23 and 24 to 31, with the tail at 32 to 36. Pairs at 0, 6
  // and 8 lie inside a group; the pair at 7 joins two groups, the one at 31 joins the last group
  // to the tail, and the one at 35 ends the tail. A check that compares neighbours only within a
  // group would miss 7 and 31.
  for (const size_t i : {size_t{0}, size_t{6}, size_t{7}, size_t{8}, size_t{31}, size_t{35}}) {
    cases.push_back({"swapped at " + std::to_string(i), swapped(i), std::nullopt, false});
    cases.push_back({"repeated at " + std::to_string(i), repeated(i), std::nullopt, false});
  }
  // Here a single record matters and not a pair, so the positions are the first and last of the
  // first two groups and of the tail.
  for (const size_t i : {size_t{0}, size_t{7}, size_t{8}, size_t{15}, size_t{32}, size_t{36}}) {
    cases.push_back({"outside the cell at " + std::to_string(i), moved_out(i), std::nullopt, false});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes;
    bool expected = true;
    std::optional<uint64_t> last = c.before;
    for (const auto& r : c.records) {
      bytes.insert(bytes.end(), r.begin(), r.end());
      const uint64_t k = key(r);
      // A scalar model of the check: each key must be in the cell and above the one before it.
      // Without a before key the first record has only the cell test to pass. Once false, expected
      // stays false, though last keeps moving on.
      expected = expected && (k & mask) == bits && (!last || k > *last);
      last = k;
    }
    const std::optional<bool> got = geometry::points_in_cell_rising(bytes, mask, bits, c.before);
    // An empty answer means the check cannot run here, which is not the same as false. The skip
    // leaves the whole test at the first case, since the other cases would get no answer either.
    if (!got) GTEST_SKIP() << "no one-pass check on this machine";
    // Compares the table with the model, so a wrongly built case is told apart from a wrong answer
    // by the function, which the next line tests.
    EXPECT_EQ(expected, c.holds);
    EXPECT_EQ(*got, c.holds);
  }
}

TEST(GeometryRecord, BatchKeysAndBytes) {
  std::vector<uint8_t> points;
  std::vector<uint64_t> keys;
  std::mt19937 rng(3);
  for (int i = 0; i < 100; ++i) {
    const auto x = static_cast<uint16_t>(rng()), y = static_cast<uint16_t>(rng()), z = static_cast<uint16_t>(rng());
    const auto r = point(x, y, z, static_cast<uint32_t>(rng()));
    points.insert(points.end(), r.begin(), r.end());
    keys.push_back(geometry::record_key(x, y, z));
  }
  // One object is reused for all the calls below, so data left over from an earlier success would
  // be noticed after a refusal.
  geometry::CheckedRecords out;
  ASSERT_TRUE(geometry::check_records_into(points, GeometryFamily::Point, out));
  EXPECT_EQ(out.keys, keys);
  EXPECT_EQ(out.bytes, points);
  // The keys alone, without the copy.
  std::vector<uint64_t> alone(keys.size());
  // The caller supplies the room for the keys, one slot per record, which is why alone is sized
  // beforehand.
  ASSERT_TRUE(geometry::check_record_keys(points, GeometryFamily::Point, alone));
  EXPECT_EQ(alone, keys);

  // A refusal leaves no records behind, even in reused buffers.
  points.pop_back();
  // With one byte gone, 999 bytes are left, which is not a multiple of 10. The 99 whole records in
  // front do not count; the batch is refused as a unit.
  EXPECT_EQ(refusal(geometry::check_records_into(points, GeometryFamily::Point, out)), "record width");
  EXPECT_TRUE(out.keys.empty() && out.bytes.empty());
  auto splats = splat(1, 1, 1, kUnitSplat);
  // An alpha of 2 spoils the second splat only. The first is valid and must be dropped along with
  // it.
  const auto bad = splat(2, 2, 2, with(kUnitSplat, 9, 2));
  splats.insert(splats.end(), bad.begin(), bad.end());
  EXPECT_EQ(refusal(geometry::check_records_into(splats, GeometryFamily::Splat, out)), "splat finite/RGBA");
  EXPECT_TRUE(out.keys.empty() && out.bytes.empty());
  // No bytes at all are still refused for Mesh, whereas the same empty input is accepted for Splat
  // further down.
  EXPECT_EQ(refusal(geometry::check_records_into({}, GeometryFamily::Mesh, out)), "mesh has no cell prefix");
  EXPECT_EQ(refusal(geometry::check_record_keys(points, GeometryFamily::Point, alone)), "record width");
  EXPECT_EQ(refusal(geometry::check_record_keys(splats, GeometryFamily::Splat, alone)), "splat finite/RGBA");
  EXPECT_EQ(refusal(geometry::check_record_keys({}, GeometryFamily::Mesh, alone)), "mesh has no cell prefix");

  ASSERT_TRUE(geometry::check_records_into({}, GeometryFamily::Splat, out));
  EXPECT_TRUE(out.keys.empty() && out.bytes.empty());

  // Payloads past the cache sizes take the copy that bypasses the cache; an
  // odd record count leaves a partial last block and an unaligned tail.
  std::vector<uint8_t> large(10 * 450'001);
  // Point records have no value checks, so any bytes will do. The multiplication spreads the index
  // over the bits, so neighbouring blocks differ and a block copied to the wrong place shows up in
  // the comparison.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 2654435761u >> 11);
  ASSERT_TRUE(geometry::check_records_into(large, GeometryFamily::Point, out));
  EXPECT_EQ(out.bytes, large);
  ASSERT_EQ(out.keys.size(), 450'001u);
  // Clears the earlier keys and grows the buffer to the new record count, so each key compared
  // below was written by the call that follows.
  alone.assign(450'001, 0);
  ASSERT_TRUE(geometry::check_record_keys(large, GeometryFamily::Point, alone));
  EXPECT_EQ(alone, out.keys);
  for (size_t i = 0; i < out.keys.size(); ++i) {
    const uint8_t* r = large.data() + 10 * i;
    ASSERT_EQ(out.keys[i],
              geometry::record_key(load_le<uint16_t>(r), load_le<uint16_t>(r + 2), load_le<uint16_t>(r + 4)))
        << i;
  }
}

// ---------------------------------------------------------------------------
// GeometryIndex encoder

GeometryCell cell(uint64_t key, uint64_t count, uint64_t length, uint64_t offset = 0) {
  // The arguments are in another order than the fields: length comes before offset here so that
  // offset can default to 0. cell(5, 2, 92, 40) is key 5 with 2 records, 92 bytes long at offset
  // 40.
  return GeometryCell{key, count, hash_of("payload"), offset, length};
}

// Takes the length as given, so tests can declare one that does not fit the counts. The hash
// depends on error_grid alone.
MeshLevel level(uint64_t error_grid, uint32_t vertices, uint32_t triangles, uint64_t byte_length) {
  return MeshLevel{error_grid, vertices, triangles, hash_of("level " + std::to_string(error_grid)), byte_length};
}

// Works out the length that fits the counts, at 6 bytes per vertex and 12 per triangle: level(8,
// 3, 1) is 18 + 12 = 30 bytes. The counts are widened first, so large ones do not wrap at 32 bits.
MeshLevel level(uint64_t error_grid, uint32_t vertices, uint32_t triangles) {
  return level(error_grid, vertices, triangles, 6 * uint64_t{vertices} + 12 * uint64_t{triangles});
}

// Origin, step and units form a valid declaration, so a refusal of such an item comes from its
// family, depth or cells.
MeshDescriptor cells_item(GeometryFamily family, uint8_t depth, std::vector<GeometryCell> cells) {
  return MeshDescriptor{family, "m", std::move(cells), {1, 2, 3}, {0.5, 0.5, 0.25}, depth};
}

// Uses depth 0, the depth a mesh needs: the refusal table shows an otherwise valid mesh at depth 1
// turned down.
MeshDescriptor mesh_item(std::vector<MeshLevel> levels) {
  return MeshDescriptor{GeometryFamily::Mesh, "m", std::move(levels), {0, 0, 0}, {1, 1, 1}, 0};
}

// Lays out the three doubles as 24 little-endian bytes in x, y, z order. Nothing is checked, so it
// can also build the NaN and infinite triples that the reader must refuse.
CborValue f64le(double x, double y, double z) {
  std::vector<uint8_t> b(24);
  store_le<uint64_t>(b.data(), std::bit_cast<uint64_t>(x));
  store_le<uint64_t>(b.data() + 8, std::bit_cast<uint64_t>(y));
  store_le<uint64_t>(b.data() + 16, std::bit_cast<uint64_t>(z));
  return CborValue::bytes(std::move(b));
}

TEST(GeometryIndexEncoder, WritesTheSevenKeyMapInEachForm) {
  const GeometryCell c = cell(5, 2, 92, 40);
  const MeshLevel l = level(8, 3, 1);
  const Multihash root = hash_of("root page");
  struct Case {
    MeshDescriptor d;
    std::string family;
    CborValue index;
  };
  // The index is a variant and its alternative decides the "form" word: a list of cells, a single
  // root hash, or mesh levels. An empty cell list is a valid index and is still written, as an
  // empty array. In a cell tuple the offset comes before the length, so {5, 2, hash, 40, 92} is 2
  // splats of 46 bytes at offset 40.
  const Case cases[] = {
      {cells_item(GeometryFamily::Splat, 1, {c}), "splat",
       CborValue::map({{T("form"), T("cells-v1")}, {T("cells"), A({A({I(5), I(2), H(c.hash), I(40), I(92)})})}})},
      {cells_item(GeometryFamily::Point, 0, {}), "point",
       CborValue::map({{T("form"), T("cells-v1")}, {T("cells"), A({})}})},
      {MeshDescriptor{GeometryFamily::Point, "m", root, {1, 2, 3}, {0.5, 0.5, 0.25}, 0}, "point",
       CborValue::map({{T("form"), T("paged-cells-v1")}, {T("root"), H(root)}})},
      {mesh_item({l}), "mesh",
       CborValue::map({{T("form"), T("mesh-lods-v1")}, {T("levels"), A({A({I(8), I(3), I(1), H(l.hash), I(30)})})}})},
  };
  for (const Case& c : cases) {
    const auto bytes = c.d.to_canonical_cbor();
    // ASSERT, because the bytes are dereferenced at the end of the loop body.
    ASSERT_TRUE(bytes) << c.family << ": " << bytes.error().message();
    const bool mesh = c.family == "mesh";
    // The root is the same seven keys for each form; what varies is the family, the declaration
    // and the index. mesh_item has its own origin and step, hence the two choices below.
    const CborValue expected = CborValue::map({
        {T("v"), I(1)},
        {T("family"), T(c.family)},
        {T("origin_f64le"), mesh ? f64le(0, 0, 0) : f64le(1, 2, 3)},
        {T("step_f64le"), mesh ? f64le(1, 1, 1) : f64le(0.5, 0.5, 0.25)},
        {T("units"), T("m")},
        {T("depth"), I(c.d.depth)},
        {T("index"), c.index},
    });
    EXPECT_EQ(*bytes, canonical(expected)) << c.family;
  }
}

TEST(GeometryIndexEncoder, Refusals) {
  const double big = 1e308;
  struct Case {
    std::string name;
    MeshDescriptor d;
    std::string text;
  };
  // Pairs the declaration under test with an empty cell list for points, which is valid by itself,
  // so a refusal can come only from the declaration.
  auto declared = [](std::array<double, 3> origin, std::array<double, 3> step, std::string units = "m",
                     uint8_t depth = 0) {
    return MeshDescriptor{GeometryFamily::Point, std::move(units), std::vector<GeometryCell>{}, origin, step, depth};
  };
  std::vector<GeometryCell> too_many;
  // These cells are used at depth 3, which has 512 of them, so keys 0 to 256 are valid and in
  // order. The number of cells is the one thing wrong.
  for (uint64_t k = 0; k < 257; ++k) too_many.push_back(cell(k, 1, 10));
  std::vector<GeometryCell> widest;
  for (uint64_t k = 0; k < 256; ++k) widest.push_back(cell(k, 1, 10));
  // All levels are alike, which is allowed because errors may stay equal from level to level, so
  // the count is the only fault.
  std::vector<MeshLevel> levels_257(257, level(1, 3, 1));
  // Both widths are even, so the 2^63 part vanishes: 46 × 2^63 = 23 × 2^64 and 10 × 2^63 = 5 ×
  // 2^64. A plain 64-bit product would match the declared length, so the check must notice the
  // overflow.
  const uint64_t wrap = (uint64_t{1} << 63) + 1;  // wrap × 46 and wrap × 10 overflow back to 46 and 10

  // Limits come in pairs, the last accepted value next to the first refused one. With step 1e304
  // and origin 1e308 the coordinate 65535 lies near 7.6e308, above the double maximum of about
  // 1.8e308. 1048576 / 10 is 104857.6, so 104857 points are the most that fit in 1 MiB. A cell may
  // end at 2^64 - 1: offset kMax - 10 plus 10 fits, while kMax - 9 plus 10 wraps to 0. "order
  // before cells" breaks two rules and shows that ordering is tested over the list before the
  // single cells.
  const Case cases[] = {
      // The coordinate declaration.
      {"step 0", declared({0, 0, 0}, {1, 0, 1}), "coordinate declaration"},
      {"negative step", declared({0, 0, 0}, {1, 1, -1}), "coordinate declaration"},
      {"NaN step", declared({0, 0, 0}, {kNan, 1, 1}), "coordinate declaration"},
      {"infinite origin", declared({0, -kInf, 0}, {1, 1, 1}), "coordinate declaration"},
      {"far end overflows", declared({1e308, 0, 0}, {1e304, 1, 1}), "coordinate declaration"},
      {"far end just finite", declared({0, 0, 0}, {big / 65536, 1, 1}), "accepted"},
      {"subnormal step", declared({0, 0, 0}, {5e-324, 1, 1}), "accepted"},
      {"empty units", declared({0, 0, 0}, {1, 1, 1}, ""), "coordinate declaration"},
      {"256-byte units", declared({0, 0, 0}, {1, 1, 1}, std::string(256, 'u')), "accepted"},
      {"257-byte units", declared({0, 0, 0}, {1, 1, 1}, std::string(257, 'u')), "coordinate declaration"},
      {"depth 16", declared({0, 0, 0}, {1, 1, 1}, "m", 16), "accepted"},
      {"depth 17", declared({0, 0, 0}, {1, 1, 1}, "m", 17), "coordinate declaration"},
      // Inline cells.
      {"cells of a mesh", cells_item(GeometryFamily::Mesh, 0, {}), "inline cells"},
      {"256 cells", cells_item(GeometryFamily::Point, 3, widest), "accepted"},
      {"257 cells", cells_item(GeometryFamily::Point, 3, too_many), "inline cells"},
      {"keys descending", cells_item(GeometryFamily::Point, 1, {cell(2, 1, 10), cell(1, 1, 10)}), "cell ordering"},
      {"keys repeated", cells_item(GeometryFamily::Point, 1, {cell(2, 1, 10), cell(2, 1, 10)}), "cell ordering"},
      {"widest key at depth 16", cells_item(GeometryFamily::Point, 16, {cell((uint64_t{1} << 48) - 1, 1, 10)}),
       "accepted"},
      {"key 2^48 at depth 16", cells_item(GeometryFamily::Point, 16, {cell(uint64_t{1} << 48, 1, 10)}),
       "cell extent/count/key"},
      {"key 7 at depth 1", cells_item(GeometryFamily::Point, 1, {cell(7, 1, 10)}), "accepted"},
      {"key 8 at depth 1", cells_item(GeometryFamily::Point, 1, {cell(8, 1, 10)}), "cell extent/count/key"},
      {"key 1 at depth 0", cells_item(GeometryFamily::Point, 0, {cell(1, 1, 10)}), "cell extent/count/key"},
      {"no records", cells_item(GeometryFamily::Point, 0, {cell(0, 0, 0)}), "cell extent/count/key"},
      {"splat length 92 for 2", cells_item(GeometryFamily::Splat, 0, {cell(0, 2, 92)}), "accepted"},
      {"splat length 91 for 2", cells_item(GeometryFamily::Splat, 0, {cell(0, 2, 91)}), "cell extent/count/key"},
      {"splat length 93 for 2", cells_item(GeometryFamily::Splat, 0, {cell(0, 2, 93)}), "cell extent/count/key"},
      {"point width for splats", cells_item(GeometryFamily::Splat, 0, {cell(0, 2, 20)}), "cell extent/count/key"},
      {"most whole points in 1 MiB", cells_item(GeometryFamily::Point, 0, {cell(0, 104857, 1048570)}), "accepted"},
      {"over 1 MiB", cells_item(GeometryFamily::Point, 0, {cell(0, 104858, 1048580)}), "cell extent/count/key"},
      {"splat count wraps", cells_item(GeometryFamily::Splat, 0, {cell(0, wrap, 46)}), "cell extent/count/key"},
      {"point count wraps", cells_item(GeometryFamily::Point, 0, {cell(0, wrap, 10)}), "cell extent/count/key"},
      {"end at 2^64 - 1", cells_item(GeometryFamily::Point, 0, {cell(0, 1, 10, kMax - 10)}), "accepted"},
      {"end overflows", cells_item(GeometryFamily::Point, 0, {cell(0, 1, 10, kMax - 9)}), "cell extent/count/key"},
      {"order before cells", cells_item(GeometryFamily::Point, 0, {cell(1, 0, 0), cell(0, 0, 0)}), "cell ordering"},
      // Paged cells.
      {"paged mesh", MeshDescriptor{GeometryFamily::Mesh, "m", hash_of("root"), {0, 0, 0}, {1, 1, 1}, 0},
       "mesh has no cell prefix"},
      // Mesh levels.
      {"levels of points",
       MeshDescriptor{GeometryFamily::Point, "m", std::vector{level(1, 3, 1)}, {0, 0, 0}, {1, 1, 1}, 0}, "mesh levels"},
      {"mesh at depth 1",
       MeshDescriptor{GeometryFamily::Mesh, "m", std::vector{level(1, 3, 1)}, {0, 0, 0}, {1, 1, 1}, 1}, "mesh levels"},
      {"no levels", mesh_item({}), "mesh levels"},
      {"257 levels", mesh_item(levels_257), "mesh levels"},
      {"error 8, 8, 2", mesh_item({level(8, 3, 1), level(8, 3, 1), level(2, 3, 1)}), "accepted"},
      {"error 2, 8", mesh_item({level(2, 3, 1), level(8, 3, 1)}), "mesh levels"},
      {"3 vertices, 1 triangle, 30 bytes", mesh_item({level(1, 3, 1, 30)}), "accepted"},
      {"byte_length 29 for its data", mesh_item({level(1, 3, 1, 29)}), "mesh size/count"},
      {"byte_length 31 for its data", mesh_item({level(1, 3, 1, 31)}), "mesh size/count"},
      {"no vertices", mesh_item({level(1, 0, 1, 12)}), "mesh size/count"},
      {"no triangles", mesh_item({level(1, 3, 0, 18)}), "mesh size/count"},
      {"data over 1 GiB", mesh_item({level(1, 1u << 27, 1u << 26)}), "mesh size/count"},
      // 2^30 is no multiple of 6: 1073741820 is the largest size a level can have.
      {"data of 1073741820 bytes", mesh_item({level(1, 178956968, 1)}), "accepted"},
      {"data of 1073741826 bytes", mesh_item({level(1, 178956970, 1)}), "mesh size/count"},
      // 6 × (2^32 - 1) + 12 taken modulo 2^32 is 6.
      {"byte_length of a 32-bit wrap", mesh_item({level(1, UINT32_MAX, 1, 6)}), "mesh size/count"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.d.to_canonical_cbor()), c.text) << c.name;
}

// ---------------------------------------------------------------------------
// Cell pages

CellBranchPage leaf(std::vector<GeometryCell> cells) { return CellBranchPage{std::move(cells)}; }
// One page type serves both forms: the vector passed to it, cells or children, decides whether it
// is written as a leaf or a branch.
CellBranchPage branch(std::vector<CellChild> children) { return CellBranchPage{std::move(children)}; }
// The hash depends on lo only. The range includes both ends, so child(0, 0) covers one key.
CellChild child(uint64_t lo, uint64_t hi) { return CellChild{lo, hi, hash_of("page " + std::to_string(lo))}; }

TEST(CellBranchPage, EncodesAndReadsBack) {
  const auto leaf_bytes = leaf({cell(1, 1, 10), cell(9, 2, 20)}).to_canonical_cbor().value();
  const CborValue leaf_value = cbor::from_canonical_slice(leaf_bytes).value();
  // The entries are used in the order of the names passed here, so index 0 is the form and index 1
  // the payload.
  const auto leaf_fields = cbor::expect_closed_keys(leaf_value, {"form", "cells"}).value();
  EXPECT_EQ(*leaf_fields[0].value, T("leaf-v1"));
  EXPECT_EQ(CellBranchPage::read_cells(*leaf_fields[1].value).value(), (std::vector{cell(1, 1, 10), cell(9, 2, 20)}));

  // The ranges run from 0 to the largest key without a gap. Because hi is inclusive, kMax itself
  // can be covered, and the next range starts at hi + 1.
  const std::vector children{child(0, 0), child(1, 5), child(6, kMax)};
  const auto branch_bytes = branch(children).to_canonical_cbor().value();
  const CborValue branch_value = cbor::from_canonical_slice(branch_bytes).value();
  const auto branch_fields = cbor::expect_closed_keys(branch_value, {"form", "children"}).value();
  EXPECT_EQ(*branch_fields[0].value, T("branch-v1"));
  // Despite its singular name, read_child takes the whole children array and returns a vector.
  EXPECT_EQ(CellBranchPage::read_child(*branch_fields[1].value).value(), children);
  // Also compares with a tree written by hand. Reading back alone would not notice a mistake made
  // in the same way by the writer and the reader.
  EXPECT_EQ(branch_bytes, canonical(CborValue::map({{T("form"), T("branch-v1")},
                                                    {T("children"), A({A({I(0), I(0), H(children[0].hash)}),
                                                                       A({I(1), I(5), H(children[1].hash)}),
                                                                       A({I(6), I(kMax), H(children[2].hash)})})}})));
}

TEST(CellBranchPage, Refusals) {
  std::vector<CellChild> children_257;
  // The ranges {0, 0}, {2, 2}, {4, 4} and so on are ordered and disjoint, so only their number can
  // be refused.
  for (uint64_t i = 0; i < 257; ++i) children_257.push_back(child(2 * i, 2 * i));
  std::vector<GeometryCell> cells_257;
  for (uint64_t i = 0; i < 257; ++i) cells_257.push_back(cell(i, 1, 10));
  std::vector<GeometryCell> unordered_257 = cells_257;
  // This list is both too long and out of order. Its expected text is "cell ordering", so the
  // order of the keys is tested before the fanout.
  std::swap(unordered_257[3], unordered_257[4]);
  struct Case {
    std::string name;
    CellBranchPage page;
    std::string text;
  };
  // Ranges must be disjoint, and since both ends are inclusive, {0, 4} and {4, 9} share key 4 and
  // are refused. An empty leaf is refused too, unlike an empty inline cell list in the index.
  const Case cases[] = {
      {"no children", branch({}), "branch ranges"},
      {"257 children", branch(children_257), "branch ranges"},
      {"lo above hi", branch({child(5, 4)}), "branch ranges"},
      {"touching ranges", branch({child(0, 4), child(4, 9)}), "branch ranges"},
      {"descending ranges", branch({child(10, 12), child(0, 4)}), "branch ranges"},
      {"no cells", leaf({}), "leaf fanout"},
      {"257 cells", leaf(cells_257), "leaf fanout"},
      {"order first", leaf(unordered_257), "cell ordering"},
      {"repeated key", leaf({cell(3, 1, 10), cell(3, 1, 10)}), "cell ordering"},
      // The page leaves the per-cell rules to the index.
      {"cell rules not checked", leaf({cell(kMax, 0, 7)}), "accepted"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.page.to_canonical_cbor()), c.text) << c.name;
}

// ---------------------------------------------------------------------------
// Field readers

TEST(GeometryReaders, ClosedKeys) {
  // The map lists b before a, while the entries come back as a, b, matching the list of names
  // passed in. Callers can therefore pick fields by position whatever the order in the map.
  const CborValue map = CborValue::map({{T("b"), I(2)}, {T("a"), I(1)}});
  const auto entries = cbor::expect_closed_keys(map, {"a", "b"}).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "a");
  EXPECT_EQ(*entries[0].value, I(1));
  EXPECT_EQ(*entries[1].value, I(2));

  struct Case {
    std::string name;
    CborValue value;
    std::string text;
  };
  // Shape faults have one text and a wrong set of keys another. "repeated key" also lacks b, yet
  // it reports "CLOSED map", so the shape is tested first. A repeat is refused even when both
  // values are equal.
  const Case cases[] = {
      {"array", A({}), "CLOSED map"},
      {"integer key", CborValue::map({{T("a"), I(1)}, {I(2), I(2)}}), "CLOSED map"},
      {"repeated key", CborValue::map({{T("a"), I(1)}, {T("a"), I(1)}}), "CLOSED map"},
      {"missing key", CborValue::map({{T("a"), I(1)}}), "CLOSED keys"},
      {"extra key", CborValue::map({{T("a"), I(1)}, {T("b"), I(1)}, {T("c"), I(1)}}), "CLOSED keys"},
      {"other key", CborValue::map({{T("a"), I(1)}, {T("c"), I(1)}}), "CLOSED keys"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(cbor::expect_closed_keys(c.value, {"a", "b"})), c.text) << c.name;
}

TEST(GeometryReaders, ScalarFields) {
  const Multihash h = hash_of("x");
  EXPECT_EQ(GeometryIndex::read_hash_field(H(h)).value(), h);
  std::vector<uint8_t> other_tag(h.as_bytes().begin(), h.as_bytes().end());
  // Only the first byte is changed and the length stays right, so this value is refused for its
  // tag. The hash as base32 text is refused as well: the field takes bytes.
  other_tag[0] = 0x1f;
  for (const CborValue& bad :
       {CborValue::bytes(std::vector<uint8_t>(32, 0x1e)), CborValue::bytes(other_tag), T(h.to_base32()), I(1)}) {
    EXPECT_EQ(refusal(GeometryIndex::read_hash_field(bad)), "hash");
  }

  // Zero and negative values pass, because this reader serves origins as well as steps. It demands
  // 24 bytes and finite numbers; that a step be positive is left to the check of the declaration.
  EXPECT_EQ(geometry::read_f64le_triple(f64le(-1.5, 0, 1e300)).value(), (std::array<double, 3>{-1.5, 0, 1e300}));
  EXPECT_EQ(refusal(geometry::read_f64le_triple(CborValue::bytes(std::vector<uint8_t>(23)))), "f64le triple");
  EXPECT_EQ(refusal(geometry::read_f64le_triple(CborValue::bytes(std::vector<uint8_t>(32)))), "f64le triple");
  EXPECT_EQ(refusal(geometry::read_f64le_triple(A({}))), "f64le triple");
  EXPECT_EQ(refusal(geometry::read_f64le_triple(f64le(0, kNan, 0))), "finite coordinates");
  EXPECT_EQ(refusal(geometry::read_f64le_triple(f64le(0, 0, -kInf))), "finite coordinates");
}

TEST(GeometryReaders, Tuples) {
  const Multihash h = hash_of("x");
  // The cast comes before the addition, as kMax + 1 in uint64_t would wrap to 0.
  const __int128 two64 = static_cast<__int128>(kMax) + 1;
  // Each value is read as a cell, as a child and as a mesh level, and the last three strings are
  // the texts expected from those readers in turn.
  struct Case {
    std::string name;
    CborValue value;
    std::string cell, child, level;
  };
  // Cells and levels both have five elements and differ in where the hash sits, third or fourth. A
  // cell read as a level therefore fails with "uint" on its third element, and a level read as a
  // cell with "hash". Vertex and triangle counts have to fit 32 bits. Readers check types and
  // ranges only: counts of 2^32 - 1 with 30 bytes pass here, though the encoder refuses counts
  // that do not match the length.
  const Case cases[] = {
      {"not an array", I(1), "array", "array", "array"},
      {"cell", A({I(1), I(2), H(h), I(3), I(4)}), "accepted", "child tuple", "uint"},
      {"child", A({I(1), I(2), H(h)}), "cell tuple", "accepted", "mesh tuple"},
      {"level", A({I(9), I(3), I(1), H(h), I(30)}), "hash", "child tuple", "accepted"},
      {"negative", A({I(-1), I(2), H(h), I(3), I(4)}), "uint", "child tuple", "uint"},
      {"2^64", A({I(1), I(2), H(h), I(two64), I(4)}), "uint", "child tuple", "uint"},
      {"text in place of hash", A({I(1), I(2), T("h")}), "cell tuple", "hash", "mesh tuple"},
      {"vertices 2^32", A({I(9), I(4294967296), I(1), H(h), I(30)}), "hash", "child tuple", "vertices"},
      {"triangles 2^32", A({I(9), I(3), I(4294967296), H(h), I(30)}), "hash", "child tuple", "triangles"},
      {"counts 2^32 - 1", A({I(9), I(4294967295), I(4294967295), H(h), I(30)}), "hash", "child tuple", "accepted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(CellBranchPage::read_cell(c.value)), c.cell) << c.name;
    // Wrapped in a one-element array, since read_child expects the list and not a single tuple.
    EXPECT_EQ(refusal(CellBranchPage::read_child(A({c.value}))), c.child) << c.name;
    EXPECT_EQ(refusal(GeometryIndex::read_mesh_level(c.value)), c.level) << c.name;
  }
  EXPECT_EQ(GeometryIndex::read_mesh_level(A({I(9), I(3), I(1), H(h), I(30)})).value(), (MeshLevel{9, 3, 1, h, 30}));

  // Lists: the first failing element's text; empty lists are empty.
  EXPECT_EQ(refusal(CellBranchPage::read_cells(A({A({I(1), I(2), H(h), I(3), I(4)}), A({I(1)}), I(0)}))), "cell tuple");
  // The second element would give "array", so "mesh tuple" shows that reading stops at the first
  // bad element.
  EXPECT_EQ(refusal(GeometryIndex::read_mesh_levels(A({A({}), I(0)}))), "mesh tuple");
  EXPECT_EQ(refusal(CellBranchPage::read_cells(CborValue::map({}))), "array");
  EXPECT_EQ(refusal(CellBranchPage::read_child(I(0))), "array");
  EXPECT_TRUE(CellBranchPage::read_cells(A({})).value().empty());
  EXPECT_TRUE(GeometryIndex::read_mesh_levels(A({})).value().empty());
}

// ---------------------------------------------------------------------------
// The geometry Track

const std::string kModality = "ai.morvane.spatial.geometry.point";

// The index hash is derived from the anchor, so items with different anchors also point to
// different indexes.
GeometryTrackItem item(uint64_t anchor, uint64_t length = 200) {
  return GeometryTrackItem{anchor, hash_of("index " + std::to_string(anchor)), length};
}

// Coverage is half-open, from the first anchor to one past the last: anchors 10 and 20 give {10,
// 21}. A Track without items gets {0, 1}. The items must already be in anchor order, as only the
// two ends are read.
std::pair<uint64_t, uint64_t> coverage_of(const std::vector<GeometryTrackItem>& items) {
  return items.empty() ? std::pair<uint64_t, uint64_t>{0, 1} : std::pair{items.front().anchor, items.back().anchor + 1};
}

// check_track_type does more than its name says: it checks the fields and, if they pass, returns
// the canonical bytes of the Track.
Result<std::vector<uint8_t>, GeometryError> encode_track(const std::vector<GeometryTrackItem>& items,
                                                         std::string_view modality = kModality) {
  return geometry::check_track_type(hash_of("timeline"), modality, coverage_of(items), items, TrackKind::Event,
                                    ObjectKind::GeometryItem);
}

TEST(GeometryTrackEncoder, WritesTheFourKeyMap) {
  // Index lengths 1 and 1048576 are the two ends of the accepted range; the refusal table below
  // has 0 and 1048577.
  const std::vector items{item(10, 1), item(20, 1048576)};
  const auto bytes = encode_track(items).value();
  EXPECT_EQ(bytes,
            canonical(CborValue::map({
                {T("timeline"), H(hash_of("timeline"))},
                {T("modality"), T(kModality)},
                {T("coverage"), A({I(10), I(21)})},
                {T("items"), A({A({I(10), H(items[0].index), I(1)}), A({I(20), H(items[1].index), I(1048576)})})},
            })));
  // A Track without items is valid as long as its coverage is {0, 1}.
  EXPECT_TRUE(encode_track({}));
}

TEST(GeometryTrackEncoder, Refusals) {
  const Multihash tl = hash_of("timeline");
  struct Case {
    std::string name;
    std::string modality;
    std::pair<uint64_t, uint64_t> coverage;
    std::vector<GeometryTrackItem> items;
    TrackKind track_kind = TrackKind::Event;
    ObjectKind object_kind = ObjectKind::GeometryItem;
    std::string text;
  };
  // An anchor of 2^64 - 1 is refused because the exclusive end, anchor + 1, would wrap to 0, so
  // 2^64 - 2 is the largest. In the rows with misordered or repeated anchors the coverage follows
  // the first-to-last rule, {9, 6} for anchors 9 and 5, so that the anchors and not the coverage
  // are at fault. For {5, 8} the right coverage is {5, 9}, which makes {5, 10} too wide.
  const Case cases[] = {
      {"continuous", kModality, {0, 1}, {}, TrackKind::Continuous, ObjectKind::GeometryItem, "geometry Track type"},
      {"unbucketed", kModality, {0, 1}, {}, TrackKind::Event, ObjectKind::Unbucketed, "geometry Track type"},
      {"other prefix",
       "ai.morvane.spatial.geom.point",
       {0, 1},
       {},
       TrackKind::Event,
       ObjectKind::GeometryItem,
       "geometry modality"},
      {"family word",
       "ai.morvane.spatial.geometry.points",
       {0, 1},
       {},
       TrackKind::Event,
       ObjectKind::GeometryItem,
       "family"},
      {"no family", "ai.morvane.spatial.geometry.", {0, 1}, {}, TrackKind::Event, ObjectKind::GeometryItem, "family"},
      {"mesh", "ai.morvane.spatial.geometry.mesh", {0, 1}, {}, TrackKind::Event, ObjectKind::GeometryItem, "accepted"},
      {"anchor 2^64 - 1",
       kModality,
       {kMax, 0},
       {item(kMax)},
       TrackKind::Event,
       ObjectKind::GeometryItem,
       "outer Item index"},
      {"anchor 2^64 - 2",
       kModality,
       {kMax - 1, kMax},
       {item(kMax - 1)},
       TrackKind::Event,
       ObjectKind::GeometryItem,
       "accepted"},
      {"empty index", kModality, {5, 6}, {item(5, 0)}, TrackKind::Event, ObjectKind::GeometryItem, "outer Item index"},
      {"index over 1 MiB",
       kModality,
       {5, 6},
       {item(5, 1048577)},
       TrackKind::Event,
       ObjectKind::GeometryItem,
       "outer Item index"},
      {"anchors descending",
       kModality,
       {9, 6},
       {item(9), item(5)},
       TrackKind::Event,
       ObjectKind::GeometryItem,
       "outer Item index"},
      {"anchors repeated",
       kModality,
       {5, 6},
       {item(5), item(5)},
       TrackKind::Event,
       ObjectKind::GeometryItem,
       "outer Item index"},
      {"coverage too wide",
       kModality,
       {5, 10},
       {item(5), item(8)},
       TrackKind::Event,
       ObjectKind::GeometryItem,
       "Track coverage"},
      {"empty coverage [0, 2)", kModality, {0, 2}, {}, TrackKind::Event, ObjectKind::GeometryItem, "Track coverage"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(geometry::check_track_type(tl, c.modality, c.coverage, c.items, c.track_kind, c.object_kind)),
              c.text)
        << c.name;
  }
}

struct TrackFixture {
  // Must stay ahead of bytes: members are initialised in the order they are declared, and the
  // initialiser of bytes reads items.
  std::vector<GeometryTrackItem> items{item(10), item(20), item(35)};
  std::vector<uint8_t> bytes = encode_track(items).value();

  // Addresses whatever bytes are passed in, while the other fields always describe the fixture's
  // own Track. Tests can so give malformed bytes a matching hash and get past the address check.
  ResolvedTrackEntry entry_for(ByteView b) const {
    return ResolvedTrackEntry{kModality, ModalityTag::parse(kModality).value(), "event",          coverage_of(items),      Multihash::hash_bytes(b),
                              hash_of("timeline"), TrackKind::Event, ObjectKind::GeometryItem};
  }
  ResolvedTrackEntry entry() const { return entry_for(bytes); }
};

TEST(GeometryTrackDecoder, DecodesUnderItsEntryInEveryForm) {
  const TrackFixture f;
  // The covered time ends at 36, one past the last anchor 35.
  const GeometryTrack expected{hash_of("timeline"), kModality, 10, 36, f.items};
  for (const ResolvedTrackEntry& entry : {f.entry(), f.entry().bare()}) {
    auto decoded = track::decode_geometry(entry, f.bytes);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, expected);
  }
  const auto empty = encode_track({}).value();
  // Written out in full because the fixture's entries take their coverage from its three items,
  // {10, 36}, while this Track covers {0, 1}.
  const auto decoded = track::decode_geometry(ResolvedTrackEntry{kModality, ModalityTag::parse(kModality).value(),
                                                                 "event",
                                                                 {0, 1},
                                                                 Multihash::hash_bytes(empty),
                                                                 hash_of("timeline"),
                                                                 TrackKind::Event,
                                                                 ObjectKind::GeometryItem},
                                              empty);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->items.empty());
  EXPECT_EQ(std::pair(decoded->t_min, decoded->t_max), std::pair(uint64_t{0}, uint64_t{1}));
}

TEST(GeometryTrackDecoder, BytesThatDoNotHashToTheEntryAreRefusedInEveryForm) {
  const TrackFixture f;
  // A valid Track of its own, fetched under the fixture's entry.
  const auto other = encode_track({item(10), item(20), item(35, 999)}).value();
  // The two Tracks differ in one index length, so timeline, modality and coverage all agree with
  // the entry. The hash is the one thing that can tell them apart.
  const Multihash actual = Multihash::hash_bytes(other);
  for (const ResolvedTrackEntry& entry : {f.entry(), f.entry().bare()}) {
    const auto decoded = track::decode_geometry(entry, other);
    ASSERT_FALSE(decoded);
    // The address the entry asked for comes first and the hash of the received bytes second.
    EXPECT_EQ(decoded.error(), TrackResolutionError::address(entry.address.to_base32(), actual.to_base32()));
    EXPECT_EQ(decoded.error().display(), "Track bytes hash to " + actual.to_base32() +
                                             " but the Manifest entry addressed " + entry.address.to_base32());
    // Bytes that are no Track at all are refused before any parsing, the same way.
    const std::vector<uint8_t> junk{0xff, 0x00};
    EXPECT_EQ(track::decode_geometry(entry, junk).error().kind(), TrackResolutionError::Kind::Address);
  }
  // The separate entry point for bytes the caller hashed itself does not hash
  // again: the same bytes decode (and are held to the entry's fields only).
  const auto prehashed = track::decode_geometry_prehashed(f.entry(), other);
  ASSERT_TRUE(prehashed) << prehashed.error().display();
  EXPECT_EQ(prehashed->items.back().index_length, 999u);
}

TEST(GeometryTrackDecoder, FormatRefusals) {
  const Multihash tl = hash_of("timeline");
  const Multihash ix = hash_of("index");
  auto track_value = [&](CborValue coverage, CborValue items, CborValue timeline, CborValue modality) {
    return CborValue::map({{T("timeline"), std::move(timeline)},
                           {T("modality"), std::move(modality)},
                           {T("coverage"), std::move(coverage)},
                           {T("items"), std::move(items)}});
  };
  auto good_items = [&] { return A({A({I(10), H(ix), I(200)})}); };
  // Coverage is fixed at {10, 11}, which fits the single item at anchor 10, so the items passed in
  // decide the outcome.
  auto with_items = [&](CborValue items) {
    return canonical(track_value(A({I(10), I(11)}), std::move(items), H(tl), T(kModality)));
  };
  auto good = [&] { return with_items(good_items()); };
  std::vector<uint8_t> trailing = good();
  // The valid Track is followed by one more byte. The decoder must account for all of its input
  // and not stop at the end of the map.
  trailing.push_back(0x00);
  // Holds the same pairs as the valid Track, written in the order given. Canonical order puts the
  // shorter key "items" first, so bytes that start with "timeline" are refused although the
  // content is right.
  std::vector<uint8_t> unsorted = raw(CborValue::map({{T("timeline"), H(tl)},
                                                      {T("modality"), T(kModality)},
                                                      {T("coverage"), A({I(10), I(11)})},
                                                      {T("items"), good_items()}}));
  // One byte over 1 MiB. Zeros are no valid Track either, so the size text shows that the length
  // is tested before any parsing.
  std::vector<uint8_t> huge(1048577, 0x00);

  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // The rows follow the decoder's stages: size, CBOR syntax, the closed map, the type of each
  // field, and last the rules the encoder also applies, such as anchor order and coverage. A lone
  // 0xff is a CBOR break with nothing open, and f9 3c 00 is the half-precision float 1.0, which is
  // well-formed but not allowed here.
  const Case cases[] = {
      {"good", good(), "accepted"},
      {"over 1 MiB", huge, "metadata exceeds 1 MiB"},
      {"not CBOR", {0xff}, "canonical CBOR"},
      {"keys out of order", unsorted, "canonical Track"},
      {"a float", {0xf9, 0x3c, 0x00}, "canonical CBOR"},
      {"an array", canonical(A({})), "CLOSED map"},
      {"a missing key", canonical(CborValue::map({{T("timeline"), H(tl)}})), "CLOSED keys"},
      {"coverage as a map", canonical(track_value(CborValue::map({}), good_items(), H(tl), T(kModality))), "array"},
      {"coverage of 3", canonical(track_value(A({I(10), I(11), I(12)}), good_items(), H(tl), T(kModality))),
       "coverage"},
      {"items as a map", canonical(track_value(A({I(10), I(11)}), CborValue::map({}), H(tl), T(kModality))), "array"},
      {"an item not an array", with_items(A({I(10)})), "array"},
      {"an item of 4", with_items(A({A({I(10), H(ix), I(200), I(0)})})), "outer tuple"},
      {"a negative anchor", with_items(A({A({I(-1), H(ix), I(200)})})), "uint"},
      {"a short index hash", with_items(A({A({I(10), CborValue::bytes(std::vector<uint8_t>(32, 0x1e)), I(200)})})),
       "hash"},
      {"a text length", with_items(A({A({I(10), H(ix), T("200")})})), "uint"},
      {"a text timeline", canonical(track_value(A({I(10), I(11)}), good_items(), T("t"), T(kModality))), "hash"},
      {"a bytes modality",
       canonical(track_value(A({I(10), I(11)}), good_items(), H(tl), CborValue::bytes(as_bytes("m")))), "text"},
      {"a negative coverage", canonical(track_value(A({I(-1), I(11)}), good_items(), H(tl), T(kModality))), "uint"},
      {"items out of anchor order", with_items(A({A({I(20), H(ix), I(200)}), A({I(10), H(ix), I(200)})})),
       "outer Item index"},
      {"coverage off the items", canonical(track_value(A({I(10), I(12)}), good_items(), H(tl), T(kModality))),
       "Track coverage"},
      {"another modality", canonical(track_value(A({I(10), I(11)}), good_items(), H(tl), T("ai.morvane.lidar.point"))),
       "geometry modality"},
      {"bytes after the Track", trailing, "canonical Track"},
  };
  for (const Case& c : cases) {
    const TrackFixture f;
    // The entry carries the hash of these very bytes. Otherwise each bad row would stop at the
    // address check and its own fault would never be reached.
    ResolvedTrackEntry entry = f.entry_for(c.bytes).bare();
    entry.coverage = {10, 11};
    const auto decoded = track::decode_geometry(entry, c.bytes);
    if (c.text == "accepted") {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(decoded) << c.name << ": " << decoded.error().display();
      continue;
    }
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), TrackResolutionError::track("invalid geometry: " + c.text)) << c.name;
    EXPECT_EQ(decoded.error().display(), "Track decode failed: invalid geometry: " + c.text) << c.name;
  }
}

TEST(GeometryTrackDecoder, HeldToTheEntry) {
  const TrackFixture f;
  // Kinds the registry resolved for the binding: the Track's own check.
  ResolvedTrackEntry wrong_kind = f.entry();
  // The bytes are valid and their hash matches; only the entry's object kind is wrong. It is
  // reported as a geometry error, not as a mismatch between entry and Track as in the cases below.
  wrong_kind.object_kind = ObjectKind::Unbucketed;
  EXPECT_EQ(track::decode_geometry(wrong_kind, f.bytes).error().display(),
            "Track decode failed: invalid geometry: geometry Track type");

  struct Case {
    std::string name;
    ResolvedTrackEntry entry;
    TrackTypeError error;
  };
  ResolvedTrackEntry coverage = f.entry();
  // Ends one past the Track's own {10, 36}. In the expected errors the entry's value comes first
  // and the Track's second.
  coverage.coverage = {10, 37};
  ResolvedTrackEntry modality = f.entry();
  modality.modality = "ai.morvane.spatial.geometry.splat";
  ResolvedTrackEntry timeline = f.entry();
  timeline.timeline = hash_of("another timeline");
  const Case cases[] = {
      {"coverage", coverage, TrackTypeError::coverage({10, 37}, {10, 36})},
      {"modality", modality, TrackTypeError::modality("ai.morvane.spatial.geometry.splat", kModality)},
      {"timeline", timeline,
       TrackTypeError::timeline(hash_of("another timeline").to_base32(), hash_of("timeline").to_base32())},
  };
  for (const Case& c : cases) {
    const auto decoded = track::decode_geometry(c.entry, f.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), TrackResolutionError(c.error)) << c.name;
  }
  // A bare entry compares the modality only.
  ResolvedTrackEntry bare_coverage = coverage.bare();
  EXPECT_TRUE(track::decode_geometry(bare_coverage, f.bytes));
  // The splat entry meets a point Track, and the modality is still refused after bare(), with the
  // same error as for the full entry.
  EXPECT_EQ(track::decode_geometry(modality.bare(), f.bytes).error(),
            TrackResolutionError(TrackTypeError::modality("ai.morvane.spatial.geometry.splat", kModality)));
}

// Fixes the printed names and field order. The time bounds of a Track are two fields but print as
// one pair, coverage: (0, 1), and strings appear in quotes.
TEST(GeometryRecords, DebugTexts) {
  const Multihash h = hash_of("x");
  const std::string mh = "Multihash(" + h.to_base32() + ")";
  EXPECT_EQ(debug_string(GeometryCell{1, 2, h, 3, 20}),
            "GeometryCell { key: 1, count: 2, hash: " + mh + ", offset: 3, length: 20 }");
  EXPECT_EQ(debug_string(MeshLevel{8, 3, 1, h, 30}),
            "MeshLevel { error_grid: 8, vertex_count: 3, triangle_count: 1, hash: " + mh + ", byte_length: 30 }");
  EXPECT_EQ(debug_string(CellChild{0, 7, h}), "CellChild { lo: 0, hi: 7, hash: " + mh + " }");
  EXPECT_EQ(debug_string(GeometryTrack{h, "m", 0, 1, {GeometryTrackItem{0, h, 9}}}),
            "GeometryTrack { timeline: " + mh +
                ", modality: \"m\", coverage: (0, 1), items: [GeometryTrackItem { "
                "anchor: 0, index: " +
                mh + ", index_length: 9 }] }");
}

}  // namespace geometry_test
}  // namespace kelvora
