/*
 * Checks and writes the parts binary objects share: the magic and version prefix, the modality
 * field and the total length. Readers return the fault as a value, while the two raw writers rely
 * on the caller for enough room.
 */
#include "protocol/binary_header.h"

#include <algorithm>
#include <limits>

#include "core/endian.h"

namespace kelvora::binary_header {

Result<void, PrefixFault> check_prefix(ByteView bytes, size_t min_size, const Magic& magic, uint32_t version) {
  // The reads below have no bounds check of their own, so `min_size` must be at least 8: 4 bytes
  // of magic and 4 of version.
  if (bytes.size() < min_size) return std::unexpected(TooShort{min_size, bytes.size()});
  Magic actual;
  std::copy_n(bytes.begin(), actual.size(), actual.begin());
  if (actual != magic) return std::unexpected(BadMagic{magic, actual});
  const uint32_t stored = load_be<uint32_t>(bytes.data() + magic.size());
  if (stored != version) return std::unexpected(BadVersion{version, stored});
  return {};
}

void write_prefix(uint8_t* header, const Magic& magic, uint32_t version) {
  std::copy(magic.begin(), magic.end(), header);
  store_be<uint32_t>(header + magic.size(), version);
}

Result<std::string, size_t> read_modality(ByteView field) {
  field = field.first(std::min(field.size(), kModalityWidth));
  // The whole field is scanned before the text is cut, so a non-ASCII byte after the first NUL is
  // refused too.
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] >= 0x80) return std::unexpected(i);
  }
  // Without a NUL, find returns the end and all 32 bytes are text.
  const size_t len = static_cast<size_t>(std::find(field.begin(), field.end(), 0) - field.begin());
  return std::string(reinterpret_cast<const char*>(field.data()), len);
}

Result<void, size_t> check_modality_input(std::string_view modality) {
  const size_t n = std::min(modality.size(), kModalityWidth);
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<uint8_t>(modality[i]) >= 0x80) return std::unexpected(i);
  }
  return {};
}

void write_modality(uint8_t* field, std::string_view modality) {
  std::copy_n(modality.begin(), std::min(modality.size(), kModalityWidth), field);
}

Result<void, uint64_t> check_total(uint32_t header_size, uint32_t record_count, uint32_t record_size, uint64_t total) {
  // Widened before multiplying: a 64-byte header and 10 records of 16 bytes give 224.
  const uint64_t expected = uint64_t{header_size} + uint64_t{record_count} * record_size;
  if (expected != total) return std::unexpected(expected);
  return {};
}

std::optional<uint64_t> encoded_len(uint64_t header_size, uint32_t record_size, uint64_t record_count) {
  uint64_t records_len = 0;
  uint64_t total = 0;
  // record_count is stored in 32 bits: a larger count would be written
  // wrapped and read back as fewer records.
  if (record_count > std::numeric_limits<uint32_t>::max() ||
      __builtin_mul_overflow(record_count, uint64_t{record_size}, &records_len) ||
      __builtin_add_overflow(records_len, header_size, &total)) {
    return std::nullopt;
  }
  return total;
}

}  // namespace kelvora::binary_header
