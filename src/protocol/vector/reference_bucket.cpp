/*
 * Converts a bucket of reference records between its byte form and ReferenceBucket. Both
 * directions tie three things together: the header size, the presence of a vector compressor hash,
 * and whether records carry a code after their fixed part. Decoding settles these from the header,
 * checks the total size and only then walks the records; encoding checks the same pairing and each
 * code's length before it writes a byte. The record offsets below are shared by both, so a layout
 * change must reach the two together.
 */
#include "protocol/vector/reference_bucket.h"

#include <cstring>
#include <limits>

#include "core/endian.h"

namespace kelvora {

namespace {

using E = SpatialBucketError;

// Offsets from the start of a record: the big-endian time_anchor fills bytes 0 to 7, the hash
// starts at 8, and vs_offset starts at 41, which leaves 33 bytes for the hash.
constexpr size_t kVsHashAt = 8;
constexpr size_t kVsOffsetAt = 41;

std::string n(uint64_t v) { return std::to_string(v); }

E compression(std::string text) { return E::ReferenceCompression{std::move(text)}; }

// Takes 64 bits because encode() passes a sum that may exceed a 32-bit record_size.
std::string plain_size_text(uint64_t record_size) {
  return "a " + n(kSpatialBucketHeaderSize) + "-byte reference header requires record_size=" +
         n(kReferenceRecordSize) + ", got " + n(record_size);
}

std::string compressed_size_text(uint64_t record_size) {
  return "a compressed reference record must exceed " + n(kReferenceRecordSize) + " bytes, got " + n(record_size);
}

}  // namespace

Result<ReferenceBucket, SpatialBucketError> ReferenceBucket::decode(const Bytes& bytes) {
  const ByteView b = bytes.view();
  // Runs before the header fields are read, and a failure here returns at once.
  KV_TRY(bucket_header::check_prefix(b, BucketRecordMode::Reference));
  const uint32_t header_size = bucket_header::header_size(b);
  const uint32_t record_size = bucket_header::record_size(b);
  std::optional<Multihash> vector_compressor_hash;
  if (header_size == kSpatialBucketHeaderSize) {
    if (record_size != kReferenceRecordSize) return std::unexpected(compression(plain_size_text(record_size)));
  } else if (header_size == kSpatialBucketCompressedHeaderSize) {
    // The hash is read out of the header, so the whole declared header must be present first.
    if (b.size() < header_size) return std::unexpected(E::HeaderTooShort{header_size, b.size()});
    if (record_size <= kReferenceRecordSize) return std::unexpected(compression(compressed_size_text(record_size)));
    auto h = bucket_header::vector_compressor_hash(b);
    if (!h) return std::unexpected(E::BadVectorCompressorHash{std::move(h.error())});
    vector_compressor_hash = *h;
  } else {
    return std::unexpected(compression("reference header_size must be " + n(kSpatialBucketHeaderSize) +
                                       " without compression or " + n(kSpatialBucketCompressedHeaderSize) +
                                       " with compression, got " + n(header_size)));
  }
  Multihash spatial_index_hash = KV_TRY(bucket_header::spatial_index_hash(b));
  std::string modality = KV_TRY(bucket_header::modality(b));
  const uint32_t record_count = bucket_header::record_count(b);
  // Every record lies inside the bytes once the declared size matches.
  KV_TRY(bucket_header::check_total(header_size, record_count, record_size, b.size()));

  // Cannot wrap: the plain branch demands equality and the compressed one a larger record_size. A
  // record 16 bytes over the fixed size gives code_len 16.
  const uint32_t code_len = record_size - kReferenceRecordSize;
  std::vector<ReferenceRecord> records;
  records.reserve(record_count);
  size_t at = header_size;
  for (uint32_t i = 0; i < record_count; ++i) {
    auto vs_hash = bucket_header::multihash_at(b, at + kVsHashAt);
    if (!vs_hash) return std::unexpected(E::BadSpatialIndexHash{std::move(vs_hash.error())});
    std::optional<Bytes> code;
    // Without compression the optional stays unset instead of holding empty bytes.
    if (code_len > 0) code = bytes.slice(at + kReferenceRecordSize, at + record_size);
    records.push_back(ReferenceRecord{load_be<uint64_t>(b.data() + at), *vs_hash,
                                      load_be<uint64_t>(b.data() + at + kVsOffsetAt), std::move(code)});
    at += record_size;
  }
  return ReferenceBucket{std::move(modality), spatial_index_hash, vector_compressor_hash, code_len,
                         std::move(records)};
}

Result<std::vector<uint8_t>, SpatialBucketError> ReferenceBucket::encode() const {
  // Summed in 64 bits so that a code_len near the 32-bit limit reaches the range check below
  // instead of wrapping past it.
  const uint64_t record_size = uint64_t{kReferenceRecordSize} + code_len;
  if (!vector_compressor_hash && code_len != 0) return std::unexpected(compression(plain_size_text(record_size)));
  if (vector_compressor_hash && code_len == 0) return std::unexpected(compression(compressed_size_text(record_size)));
  if (record_size > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(compression("a " + n(code_len) + "-byte code does not fit a 32-bit record_size"));
  }
  // An unset code counts as length 0, so passing this loop with a nonzero code_len proves that
  // every record has a code, which the write loop relies on when it dereferences r.code.
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t len = records[i].code ? records[i].code->size() : 0;
    if (len != code_len) {
      return std::unexpected(compression("record at index " + n(i) + ": code length " + n(len) +
                                         " doesn't match code_len " + n(code_len)));
    }
  }
  KV_TRY(bucket_header::check_modality_input(modality));
  const uint64_t total = KV_TRY(SpatialBucket::encoded_len(static_cast<uint32_t>(record_size), records.size(),
                                                           vector_compressor_hash.has_value()));

  std::vector<uint8_t> out;
  out.reserve(total);
  bucket_header::write(out, static_cast<uint32_t>(record_size), static_cast<uint32_t>(records.size()), modality,
                       spatial_index_hash, vector_compressor_hash, BucketRecordMode::Reference);
  // Records appended without zero-filling them first.
  for (const ReferenceRecord& r : records) {
    // Starts uninitialized, so the three stores below must together fill it; a new field needs its
    // own store.
    uint8_t head[kReferenceRecordSize];
    store_be<uint64_t>(head, r.time_anchor);
    std::memcpy(head + kVsHashAt, r.vs_hash.raw().data(), Multihash::kLength);
    store_be<uint64_t>(head + kVsOffsetAt, r.vs_offset);
    out.insert(out.end(), head, head + kReferenceRecordSize);
    if (code_len > 0) out.insert(out.end(), r.code->begin(), r.code->end());
  }
  return out;
}

}  // namespace kelvora
