// The fixed head shared by the binary vector objects (buckets and VS
// objects): a 4-byte magic at offset 0, a big-endian u32 version at 4, a
// NUL-padded ASCII modality field of 32 bytes, and records of one size after
// the header. The readers here say what is wrong as plain values; each object
// family turns them into its own error kinds and texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "core/result.h"

namespace kelvora::binary_header {

inline constexpr size_t kModalityWidth = 32;
using Magic = std::array<uint8_t, 4>;

// Why a header's prefix was refused; the checks run in this order.
struct TooShort {
  uint64_t need = 0;
  uint64_t got = 0;
};
struct BadMagic {
  Magic expected{};
  Magic actual{};
};
struct BadVersion {
  uint32_t expected = 0;
  uint32_t actual = 0;
};
using PrefixFault = std::variant<TooShort, BadMagic, BadVersion>;

// At least `min_size` bytes, then the magic, then the version.
Result<void, PrefixFault> check_prefix(ByteView bytes, size_t min_size, const Magic& magic, uint32_t version);

// The family's HeaderTooShort, BadMagic or UnsupportedVersion for a fault.
template <class E>
E prefix_error(const PrefixFault& fault) {
  if (const auto* f = std::get_if<TooShort>(&fault)) return E(typename E::HeaderTooShort{f->need, f->got});
  if (const auto* f = std::get_if<BadMagic>(&fault)) return E(typename E::BadMagic{f->expected, f->actual});
  const auto& f = std::get<BadVersion>(fault);
  return E(typename E::UnsupportedVersion{f.expected, f.actual});
}

// Writes the magic and the version at the start of a header.
void write_prefix(uint8_t* header, const Magic& magic, uint32_t version);

// The text of a 32-byte modality field: its bytes up to the first NUL. Every
// byte of the field must be ASCII; otherwise the offset of the first that is
// not.
Result<std::string, size_t> read_modality(ByteView field);

// A modality about to be written: the position of the first non-ASCII byte
// among those the field keeps (the first 32).
Result<void, size_t> check_modality_input(std::string_view modality);

// Copies the first 32 bytes of `modality` into a zeroed field.
void write_modality(uint8_t* field, std::string_view modality);

// header + record_count × record_size must be `total`; otherwise that sum.
// A 32-bit count and size with a 32-bit header cannot overflow.
Result<void, uint64_t> check_total(uint32_t header_size, uint32_t record_count, uint32_t record_size, uint64_t total);

// The length of an object about to be written: none when the count does
// not fit its 32-bit field or the sum overflows.
std::optional<uint64_t> encoded_len(uint64_t header_size, uint32_t record_size, uint64_t record_count);

}  // namespace kelvora::binary_header
