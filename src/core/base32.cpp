/*
 * Converts bytes to base32 text and back, five bits per character with the highest bits first. The
 * encoders all end in encode_unpadded_into, and decode_padded strips the '=' signs and hands the
 * rest to the unpadded decoder. Decoding refuses wrong lengths, foreign characters and nonzero
 * leftover bits, so for each decoder a byte string has exactly one accepted text.
 */
#include "core/base32.h"

#include <array>

namespace kelvora::base32 {

namespace {

constexpr char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kLower[] = "abcdefghijklmnopqrstuvwxyz234567";

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  // -1 marks a character outside the alphabet, since 0 is the value of 'A'. Lower-case letters
  // keep -1, so text encoded with lowercase set is not accepted by the decoders.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 32; ++i) t[static_cast<uint8_t>(kUpper[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();

// A valid unpadded encoding leaves 0, 2, 4, 5 or 7 characters in its last group.
bool valid_unpadded_length(size_t n) {
  // Tails of 1, 2, 3 and 4 bytes take 2, 4, 5 and 7 characters, so remainders 1, 3 and 6 cannot
  // occur.
  switch (n % 8) {
    case 0: case 2: case 4: case 5: case 7: return true;
    default: return false;
  }
}

}  // namespace

// The caller provides room for encoded_len_unpadded(data.size()) characters; no terminating NUL is
// written.
void encode_unpadded_into(ByteView data, char* out, bool lowercase) {
  const char* alphabet = lowercase ? kLower : kUpper;
  size_t i = 0;
  const size_t n = data.size();
  const uint8_t* p = data.data();
  // Whole 5-byte groups: 40 bits into 8 characters.
  for (; i + 5 <= n; i += 5) {
    uint64_t v = (uint64_t{p[i]} << 32) | (uint64_t{p[i + 1]} << 24) | (uint64_t{p[i + 2]} << 16) |
                 (uint64_t{p[i + 3]} << 8) | uint64_t{p[i + 4]};
    for (int k = 7; k >= 0; --k) {
      out[k] = alphabet[v & 31];
      v >>= 5;
    }
    out += 8;
  }
  // Tail: remaining bits, the last character padded with zero bits.
  uint32_t buffer = 0;
  int bits = 0;
  for (; i < n; ++i) {
    buffer = (buffer << 8) | p[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      *out++ = alphabet[(buffer >> bits) & 31];
    }
  }
  // A lone byte 0xFF first gives 31, '7', and leaves three bits; shifted left by two they give 28,
  // '4', so the text is "74".
  if (bits > 0) *out++ = alphabet[(buffer << (5 - bits)) & 31];
}

std::string encode_unpadded(ByteView data, bool lowercase) {
  std::string out(encoded_len_unpadded(data.size()), '\0');
  encode_unpadded_into(data, out.data(), lowercase);
  return out;
}

std::string encode_padded(ByteView data) {
  std::string out = encode_unpadded(data, false);
  while (out.size() % 8 != 0) out += '=';
  return out;
}

bool decode_unpadded_into(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != encoded_len_unpadded(out.size()) || !valid_unpadded_length(text.size())) return false;
  uint64_t buffer = 0;
  int bits = 0;
  size_t o = 0;
  for (char c : text) {
    int8_t v = kDecode[static_cast<uint8_t>(c)];
    // Bytes already written to out stay there when a later character is refused.
    if (v < 0) return false;
    buffer = (buffer << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<uint8_t>(buffer >> bits);
      // Drops the bits just written, so that at the end only the leftover bits remain. "74" leaves
      // 0 and is accepted, while "75" leaves 1 and is refused.
      buffer &= (uint64_t{1} << bits) - 1;
    }
  }
  // Leftover bits are padding and must be zero.
  return buffer == 0;
}

std::optional<std::vector<uint8_t>> decode_unpadded(std::string_view text) {
  if (!valid_unpadded_length(text.size())) return std::nullopt;
  std::vector<uint8_t> out(text.size() * 5 / 8);
  if (!decode_unpadded_into(text, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> decode_padded(std::string_view text) {
  if (text.size() % 8 != 0) return std::nullopt;
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  // A single final byte needs the most padding, two characters and six '=' signs, so a whole group
  // of '=' is refused.
  if (text.size() - end > 6) return std::nullopt;
  std::string_view body = text.substr(0, end);
  // The padding must be exactly what the unpadded body implies.
  if (!valid_unpadded_length(body.size()) || (body.size() + 7) / 8 * 8 != text.size()) return std::nullopt;
  return decode_unpadded(body);
}

}  // namespace kelvora::base32
