// RFC 4648 base32 (alphabet A-Z, 2-7).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace kelvora::base32 {

// Encoded length without padding.
constexpr size_t encoded_len_unpadded(size_t n) { return (n * 8 + 4) / 5; }

// Encodes without padding; `lowercase` maps A-Z to a-z (digits unchanged).
std::string encode_unpadded(ByteView data, bool lowercase = false);
void encode_unpadded_into(ByteView data, char* out, bool lowercase = false);

// Encodes with '=' padding to a multiple of eight characters.
std::string encode_padded(ByteView data);

// Strict decoding of unpadded upper-case text: every character must be in the
// alphabet, the length must be one a valid encoding can have, and the unused
// low bits of the last character must be zero. nullopt otherwise.
std::optional<std::vector<uint8_t>> decode_unpadded(std::string_view text);

// Decodes unpadded upper-case text of exactly encoded_len_unpadded(out.size())
// characters into `out`, with the same strictness. False on malformed input.
bool decode_unpadded_into(std::string_view text, std::span<uint8_t> out);

// Strict decoding of padded upper-case text (length a multiple of eight).
std::optional<std::vector<uint8_t>> decode_padded(std::string_view text);

}  // namespace kelvora::base32
