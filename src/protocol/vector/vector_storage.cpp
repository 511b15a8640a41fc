#include "protocol/vector/vector_storage.h"

#include <algorithm>
#include <limits>

#include "core/endian.h"
#include "core/error_fields.h"

namespace kelvora {

namespace {

using E = VectorStorageError;

constexpr size_t kVersionAt = 4;
constexpr size_t kRecordSizeAt = 8;
constexpr size_t kRecordCountAt = 12;
constexpr size_t kModalityAt = 16;
constexpr size_t kModalityWidth = 32;

std::string n(uint64_t v) { return std::to_string(v); }

}  // namespace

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
  if (at == At::Ordinal) {
    return "record ordinal " + n(ordinal) + " at " + n(record_size) + " bytes overflows a byte offset";
  }
  return "record at offset " + n(start) + " of " + n(record_size) + " bytes overflows a byte offset";
}

Result<std::pair<uint64_t, uint64_t>, RecordRangeOverflow> VectorStorage::record_range(uint32_t ordinal,
                                                                                       uint64_t record_size) {
  uint64_t offset = 0;
  uint64_t start = 0;
  if (__builtin_mul_overflow(uint64_t{ordinal}, record_size, &offset) ||
      __builtin_add_overflow(offset, uint64_t{kVectorStorageHeaderSize}, &start)) {
    return std::unexpected(RecordRangeOverflow{RecordRangeOverflow::At::Ordinal, ordinal, record_size, 0});
  }
  uint64_t end = 0;
  if (__builtin_add_overflow(start, record_size, &end)) {
    return std::unexpected(RecordRangeOverflow{RecordRangeOverflow::At::End, ordinal, record_size, start});
  }
  return std::pair{start, end};
}

Result<std::pair<uint64_t, uint64_t>, VectorStorageError> VectorStorageHeader::record_range(uint64_t idx) const {
  if (idx >= record_count) return std::unexpected(E::RecordIndexOutOfRange{idx, record_count});
  // idx < 2^32 and record_size < 2^32: the sums stay far below 2^64.
  return *VectorStorage::record_range(static_cast<uint32_t>(idx), record_size);
}

void VectorStorageHeader::fmt_debug(Formatter& f) const {
  f.debug_struct("VectorStorageHeader")
      .field("modality", modality)
      .field("record_size", record_size)
      .field("record_count", record_count)
      .finish();
}

void VectorStorage::fmt_debug(Formatter& f) const {
  f.debug_struct("VectorStorage")
      .field("modality", modality)
      .field("record_size", record_size)
      .field("records", records)
      .finish();
}

Result<uint64_t, VectorStorageError> VectorStorage::encoded_len(uint32_t record_size, uint64_t record_count) {
  uint64_t records_len = 0;
  uint64_t total = 0;
  // record_count is stored in 32 bits: a larger count would be written
  // wrapped and read back as fewer records.
  if (record_count > std::numeric_limits<uint32_t>::max() ||
      __builtin_mul_overflow(record_count, uint64_t{record_size}, &records_len) ||
      __builtin_add_overflow(records_len, uint64_t{kVectorStorageHeaderSize}, &total)) {
    return std::unexpected(E::EncodedLengthOverflow{record_count, record_size});
  }
  return total;
}

Result<std::vector<uint8_t>, VectorStorageError> VectorStorage::encode(std::string_view modality, uint32_t record_size,
                                                                       std::span<const ByteView> records) {
  if (record_size == 0) return std::unexpected(E::zero_record_size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].size() != record_size) {
      return std::unexpected(E::RecordLengthMismatch{i, records[i].size(), record_size});
    }
  }
  const size_t modality_len = std::min(modality.size(), kModalityWidth);
  for (size_t i = 0; i < modality_len; ++i) {
    if (static_cast<uint8_t>(modality[i]) >= 0x80) return std::unexpected(E::NonAsciiModalityInput{i});
  }
  const uint64_t total = KV_TRY(encoded_len(record_size, records.size()));

  // One buffer of the final size: the header, then the records appended
  // without zero-filling them first.
  std::vector<uint8_t> out;
  out.reserve(total);
  out.resize(kVectorStorageHeaderSize);
  std::copy(kVectorStorageMagic.begin(), kVectorStorageMagic.end(), out.begin());
  store_be<uint32_t>(out.data() + kVersionAt, kVectorStorageVersion);
  store_be<uint32_t>(out.data() + kRecordSizeAt, record_size);
  store_be<uint32_t>(out.data() + kRecordCountAt, static_cast<uint32_t>(records.size()));
  std::copy_n(modality.begin(), modality_len, out.begin() + kModalityAt);
  for (const ByteView record : records) out.insert(out.end(), record.begin(), record.end());
  return out;
}

Result<VectorStorageHeader, VectorStorageError> VectorStorage::parse_header(ByteView header_bytes, uint64_t total_len) {
  if (header_bytes.size() < kVectorStorageHeaderSize) {
    return std::unexpected(E::HeaderTooShort{kVectorStorageHeaderSize, header_bytes.size()});
  }
  std::array<uint8_t, 4> magic;
  std::copy_n(header_bytes.begin(), 4, magic.begin());
  if (magic != kVectorStorageMagic) return std::unexpected(E::BadMagic{kVectorStorageMagic, magic});
  const uint32_t version = load_be<uint32_t>(header_bytes.data() + kVersionAt);
  if (version != kVectorStorageVersion) return std::unexpected(E::UnsupportedVersion{kVectorStorageVersion, version});
  const uint32_t record_size = load_be<uint32_t>(header_bytes.data() + kRecordSizeAt);
  if (record_size == 0) return std::unexpected(E::zero_record_size());
  const ByteView field = header_bytes.subspan(kModalityAt, kModalityWidth);
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] >= 0x80) return std::unexpected(E::NonAsciiModality{i});
  }
  size_t modality_len = 0;
  while (modality_len < field.size() && field[modality_len] != 0) ++modality_len;
  const uint32_t record_count = load_be<uint32_t>(header_bytes.data() + kRecordCountAt);
  // Two 32-bit factors and a small addend stay below 2^64.
  const uint64_t expected = kVectorStorageHeaderSize + uint64_t{record_count} * record_size;
  if (expected != total_len) return std::unexpected(E::SizeMismatch{record_count, record_size, expected, total_len});
  return VectorStorageHeader{std::string(reinterpret_cast<const char*>(field.data()), modality_len), record_size,
                             record_count};
}

Result<VectorStorage, VectorStorageError> VectorStorage::decode(const Bytes& bytes) {
  VectorStorageHeader header = KV_TRY(parse_header(bytes.view(), bytes.size()));
  // The size check makes every record lie inside the bytes.
  std::vector<Bytes> records;
  records.reserve(header.record_count);
  size_t at = kVectorStorageHeaderSize;
  for (uint32_t i = 0; i < header.record_count; ++i) {
    records.push_back(bytes.slice(at, at + header.record_size));
    at += header.record_size;
  }
  return VectorStorage{std::move(header.modality), header.record_size, std::move(records)};
}

KELVORA_ERROR_FAMILY_DEFAULTS(VectorStorageError)

}  // namespace kelvora
