/*
 * Checks the binary layout of a vector storage object: a 128-byte big-endian header followed by
 * records of one fixed size. Records are encoded, the header bytes are inspected at their offsets,
 * and the object is decoded back into slices that share its buffer. The remaining tests fix the
 * limits of the size and offset arithmetic, the order in which encoder and decoder report faults,
 * and the error texts. Header faults are produced by patching a valid object, so those tests
 * depend on the field offsets.
 */
#include "protocol/vector/vector_storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/endian.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace vector_storage_test {

using E = VectorStorageError;

// Held in 64 bits so that products such as kU32Max * kU32Max are computed without wrapping.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
// 28 characters, so 4 NUL bytes of padding remain in the 32-byte modality field. The header
// refusal test places its bad byte in that padding.
const std::string kModality = "embedding.f32.dim=3.bucketed";

std::vector<uint8_t> f32s(std::initializer_list<float> values) {
  std::vector<uint8_t> out;
  for (float v : values) put_f32_le(out, v);
  return out;
}

Result<std::vector<uint8_t>, E> encode(std::string_view modality, uint32_t record_size,
                                       const std::vector<std::vector<uint8_t>>& records) {
  // The views borrow from records, which must outlive the encode call.
  std::vector<ByteView> views(records.begin(), records.end());
  return VectorStorage::encode(modality, record_size, views);
}

TEST(VectorStorage, RoundTrips) {
  struct Case {
    std::string name;
    std::string modality;
    uint32_t record_size;
    std::vector<std::vector<uint8_t>> records;
    std::string expected_modality;
  };
  // In the longer modality the byte 0x80 sits at index 33, past the cut at 32. Encoding succeeds,
  // so the ASCII check concerns the bytes that are kept.
  const std::string m32(32, 'v');
  const Case cases[] = {
      {"no records", kModality, 12, {}, kModality},
      {"vectors", kModality, 12, {f32s({1, 2, 3}), f32s({-1, 0.5f, 1e-30f}), f32s({1, 2, 3})}, kModality},
      {"one-byte records", kModality, 1, {{0}, {255}, {7}}, kModality},
      {"32-byte modality fills the field", m32, 2, {{1, 2}}, m32},
      {"longer modality is cut to 32 bytes", m32 + "x\x80", 2, {{1, 2}}, m32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes(encode(c.modality, c.record_size, c.records).value());
    // Three 12-byte records give 128 + 36 = 164; with no records the object is the header alone.
    const uint64_t expected_len = 128 + c.records.size() * c.record_size;
    EXPECT_EQ(bytes.size(), expected_len);
    EXPECT_EQ(VectorStorage::encoded_len(c.record_size, c.records.size()).value(), expected_len);
    // The fixed header: magic, version, sizes, NUL-padded modality, zeros.
    EXPECT_EQ(test::to_hex(bytes.view().first(8)), "5653545500000001");
    EXPECT_EQ(load_be<uint32_t>(bytes.data() + 8), c.record_size);
    EXPECT_EQ(load_be<uint32_t>(bytes.data() + 12), c.records.size());
    EXPECT_EQ(std::string(bytes.as_string_view().substr(16, c.expected_modality.size())), c.expected_modality);
    for (size_t i = 16 + c.expected_modality.size(); i < 128; ++i) EXPECT_EQ(bytes[i], 0) << i;

    const VectorStorageHeader header{c.expected_modality, c.record_size, static_cast<uint32_t>(c.records.size())};
    // Needs the header bytes and the object's total size, not the records, so an object can be
    // checked before its body is read.
    EXPECT_EQ(VectorStorage::parse_header(bytes.view().first(128), bytes.size()).value(), header);
    const VectorStorage vs = VectorStorage::decode(bytes).value();
    EXPECT_EQ(vs.modality, c.expected_modality);
    EXPECT_EQ(vs.record_size, c.record_size);
    ASSERT_EQ(vs.records.size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(vs.records[i].to_vec(), c.records[i]) << i;
      // Decoding must not copy: a record is a view into the object's own buffer.
      EXPECT_TRUE(vs.records[i].shares_storage_with(bytes));
      const auto [start, end] = header.record_range(i).value();
      EXPECT_EQ(start, 128 + i * c.record_size);
      EXPECT_EQ(bytes.slice(start, end), vs.records[i]);
    }
    // The index equal to the count is the first invalid one; with no records that is already index
    // 0.
    EXPECT_EQ(header.record_range(c.records.size()).error(),
              E(E::RecordIndexOutOfRange{c.records.size(), c.records.size()}));
  }
}

// Record ranges from an ordinal and a 64-bit record size, up to the last
// byte offset and one past it on either sum.
TEST(VectorStorage, RecordRangeChecksBothSums) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  using Range = std::pair<uint64_t, uint64_t>;
  struct Case {
    uint32_t ordinal;
    uint64_t record_size;
    Result<Range, RecordRangeOverflow> expected;
  };
  using At = RecordRangeOverflow::At;
  // A range starts at 128 + ordinal × size and ends one size later: ordinal 3 at 12 bytes gives
  // 164 to 176. Size 0 is not refused here and gives an empty range. The error names the sum that
  // failed, and its last field is the start offset, or 0 when the start itself overflowed. With
  // size 2^64 - 128, ordinal 1 fails at the start, while ordinal 0 starts at 128 and fails at the
  // end.
  const std::vector<Case> cases = {
      {0, 12, Range{128, 140}},
      {3, 12, Range{164, 176}},
      {0, 0, Range{128, 128}},
      {static_cast<uint32_t>(kU32Max), kU32Max, Range{128 + kU32Max * kU32Max, 128 + kU32Max * kU32Max + kU32Max}},
      // The largest 32-bit dimension: 4 x dim bytes a record.
      {static_cast<uint32_t>(kU32Max), 4 * kU32Max,
       std::unexpected(RecordRangeOverflow{At::Ordinal, static_cast<uint32_t>(kU32Max), 4 * kU32Max, 0})},
      // 128 + ordinal x size lands on 2^64 - 1 exactly; the end passes it.
      {1, kMax - 128, std::unexpected(RecordRangeOverflow{At::End, 1, kMax - 128, kMax})},
      {1, kMax - 127, std::unexpected(RecordRangeOverflow{At::Ordinal, 1, kMax - 127, 0})},
      {2, uint64_t{1} << 63, std::unexpected(RecordRangeOverflow{At::Ordinal, 2, uint64_t{1} << 63, 0})},
      {0, kMax - 128, Range{128, kMax}},
      {0, kMax - 127, std::unexpected(RecordRangeOverflow{At::End, 0, kMax - 127, 128})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VectorStorage::record_range(c.ordinal, c.record_size), c.expected) << c.ordinal << " " << c.record_size;
  }
  EXPECT_EQ(RecordRangeOverflow({At::Ordinal, 7, 16, 0}).display(),
            "record ordinal 7 at 16 bytes overflows a byte offset");
  EXPECT_EQ(RecordRangeOverflow({At::End, 1, 20, 148}).display(),
            "record at offset 148 of 20 bytes overflows a byte offset");
}

TEST(VectorStorage, EncodeRefusalsInOrder) {
  struct Case {
    std::string name;
    std::string modality;
    uint32_t record_size;
    std::vector<std::vector<uint8_t>> records;
    E expected;
    std::string display;
  };
  // Rows with two faults fix the order: record_size, then record lengths, then the modality. The
  // 13-byte record is reported although the modality "\xff" is bad too. For the non-ASCII text the
  // position is that of the first offending byte.
  const Case cases[] = {
      {"record_size 0", kModality, 0, {}, E::zero_record_size(), "record_size must be \u2265 1, got 0"},
      {"record_size 0 before record lengths", kModality, 0, {{1}}, E::zero_record_size(),
       "record_size must be \u2265 1, got 0"},
      {"record one byte long, before the modality", "\xff", 12, {f32s({1, 2, 3}), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
       E::RecordLengthMismatch{1, 13, 12}, "record at index 1: length 13 doesn't match record_size 12"},
      {"non-ASCII modality", "ab\xc3\xa9", 1, {{1}}, E::NonAsciiModalityInput{2},
       "modality string contains non-ASCII byte at position 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encode(c.modality, c.record_size, c.records);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

// record_count is stored in 32 bits: the encoder sizes its buffer through
// encoded_len, which refuses a count that would be written wrapped.
TEST(VectorStorage, RecordCountBeyond32BitsIsRefused) {
  EXPECT_EQ(VectorStorage::encoded_len(kU32Max, kU32Max).value(), 128 + kU32Max * kU32Max);
  // The first count times 4 is 2^34, which fits easily in 64 bits, so the refusal comes from the
  // 32-bit count limit. Stored in the header, that count would wrap to 0.
  for (uint64_t count : {kU32Max + 1, std::numeric_limits<uint64_t>::max()}) {
    auto r = VectorStorage::encoded_len(4, count);
    ASSERT_FALSE(r.has_value()) << count;
    EXPECT_EQ(r.error(), E(E::EncodedLengthOverflow{count, 4}));
  }
  EXPECT_EQ(VectorStorage::encoded_len(4, kU32Max + 1).error().display(),
            "encoded VS length overflows: 4294967296 records \u00d7 4 bytes");
}

// Every header fault at once, repaired in the order the checks run: each
// refusal is seen while every later fault is still present.
TEST(VectorStorage, HeaderRefusalsInOrder) {
  const std::vector<uint8_t> valid = encode(kModality, 12, {f32s({1, 2, 3}), f32s({4, 5, 6})}).value();
  ASSERT_EQ(valid.size(), 152u);

  // The total size passed is the true 152, so the fault is the 127-byte header slice itself.
  auto short_head = VectorStorage::parse_header(ByteView(valid).first(127), valid.size());
  EXPECT_EQ(short_head.error(), E(E::HeaderTooShort{128, 127}));
  EXPECT_EQ(short_head.error().display(), "buffer too short for VS header: need 128 bytes, got 127");

  std::vector<uint8_t> b = valid;
  b[0] = 'X';
  store_be<uint32_t>(b.data() + 4, 0);
  store_be<uint32_t>(b.data() + 8, 0);
  // The last byte of the modality field is padding in the valid object, so the ASCII check has to
  // cover the whole field and not stop at the first NUL.
  b[16 + 31] = 0xff;
  b.pop_back();
  struct Step {
    E expected;
    std::string display;
    std::function<void()> repair;
  };
  // The order of the rows is the order of the checks. A repair must undo just its own fault, or
  // the next row would not meet the error it expects.
  const Step steps[] = {
      {E::BadMagic{{86, 83, 84, 85}, {88, 83, 84, 85}}, "bad VS magic: expected [86, 83, 84, 85], got [88, 83, 84, 85]",
       [&] { b[0] = 'V'; }},
      {E::UnsupportedVersion{1, 0}, "unsupported VS version: expected 1, got 0",
       [&] { store_be<uint32_t>(b.data() + 4, 1); }},
      {E::zero_record_size(), "record_size must be \u2265 1, got 0", [&] { store_be<uint32_t>(b.data() + 8, 12); }},
      {E::NonAsciiModality{31}, "non-ASCII byte in modality field at offset 31", [&] { b[16 + 31] = 0; }},
      {E::SizeMismatch{2, 12, 152, 151},
       "size mismatch: header says 2 records \u00d7 12 bytes + 128 header = 152, but buffer is 151 bytes",
       [&] { b.push_back(valid.back()); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.display);
    auto r = VectorStorage::decode(Bytes::copy_from(b));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), s.expected);
    EXPECT_EQ(r.error().display(), s.display);
    s.repair();
  }
  // Confirms that the repairs undid the damage completely, so the final success is for the
  // original bytes.
  EXPECT_EQ(b, valid);
  EXPECT_TRUE(VectorStorage::decode(Bytes::copy_from(b)).has_value());
}

// The declared size is computed in 64 bits: a count whose 32-bit product
// would wrap to the object's length is still refused.
TEST(VectorStorage, DeclaredSizeMustMatchTheObject) {
  const std::vector<uint8_t> valid = encode(kModality, 16, {std::vector<uint8_t>(16, 1), std::vector<uint8_t>(16, 2)}).value();
  struct Case {
    uint32_t record_size;
    uint32_t record_count;
    uint64_t expected_total;
  };
  // The object has 160 bytes. In the second row 16 × 0x10000002 is 0x100000020, which cut to 32
  // bits is 32, and 128 + 32 would match 160 by accident; in 64 bits it does not.
  const Case cases[] = {
      {16, 3, 176},
      {16, 0x10000002u, 128 + uint64_t{16} * 0x10000002u},
      {static_cast<uint32_t>(kU32Max), static_cast<uint32_t>(kU32Max), 128 + kU32Max * kU32Max},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = valid;
    store_be<uint32_t>(b.data() + 8, c.record_size);
    store_be<uint32_t>(b.data() + 12, c.record_count);
    auto r = VectorStorage::parse_header(ByteView(b).first(128), b.size());
    ASSERT_FALSE(r.has_value()) << c.record_count;
    EXPECT_EQ(r.error(), E(E::SizeMismatch{c.record_count, c.record_size, c.expected_total, 160}));
  }
}

TEST(VectorStorageError, DebugAndDisplayTexts) {
  struct Case {
    E error;
    std::string debug;
    std::string display;
  };
  const Case cases[] = {
      {E::zero_record_size(), "ZeroRecordSize", "record_size must be \u2265 1, got 0"},
      {E::BadMagic{{86, 83, 84, 85}, {0, 0, 0, 0}}, "BadMagic { expected: [86, 83, 84, 85], actual: [0, 0, 0, 0] }",
       "bad VS magic: expected [86, 83, 84, 85], got [0, 0, 0, 0]"},
      {E::LayoutOverflow{3, 4}, "LayoutOverflow { record_count: 3, record_size: 4 }",
       "layout overflow: 128 header + 3 records \u00d7 4 bytes exceeds u64"},
      {E::RecordIndexOutOfRange{5, 2}, "RecordIndexOutOfRange { idx: 5, count: 2 }",
       "record index 5 out of range (record_count = 2)"},
      {E::RecordLengthMismatch{1, 13, 12}, "RecordLengthMismatch { idx: 1, len: 13, record_size: 12 }",
       "record at index 1: length 13 doesn't match record_size 12"},
      {E::EncodedLengthOverflow{4294967296, 4}, "EncodedLengthOverflow { record_count: 4294967296, record_size: 4 }",
       "encoded VS length overflows: 4294967296 records \u00d7 4 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.display(), c.display);
  }
  EXPECT_EQ(E::zero_record_size().kind(), E::Kind::ZeroRecordSize);
  EXPECT_EQ(E(E::SizeMismatch{}).kind(), E::Kind::SizeMismatch);
  // Asking for the payload of another kind gives null.
  EXPECT_EQ(E::zero_record_size().get<E::SizeMismatch>(), nullptr);
}

}  // namespace vector_storage_test
}  // namespace kelvora
