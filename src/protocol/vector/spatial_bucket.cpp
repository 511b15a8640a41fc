/*
 * Encodes and decodes spatial buckets: a big-endian header of one of two sizes, then records of
 * equal length. The bucket_header functions check, read and write the header for either record
 * mode, while SpatialBucket handles Inline records, each a 64-bit anchor followed by its payload.
 * Reading has a fixed order: check_prefix must pass before the field readers, which do no length
 * check of their own, and the total length must agree before decode touches a record. Encoding
 * validates all its input before it builds the buffer, so a failure yields no partial bucket.
 */
#include "protocol/vector/spatial_bucket.h"

#include <algorithm>
#include <type_traits>

#include "core/endian.h"
#include "protocol/binary_header.h"

namespace kelvora {

// Object lengths are 64-bit and held in size_t.
static_assert(sizeof(size_t) == sizeof(uint64_t));

// Whatever is not Inline reads as Reference. That holds because check_prefix turns away flags
// above 1 before it casts one to the enum.
std::string_view bucket_record_mode_name(BucketRecordMode mode) {
  return mode == BucketRecordMode::Inline ? "Inline" : "Reference";
}

void fmt_debug(Formatter& f, BucketRecordMode mode) { f.write(bucket_record_mode_name(mode)); }

namespace {

// Widens the integer fields of the errors to 64 bits, so one helper serves them all.
std::string n(uint64_t v) { return std::to_string(v); }

}  // namespace

std::string SpatialBucketError::display() const {
  using E = SpatialBucketError;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // An error that holds no fields gives an empty text.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, E::HeaderTooShort>) {
          return "buffer too short for bucket header: need " + n(e.need) + " bytes, got " + n(e.got);
        } else if constexpr (std::is_same_v<T, E::BadMagic>) {
          return "bad bucket magic: expected " + debug_string(e.expected) + ", got " + debug_string(e.actual);
        } else if constexpr (std::is_same_v<T, E::UnsupportedVersion>) {
          return "unsupported bucket version: expected " + n(e.expected) + ", got " + n(e.actual);
        } else if constexpr (std::is_same_v<T, E::UnexpectedHeaderSize>) {
          return "unexpected header_size: expected " + n(e.expected) + ", got " + n(e.actual);
        } else if constexpr (std::is_same_v<T, E::RecordSizeTooSmall>) {
          return "record_size " + n(e.record_size) + " too small (must be \u2265 8 to hold time_anchor)";
        } else if constexpr (std::is_same_v<T, E::BadSpatialIndexHash>) {
          return "malformed spatial_index_hash: " + e.text;
        } else if constexpr (std::is_same_v<T, E::NonAsciiModality>) {
          return "non-ASCII byte in modality field at offset " + n(e.offset);
        } else if constexpr (std::is_same_v<T, E::SizeMismatch>) {
          return "size mismatch: header and " + n(e.expected_records) + " records \u00d7 " + n(e.record_size) +
                 " bytes imply " + n(e.expected_total) + " total bytes, but buffer is " + n(e.actual) + " bytes";
        } else if constexpr (std::is_same_v<T, E::LayoutOverflow>) {
          return "layout overflow: header " + n(e.header_size) + " + " + n(e.record_count) + " records \u00d7 " +
                 n(e.record_size) + " bytes exceeds u64";
        } else if constexpr (std::is_same_v<T, E::VectorLengthMismatch>) {
          return "record at index " + n(e.idx) + ": vector length " + n(e.vector_len) +
                 " doesn't match record_size - 8 = " + n(e.expected);
        } else if constexpr (std::is_same_v<T, E::ModalityTooLong>) {
          return "modality string too long for header: " + n(e.actual) + " bytes (max " + n(e.max) + ")";
        } else if constexpr (std::is_same_v<T, E::NonAsciiModalityInput>) {
          return "modality string contains non-ASCII byte at position " + n(e.position);
        } else if constexpr (std::is_same_v<T, E::LineageMismatch>) {
          return "spatial-index lineage mismatch: bucket built with " + e.bucket_hash + ", expected " + e.expected_hash;
        } else if constexpr (std::is_same_v<T, E::RecordIndexOutOfRange>) {
          return "record index " + n(e.idx) + " out of range (record_count = " + n(e.count) + ")";
        } else if constexpr (std::is_same_v<T, E::UnknownMode>) {
          return "unknown bucket mode_flag " + n(e.mode_flag) + " (expected 0=inline or 1=reference)";
        } else if constexpr (std::is_same_v<T, E::ModeMismatch>) {
          return "bucket mode mismatch: bytes are " + std::string(bucket_record_mode_name(e.actual)) +
                 ", parser expected " + std::string(bucket_record_mode_name(e.expected));
        } else if constexpr (std::is_same_v<T, E::ReferenceCompression>) {
          return "invalid compressed reference record: " + e.text;
        } else if constexpr (std::is_same_v<T, E::BadVectorCompressorHash>) {
          return "malformed vector_compressor_hash: " + e.text;
        } else {
          // The last branch names its type, so a field struct added to the variant without a text
          // fails to compile instead of printing this message.
          static_assert(std::is_same_v<T, E::EncodedLengthOverflow>);
          return "encoded bucket length overflows: " + n(e.record_count) + " records \u00d7 " + n(e.record_size) +
                 " bytes";
        }
      },
      fields());
}

KELVORA_ERROR_FAMILY_DEFAULTS(SpatialBucketError)

// ---------------------------------------------------------------------------
// Header layout

namespace {

using E = SpatialBucketError;

// The fields lie back to back: the 33-byte hash at 20 ends at 53, the 32-byte modality at 85, the
// flag at 86, and the compressor hash at 119. That last field fits even within the smaller
// 160-byte header, so header_size, and not the room available, tells whether it is present.
constexpr size_t kRecordSizeAt = 8;
constexpr size_t kRecordCountAt = 12;
constexpr size_t kHeaderSizeAt = 16;
constexpr size_t kSpatialIndexHashAt = 20;
constexpr size_t kModalityAt = 53;
constexpr size_t kModeFlagAt = 85;
constexpr size_t kVectorCompressorHashAt = 86;

}  // namespace

namespace bucket_header {

Result<void, SpatialBucketError> check_prefix(ByteView bytes, BucketRecordMode expected) {
  // Has to come first: the flag is read by plain indexing, which relies on the bytes covering at
  // least the smaller header.
  const auto prefix =
      binary_header::check_prefix(bytes, kSpatialBucketHeaderSize, kSpatialBucketMagic, kSpatialBucketVersion);
  if (!prefix) return std::unexpected(binary_header::prefix_error<E>(prefix.error()));
  const uint8_t flag = bytes[kModeFlagAt];
  // Tested on the raw byte, so that an unknown flag such as 2 is reported as a number and never
  // becomes an enum value.
  if (flag > 1) return std::unexpected(E::UnknownMode{flag});
  const auto mode = static_cast<BucketRecordMode>(flag);
  if (mode != expected) return std::unexpected(E::ModeMismatch{mode, expected});
  return {};
}

// These three read at fixed offsets without a bounds check, so they may be called only after
// check_prefix has succeeded on the same bytes.
uint32_t record_size(ByteView bytes) { return load_be<uint32_t>(bytes.data() + kRecordSizeAt); }
uint32_t record_count(ByteView bytes) { return load_be<uint32_t>(bytes.data() + kRecordCountAt); }
uint32_t header_size(ByteView bytes) { return load_be<uint32_t>(bytes.data() + kHeaderSizeAt); }

// Fails with plain text and not a SpatialBucketError, which leaves each caller to choose the error
// kind. The bytes must reach at least Multihash::kLength past offset.
Result<Multihash, std::string> multihash_at(ByteView bytes, size_t offset) {
  auto h = Multihash::from_bytes(bytes.subspan(offset, Multihash::kLength));
  if (!h) return std::unexpected(h.error().display());
  return *h;
}

// Meaningful only when header_size is the compressed one. In the smaller form write leaves these
// bytes zero.
Result<Multihash, std::string> vector_compressor_hash(ByteView bytes) {
  return multihash_at(bytes, kVectorCompressorHashAt);
}

Result<Multihash, SpatialBucketError> spatial_index_hash(ByteView bytes) {
  auto h = multihash_at(bytes, kSpatialIndexHashAt);
  if (!h) return std::unexpected(E::BadSpatialIndexHash{std::move(h.error())});
  return *h;
}

Result<std::string, SpatialBucketError> modality(ByteView bytes) {
  // The reader sees just the modality field, so the offset in the error counts from the start of
  // that field: a bad byte at bucket offset 55 is reported as 2.
  auto text = binary_header::read_modality(bytes.subspan(kModalityAt, kBucketModalityWidth));
  if (!text) return std::unexpected(E::NonAsciiModality{text.error()});
  return std::move(*text);
}

Result<void, SpatialBucketError> check_total(uint32_t header_size, uint32_t record_count, uint32_t record_size,
                                             uint64_t total_len) {
  // On failure the error value is the length the header implies. Three records of 24 bytes after a
  // 160-byte header imply 160 + 72 = 232, so a bucket of 231 bytes is refused with 232 as the
  // expected total.
  const auto total = binary_header::check_total(header_size, record_count, record_size, total_len);
  if (!total) return std::unexpected(E::SizeMismatch{record_count, record_size, total.error(), total_len});
  return {};
}

Result<void, SpatialBucketError> check_modality_input(std::string_view modality) {
  // Non-ASCII input is the one failure reported here. Excess length is not, since the writer cuts
  // a modality to its 32-byte field.
  const auto checked = binary_header::check_modality_input(modality);
  if (!checked) return std::unexpected(E::NonAsciiModalityInput{checked.error()});
  return {};
}

void write(std::vector<uint8_t>& out, uint32_t record_size, uint32_t record_count, std::string_view modality,
           const Multihash& spatial_index_hash, const std::optional<Multihash>& vector_compressor_hash,
           BucketRecordMode mode) {
  // The size follows from the presence of the compressor hash, so the stored header_size and the
  // stored hash cannot disagree.
  const uint32_t header_size = vector_compressor_hash ? kSpatialBucketCompressedHeaderSize : kSpatialBucketHeaderSize;
  const size_t at = out.size();
  // The new bytes are zero-filled, so whatever is not set below is stored as zero. Existing
  // content of out is kept and the header goes after it. The pointer taken next stays valid only
  // while out does not grow again.
  out.resize(at + header_size);
  uint8_t* h = out.data() + at;
  binary_header::write_prefix(h, kSpatialBucketMagic, kSpatialBucketVersion);
  store_be<uint32_t>(h + kRecordSizeAt, record_size);
  store_be<uint32_t>(h + kRecordCountAt, record_count);
  store_be<uint32_t>(h + kHeaderSizeAt, header_size);
  std::copy(spatial_index_hash.raw().begin(), spatial_index_hash.raw().end(), h + kSpatialIndexHashAt);
  binary_header::write_modality(h + kModalityAt, modality);
  h[kModeFlagAt] = static_cast<uint8_t>(mode);
  if (vector_compressor_hash) {
    std::copy(vector_compressor_hash->raw().begin(), vector_compressor_hash->raw().end(), h + kVectorCompressorHashAt);
  }
}

}  // namespace bucket_header

// ---------------------------------------------------------------------------
// SpatialBucket

Result<std::pair<uint64_t, uint64_t>, SpatialBucketError> SpatialBucketHeader::record_range(uint64_t idx) const {
  // The highest valid index is record_count - 1, so an empty bucket refuses every index.
  if (idx >= record_count) return std::unexpected(E::RecordIndexOutOfRange{idx, record_count});
  // idx < 2^32 and record_size < 2^32: no overflow.
  const uint64_t start = header_size + idx * record_size;
  // The end is exclusive. With a 160-byte header and 24-byte records, index 2 starts at 160 + 48 =
  // 208 and ends at 232, which is where index 3 would start.
  return std::pair{start, start + record_size};
}

Result<uint64_t, SpatialBucketError> SpatialBucket::encoded_len(uint32_t record_size, uint64_t record_count,
                                                                bool with_compressor) {
  const uint64_t header_size = with_compressor ? kSpatialBucketCompressedHeaderSize : kSpatialBucketHeaderSize;
  // Three records of 24 bytes with a compressor need 200 + 72 = 272 bytes. A length that cannot be
  // represented is returned as an error, so encode never reserves a wrapped size.
  const auto total = binary_header::encoded_len(header_size, record_size, record_count);
  if (!total) return std::unexpected(E::EncodedLengthOverflow{record_size, record_count});
  return *total;
}

Result<std::vector<uint8_t>, SpatialBucketError> SpatialBucket::encode(
    std::string_view modality, uint32_t record_size, const Multihash& spatial_index_hash,
    const std::optional<Multihash>& vector_compressor_hash, std::span<const BucketRecordInput> records) {
  // Must come before the subtraction below, which is unsigned: a record_size of 4 would wrap to a
  // huge payload size.
  if (record_size < kBucketAnchorSize) return std::unexpected(E::RecordSizeTooSmall{record_size});
  const uint64_t payload_size = record_size - kBucketAnchorSize;
  for (size_t i = 0; i < records.size(); ++i) {
    // Records carry no length of their own, so one payload of another size would shift every
    // record after it. With record_size 24 each payload must be exactly 16 bytes; the first that
    // differs is reported by index. A record_size of 8 allows only empty payloads.
    if (records[i].first.size() != payload_size) {
      return std::unexpected(E::VectorLengthMismatch{i, records[i].first.size(), payload_size});
    }
  }
  KV_TRY(bucket_header::check_modality_input(modality));
  const uint64_t total = KV_TRY(encoded_len(record_size, records.size(), vector_compressor_hash.has_value()));

  // One buffer of the final size: the header, then the records appended
  // without zero-filling them first.
  std::vector<uint8_t> out;
  // Reserving the full length up front keeps the header write and the inserts below from
  // reallocating.
  out.reserve(total);
  bucket_header::write(out, record_size, static_cast<uint32_t>(records.size()), modality, spatial_index_hash,
                       vector_compressor_hash, BucketRecordMode::Inline);
  // The input pair has the payload first, but the stored record starts with the anchor.
  for (const auto& [payload, anchor] : records) {
    uint8_t a[kBucketAnchorSize];
    store_be<uint64_t>(a, anchor);
    out.insert(out.end(), a, a + kBucketAnchorSize);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// header_bytes may be just the front of the bucket, while total_len is the length of the whole
// object. A caller can therefore check a header and locate records without having the records at
// hand.
Result<SpatialBucketHeader, SpatialBucketError> SpatialBucket::parse_header(ByteView header_bytes, uint64_t total_len) {
  KV_TRY(bucket_header::check_prefix(header_bytes, BucketRecordMode::Inline));
  const uint32_t header_size = bucket_header::header_size(header_bytes);
  if (header_size != kSpatialBucketHeaderSize && header_size != kSpatialBucketCompressedHeaderSize) {
    return std::unexpected(E::UnexpectedHeaderSize{kSpatialBucketHeaderSize, header_size});
  }
  // The prefix check vouches only for the smaller header. If 160 bytes are given of a bucket whose
  // header_size says 200, this reports a need of 200 and stops the compressor hash from being
  // taken out of an incomplete header.
  if (header_bytes.size() < header_size) return std::unexpected(E::HeaderTooShort{header_size, header_bytes.size()});
  const uint32_t record_size = bucket_header::record_size(header_bytes);
  // At least 8 bytes per record is what lets decode load an anchor from each one and keeps the
  // start of its payload slice from passing the end.
  if (record_size < kBucketAnchorSize) return std::unexpected(E::RecordSizeTooSmall{record_size});
  Multihash spatial_index_hash = KV_TRY(bucket_header::spatial_index_hash(header_bytes));
  std::string modality = KV_TRY(bucket_header::modality(header_bytes));
  std::optional<Multihash> vector_compressor_hash;
  if (header_size == kSpatialBucketCompressedHeaderSize) {
    auto h = bucket_header::vector_compressor_hash(header_bytes);
    if (!h) return std::unexpected(E::BadSpatialIndexHash{"vector_compressor_hash: " + h.error()});
    vector_compressor_hash = *h;
  }
  const uint32_t record_count = bucket_header::record_count(header_bytes);
  // Once this holds, header_size plus record_count times record_size equals total_len, which is
  // the condition decode relies on.
  KV_TRY(bucket_header::check_total(header_size, record_count, record_size, total_len));
  return SpatialBucketHeader{std::move(modality), header_size,        record_size,
                             record_count,        spatial_index_hash, vector_compressor_hash};
}

Result<SpatialBucket, SpatialBucketError> SpatialBucket::decode(const Bytes& bytes) {
  // Here the whole bucket is at hand, so its own size serves as the total length.
  SpatialBucketHeader header = KV_TRY(parse_header(bytes.view(), bytes.size()));
  // The size check makes every record lie inside the bytes, and bounds the
  // count by the length.
  std::vector<BucketRecord> records;
  records.reserve(header.record_count);
  size_t at = header.header_size;
  for (uint32_t i = 0; i < header.record_count; ++i) {
    // With a 160-byte header and 24-byte records, the first anchor is at 160 to 168, its payload
    // at 168 to 184, and the next record starts at 184. A record_size of 8 gives an empty payload.
    records.push_back(BucketRecord{load_be<uint64_t>(bytes.data() + at),
                                   bytes.slice(at + kBucketAnchorSize, at + header.record_size)});
    at += header.record_size;
  }
  return SpatialBucket{std::move(header), std::move(records)};
}

}  // namespace kelvora
