/*
 * Checks the byte format of a bucket whose records point at vectors by hash and offset instead of
 * holding them. Small builders make buckets with or without a compressor; the tests encode them,
 * then either compare and decode the bytes or damage a copy and expect one exact error. The
 * offsets used follow one header: version at 4, record_size at 8, count at 12, header_size at 16,
 * index hash at 20, modality at 53, mode flag at 85, compressor hash at 86.
 */
#include "protocol/vector/reference_bucket.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/endian.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace reference_bucket_test {

using E = SpatialBucketError;

const std::string kModality = "embedding.f32.dim=8.bucketed";
// Tail shared by the hash errors expected below. It is matched word for word, so a change to the
// multihash message breaks those cases.
const std::string kTagText = " (Kelvora v0 expects 0x1e for BLAKE3-256)";

// Repeatable per number, so 3 stands for the same object wherever it appears.
Multihash H(int i) { return Multihash::hash_bytes(as_bytes("object " + std::to_string(i))); }

// An empty code becomes an absent one, so a record with a present but zero-length code cannot be
// built here.
ReferenceRecord rec(uint64_t anchor, int vs, uint64_t offset, std::vector<uint8_t> code = {}) {
  std::optional<Bytes> c;
  if (!code.empty()) c = Bytes(std::move(code));
  return ReferenceRecord{anchor, H(vs), offset, std::move(c)};
}

ReferenceBucket plain(std::vector<ReferenceRecord> records) {
  return ReferenceBucket{kModality, H(1), std::nullopt, 0, std::move(records)};
}

// code_len is passed apart from the records, not derived from their codes, which lets the encode
// tests state a length that the records contradict.
ReferenceBucket compressed(uint32_t code_len, std::vector<ReferenceRecord> records) {
  return ReferenceBucket{kModality, H(1), H(2), code_len, std::move(records)};
}

TEST(ReferenceBucket, RoundTrips) {
  struct Case {
    std::string name;
    ReferenceBucket bucket;
    uint64_t expected_len;
  };
  // Expected lengths are header plus count times record size. A record is 8 bytes of anchor, a
  // 33-byte hash and 8 bytes of offset, so 49; an 8-byte code makes it 57, and two of those after
  // a 200-byte header give 314. The pure references repeat an anchor and are not sorted by it, so
  // the round trip also shows that order and repeats survive. The 32-byte modality fills its field
  // with no padding.
  const Case cases[] = {
      {"empty, no compressor", plain({}), 160},
      {"empty, compressed", compressed(8, {}), 200},
      {"pure references", plain({rec(9, 3, 128), rec(2, 4, 128 + 32), rec(9, 3, std::numeric_limits<uint64_t>::max())}),
       160 + 3 * 49},
      {"every record carries its code",
       compressed(8, {rec(1, 3, 128, {1, 2, 3, 4, 5, 6, 7, 8}), rec(0, 3, 160, {8, 7, 6, 5, 4, 3, 2, 1})}),
       200 + 2 * 57},
      {"one-byte codes", compressed(1, {rec(5, 3, 128, {0xff})}), 200 + 50},
      {"32-byte modality", ReferenceBucket{std::string(32, 'r'), H(1), std::nullopt, 0, {rec(1, 3, 128)}}, 160 + 49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes(c.bucket.encode().value());
    ASSERT_EQ(bytes.size(), c.expected_len);
    // The SpatialBucket header in Reference mode.
    EXPECT_EQ(bytes.as_string_view().substr(0, 4), "VBUU");
    EXPECT_EQ(bytes[85], 1);
    // code_len shows through record_size: 57 means 8-byte codes, 49 means none.
    EXPECT_EQ(load_be<uint32_t>(bytes.data() + 8), 49 + c.bucket.code_len);
    EXPECT_EQ(load_be<uint32_t>(bytes.data() + 16), c.bucket.vector_compressor_hash ? 200u : 160u);
    const ReferenceBucket decoded = ReferenceBucket::decode(bytes).value();
    EXPECT_EQ(decoded, c.bucket);
    for (const auto& r : decoded.records) {
      if (r.code) {
        // Decoded codes are slices of the input buffer; a decoder that copied them would fail
        // here.
        EXPECT_TRUE(r.code->shares_storage_with(bytes));
      }
    }
  }
}

// A round trip alone would pass if encode and decode shared a mistake, so this pins the bytes
// themselves. The anchor and offset each have eight different bytes, which makes any change from
// big-endian order visible.
TEST(ReferenceBucket, RecordLayout) {
  const Bytes bytes(compressed(2, {rec(0x0102030405060708, 3, 0x1112131415161718, {0xaa, 0xbb})}).encode().value());
  ASSERT_EQ(bytes.size(), 200u + 51);
  EXPECT_EQ(test::to_hex(bytes.view().subspan(200)),
            "0102030405060708" + test::to_hex(H(3).as_bytes()) + "1112131415161718" + "aabb");
  // The compressor hash follows the mode flag directly, in bytes 86 to 118.
  EXPECT_EQ(test::to_hex(bytes.view().subspan(86, 33)), test::to_hex(H(2).as_bytes()));
}

// Where a case damages two things, the expected error shows which check runs first: header_size
// and the compressor hash come before the index hash, the index hash before the modality, and the
// modality before the total size.
TEST(ReferenceBucket, DecodeRefusals) {
  const std::vector<uint8_t> plain_bytes = plain({rec(1, 3, 128), rec(2, 4, 177)}).encode().value();
  const std::vector<uint8_t> packed_bytes =
      compressed(4, {rec(1, 3, 128, {1, 2, 3, 4}), rec(2, 4, 160, {5, 6, 7, 8})}).encode().value();
  // 15-byte codes make the record size 49 + 15 = 64, which the wrapping count case needs: raising
  // the count of 2 by 0x04000000 adds exactly 2^32 bytes, which is nothing in 32-bit arithmetic.
  const std::vector<uint8_t> packed64_bytes =
      compressed(15, {rec(1, 3, 128, std::vector<uint8_t>(15, 1)), rec(2, 4, 160, std::vector<uint8_t>(15, 2))})
          .encode()
          .value();
  const std::vector<uint8_t> inline_bytes =
      SpatialBucket::encode(kModality, 16, H(1), std::nullopt, std::vector<BucketRecordInput>{}).value();
  struct Case {
    std::string name;
    const std::vector<uint8_t>* base;
    std::function<void(std::vector<uint8_t>&)> mutate;
    E expected;
    std::string display;
  };
  // Captures by copy, because the returned lambda stays in the case table after this call has
  // ended.
  const auto u32_at = [](size_t at, uint32_t v) { return [=](std::vector<uint8_t>& b) { store_be<uint32_t>(b.data() + at, v); }; };
  const Case cases[] = {
      {"159 bytes", &plain_bytes, [](auto& b) { b.resize(159); }, E::HeaderTooShort{160, 159},
       "buffer too short for bucket header: need 160 bytes, got 159"},
      {"magic", &plain_bytes, [](auto& b) { b[3] = 'X'; }, E::BadMagic{{86, 66, 85, 85}, {86, 66, 85, 88}},
       "bad bucket magic: expected [86, 66, 85, 85], got [86, 66, 85, 88]"},
      {"version", &plain_bytes, u32_at(4, 3), E::UnsupportedVersion{1, 3},
       "unsupported bucket version: expected 1, got 3"},
      {"an Inline SpatialBucket", &inline_bytes, [](auto&) {},
       E::ModeMismatch{BucketRecordMode::Inline, BucketRecordMode::Reference},
       "bucket mode mismatch: bytes are Inline, parser expected Reference"},
      {"mode_flag 2", &plain_bytes, [](auto& b) { b[85] = 2; }, E::UnknownMode{2},
       "unknown bucket mode_flag 2 (expected 0=inline or 1=reference)"},
      {"160-byte header, record_size 57", &plain_bytes, u32_at(8, 57),
       E::ReferenceCompression{"a 160-byte reference header requires record_size=49, got 57"},
       "invalid compressed reference record: a 160-byte reference header requires record_size=49, got 57"},
      {"200-byte header, 199 bytes", &packed_bytes, [](auto& b) { b.resize(199); }, E::HeaderTooShort{200, 199},
       "buffer too short for bucket header: need 200 bytes, got 199"},
      {"200-byte header, record_size 49", &packed_bytes, u32_at(8, 49),
       E::ReferenceCompression{"a compressed reference record must exceed 49 bytes, got 49"},
       "invalid compressed reference record: a compressed reference record must exceed 49 bytes, got 49"},
      {"compressor hash tag, before the index hash", &packed_bytes,
       [](auto& b) {
         // Byte 86 is the compressor hash's algorithm tag and byte 20 the index hash's.
         b[86] = 0;
         b[20] = 0;
       },
       E::BadVectorCompressorHash{"unknown multihash algorithm tag: 0x00" + kTagText},
       "malformed vector_compressor_hash: unknown multihash algorithm tag: 0x00" + kTagText},
      {"header_size 180, before the index hash", &plain_bytes,
       [](auto& b) {
         // 180 lies between the two accepted sizes, so a mere minimum check would let it through.
         store_be<uint32_t>(b.data() + 16, 180);
         b[20] = 0;
       },
       E::ReferenceCompression{"reference header_size must be 160 without compression or 200 with compression, got 180"},
       "invalid compressed reference record: reference header_size must be 160 without compression or 200 with "
       "compression, got 180"},
      {"index hash, before the modality", &plain_bytes,
       [](auto& b) {
         b[20] = 0x1f;
         b[53] = 0x80;
       },
       E::BadSpatialIndexHash{"unknown multihash algorithm tag: 0x1f" + kTagText},
       "malformed spatial_index_hash: unknown multihash algorithm tag: 0x1f" + kTagText},
      {"modality, before the size", &plain_bytes,
       [](auto& b) {
         // Last byte of the modality field. The error gives the offset within the field, 31, not
         // the buffer offset 84.
         b[53 + 31] = 0xc3;
         b.pop_back();
       },
       E::NonAsciiModality{31}, "non-ASCII byte in modality field at offset 31"},
      {"one byte short", &plain_bytes, [](auto& b) { b.pop_back(); }, E::SizeMismatch{2, 49, 258, 257},
       "size mismatch: header and 2 records \u00d7 49 bytes imply 258 total bytes, but buffer is 257 bytes"},
      {"count whose 32-bit product wraps to the length", &packed64_bytes, u32_at(12, 0x04000002),
       // 64 × 0x04000002 = 128 mod 2^32: 32-bit arithmetic would accept it.
       E::SizeMismatch{0x04000002, 64, 200 + uint64_t{64} * 0x04000002, 328},
       "size mismatch: header and 67108866 records \u00d7 64 bytes imply 4294967624 total bytes, but buffer is "
       "328 bytes"},
      {"second record's VS hash", &plain_bytes, [](auto& b) { b[160 + 49 + 8] = 0x00; },
       E::BadSpatialIndexHash{"unknown multihash algorithm tag: 0x00" + kTagText},
       "malformed spatial_index_hash: unknown multihash algorithm tag: 0x00" + kTagText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share one base, so each must damage its own copy.
    std::vector<uint8_t> b = *c.base;
    c.mutate(b);
    auto r = ReferenceBucket::decode(Bytes(std::move(b)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(r.error().display(), c.display);
  }
  // A reference bucket handed to the SpatialBucket parser.
  EXPECT_EQ(SpatialBucket::decode(Bytes::copy_from(plain_bytes)).error(),
            E(E::ModeMismatch{BucketRecordMode::Reference, BucketRecordMode::Inline}));
}

// Buckets that contradict themselves are refused at encode instead of being written. The first
// three cases hold no records, so their header values alone cause the refusal.
TEST(ReferenceBucket, EncodeRefusals) {
  struct Case {
    std::string name;
    ReferenceBucket bucket;
    E expected;
  };
  // 4294967247 is the smallest code length that cannot fit: adding 49 gives 2^32, one past the
  // largest record_size. In the three-record case the modality is bad and the third record lacks
  // its code too, yet index 1, the first bad record, is reported. A missing code counts as length
  // 0.
  const Case cases[] = {
      {"codes without a compressor", ReferenceBucket{kModality, H(1), std::nullopt, 8, {}},
       E::ReferenceCompression{"a 160-byte reference header requires record_size=49, got 57"}},
      {"a compressor without codes", compressed(0, {}),
       E::ReferenceCompression{"a compressed reference record must exceed 49 bytes, got 49"}},
      {"code_len past a 32-bit record_size", compressed(std::numeric_limits<uint32_t>::max() - 48, {}),
       E::ReferenceCompression{"a 4294967247-byte code does not fit a 32-bit record_size"}},
      {"second record's code one byte short, before the modality",
       ReferenceBucket{"\xff", H(1), H(2), 2, {rec(1, 3, 128, {1, 2}), rec(1, 3, 128, {1}), rec(1, 3, 128)}},
       E::ReferenceCompression{"record at index 1: code length 1 doesn't match code_len 2"}},
      {"a record without its code", compressed(2, {rec(1, 3, 128)}),
       E::ReferenceCompression{"record at index 0: code length 0 doesn't match code_len 2"}},
      {"a code without a compressor", plain({rec(1, 3, 128, {1})}),
       E::ReferenceCompression{"record at index 0: code length 1 doesn't match code_len 0"}},
      {"non-ASCII modality", ReferenceBucket{"ab\x80", H(1), std::nullopt, 0, {}}, E::NonAsciiModalityInput{2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.bucket.encode();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
}

}  // namespace reference_bucket_test
}  // namespace kelvora
