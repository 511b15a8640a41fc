// Reference buckets: the Reference-mode SpatialBucket (mode_flag 1). Each
// record points at a record of a VS Object (its address and the byte offset
// of the record there) and, in the compressed form (header_size 200), also
// carries the vector's compressor code. Header layout and errors are those
// of spatial_bucket.h; the records are
//   time_anchor u64 BE | vs_hash 33 bytes | vs_offset u64 BE | code
// with record_size exactly 49 at header_size 160 and at least 50 at 200.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/vector/spatial_bucket.h"

namespace kelvora {

// Bytes of a reference record before its code.
inline constexpr uint32_t kReferenceRecordSize = 49;

struct ReferenceRecord {
  uint64_t time_anchor = 0;
  // The VS Object holding the full-precision vector.
  Multihash vs_hash;
  // Byte offset of the vector's record inside that VS Object; not checked
  // here (its reader checks it against the VS header).
  uint64_t vs_offset = 0;
  // The compressor code, code_len bytes, a slice of the bucket's bytes;
  // none when code_len is 0.
  std::optional<Bytes> code;

  KELVORA_DEBUG_STRUCT(ReferenceRecord, time_anchor, vs_hash, vs_offset, code);
};

struct ReferenceBucket {
  // ASCII, at most 32 bytes (the encoder cuts a longer one).
  std::string modality;
  Multihash spatial_index_hash;
  // Present exactly in the compressed form.
  std::optional<Multihash> vector_compressor_hash;
  // record_size - 49: 0 without a compressor, at least 1 with one.
  uint32_t code_len = 0;
  // In stored order.
  std::vector<ReferenceRecord> records;

  // A whole reference bucket.
  static Result<ReferenceBucket, SpatialBucketError> decode(const Bytes& bytes);
  // The bucket bytes: the header with mode_flag 1, then the records. Every
  // record carries a code of exactly code_len bytes (none or an empty one
  // when code_len is 0); code_len is 0 without a compressor and at least 1
  // with one. At most 4294967295 records.
  Result<std::vector<uint8_t>, SpatialBucketError> encode() const;

  KELVORA_DEBUG_STRUCT(ReferenceBucket, modality, spatial_index_hash, vector_compressor_hash, code_len, records);
};

}  // namespace kelvora
