// VS Objects ("VSTU"): full-precision vectors kept beside the SpatialBuckets
// of an embedding field. A 128-byte big-endian header (magic, version 1,
// record_size, record_count, the NUL-padded modality, zero padding) followed
// by record_count records of record_size bytes; record i is found from the
// header alone at 128 + i × record_size, so a reader fetches one record with
// one ranged read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/result.h"
#include "protocol/binary_header.h"

namespace kelvora {

inline constexpr std::array<uint8_t, 4> kVectorStorageMagic = {'V', 'S', 'T', 'U'};
inline constexpr uint32_t kVectorStorageVersion = 1;
inline constexpr uint32_t kVectorStorageHeaderSize = 128;

struct VectorStorageErrorSpec {
  KELVORA_ERROR_KINDS(HeaderTooShort, BadMagic, UnsupportedVersion, ZeroRecordSize, NonAsciiModality, SizeMismatch,
                      LayoutOverflow, RecordLengthMismatch, NonAsciiModalityInput, RecordIndexOutOfRange,
                      EncodedLengthOverflow);

  // The fields of the kinds that carry any, one struct per kind in Kind
  // order; each renders its kind's debug form. std::monostate for
  // ZeroRecordSize.
  KELVORA_ERROR_KIND_STRUCT(HeaderTooShort, (uint64_t, need, 0), (uint64_t, got, 0));
  KELVORA_ERROR_KIND_STRUCT(BadMagic, (binary_header::Magic, expected, {}), (binary_header::Magic, actual, {}));
  KELVORA_ERROR_KIND_STRUCT(UnsupportedVersion, (uint32_t, expected, 0), (uint32_t, actual, 0));
  // Offset within the modality field, 0 to 31.
  KELVORA_ERROR_KIND_TUPLE(NonAsciiModality, (uint64_t, offset, 0));
  KELVORA_ERROR_KIND_STRUCT(SizeMismatch, (uint32_t, record_count, 0), (uint32_t, record_size, 0), (uint64_t, expected_total, 0), (uint64_t, actual, 0));
  KELVORA_ERROR_KIND_STRUCT(LayoutOverflow, (uint32_t, record_count, 0), (uint32_t, record_size, 0));
  KELVORA_ERROR_KIND_STRUCT(RecordLengthMismatch, (uint64_t, idx, 0), (uint64_t, len, 0), (uint32_t, record_size, 0));
  // Position within the modality text given to the encoder.
  KELVORA_ERROR_KIND_TUPLE(NonAsciiModalityInput, (uint64_t, position, 0));
  KELVORA_ERROR_KIND_STRUCT(RecordIndexOutOfRange, (uint64_t, idx, 0), (uint64_t, count, 0));
  KELVORA_ERROR_KIND_STRUCT(EncodedLengthOverflow, (uint64_t, record_count, 0), (uint32_t, record_size, 0));
  using Fields = std::variant<std::monostate, HeaderTooShort, BadMagic, UnsupportedVersion, NonAsciiModality,
                              SizeMismatch, LayoutOverflow, RecordLengthMismatch, NonAsciiModalityInput,
                              RecordIndexOutOfRange, EncodedLengthOverflow>;
};

class VectorStorageError : public ErrorFamily<VectorStorageError, VectorStorageErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  // Every kind but ZeroRecordSize carries fields; an error converts from
  // its kind's fields.
  template <class F>
  requires requires { F::kKind; }
  VectorStorageError(F fields) : ErrorFamily(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  static VectorStorageError zero_record_size() { return VectorStorageError(Kind::ZeroRecordSize); }

  std::string display() const;
  KELVORA_ERROR_FAMILY(VectorStorageError);
};

struct VectorStorageHeader {
  // ASCII, at most 32 bytes: the field up to its first NUL.
  std::string modality;
  // At least 1.
  uint32_t record_size = 1;
  uint32_t record_count = 0;

  // 128 + record_count × record_size, which a parsed header has checked
  // against the object's length.
  uint64_t total_len() const { return kVectorStorageHeaderSize + uint64_t{record_count} * record_size; }
  // The byte range [start, end) of record `idx`, for a ranged read;
  // RecordIndexOutOfRange from record_count on.
  Result<std::pair<uint64_t, uint64_t>, VectorStorageError> record_range(uint64_t idx) const;

  KELVORA_DEBUG_STRUCT(VectorStorageHeader, modality, record_size, record_count);
};

// Why VectorStorage::record_range could not place a record: 128 + ordinal x
// record_size (`Ordinal`) or start + record_size (`End`) passes 2^64 - 1.
struct RecordRangeOverflow {
  enum class At { Ordinal, End };
  At at = At::Ordinal;
  uint32_t ordinal = 0;
  uint64_t record_size = 0;
  // The record's start; set for `End` only.
  uint64_t start = 0;

  // "record ordinal {} at {} bytes overflows a byte offset" or "record at
  // offset {} of {} bytes overflows a byte offset".
  std::string display() const;
  friend bool operator==(const RecordRangeOverflow&, const RecordRangeOverflow&) = default;
};

struct VectorStorage {
  // The byte range [start, end) of record `ordinal` of `record_size` bytes:
  // start = 128 + ordinal x record_size, end = start + record_size. Takes
  // the record size in 64 bits (4 x dim of an embedding field need not fit
  // 32), so both sums are checked.
  static Result<std::pair<uint64_t, uint64_t>, RecordRangeOverflow> record_range(uint32_t ordinal,
                                                                                 uint64_t record_size);

  std::string modality;
  uint32_t record_size = 1;
  // record_size bytes each; decoded records are slices of the object's
  // bytes, not copies.
  std::vector<Bytes> records;

  // The object bytes. Every record must be record_size bytes long; the
  // modality is written cut to its first 32 bytes, which must be ASCII. At
  // most 4294967295 records (record_count is 32 bits wide).
  static Result<std::vector<uint8_t>, VectorStorageError> encode(std::string_view modality, uint32_t record_size,
                                                                 std::span<const ByteView> records);
  // Length of an object of `record_count` records of `record_size` bytes;
  // EncodedLengthOverflow past 4294967295 records or the 64-bit range.
  static Result<uint64_t, VectorStorageError> encoded_len(uint32_t record_size, uint64_t record_count);
  // Checks the leading bytes of an object (at least 128: the whole object
  // or a ranged read of its head) against the whole object's length.
  static Result<VectorStorageHeader, VectorStorageError> parse_header(ByteView header_bytes, uint64_t total_len);
  // A whole object.
  static Result<VectorStorage, VectorStorageError> decode(const Bytes& bytes);

  KELVORA_DEBUG_STRUCT(VectorStorage, modality, record_size, records);
};

}  // namespace kelvora
