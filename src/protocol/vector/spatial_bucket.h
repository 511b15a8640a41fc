// SpatialBuckets: the immutable container of one spatial cell's vector
// records. A big-endian header ("VBUU", version 1, record_size, record_count,
// header_size 160 or 200, the SpatialIndex address, the modality, the mode
// flag and, at header_size 200, the VectorCompressor address) followed by
// record_count records of record_size bytes, each a u64 big-endian anchor and
// an opaque payload. SpatialBucketError is shared with reference buckets
// (reference_bucket.h), which reuse the header layout in Reference mode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/binary_header.h"

namespace kelvora {

inline constexpr std::array<uint8_t, 4> kSpatialBucketMagic = {'V', 'B', 'U', 'U'};
inline constexpr uint32_t kSpatialBucketVersion = 1;
// Header sizes without and with a vector_compressor_hash.
inline constexpr uint32_t kSpatialBucketHeaderSize = 160;
inline constexpr uint32_t kSpatialBucketCompressedHeaderSize = 200;
// Width of the NUL-padded modality field.
inline constexpr size_t kBucketModalityWidth = 32;
// Bytes of a record taken by its anchor.
inline constexpr uint32_t kBucketAnchorSize = 8;

// The mode_flag byte: records carry their payload (Inline, 0) or point into
// a VS Object (Reference, 1). Debug and display text: the bare name.
enum class BucketRecordMode : uint8_t { Inline = 0, Reference = 1 };
std::string_view bucket_record_mode_name(BucketRecordMode mode);
void fmt_debug(Formatter& f, BucketRecordMode mode);

struct SpatialBucketErrorSpec {
  KELVORA_ERROR_KINDS(HeaderTooShort, BadMagic, UnsupportedVersion, UnexpectedHeaderSize, RecordSizeTooSmall,
                      BadSpatialIndexHash, NonAsciiModality, SizeMismatch, LayoutOverflow, VectorLengthMismatch,
                      ModalityTooLong, NonAsciiModalityInput, LineageMismatch, RecordIndexOutOfRange, UnknownMode,
                      ModeMismatch, ReferenceCompression, BadVectorCompressorHash, EncodedLengthOverflow);

  KELVORA_ERROR_KIND_STRUCT(HeaderTooShort, (uint64_t, need, 0), (uint64_t, got, 0));
  KELVORA_ERROR_KIND_STRUCT(BadMagic, (binary_header::Magic, expected, {}), (binary_header::Magic, actual, {}));
  KELVORA_ERROR_KIND_STRUCT(UnsupportedVersion, (uint32_t, expected, 0), (uint32_t, actual, 0));
  KELVORA_ERROR_KIND_STRUCT(UnexpectedHeaderSize, (uint32_t, expected, 0), (uint32_t, actual, 0));
  KELVORA_ERROR_KIND_TUPLE(RecordSizeTooSmall, (uint32_t, record_size, 0));
  // A MultihashError's display text, possibly after a prefix naming the field.
  KELVORA_ERROR_KIND_TUPLE(BadSpatialIndexHash, (std::string, text));
  // Offset within the modality field, 0 to 31.
  KELVORA_ERROR_KIND_TUPLE(NonAsciiModality, (uint64_t, offset, 0));
  KELVORA_ERROR_KIND_STRUCT(SizeMismatch, (uint32_t, expected_records, 0), (uint32_t, record_size, 0), (uint64_t, expected_total, 0), (uint64_t, actual, 0));
  KELVORA_ERROR_KIND_STRUCT(LayoutOverflow, (uint32_t, header_size, 0), (uint32_t, record_count, 0), (uint32_t, record_size, 0));
  KELVORA_ERROR_KIND_STRUCT(VectorLengthMismatch, (uint64_t, idx, 0), (uint64_t, vector_len, 0), (uint64_t, expected, 0));
  KELVORA_ERROR_KIND_STRUCT(ModalityTooLong, (uint64_t, actual, 0), (uint64_t, max, 0));
  // Position within the modality text given to an encoder.
  KELVORA_ERROR_KIND_TUPLE(NonAsciiModalityInput, (uint64_t, position, 0));
  KELVORA_ERROR_KIND_STRUCT(LineageMismatch, (std::string, bucket_hash), (std::string, expected_hash));
  KELVORA_ERROR_KIND_STRUCT(RecordIndexOutOfRange, (uint64_t, idx, 0), (uint64_t, count, 0));
  KELVORA_ERROR_KIND_TUPLE(UnknownMode, (uint8_t, mode_flag, 0));
  // The mode the bytes carry and the mode the parser reads.
  KELVORA_ERROR_KIND_STRUCT(ModeMismatch, (BucketRecordMode, actual, BucketRecordMode::Inline), (BucketRecordMode, expected, BucketRecordMode::Inline));
  KELVORA_ERROR_KIND_TUPLE(ReferenceCompression, (std::string, text));
  KELVORA_ERROR_KIND_TUPLE(BadVectorCompressorHash, (std::string, text));
  KELVORA_ERROR_KIND_STRUCT(EncodedLengthOverflow, (uint32_t, record_size, 0), (uint64_t, record_count, 0));

  using Fields =
      std::variant<std::monostate, HeaderTooShort, BadMagic, UnsupportedVersion, UnexpectedHeaderSize,
                   RecordSizeTooSmall, BadSpatialIndexHash, NonAsciiModality, SizeMismatch, LayoutOverflow,
                   VectorLengthMismatch, ModalityTooLong, NonAsciiModalityInput, LineageMismatch, RecordIndexOutOfRange,
                   UnknownMode, ModeMismatch, ReferenceCompression, BadVectorCompressorHash, EncodedLengthOverflow>;
};

// Every kind carries fields; an error converts from its kind's fields.
class SpatialBucketError : public ErrorFamily<SpatialBucketError, SpatialBucketErrorSpec> {
 public:
  template <class F>
  requires requires { F::kKind; }
  SpatialBucketError(F fields) : ErrorFamily(std::move(fields)) {}  // NOLINT(google-explicit-constructor)

  std::string display() const;
  KELVORA_ERROR_FAMILY(SpatialBucketError);
};

// The parsed header of a SpatialBucket.
struct SpatialBucketHeader {
  // ASCII, at most 32 bytes: the field up to its first NUL.
  std::string modality;
  // 160, or 200 when vector_compressor_hash is present.
  uint32_t header_size = kSpatialBucketHeaderSize;
  // At least 8.
  uint32_t record_size = kBucketAnchorSize;
  uint32_t record_count = 0;
  Multihash spatial_index_hash;
  std::optional<Multihash> vector_compressor_hash;

  // Bytes of one record's payload.
  uint32_t payload_size() const { return record_size - kBucketAnchorSize; }
  // header_size + record_count × record_size, which a parsed header has
  // checked against the object's length.
  uint64_t total_len() const { return header_size + uint64_t{record_count} * record_size; }
  // The byte range [start, end) of record `idx` within the object, for a
  // ranged read; RecordIndexOutOfRange from record_count on.
  Result<std::pair<uint64_t, uint64_t>, SpatialBucketError> record_range(uint64_t idx) const;

  KELVORA_DEBUG_STRUCT(SpatialBucketHeader, modality, header_size, record_size, record_count, spatial_index_hash,
                       vector_compressor_hash);
};

// One decoded record: its anchor and its payload, a view sharing the
// bucket's bytes (record_size - 8 bytes, empty at record_size 8).
struct BucketRecord {
  uint64_t time_anchor = 0;
  Bytes payload;

  KELVORA_DEBUG_STRUCT(BucketRecord, time_anchor, payload);
};

// One record to encode: its payload and its anchor. The payload is
// borrowed for the call.
using BucketRecordInput = std::pair<ByteView, uint64_t>;

// The arguments of SpatialBucket::encode in one value.
struct SpatialBucketParts {
  std::string modality;
  uint32_t record_size = kBucketAnchorSize;
  Multihash spatial_index_hash;
  std::optional<Multihash> vector_compressor_hash;
  std::vector<BucketRecordInput> records;
};

struct SpatialBucket {
  SpatialBucketHeader header;
  // In stored order; the codec neither sorts nor merges anchors.
  std::vector<BucketRecord> records;

  // The bucket bytes: the header and then each record's anchor and payload.
  // Every payload must be record_size - 8 bytes long. The modality is
  // written cut to its first 32 bytes, which must be ASCII. At most
  // 4294967295 records (record_count is 32 bits wide).
  static Result<std::vector<uint8_t>, SpatialBucketError> encode(std::string_view modality, uint32_t record_size,
                                                                 const Multihash& spatial_index_hash,
                                                                 const std::optional<Multihash>& vector_compressor_hash,
                                                                 std::span<const BucketRecordInput> records);
  static Result<std::vector<uint8_t>, SpatialBucketError> encode_from_parts(const SpatialBucketParts& parts) {
    return encode(parts.modality, parts.record_size, parts.spatial_index_hash, parts.vector_compressor_hash,
                  parts.records);
  }
  // Length of a bucket of `record_count` records of `record_size` bytes with
  // or without a compressor; EncodedLengthOverflow past 4294967295 records
  // or the 64-bit range.
  static Result<uint64_t, SpatialBucketError> encoded_len(uint32_t record_size, uint64_t record_count,
                                                          bool with_compressor);

  // Checks the leading bytes of a bucket (at least its header_size bytes:
  // the whole object or a ranged read of its head) against the length of
  // the whole object, `total_len`.
  static Result<SpatialBucketHeader, SpatialBucketError> parse_header(ByteView header_bytes, uint64_t total_len);
  // A whole bucket; record payloads are slices of `bytes`, not copies.
  static Result<SpatialBucket, SpatialBucketError> decode(const Bytes& bytes);

  KELVORA_DEBUG_STRUCT(SpatialBucket, header, records);
};

// Layout pieces that SpatialBuckets and reference buckets share.
namespace bucket_header {

// Steps common to both parsers, in order: at least 160 bytes, magic,
// version, then the mode flag, which must be `expected`.
Result<void, SpatialBucketError> check_prefix(ByteView bytes, BucketRecordMode expected);
// The u32 big-endian fields.
uint32_t record_size(ByteView bytes);
uint32_t record_count(ByteView bytes);
uint32_t header_size(ByteView bytes);
// The spatial_index_hash at offset 20 (BadSpatialIndexHash on a wrong tag).
Result<Multihash, SpatialBucketError> spatial_index_hash(ByteView bytes);
// The 33 raw bytes at `offset` as a Multihash, or the MultihashError text of
// a tag other than 0x1e. The caller has checked the bounds.
Result<Multihash, std::string> multihash_at(ByteView bytes, size_t offset);
// The vector_compressor_hash of a 200-byte header, as multihash_at.
Result<Multihash, std::string> vector_compressor_hash(ByteView bytes);
// The modality field up to its first NUL; NonAsciiModality on a byte ≥ 0x80.
Result<std::string, SpatialBucketError> modality(ByteView bytes);
// header_size + record_count × record_size, which must equal total_len.
Result<void, SpatialBucketError> check_total(uint32_t header_size, uint32_t record_count, uint32_t record_size,
                                             uint64_t total_len);
// The encoder's check of the modality text: its first 32 bytes are ASCII.
Result<void, SpatialBucketError> check_modality_input(std::string_view modality);
// Appends a header (mode flag `mode`, the compressor hash when given, zero
// padding to the header size) to `out`.
void write(std::vector<uint8_t>& out, uint32_t record_size, uint32_t record_count, std::string_view modality,
           const Multihash& spatial_index_hash, const std::optional<Multihash>& vector_compressor_hash,
           BucketRecordMode mode);

}  // namespace bucket_header

}  // namespace kelvora
