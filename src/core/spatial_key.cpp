#include "core/spatial_key.h"

#include "core/panic.h"
#include "core/utf8.h"

namespace kelvora {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The character at s[i]; U+FFFD for bytes that are not well-formed UTF-8.
char32_t character_at(std::string_view s, size_t i) {
  char32_t cp = kReplacement;
  utf8::decode(s, i, cp);
  return cp;
}

}  // namespace

std::string SpatialKeyParseError::display() const {
  std::string s = "invalid base2 char '";
  utf8::append(character_, s);
  s += "' at position ";
  s += std::to_string(position_);
  s += " (expected '0' or '1')";
  return s;
}

void SpatialKeyParseError::fmt_debug(Formatter& f) const {
  f.debug_struct("SpatialKeyParseError")
      .field_with("character",
                  [&](Formatter& g) {
                    // A character literal: quoted with ', escaping like text.
                    std::string s = "'";
                    switch (character_) {
                      case '\'':
                        s += "\\'";
                        break;
                      case '\\':
                        s += "\\\\";
                        break;
                      case '\n':
                        s += "\\n";
                        break;
                      case '\r':
                        s += "\\r";
                        break;
                      case '\t':
                        s += "\\t";
                        break;
                      case 0:
                        s += "\\0";
                        break;
                      default:
                        if (character_ < 0x20 || character_ == 0x7f) {
                          static constexpr char kHex[] = "0123456789abcdef";
                          s += "\\u{";
                          if (character_ >= 0x10) s += kHex[character_ >> 4];
                          s += kHex[character_ & 0xf];
                          s += '}';
                        } else {
                          utf8::append(character_, s);
                        }
                    }
                    s += '\'';
                    g.write(s);
                  })
      .field("position", position_)
      .finish();
}

Result<SpatialKey, SpatialKeyParseError> SpatialKey::from_base2(std::string_view text) {
  SpatialKey key;
  key.bits_.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '0' || c == '1') {
      key.bits_.push_back(static_cast<uint8_t>(c - '0'));
      continue;
    }
    // Every character before this one is a one-byte '0' or '1', so the
    // byte index is also the character index.
    return std::unexpected(SpatialKeyParseError(character_at(text, i), i));
  }
  return key;
}

SpatialKey SpatialKey::from_bits(std::span<const uint8_t> bits) {
  for (uint8_t b : bits) {
    if (b > 1) panic("SpatialKey::from_bits: element " + std::to_string(b) + " is not a bit");
  }
  SpatialKey key;
  key.bits_.assign(bits.begin(), bits.end());
  return key;
}

void SpatialKey::write_base2(char* out) const {
  for (size_t i = 0; i < bits_.size(); ++i) out[i] = static_cast<char>(bits_[i] | 0x30);
}

std::string SpatialKey::to_base2() const {
  std::string s(bits_.size(), '\0');
  write_base2(s.data());
  return s;
}

void SpatialKey::fmt_debug(Formatter& f) const {
  std::string s;
  s.reserve(bits_.size() + 12);
  s += "SpatialKey(";
  for (uint8_t b : bits_) s += static_cast<char>(b | 0x30);
  s += ')';
  f.write(s);
}

}  // namespace kelvora
