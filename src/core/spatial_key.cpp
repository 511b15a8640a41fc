/*
 * Builds, grows, copies and prints keys held one byte per bit. Up to 32 bits lie inside the object
 * and longer keys in a heap buffer; size_ alone tells which, so the methods that change storage
 * must keep size_ and the buffer in step. Parsing checks all of the text first and looks for the
 * offending character only on failure. Printing relies on every stored byte being 0 or 1, which
 * parsing, from_bits and push ensure.
 */
#include "core/spatial_key.h"

#include <cstring>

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

// For "10x1" the text is: invalid base2 char 'x' at position 2 (expected '0' or '1').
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

// size_ must already be set, as the copy constructor does. The new buffer fits exactly; spare
// capacity in the source is not carried over.
void SpatialKey::copy_heap(const SpatialKey& other) {
  heap_ = Heap{new uint8_t[size_], size_};
  std::memcpy(heap_.data, other.heap_.data, size_);
}

SpatialKey& SpatialKey::assign_heap(const SpatialKey& other) {
  if (on_heap() && heap_.capacity >= other.size_ && other.on_heap()) {
    // The buffer already held is large enough.
    std::memcpy(heap_.data, other.heap_.data, other.size_);
    size_ = other.size_;
    return *this;
  }
  // allocate() overwrites heap_ without freeing it, so the old buffer has to go first.
  release();
  allocate(other.size_);
  if (other.size_ != 0) std::memcpy(data(), other.data(), other.size_);
  return *this;
}

void SpatialKey::allocate(size_t size) {
  // The buffer comes before size_: if new throws, size_ is still 0 and the destructor frees
  // nothing.
  if (size > kInline) heap_ = Heap{new uint8_t[size], size};
  size_ = size;
}

void SpatialKey::push(bool bit) {
  // A key of 32 bits is full in place, so the 33rd bit moves it to a buffer of 64; the next
  // growth, at 64, gives 128.
  if (size_ == kInline || (on_heap() && size_ == heap_.capacity)) {
    const size_t capacity = 2 * size_;
    auto* grown = new uint8_t[capacity];
    std::memcpy(grown, data(), size_);
    if (on_heap()) delete[] heap_.data;
    // heap_ shares its bytes with inline_, so it is set only after the old bits were copied out.
    heap_ = Heap{grown, capacity};
  }
  // size_ grows first: past kInline, data() names the heap buffer.
  ++size_;
  data()[size_ - 1] = bit ? 1 : 0;
}

Result<SpatialKey, SpatialKeyParseError> SpatialKey::from_base2(std::string_view text) {
  SpatialKey key;
  key.allocate(text.size());
  uint8_t* out = key.data();
  // Eight characters at a time: each '0' or '1' exactly when it differs
  // from '0' in its lowest bit alone; the bit is the key's.
  constexpr uint64_t kZeros = 0x3030303030303030ULL;
  constexpr uint64_t kLowBits = 0x0101010101010101ULL;
  uint64_t stray = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    // After the XOR '0' is 0 and '1' is 1, while '2' (0x32) leaves 2, which shows up in stray.
    // Each byte is treated alike, so the machine's byte order does not matter.
    word ^= kZeros;
    stray |= word & ~kLowBits;
    std::memcpy(out + i, &word, 8);
  }
  for (; i < text.size(); ++i) {
    const uint8_t bit = static_cast<uint8_t>(text[i]) ^ 0x30;
    stray |= bit & ~1u;
    out[i] = bit;
  }
  if (stray == 0) return key;
  // A nonzero stray means some character is bad, so the loop stops before the end without a bounds
  // check.
  for (i = 0; text[i] == '0' || text[i] == '1'; ++i) {
  }
  // Every character before this one is a one-byte '0' or '1', so the byte
  // index is also the character index.
  return std::unexpected(SpatialKeyParseError(character_at(text, i), i));
}

SpatialKey SpatialKey::from_bits(std::span<const uint8_t> bits) {
  for (uint8_t b : bits) {
    if (b > 1) panic("SpatialKey::from_bits: element " + std::to_string(b) + " is not a bit");
  }
  SpatialKey key;
  key.allocate(bits.size());
  // An empty span may carry a null pointer, which memcpy must not be given.
  if (!bits.empty()) std::memcpy(key.data(), bits.data(), bits.size());
  return key;
}

// The caller provides room for size_ bytes; no terminating zero is written.
void SpatialKey::write_base2(char* out) const {
  const uint8_t* bits = data();
  // Eight characters at a time: each bit byte, 0 or 1, with '0' set in.
  size_t i = 0;
  for (; i + 8 <= size_; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bits + i, 8);
    word |= 0x3030303030303030ULL;
    std::memcpy(out + i, &word, 8);
  }
  for (; i < size_; ++i) out[i] = static_cast<char>(bits[i] | 0x30);
}

std::string SpatialKey::to_base2() const {
  std::string s(size_, '\0');
  write_base2(s.data());
  return s;
}

void SpatialKey::fmt_debug(Formatter& f) const {
  std::string s;
  // The 12 covers "SpatialKey(" with 11 characters and the closing parenthesis.
  s.reserve(size_ + 12);
  s += "SpatialKey(";
  for (uint8_t b : bits()) s += static_cast<char>(b | 0x30);
  s += ')';
  f.write(s);
}

}  // namespace kelvora
