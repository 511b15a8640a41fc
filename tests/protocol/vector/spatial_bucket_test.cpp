/*
 * Encodes spatial buckets from lists of records, pins their exact bytes and decodes them back,
 * then hands the codec faulty input to see which refusal it gives. Buckets from the local encode()
 * helper carry H(1) as their index hash, and the round trip expects that hash in the decoded
 * header. The damaged fixtures patch fixed offsets: record_size at 8, record_count at 12,
 * header_size at 16, index hash at 20, modality at 53, mode_flag at 85, compressor hash at 86.
 * Those numbers have to change together with the layout.
 */
#include "protocol/vector/spatial_bucket.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/endian.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace spatial_bucket_test {

using E = SpatialBucketError;
using test::from_hex;
using test::to_hex;

// Held in 64 bits although the value fits in 32, so that kU32Max + 1 and kU32Max * kU32Max below
// are computed without wrapping.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
// At 28 characters this is four short of the 32-byte modality field, so the encoded header ends
// the field with four NUL bytes that decoding has to strip again.
const std::string kModality = "embedding.f32.dim=2.bucketed";

// Gives a repeatable hash that differs by number. H(1) stands for the index and H(9) for the
// compressor, so a header that mixed up the two fields would fail the comparison.
Multihash H(int i) { return Multihash::hash_bytes(as_bytes("object " + std::to_string(i))); }

// Tag 0x1e and the digest bytes 1, 2, ..., 32.
Multihash counting_hash() {
  std::vector<uint8_t> raw{0x1e};
  // Ascending, distinct bytes make a shifted, reversed or truncated copy of the digest visible in
  // the byte-for-byte comparison.
  for (uint8_t b = 1; b <= 32; ++b) raw.push_back(b);
  return Multihash::from_bytes(raw).value();
}

// Packs floats as payload bytes, four little-endian bytes per value. Two floats make 8 bytes, the
// payload length that record_size 16 requires once the 8-byte anchor is taken off.
std::vector<uint8_t> f32s(std::initializer_list<float> values) {
  std::vector<uint8_t> out;
  for (float v : values) put_f32_le(out, v);
  return out;
}

// For valid input: the result is unwrapped with value(), so tests that expect a refusal call
// SpatialBucket::encode themselves.
std::vector<uint8_t> encode(std::string_view modality, uint32_t record_size, const std::optional<Multihash>& compressor,
                            const std::vector<std::pair<std::vector<uint8_t>, uint64_t>>& records) {
  std::vector<BucketRecordInput> in;
  for (const auto& [payload, anchor] : records) in.emplace_back(payload, anchor);
  return SpatialBucket::encode(modality, record_size, H(1), compressor, in).value();
}

// The bucket of one 2-dimensional record, [1.0, -2.5] at anchor
// 1700000000000000000, under the counting SpatialIndex hash.
const char* const kExampleHex =
    "56425555 00000001 00000010 00000001 000000a0"                          // magic, version, sizes, count
    "1e 0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"  // spatial_index_hash
    "656d62656464696e672e6633322e64696d3d322e6275636b65746564 00000000"    // modality, NUL padded
    "00"                                                                    // mode_flag Inline
    "0000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000"  // padding to 160
    "17979cfe362a0000 0000803f 000020c0";                                    // anchor, payload

// Pins the format in both directions: encoding must give the hand-laid hex, and decoding the same
// bytes must give back the header and the record. The anchor is stored big-endian while the
// payload floats are little-endian, so the two halves of the record read in opposite byte order.
TEST(SpatialBucket, ExampleBucketByteForByte) {
  const std::vector<uint8_t> payload = f32s({1.0f, -2.5f});
  const BucketRecordInput record{payload, 1700000000000000000ull};
  auto bytes = SpatialBucket::encode(kModality, 16, counting_hash(), std::nullopt, std::span(&record, 1)).value();
  // 160 header bytes, 8 anchor bytes and 8 payload bytes. Stopping here on a wrong length keeps
  // the fixed offsets used below inside the buffer.
  ASSERT_EQ(bytes.size(), 176u);
  EXPECT_EQ(to_hex(bytes), to_hex(from_hex(kExampleHex)));
  // Digest as printed by b3sum for these 176 bytes.
  const Multihash address = Multihash::hash_bytes(bytes);
  EXPECT_EQ(address.algorithm_tag(), 0x1e);
  EXPECT_EQ(to_hex(address.digest()), "03ddf66ed4c71b0036b57610aaf3199f31d3d65dcefcc24efcf156151818fd0d");

  // The vector is given up here, after its length, hex and hash have been checked; later lines use
  // stored alone.
  const Bytes stored(std::move(bytes));
  const SpatialBucket bucket = SpatialBucket::decode(stored).value();
  EXPECT_EQ(bucket.header, (SpatialBucketHeader{kModality, 160, 16, 1, counting_hash(), std::nullopt}));
  ASSERT_EQ(bucket.records.size(), 1u);
  EXPECT_EQ(bucket.records[0].time_anchor, 1700000000000000000ull);
  EXPECT_EQ(bucket.records[0].payload.to_vec(), payload);
  // The payload is read in place.
  EXPECT_TRUE(bucket.records[0].payload.shares_storage_with(stored));
  // Offset 168 is the 160-byte header plus the 8-byte anchor of record 0.
  EXPECT_EQ(bucket.records[0].payload.data(), stored.data() + 168);
}

// Takes each case through encode, encoded_len, decode, single-record ranges, a header-only parse
// and encode_from_parts, and requires all of them to agree on the same bucket.
TEST(SpatialBucket, RoundTrips) {
  struct Case {
    std::string name;
    std::string modality;
    uint32_t record_size;
    std::optional<Multihash> compressor;
    std::vector<std::pair<std::vector<uint8_t>, uint64_t>> records;
    // Worked out by hand in the table: 160 header bytes, or 200 when a compressor hash is present,
    // plus record count times record_size. Four records of 16 bytes without a compressor give 160
    // + 64 = 224.
    uint64_t expected_len;
    std::string expected_modality;
  };
  // Exactly fills the field and leaves no room for a NUL, so the decoder has to accept a modality
  // without a terminator.
  const std::string m32(32, 'm');
  // Record size 8 leaves an empty payload, so a record can be a bare anchor. Order and duplicates
  // are data: anchors 9, 2, 9 come back unsorted. The payload with -0.0f is compared as bytes,
  // which keeps its sign bit. In the case with the longer modality the 0xff byte lies past the cut
  // at 32, so it is dropped and causes no ASCII refusal.
  const Case cases[] = {
      {"no records", kModality, 16, std::nullopt, {}, 160, kModality},
      {"no records, compressed", kModality, 12, H(9), {}, 200, kModality},
      {"anchors only", kModality, 8, std::nullopt, {{{}, 5}, {{}, 0}, {{}, 5}}, 160 + 3 * 8, kModality},
      {"stored order and repeated anchors kept",
       kModality,
       16,
       std::nullopt,
       {{f32s({1, 2}), 9}, {f32s({3, 4}), 2}, {f32s({5, 6}), 9}, {f32s({-0.0f, 7}), std::numeric_limits<uint64_t>::max()}},
       160 + 4 * 16,
       kModality},
      {"compressed codes", kModality, 8 + 3, H(9), {{{1, 2, 3}, 1}, {{4, 5, 6}, 2}}, 200 + 2 * 11, kModality},
      {"32-byte modality fills the field", m32, 9, std::nullopt, {{{0xff}, 1}}, 160 + 9, m32},
      {"longer modality is cut to 32 bytes", m32 + "tail\xff", 9, std::nullopt, {{{0}, 1}}, 160 + 9, m32},
      {"empty modality", "", 9, std::nullopt, {{{0}, 1}}, 160 + 9, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes(encode(c.modality, c.record_size, c.compressor, c.records));
    EXPECT_EQ(bytes.size(), c.expected_len);
    // encoded_len predicts the size from record size, count and the presence of a compressor,
    // without seeing the records. It has to match what the encoder really produced.
    EXPECT_EQ(SpatialBucket::encoded_len(c.record_size, c.records.size(), c.compressor.has_value()).value(),
              c.expected_len);
    const SpatialBucket bucket = SpatialBucket::decode(bytes).value();
    const SpatialBucketHeader expected_header{c.expected_modality,
                                              c.compressor ? 200u : 160u,
                                              c.record_size,
                                              static_cast<uint32_t>(c.records.size()),
                                              H(1),
                                              c.compressor};
    EXPECT_EQ(bucket.header, expected_header);
    // An assertion, since the loop below indexes bucket.records by the input's count.
    ASSERT_EQ(bucket.records.size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(bucket.records[i].time_anchor, c.records[i].second) << i;
      EXPECT_EQ(bucket.records[i].payload.to_vec(), c.records[i].first) << i;
      // A ranged read of record i gives the same record.
      const auto [start, end] = bucket.header.record_range(i).value();
      // The range holds absolute offsets into the object. With a 160-byte header and 16-byte
      // records, record 1 spans 176 to 192, and its first 8 bytes are the big-endian anchor.
      EXPECT_EQ(load_be<uint64_t>(bytes.data() + start), c.records[i].second);
      // slice takes a start and an exclusive end, not a length: for record 1 above that is 184 to
      // 192. For records of size 8 both are equal and the payload is empty.
      EXPECT_EQ(bytes.slice(start + 8, end), bucket.records[i].payload);
    }
    // The header alone (a ranged read of its bytes) parses against the
    // object's length.
    const auto head = bytes.view().first(expected_header.header_size);
    EXPECT_EQ(SpatialBucket::parse_header(head, bytes.size()).value(), expected_header);
    // The count itself is the first index out of range, so with no records even index 0 is
    // refused.
    EXPECT_EQ(bucket.header.record_range(c.records.size()).error(),
              E(E::RecordIndexOutOfRange{c.records.size(), c.records.size()}));
    // encode_from_parts forwards the same arguments.
    SpatialBucketParts parts{c.modality, c.record_size, H(1), c.compressor, {}};
    for (const auto& [payload, anchor] : c.records) parts.records.emplace_back(payload, anchor);
    EXPECT_EQ(SpatialBucket::encode_from_parts(parts).value(), bytes.to_vec());
  }
}

// The encoder checks record_size first, then the payload lengths, then the modality. Some cases
// carry a second, later fault to show that the earlier check decides.
TEST(SpatialBucket, EncodeRefusalsInOrder) {
  struct Case {
    std::string name;
    std::string modality;
    uint32_t record_size;
    std::vector<std::pair<std::vector<uint8_t>, uint64_t>> records;
    E expected;
    std::string display;
  };
  // In the third case record_size 16 asks for 8 payload bytes. Record 1 has 7 and is reported,
  // although record 2 is also wrong and the modality has a bad byte at position 3. Positions and
  // record indexes count from zero, so byte 31 is the last one the field can hold. The literal
  // with \x80 is split in two because the letters "edd" after it would be read as more hex digits
  // of the escape.
  const Case cases[] = {
      {"record_size 7", kModality, 7, {}, E::RecordSizeTooSmall{7},
       "record_size 7 too small (must be \u2265 8 to hold time_anchor)"},
      {"record_size 7 before payload lengths", kModality, 7, {{{1}, 1}}, E::RecordSizeTooSmall{7},
       "record_size 7 too small (must be \u2265 8 to hold time_anchor)"},
      {"second payload one byte short, before the modality", "emb\xc3\xa9", 16,
       {{f32s({1, 2}), 1}, {{1, 2, 3, 4, 5, 6, 7}, 2}, {{}, 3}}, E::VectorLengthMismatch{1, 7, 8},
       "record at index 1: vector length 7 doesn't match record_size - 8 = 8"},
      {"payload one byte long", kModality, 9, {{{1, 2}, 1}}, E::VectorLengthMismatch{0, 2, 1},
       "record at index 0: vector length 2 doesn't match record_size - 8 = 1"},
      {"non-ASCII modality", "emb\x80" "edding", 16, {{f32s({1, 2}), 1}}, E::NonAsciiModalityInput{3},
       "modality string contains non-ASCII byte at position 3"},
      {"non-ASCII at byte 31", std::string(31, 'a').append("\xff"), 8, {}, E::NonAsciiModalityInput{31},
       "modality string contains non-ASCII byte at position 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BucketRecordInput> in;
    for (const auto& [payload, anchor] : c.records) in.emplace_back(payload, anchor);
    auto r = SpatialBucket::encode(c.modality, c.record_size, H(1), std::nullopt, in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

// record_count is stored in 32 bits: the encoder sizes its buffer through
// encoded_len, which refuses a count that would be written wrapped.
TEST(SpatialBucket, RecordCountBeyond32BitsIsRefused) {
  // The largest count that fits the stored field is accepted, and the sum is formed in 64 bits.
  EXPECT_EQ(SpatialBucket::encoded_len(8, kU32Max, false).value(), 160 + 8 * kU32Max);
  // Both factors at their maximum give 2^64 - 2^33 + 1, which still leaves room for the 200-byte
  // header. A count that fits in 32 bits therefore cannot overflow the 64-bit length.
  EXPECT_EQ(SpatialBucket::encoded_len(kU32Max, kU32Max, true).value(), 200 + kU32Max * kU32Max);
  // Cut to 32 bits, the first two counts would be stored as 0 and the last as 4294967295, each a
  // plausible but false record count.
  for (uint64_t count : {kU32Max + 1, uint64_t{1} << 40, std::numeric_limits<uint64_t>::max()}) {
    auto r = SpatialBucket::encoded_len(8, count, false);
    ASSERT_FALSE(r.has_value()) << count;
    EXPECT_EQ(r.error(), E(E::EncodedLengthOverflow{8, count}));
  }
  EXPECT_EQ(SpatialBucket::encoded_len(16, kU32Max + 1, true).error().display(),
            "encoded bucket length overflows: 4294967296 records \u00d7 16 bytes");
}

// Header checks run in a fixed order and the first failing one decides. The
// fixture starts with one fault for every check and repairs them in that
// order, so each refusal is seen while every later fault is still present.
TEST(SpatialBucket, HeaderRefusalsInOrder) {
  // The compressor hash is present so that its check can fail too. Header 200 plus one record of
  // 16 gives 216 bytes.
  const std::vector<uint8_t> valid = encode(kModality, 16, H(9), {{f32s({1, 2}), 7}});
  ASSERT_EQ(valid.size(), 216u);

  // Fewer than 160 bytes.
  auto short_head = SpatialBucket::parse_header(ByteView(valid).first(159), valid.size());
  EXPECT_EQ(short_head.error(), E(E::HeaderTooShort{160, 159}));
  EXPECT_EQ(short_head.error().display(), "buffer too short for bucket header: need 160 bytes, got 159");
  EXPECT_EQ(SpatialBucket::decode(Bytes()).error(), E(E::HeaderTooShort{160, 0}));

  // Damage goes into a copy; valid stays whole as the source for repairs and for the final
  // comparison.
  std::vector<uint8_t> b = valid;
  b.resize(180);  // header_size 200 with only 180 bytes
  std::fill_n(b.begin(), 4, 0);
  store_be<uint32_t>(b.data() + 4, 2);
  b[85] = 7;
  // 180 is neither of the two header sizes, 160 and 200, and it equals the cut length, so the
  // refusal comes from the value itself and not from a lack of bytes.
  store_be<uint32_t>(b.data() + 16, 180);
  store_be<uint32_t>(b.data() + 8, 7);
  b[20] = 0x1f;
  b[53 + 5] = 0x80;
  b[86] = 0x00;

  const std::string tag_text = " (Kelvora v0 expects 0x1e for BLAKE3-256)";
  // Pairs a refusal with the change to b that removes its cause. The lambdas capture b by
  // reference, so repairs add up from one step to the next.
  struct Step {
    E expected;
    std::string display;
    std::function<void()> repair;
  };
  // The order of this table is the order of the decoder's checks. The mode byte takes two repairs:
  // 7 is unknown, while 1 is a known mode that this parser refuses as Reference. An odd
  // header_size is reported against 160, and once it reads 200 the same buffer is too short for
  // it.
  const Step steps[] = {
      {E::BadMagic{{86, 66, 85, 85}, {0, 0, 0, 0}}, "bad bucket magic: expected [86, 66, 85, 85], got [0, 0, 0, 0]",
       [&] { std::copy_n(valid.begin(), 4, b.begin()); }},
      {E::UnsupportedVersion{1, 2}, "unsupported bucket version: expected 1, got 2",
       [&] { store_be<uint32_t>(b.data() + 4, 1); }},
      {E::UnknownMode{7}, "unknown bucket mode_flag 7 (expected 0=inline or 1=reference)", [&] { b[85] = 1; }},
      {E::ModeMismatch{BucketRecordMode::Reference, BucketRecordMode::Inline},
       "bucket mode mismatch: bytes are Reference, parser expected Inline", [&] { b[85] = 0; }},
      {E::UnexpectedHeaderSize{160, 180}, "unexpected header_size: expected 160, got 180",
       [&] { store_be<uint32_t>(b.data() + 16, 200); }},
      {E::HeaderTooShort{200, 180}, "buffer too short for bucket header: need 200 bytes, got 180",
       [&] {
         // Puts back the 36 bytes cut off earlier and adds one more, giving 217. The surplus byte
         // keeps the size check failing until the last step removes it.
         b.insert(b.end(), valid.begin() + 180, valid.end());
         b.push_back(0);  // one byte past the records
       }},
      {E::RecordSizeTooSmall{7}, "record_size 7 too small (must be \u2265 8 to hold time_anchor)",
       [&] { store_be<uint32_t>(b.data() + 8, 16); }},
      {E::BadSpatialIndexHash{"unknown multihash algorithm tag: 0x1f" + tag_text},
       "malformed spatial_index_hash: unknown multihash algorithm tag: 0x1f" + tag_text, [&] { b[20] = 0x1e; }},
      {E::NonAsciiModality{5}, "non-ASCII byte in modality field at offset 5", [&] { b[53 + 5] = valid[53 + 5]; }},
      {E::BadSpatialIndexHash{"vector_compressor_hash: unknown multihash algorithm tag: 0x00" + tag_text},
       "malformed spatial_index_hash: vector_compressor_hash: unknown multihash algorithm tag: 0x00" + tag_text,
       [&] { b[86] = 0x1e; }},
      {E::SizeMismatch{1, 16, 216, 217},
       "size mismatch: header and 1 records \u00d7 16 bytes imply 216 total bytes, but buffer is 217 bytes",
       [&] { b.pop_back(); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.display);
    auto r = SpatialBucket::decode(Bytes::copy_from(b));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), s.expected);
    EXPECT_EQ(r.error().display(), s.display);
    // Repairing after the checks means that the next round meets one fault fewer and must stop at
    // the following check.
    s.repair();
  }
  // Equality with the untouched bucket shows that the steps undid all the damage.
  EXPECT_EQ(b, valid);
  EXPECT_TRUE(SpatialBucket::decode(Bytes::copy_from(b)).has_value());
}

// The declared size is checked in 64 bits against the real length before any
// record is read, whatever the header claims.
TEST(SpatialBucket, DeclaredSizeMustMatchTheObject) {
  // Two records of 16 bytes behind a 160-byte header make 192 bytes, the length the cases below
  // vary around.
  const std::vector<uint8_t> valid = encode(kModality, 16, std::nullopt, {{f32s({1, 2}), 7}, {f32s({3, 4}), 8}});
  struct Case {
    std::string name;
    uint32_t record_size;
    uint32_t record_count;
    size_t len;
    uint64_t expected_total;
  };
  const uint64_t huge = 160 + kU32Max * kU32Max;  // 2^64 - 2^33 + 161, no wrap
  // In the wrapping case 16 × 0x10000002 is 0x100000020. Its low 32 bits are 32, and 160 + 32
  // equals the real length of 192, so arithmetic in 32 bits would accept the bucket.
  const Case cases[] = {
      {"one byte longer", 16, 2, 193, 192},
      {"one record more than the bytes hold", 16, 3, 192, 208},
      {"one byte shorter", 16, 2, 191, 192},
      {"count and size at their maxima", static_cast<uint32_t>(kU32Max), static_cast<uint32_t>(kU32Max), 192, huge},
      {"count whose 32-bit product wraps to the length", 16, 0x10000002u, 192, 160 + uint64_t{16} * 0x10000002u},
      {"no records but record bytes", 16, 0, 192, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = valid;
    // Shortens the buffer or pads it with zero bytes. Of the header, just record_size and
    // record_count are patched afterwards, so the checks before the size check still pass.
    b.resize(c.len);
    store_be<uint32_t>(b.data() + 8, c.record_size);
    store_be<uint32_t>(b.data() + 12, c.record_count);
    auto r = SpatialBucket::decode(Bytes::copy_from(b));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), E(E::SizeMismatch{c.record_count, c.record_size, c.expected_total, c.len}));
    // A ranged read of the header alone is checked against the whole length.
    EXPECT_EQ(SpatialBucket::parse_header(ByteView(b).first(160), c.len).error(), r.error());
  }
}

// Builds errors directly, which also covers kinds that the codec tests above do not produce, such
// as LayoutOverflow and LineageMismatch. Debug text escapes quotes inside strings; display text
// prints them as they are.
TEST(SpatialBucketError, DebugAndDisplayTexts) {
  struct Case {
    E error;
    std::string debug;
    std::string display;
  };
  const Case cases[] = {
      {E::ModeMismatch{BucketRecordMode::Inline, BucketRecordMode::Reference},
       "ModeMismatch { actual: Inline, expected: Reference }",
       "bucket mode mismatch: bytes are Inline, parser expected Reference"},
      {E::BadMagic{{86, 66, 85, 85}, {0, 0, 0, 0}}, "BadMagic { expected: [86, 66, 85, 85], actual: [0, 0, 0, 0] }",
       "bad bucket magic: expected [86, 66, 85, 85], got [0, 0, 0, 0]"},
      {E::UnknownMode{200}, "UnknownMode(200)", "unknown bucket mode_flag 200 (expected 0=inline or 1=reference)"},
      {E::BadSpatialIndexHash{"a \"b\""}, "BadSpatialIndexHash(\"a \\\"b\\\"\")", "malformed spatial_index_hash: a \"b\""},
      {E::SizeMismatch{1, 16, 176, 177},
       "SizeMismatch { expected_records: 1, record_size: 16, expected_total: 176, actual: 177 }",
       "size mismatch: header and 1 records \u00d7 16 bytes imply 176 total bytes, but buffer is 177 bytes"},
      {E::EncodedLengthOverflow{8, 4294967296}, "EncodedLengthOverflow { record_size: 8, record_count: 4294967296 }",
       "encoded bucket length overflows: 4294967296 records \u00d7 8 bytes"},
      {E::LayoutOverflow{200, 3, 4}, "LayoutOverflow { header_size: 200, record_count: 3, record_size: 4 }",
       "layout overflow: header 200 + 3 records \u00d7 4 bytes exceeds u64"},
      {E::ModalityTooLong{40, 32}, "ModalityTooLong { actual: 40, max: 32 }",
       "modality string too long for header: 40 bytes (max 32)"},
      {E::LineageMismatch{"x", "y"}, "LineageMismatch { bucket_hash: \"x\", expected_hash: \"y\" }",
       "spatial-index lineage mismatch: bucket built with x, expected y"},
      {E::RecordIndexOutOfRange{4, 4}, "RecordIndexOutOfRange { idx: 4, count: 4 }",
       "record index 4 out of range (record_count = 4)"},
      {E::ReferenceCompression{"t"}, "ReferenceCompression(\"t\")", "invalid compressed reference record: t"},
      {E::BadVectorCompressorHash{"t"}, "BadVectorCompressorHash(\"t\")", "malformed vector_compressor_hash: t"},
      {E::NonAsciiModality{31}, "NonAsciiModality(31)", "non-ASCII byte in modality field at offset 31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.display(), c.display);
  }
  // The alternate form puts each field on its own line, indented by four spaces and ended by a
  // comma, the last one included.
  EXPECT_EQ(debug_string_alt(E(E::ModeMismatch{BucketRecordMode::Reference, BucketRecordMode::Inline})),
            "ModeMismatch {\n    actual: Reference,\n    expected: Inline,\n}");
  // The kind follows the declaration order; get() reads only its own kind.
  const E e = E::UnknownMode{3};
  EXPECT_EQ(e.kind(), E::Kind::UnknownMode);
  // Ties the numeric value to the declaration order: a kind inserted or moved ahead of this one
  // would change the 18.
  EXPECT_EQ(static_cast<int>(E(E::EncodedLengthOverflow{}).kind()), 18);
  ASSERT_NE(e.get<E::UnknownMode>(), nullptr);
  EXPECT_EQ(e.get<E::UnknownMode>()->mode_flag, 3);
  EXPECT_EQ(e.get<E::ModeMismatch>(), nullptr);
}

}  // namespace spatial_bucket_test
}  // namespace kelvora
