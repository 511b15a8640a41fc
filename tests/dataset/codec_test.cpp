/*
 * Pins down the byte layouts and numeric results of the dataset codecs with table-driven
 * GoogleTest cases. Float vectors, scalar values and id lists are checked against hex text,
 * hand-built bytes or CRoaring's own output, so an encoder and decoder that drift together still
 * fail. Damaged id lists are made by editing well-formed ones. Cosine and score scaling are
 * checked by value, and bit for bit where rounding order or NaN matters. The tests share small
 * builder functions but no data; the selected vector kernel outlives a test, so the one that
 * switches it puts it back.
 */
#include <gtest/gtest.h>
#include <roaring/roaring64map.hh>

#include <bit>
#include <cmath>
#include <compare>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "dataset/id_list.h"
#include "dataset/scalar_value.h"
#include "dataset/scores.h"
#include "dataset/vector.h"
#include "protocol/vector/spatial_math.h"

namespace kelvora {
namespace codec_test {

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.append(unit);
  return s;
}

// Turns pairs of hex digits into bytes, with spaces allowed between pairs but not inside one. A
// lone digit at the end is dropped, and std::stoi throws if a pair starts with something that is
// not a hex digit.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    if (text[i] == ' ') {
      // Together with the loop's += 2 this moves on by one character. At i = 0 the unsigned index
      // wraps round and comes back to 1.
      --i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(VectorBytes, LittleEndianRoundTripAndTrailingBytes) {
  const std::vector<float> values = {1.0f, -2.5f, 0.0f};
  const auto bytes = vector::f32_to_le_bytes(values);
  // 1.0f is 0x3f800000, so its low byte comes first as 00 00 80 3f.
  EXPECT_EQ(bytes, hex("0000803f 000020c0 00000000"));
  EXPECT_EQ(vector::f32_from_le_bytes(bytes), values);

  struct Case {
    size_t len;
    size_t values;
  };
  // The value count is the length divided by four, rounded down: 7 bytes give one float and the
  // last three are ignored.
  for (const Case c : {Case{0, 0}, Case{3, 0}, Case{4, 1}, Case{7, 1}, Case{8, 2}, Case{11, 2}}) {
    EXPECT_EQ(vector::f32_from_le_bytes(std::vector<uint8_t>(c.len, 0)).size(), c.values) << c.len << " bytes";
  }
  // A NaN payload and negative zero survive bit for bit.
  const float odd[] = {std::bit_cast<float>(0x7fc01234u), -0.0f};
  const auto back = vector::f32_from_le_bytes(vector::f32_to_le_bytes(odd));
  // Compared as integers because NaN never equals itself and -0.0f equals 0.0f, so a float
  // comparison would fail on the first and miss a lost sign on the second.
  EXPECT_EQ(std::bit_cast<uint32_t>(back[0]), 0x7fc01234u);
  EXPECT_EQ(std::bit_cast<uint32_t>(back[1]), 0x80000000u);
}

TEST(VectorNormalize, ZeroSumIsCopiedOthersDivideByTheNorm) {
  struct Case {
    std::vector<float> in, out;
  };
  // Exact equality works here: 3/5 and 4/5 round to the same floats as the literals 0.6f and 0.8f.
  const std::vector<Case> cases = {
      {{}, {}},
      {{0.0f, 0.0f}, {0.0f, 0.0f}},
      {{3.0f, 4.0f}, {0.6f, 0.8f}},
      {{-2.0f}, {-1.0f}},
  };
  for (const auto& c : cases) EXPECT_EQ(vector::l2_normalize(c.in), c.out);
  // Tiny values whose squares underflow to zero in single precision are
  // returned unchanged rather than divided by zero.
  const std::vector<float> tiny = {1e-30f, 1e-30f};
  // 1e-30 squared is 1e-60, far below the smallest positive float of about 1.4e-45.
  EXPECT_EQ(vector::l2_normalize(tiny), tiny);
}

TEST(VectorCosine, NormalisesTheRecordAndUsesTheCommonLength) {
  const std::vector<float> query = {1.0f, 0.0f, 0.0f};
  // A 2-value record: only the first two query positions count.
  EXPECT_FLOAT_EQ(vector::cosine_to_record(query, vector::f32_to_le_bytes(std::vector<float>{3.0f, 4.0f})), 0.6f);
  // A record longer than the query: its whole norm counts.
  const std::vector<float> q2 = {0.0f, 1.0f};
  // The record's norm is 5 over all three values, but only 0 and 3 meet a query position, giving
  // 3/5.
  EXPECT_FLOAT_EQ(vector::cosine_to_record(q2, vector::f32_to_le_bytes(std::vector<float>{0.0f, 3.0f, 4.0f})), 0.6f);
  // A zero record scores zero; an empty one too.
  EXPECT_EQ(vector::cosine_to_record(query, vector::f32_to_le_bytes(std::vector<float>{0.0f, 0.0f})), 0.0f);
  EXPECT_EQ(vector::cosine_to_record(query, {}), 0.0f);
  // The same bits as normalising the decoded record and summing in order.
  const std::vector<float> rec = {0.3f, -1.7f, 2.9f, 0.01f};
  const std::vector<float> q = vector::l2_normalize(std::vector<float>{1.1f, 0.2f, -0.5f, 3.0f});
  const auto norm = vector::l2_normalize(rec);
  float expected = 0.0f;
  // The order of additions is part of the contract: float addition is not associative, so another
  // order could change the last bits compared below.
  for (size_t i = 0; i < 4; ++i) expected += q[i] * norm[i];
  EXPECT_EQ(std::bit_cast<uint32_t>(vector::cosine_to_record(q, vector::f32_to_le_bytes(rec))),
            std::bit_cast<uint32_t>(expected));
}

// Scoring many records at once gives each record's single-record bits on
// every instruction set: for group sizes around the lane widths, zero,
// infinite and NaN records (which take the single path inside a group) and
// records of another length.
TEST(VectorCosine, ManyRecordsScoreAsEachAlone) {
  struct Case {
    size_t dim;
    size_t count;
  };
  // The group of 8 is the smallest to reach record indexes 4 to 7, which hold the zero, longer,
  // infinite and NaN records. Dimension 33 leaves one value over after blocks of 8 or 16.
  const std::vector<Case> cases = {{1, 1}, {3, 5}, {7, 4}, {16, 8}, {128, 15}, {128, 16}, {128, 17}, {33, 40}};
  const auto restore = spatial_math::kernel_isa();
  // A fixed seed makes the same records on each run, so a failure can be repeated.
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits, shifted to be centred on zero, fit a float exactly; dividing by 2^20 gives
    // values from -8 up to but not including 8.
    return static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) / static_cast<float>(1 << 20);
  };
  for (const Case& c : cases) {
    std::vector<float> raw(c.dim);
    for (float& v : raw) v = next();
    const std::vector<float> query = vector::l2_normalize(raw);
    std::vector<std::vector<uint8_t>> stored;
    for (size_t j = 0; j < c.count; ++j) {
      std::vector<float> rec(j % 11 == 5 ? c.dim + 1 : c.dim);
      // Scaling by j + 1 gives neighbouring records different magnitudes, so a norm taken from the
      // wrong record in a group shows up in the score.
      for (float& v : rec) v = j % 9 == 4 ? 0.0f : next() * static_cast<float>(j + 1);
      if (j % 13 == 6) rec[0] = std::numeric_limits<float>::infinity();
      if (j % 13 == 7) rec[rec.size() - 1] = std::numeric_limits<float>::quiet_NaN();
      stored.push_back(vector::f32_to_le_bytes(rec));
    }
    std::vector<ByteView> records(stored.begin(), stored.end());
    std::vector<uint32_t> expected;
    // Worked out once per case and used as the reference for all three kernel choices.
    for (const ByteView r : records) expected.push_back(std::bit_cast<uint32_t>(vector::cosine_to_record(query, r)));
    for (auto isa : {spatial_math::KernelIsa::Generic, spatial_math::KernelIsa::Avx2, spatial_math::KernelIsa::Avx512}) {
      // The failure message prints the value returned here, not the one requested, so it names
      // what the setter reported.
      const auto used = spatial_math::set_kernel_isa(isa);
      // -7 lies outside the cosine range, so a slot the group call never writes is noticed.
      std::vector<float> scores(c.count, -7.0f);
      vector::cosine_to_records(query, records, scores);
      std::vector<uint32_t> got;
      // Bits are compared so that a NaN score can match the expected NaN.
      for (float s : scores) got.push_back(std::bit_cast<uint32_t>(s));
      EXPECT_EQ(got, expected) << "dim " << c.dim << ", " << c.count << " records, isa " << static_cast<int>(used);
    }
  }
  // EXPECT_EQ does not leave the test on a mismatch, so this still runs and later tests get the
  // original kernel.
  spatial_math::set_kernel_isa(restore);
}

TEST(ScalarValueBytes, ShortestHeadPerKind) {
  struct Case {
    ScalarValue value;
    std::string bytes;
  };
  // Integers up to 23 fit in the first byte and 24 needs another. A negative n is stored as -1 -
  // n, so -25 carries 24 and the int64 minimum carries 2^63 - 1. A float takes the narrowest width
  // that keeps its value: 1.5 fits a half, 100000.0 is too large for one, and 0.1 needs a double.
  // Timestamps share the integer form and categoricals the string form, so the bytes alone do not
  // tell those kinds apart.
  const std::vector<Case> cases = {
      {ScalarValue::integer(0), "00"},
      {ScalarValue::integer(-1), "20"},
      {ScalarValue::integer(23), "17"},
      {ScalarValue::integer(24), "1818"},
      {ScalarValue::integer(-25), "3818"},
      {ScalarValue::integer(std::numeric_limits<int64_t>::max()), "1b7fffffffffffffff"},
      {ScalarValue::integer(std::numeric_limits<int64_t>::min()), "3b7fffffffffffffff"},
      {ScalarValue::timestamp(1000), "1903e8"},
      {ScalarValue::timestamp(-1), "20"},
      {ScalarValue::floating(1.5), "f93e00"},
      {ScalarValue::floating(0.0), "f90000"},
      {ScalarValue::floating(-0.0), "f98000"},
      {ScalarValue::floating(100000.0), "fa47c35000"},
      {ScalarValue::floating(0.1), "fb3fb999999999999a"},
      {ScalarValue::floating(std::numeric_limits<double>::infinity()), "f97c00"},
      {ScalarValue::floating(std::nan("")), "f97e00"},
      {ScalarValue::boolean(true), "f5"},
      {ScalarValue::boolean(false), "f4"},
      {ScalarValue::string("a"), "6161"},
      {ScalarValue::string(""), "60"},
      {ScalarValue::categorical("a"), "6161"},
      {ScalarValue::string(std::string(24, 'x')), "7818" + repeat("78", 24)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.to_cbor_bytes(), hex(c.bytes)) << c.value.debug();
}

TEST(ScalarValueOrder, KindsNaNAndTextOrder) {
  using SV = ScalarValue;
  const auto less = std::partial_ordering::less;
  const auto equal = std::partial_ordering::equivalent;
  const auto greater = std::partial_ordering::greater;
  const auto none = std::partial_ordering::unordered;
  const double nan = std::nan("");
  struct Case {
    SV a, b;
    std::partial_ordering expected;
  };
  // Unordered has two causes: different kinds, even with equal payloads, and a NaN operand. -0.0
  // and 0.0 compare equivalent here although their encoded bytes differ (f98000 and f90000).
  const std::vector<Case> cases = {
      {SV::integer(1), SV::timestamp(1), none},
      {SV::string("a"), SV::categorical("a"), none},
      {SV::integer(-5), SV::integer(3), less},
      {SV::timestamp(7), SV::timestamp(7), equal},
      {SV::floating(nan), SV::floating(nan), none},
      {SV::floating(nan), SV::floating(1.0), none},
      {SV::floating(2.0), SV::floating(1.0), greater},
      {SV::floating(-0.0), SV::floating(0.0), equal},
      {SV::boolean(false), SV::boolean(true), less},
      {SV::string("ab"), SV::string("abc"), less},
      {SV::string("b"), SV::string("abc"), greater},
      // Bytes compare unsigned: U+00E9 sorts after every ASCII letter.
      {SV::categorical("\xC3\xA9"), SV::categorical("z"), greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SV::partial_cmp(c.a, c.b), c.expected) << c.a.debug() << " vs " << c.b.debug();
  }
}

TEST(ScalarValueDebug, VariantNamesInOrder) {
  EXPECT_EQ(ScalarValue::floating(1.0).debug(), "Float(1.0)");
  EXPECT_EQ(ScalarValue::boolean(false).debug(), "Bool(false)");
  EXPECT_EQ(ScalarValue::integer(-3).debug(), "Int(-3)");
  EXPECT_EQ(ScalarValue::string("a").debug(), "String(\"a\")");
  EXPECT_EQ(ScalarValue::categorical("c").debug(), "Categorical(\"c\")");
  EXPECT_EQ(ScalarValue::timestamp(9).debug(), "Timestamp(9)");
  // Fixes the number behind the kind as well as its name, so renumbering the enum fails here.
  EXPECT_EQ(static_cast<int>(ScalarValue::timestamp(0).kind()), 5);
}

// CRoaring's own 64-bit portable serialization of the same set.
std::vector<uint8_t> croaring_bytes(const std::vector<uint64_t>& ids) {
  Roaring64Map map;
  for (uint64_t id : ids) map.add(id);
  // CRoaring stores 64-bit words straight into the buffer: give it an aligned one.
  std::vector<uint64_t> aligned((map.getSizeInBytes(true) + 7) / 8);
  const size_t size = map.write(reinterpret_cast<char*>(aligned.data()), true);
  std::vector<uint8_t> out(1 + size);
  // The form byte pushes the payload to offset 1, which is why the bitmap is written to the
  // aligned buffer first and then copied.
  out[0] = 0x01;
  std::memcpy(out.data() + 1, aligned.data(), size);
  return out;
}

// Sorting must come first, since std::unique removes only neighbouring duplicates.
std::vector<uint64_t> sorted_unique(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

TEST(IdList, SerializeMatchesCRoaringAndDecodesAscending) {
  std::vector<uint64_t> dense;
  // 7919 shares no factor with 20000, so the 10000 ids are all distinct. They fall in one
  // 65536-wide container, well above the 4096 values an array container may hold.
  for (uint64_t i = 0; i < 10000; ++i) dense.push_back((i * 7919) % 20000);  // bitset containers
  std::vector<uint64_t> spread;
  // i * 65537 puts i in both 16-bit halves of the low word, so each id gets a container of its
  // own. For i = 4 the id is 0x100040004.
  for (uint64_t i = 0; i < 300; ++i) spread.push_back((i % 3) << 32 | (i * 65537));  // three high halves
  const std::vector<std::vector<uint64_t>> cases = {
      {},
      {5, 1, 5, uint64_t{1} << 40},
      {std::numeric_limits<uint64_t>::max(), 0},
      {uint64_t{0xffffffff}, uint64_t{0x100000000}},
      dense,
      spread,
  };
  for (const auto& ids : cases) {
    const auto bytes = util::roaring_serialize_ids(ids);
    EXPECT_EQ(bytes, croaring_bytes(ids)) << ids.size() << " ids";
    EXPECT_EQ(id_list::decode(bytes), sorted_unique(ids)) << ids.size() << " ids";
  }
  // Repeats the second case with the answer written out, so this check does not lean on
  // sorted_unique.
  const auto example = util::roaring_serialize_ids(std::vector<uint64_t>{5, 1, 5, uint64_t{1} << 40});
  EXPECT_EQ(id_list::decode(example), (std::vector<uint64_t>{1, 5, uint64_t{1} << 40}));
}

// The encoder's result is dereferenced unchecked, so pass only values that can be encoded.
std::vector<uint8_t> cbor_of(const CborValue& v) { return *cbor::to_canonical_vec(v); }

TEST(IdList, OlderFormAndDamagedInputs) {
  using V = CborValue;
  const auto good = util::roaring_serialize_ids(std::vector<uint64_t>{1, uint64_t{1} << 33, (uint64_t{1} << 33) + 4});
  // Two high halves out of order: the layout promises ascending keys.
  std::vector<uint8_t> swapped = croaring_bytes({uint64_t{2} << 32});
  {
    const auto lower = croaring_bytes({uint64_t{1} << 32});
    // [01][count=2][key 2][bitmap][key 1][bitmap]
    swapped[1] = 2;
    // Skips the form byte and the eight count bytes, so just the key and bitmap of the second
    // entry are appended.
    swapped.insert(swapped.end(), lower.begin() + 9, lower.end());
  }
  std::vector<uint8_t> huge_count = good;
  // The count now reads as 2^64 - 1 with only two bitmaps behind it, so it cannot serve as an
  // allocation size.
  std::memset(huge_count.data() + 1, 0xff, 8);

  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> ids;
  };
  // Input starting with 0x01 is read as the bitmap layout, and a CBOR array as the older form,
  // which keeps its order and duplicates. Elements that are not unsigned integers are skipped, but
  // broken structure empties the whole list: 83 01 gives nothing, not {1}. The 2^63 element shows
  // that ids use the full unsigned range.
  const std::vector<Case> cases = {
      {"empty input", {}, {}},
      {"array with a text element", cbor_of(V::array({V::integer(3), V::text("x"), V::integer(1)})), {3, 1}},
      {"array keeps order and duplicates", cbor_of(V::array({V::integer(9), V::integer(2), V::integer(9)})), {9, 2, 9}},
      {"negative and float elements skipped", hex("83 20 f94000 1b8000000000000000"), {uint64_t{1} << 63}},
      {"map", cbor_of(V::map({{V::text("a"), V::integer(1)}})), {}},
      {"unsigned alone", cbor_of(V::integer(4)), {}},
      {"truncated array", {0x83, 0x01}, {}},
      {"indefinite array", {0x9f, 0x01, 0x02, 0xff}, {1, 2}},
      {"nesting past the limit", std::vector<uint8_t>(300, 0x81), {}},
      {"form byte only", {0x01}, {}},
      {"count cut short", {0x01, 0x00, 0x00}, {}},
      {"no bitmaps", {0x01, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
      {"count larger than the bitmaps", huge_count, {}},
      {"inner bitmap cut", std::vector<uint8_t>(good.begin(), good.end() - 1), {}},
      {"keys not ascending", swapped, {}},
      {"inner cookie damaged",
       [&] {
         auto b = good;
         // Offset 13 is the first byte of the first inner bitmap: 1 form byte, 8 count bytes and 4
         // key bytes come before it.
         b[13] ^= 0x55;
         return b;
       }(),
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(id_list::decode(c.bytes), c.ids) << c.name;
  // The same first key in order is fine, trailing bytes after the layout are not read.
  auto trailing = good;
  // One byte too many is harmless, whereas one byte too few, tested above, loses every id.
  trailing.push_back(0x00);
  EXPECT_EQ(id_list::decode(trailing), (std::vector<uint64_t>{1, uint64_t{1} << 33, (uint64_t{1} << 33) + 4}));
}

// An IdList of one inner bitmap (high half 0) whose portable bytes are given.
std::vector<uint8_t> one_inner(const std::vector<uint8_t>& inner) {
  // Form byte, a count of 1 in eight bytes, then key 0 in four. With a zero high half the decoded
  // ids equal the inner 32-bit values.
  std::vector<uint8_t> out = {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// Appends the low bytes of v, lowest first: le(out, 12346, 4) adds 3a 30 00 00. Higher bytes are
// dropped, and the byte count must not exceed 8, as a shift by 64 is undefined.
void le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST(IdList, InnerBitmapsThatContradictThemselvesReadAsEmpty) {
  // A bitset container declaring 4097 values while all 65536 bits are set:
  // the library keeps the declared count, so a copy sized by it overflows.
  std::vector<uint8_t> bitset;
  le(bitset, 12346, 4);  // cookie without runs
  le(bitset, 1, 4);      // one container
  le(bitset, 0, 2);      // key
  // 4097 is the smallest cardinality read as a bitset; at 4096 or below the same bytes would be
  // taken for an array container.
  le(bitset, 4096, 2);   // cardinality - 1
  // The header before the data is 4 + 4 + 2 + 2 + 4 = 16 bytes.
  le(bitset, 16, 4);     // offset of the container
  bitset.insert(bitset.end(), 8192, 0xff);
  EXPECT_EQ(id_list::decode(one_inner(bitset)), std::vector<uint64_t>{});
  // The same container declaring its true count reads whole.
  bitset[10] = 0xff;
  bitset[11] = 0xff;
  // Bytes 10 and 11 hold the cardinality less one, so ffff declares 65536, matching the 8192 bytes
  // of set bits.
  EXPECT_EQ(id_list::decode(one_inner(bitset)).size(), 65536u);

  // A run container whose runs overlap: values would repeat.
  std::vector<uint8_t> runs;
  le(runs, 12347, 4);  // cookie with runs, one container
  // One flag bit per container, rounded up to a byte; bit 0 marks the only container as runs.
  runs.push_back(0x01);
  le(runs, 0, 2);   // key
  // 22 values is the sum of two runs of 11, so the declared count agrees with the run lengths and
  // only the overlap is wrong.
  le(runs, 21, 2);  // cardinality - 1
  le(runs, 2, 2);   // two runs
  // Each run is a start and a length less one: (0, 10) covers 0 to 10 and (5, 10) covers 5 to 15,
  // so 5 to 10 would appear twice.
  le(runs, 0, 2);
  le(runs, 10, 2);
  le(runs, 5, 2);
  le(runs, 10, 2);
  EXPECT_EQ(id_list::decode(one_inner(runs)), std::vector<uint64_t>{});
  // Disjoint runs read in order.
  runs[runs.size() - 4] = 20;
  // The fourth byte from the end is the low byte of the second run's start, so that run now covers
  // 20 to 30 and the declared 22 values still hold.
  std::vector<uint64_t> expected;
  for (uint64_t v = 0; v <= 10; ++v) expected.push_back(v);
  for (uint64_t v = 20; v <= 30; ++v) expected.push_back(v);
  EXPECT_EQ(id_list::decode(one_inner(runs)), expected);
}

TEST(Scores, MinMaxNormalize) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> in, out;
  };
  // For {2, 4, 3} the last score is (3 - 2) / (4 - 2) = 0.5. Where there is no spread to divide
  // by, as with one item or equal scores, each result is 1; a list of nothing but NaN also gives
  // 1s.
  const std::vector<Case> cases = {
      {{}, {}}, {{2, 4, 3}, {0, 1, 0.5f}}, {{7}, {1}}, {{5, 5, 5}, {1, 1, 1}}, {{nan, nan}, {1, 1}}, {{-1, 1}, {0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<ScoredItem> items;
    // Ids fall while the index rises, so a result reordered by id or by score would fail the
    // checks below.
    for (size_t i = 0; i < c.in.size(); ++i) items.push_back({100 - i, c.in[i]});
    const auto out = scores::min_max_normalize(items);
    // Must stop the test on a mismatch, because the loop below indexes c.out by the size of out.
    ASSERT_EQ(out.size(), c.out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].id, 100 - i);
      EXPECT_FLOAT_EQ(out[i].score, c.out[i]) << i;
    }
  }
  // A NaN score is left out of the extremes and stays NaN itself.
  const std::vector<ScoredItem> mixed = {{1, 2.0f}, {2, nan}, {3, 6.0f}};
  // The extremes are 2 and 6, so the outer items map to 0 and 1. Unlike in the list of only NaN,
  // the NaN here is not turned into 1.
  const auto out = scores::min_max_normalize(mixed);
  EXPECT_FLOAT_EQ(out[0].score, 0.0f);
  EXPECT_TRUE(std::isnan(out[1].score));
  EXPECT_FLOAT_EQ(out[2].score, 1.0f);
}

}  // namespace codec_test
}  // namespace kelvora
