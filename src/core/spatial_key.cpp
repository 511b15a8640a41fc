#include "core/spatial_key.h"

#include "core/panic.h"

namespace kelvora {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the UTF-8 character at the start of `s` (non-empty). Ill-formed
// input (stray continuation, truncated or overlong sequence, surrogate, value
// above U+10FFFF) gives U+FFFD.
char32_t decode_utf8_char(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t lead = b(0);
  if (lead < 0x80) return lead;
  size_t len;
  char32_t cp;
  char32_t min;
  if ((lead & 0xe0) == 0xc0) {
    len = 2, cp = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    len = 3, cp = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (s.size() < len) return kReplacement;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

std::string SpatialKeyParseError::display() const {
  std::string s = "invalid base2 char '";
  append_utf8(character_, s);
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
                          append_utf8(character_, s);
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
    return std::unexpected(SpatialKeyParseError(decode_utf8_char(text.substr(i)), i));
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
