/*
 * Lays out equally sized records behind a fixed header in one byte buffer, and reads such buffers
 * back. Encoding checks its input before it allocates, then writes the header and appends the
 * records in order. Decoding first validates the header against the total length, and that single
 * check is what allows the records to be sliced without further bounds tests. Byte ranges of
 * single records can also be computed without the buffer, from an ordinal and a record size.
 */
#include "protocol/vector/vector_storage.h"

#include <algorithm>

#include "core/endian.h"
#include "core/error_fields.h"
#include "protocol/binary_header.h"

namespace kelvora {

namespace {

using E = VectorStorageError;

// Byte positions within the header, shared by encode and parse_header. The two sizes are
// big-endian 32-bit numbers, so the count follows at 8 + 4 = 12 and the modality at 12 + 4 = 16.
// Moving one changes the stored format.
constexpr size_t kRecordSizeAt = 8;
constexpr size_t kRecordCountAt = 12;
constexpr size_t kModalityAt = 16;

std::string n(uint64_t v) { return std::to_string(v); }

}  // namespace

// As each payload is dereferenced without a null test, a case may only ask for the fields of the
// kind it handles.
std::string VectorStorageError::display() const {
  switch (kind()) {
    case Kind::HeaderTooShort: {
      const auto& e = *get<HeaderTooShort>();
      return "buffer too short for VS header: need " + n(e.need) + " bytes, got " + n(e.got);
    }
    case Kind::BadMagic: {
      const auto& e = *get<BadMagic>();
      return "bad VS magic: expected " + debug_string(e.expected) + ", got " + debug_string(e.actual);
    }
    case Kind::UnsupportedVersion: {
      const auto& e = *get<UnsupportedVersion>();
      return "unsupported VS version: expected " + n(e.expected) + ", got " + n(e.actual);
    }
    case Kind::ZeroRecordSize: return "record_size must be \u2265 1, got 0";
    case Kind::NonAsciiModality:
      return "non-ASCII byte in modality field at offset " + n(get<NonAsciiModality>()->offset);
    case Kind::SizeMismatch: {
      const auto& e = *get<SizeMismatch>();
      return "size mismatch: header says " + n(e.record_count) + " records \u00d7 " + n(e.record_size) +
             " bytes + 128 header = " + n(e.expected_total) + ", but buffer is " + n(e.actual) + " bytes";
    }
    case Kind::LayoutOverflow: {
      const auto& e = *get<LayoutOverflow>();
      return "layout overflow: 128 header + " + n(e.record_count) + " records \u00d7 " + n(e.record_size) +
             " bytes exceeds u64";
    }
    case Kind::RecordLengthMismatch: {
      const auto& e = *get<RecordLengthMismatch>();
      return "record at index " + n(e.idx) + ": length " + n(e.len) + " doesn't match record_size " + n(e.record_size);
    }
    case Kind::NonAsciiModalityInput:
      return "modality string contains non-ASCII byte at position " + n(get<NonAsciiModalityInput>()->position);
    case Kind::RecordIndexOutOfRange: {
      const auto& e = *get<RecordIndexOutOfRange>();
      return "record index " + n(e.idx) + " out of range (record_count = " + n(e.count) + ")";
    }
    case Kind::EncodedLengthOverflow: {
      const auto& e = *get<EncodedLengthOverflow>();
      return "encoded VS length overflows: " + n(e.record_count) + " records \u00d7 " + n(e.record_size) + " bytes";
    }
  }
  return {};
}

std::string RecordRangeOverflow::display() const {
  // When the start itself overflowed there is no offset to show, so the ordinal is named instead.
  // Otherwise the start was valid and only the end did not fit.
  if (at == At::Ordinal) {
    return "record ordinal " + n(ordinal) + " at " + n(record_size) + " bytes overflows a byte offset";
  }
  return "record at offset " + n(start) + " of " + n(record_size) + " bytes overflows a byte offset";
}

// Gives the half-open range [start, end) of a record. Ordinal 2 at 16 bytes has offset 32, so with
// the 128-byte header it covers 160 to 176. No record count is known here, so the range may lie
// past the end of a real buffer.
Result<std::pair<uint64_t, uint64_t>, RecordRangeOverflow> VectorStorage::record_range(uint32_t ordinal,
                                                                                       uint64_t record_size) {
  uint64_t offset = 0;
  uint64_t start = 0;
  // The short-circuit matters: the header is added only to an offset that did not wrap.
  if (__builtin_mul_overflow(uint64_t{ordinal}, record_size, &offset) ||
      __builtin_add_overflow(offset, uint64_t{kVectorStorageHeaderSize}, &start)) {
    return std::unexpected(RecordRangeOverflow{RecordRangeOverflow::At::Ordinal, ordinal, record_size, 0});
  }
  uint64_t end = 0;
  // A valid start does not imply a valid end. Ordinal 0 with a record size of 2^64 - 1 starts at
  // 128, and only this addition overflows.
  if (__builtin_add_overflow(start, record_size, &end)) {
    return std::unexpected(RecordRangeOverflow{RecordRangeOverflow::At::End, ordinal, record_size, start});
  }
  return std::pair{start, end};
}

Result<std::pair<uint64_t, uint64_t>, VectorStorageError> VectorStorageHeader::record_range(uint64_t idx) const {
  // Must precede the narrowing to 32 bits below, where an index of 2^32 would turn into 0 and
  // yield the first record's range.
  if (idx >= record_count) return std::unexpected(E::RecordIndexOutOfRange{idx, record_count});
  // idx < 2^32 and record_size < 2^32: the sums stay far below 2^64.
  return *VectorStorage::record_range(static_cast<uint32_t>(idx), record_size);
}

// Replaces the helper's empty result with an error carrying both factors, so the message can show
// which count and size were too large together.
Result<uint64_t, VectorStorageError> VectorStorage::encoded_len(uint32_t record_size, uint64_t record_count) {
  const auto total = binary_header::encoded_len(kVectorStorageHeaderSize, record_size, record_count);
  if (!total) return std::unexpected(E::EncodedLengthOverflow{record_count, record_size});
  return *total;
}

// An empty list of records is valid and produces a bare header. When several inputs are wrong, the
// order of the checks decides which error is returned: record size, record lengths, modality, then
// total length.
Result<std::vector<uint8_t>, VectorStorageError> VectorStorage::encode(std::string_view modality, uint32_t record_size,
                                                                       std::span<const ByteView> records) {
  // With a size of zero, empty records would pass the length check below and the buffer length
  // would say nothing about the count. parse_header refuses the same value.
  if (record_size == 0) return std::unexpected(E::zero_record_size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].size() != record_size) {
      return std::unexpected(E::RecordLengthMismatch{i, records[i].size(), record_size});
    }
  }
  if (const auto checked = binary_header::check_modality_input(modality); !checked) {
    return std::unexpected(E::NonAsciiModalityInput{checked.error()});
  }
  const uint64_t total = KV_TRY(encoded_len(record_size, records.size()));

  // One buffer of the final size: the header, then the records appended
  // without zero-filling them first.
  std::vector<uint8_t> out;
  out.reserve(total);
  // Resizing zero-fills the header, so bytes the following writes do not touch are 0 rather than
  // indeterminate. The capacity reserved before keeps the later inserts from reallocating.
  out.resize(kVectorStorageHeaderSize);
  binary_header::write_prefix(out.data(), kVectorStorageMagic, kVectorStorageVersion);
  store_be<uint32_t>(out.data() + kRecordSizeAt, record_size);
  store_be<uint32_t>(out.data() + kRecordCountAt, static_cast<uint32_t>(records.size()));
  binary_header::write_modality(out.data() + kModalityAt, modality);
  for (const ByteView record : records) out.insert(out.end(), record.begin(), record.end());
  return out;
}

// The total length is a separate argument, so a caller holding only the header bytes can validate
// them against a length learned elsewhere.
Result<VectorStorageHeader, VectorStorageError> VectorStorage::parse_header(ByteView header_bytes, uint64_t total_len) {
  const auto prefix =
      binary_header::check_prefix(header_bytes, kVectorStorageHeaderSize, kVectorStorageMagic, kVectorStorageVersion);
  // The prefix check comes first because the loads below read at fixed offsets without testing the
  // length themselves.
  if (!prefix) return std::unexpected(binary_header::prefix_error<E>(prefix.error()));
  const uint32_t record_size = load_be<uint32_t>(header_bytes.data() + kRecordSizeAt);
  if (record_size == 0) return std::unexpected(E::zero_record_size());
  auto modality = binary_header::read_modality(header_bytes.subspan(kModalityAt, binary_header::kModalityWidth));
  if (!modality) return std::unexpected(E::NonAsciiModality{modality.error()});
  const uint32_t record_count = load_be<uint32_t>(header_bytes.data() + kRecordCountAt);
  // Ties the header to the real size: 3 records of 16 bytes need 128 + 48 = 176 bytes. On a
  // mismatch the error value is the expected total, reported next to the actual one.
  if (const auto total = binary_header::check_total(kVectorStorageHeaderSize, record_count, record_size, total_len);
      !total) {
    return std::unexpected(E::SizeMismatch{record_count, record_size, total.error(), total_len});
  }
  return VectorStorageHeader{std::move(*modality), record_size, record_count};
}

Result<VectorStorage, VectorStorageError> VectorStorage::decode(const Bytes& bytes) {
  // The whole buffer serves as header bytes, and its own size is the total to match.
  VectorStorageHeader header = KV_TRY(parse_header(bytes.view(), bytes.size()));
  // The size check makes every record lie inside the bytes.
  std::vector<Bytes> records;
  // The reservation is bounded by the input: record_size is at least 1 and the total has matched,
  // so the count cannot exceed the number of bytes present.
  records.reserve(header.record_count);
  size_t at = kVectorStorageHeaderSize;
  // The position advances by one record per step, so 16-byte records are cut at 128 to 144, 144 to
  // 160 and so on. The last slice ends exactly at the end of the buffer.
  for (uint32_t i = 0; i < header.record_count; ++i) {
    records.push_back(bytes.slice(at, at + header.record_size));
    at += header.record_size;
  }
  return VectorStorage{std::move(header.modality), header.record_size, std::move(records)};
}

KELVORA_ERROR_FAMILY_DEFAULTS(VectorStorageError)

}  // namespace kelvora
