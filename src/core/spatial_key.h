// SpatialKey: the key of a spatial cell, a sequence of bits held one byte per
// bit (each 0 or 1). Its base2 text has one character '0' or '1' per bit,
// first bit first; keys order bytewise, a proper prefix before its extensions.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/debug.h"
#include "core/result.h"

namespace kelvora {

// A base2 text held a character other than '0' and '1'.
class SpatialKeyParseError {
 public:
  SpatialKeyParseError(char32_t character, uint64_t position) : character_(character), position_(position) {}

  // The offending character (U+FFFD for a byte sequence that is not UTF-8).
  char32_t character() const { return character_; }
  // Its 0-based index, counted in characters.
  uint64_t position() const { return position_; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;

  friend bool operator==(const SpatialKeyParseError&, const SpatialKeyParseError&) = default;

 private:
  char32_t character_;
  uint64_t position_;
};

class SpatialKey {
 public:
  // The empty key.
  SpatialKey() = default;

  static Result<SpatialKey, SpatialKeyParseError> from_base2(std::string_view text);
  // Bits computed by the caller, one byte per bit. Any element other than 0
  // or 1 is a bug and panics: a key's text must stay '0'/'1' only.
  static SpatialKey from_bits(std::span<const uint8_t> bits);

  void push(bool bit) { bits_.push_back(bit ? 1 : 0); }

  std::span<const uint8_t> bits() const { return bits_; }
  size_t size() const { return bits_.size(); }
  bool empty() const { return bits_.empty(); }

  std::string to_base2() const;
  // Writes size() characters to `out`.
  void write_base2(char* out) const;

  std::string debug() const { return debug_string(*this); }
  // SpatialKey(101)
  void fmt_debug(Formatter& f) const;

  friend bool operator==(const SpatialKey&, const SpatialKey&) = default;
  friend auto operator<=>(const SpatialKey&, const SpatialKey&) = default;

 private:
  std::vector<uint8_t> bits_;
};

}  // namespace kelvora
