// SpatialKey: the key of a spatial cell, a sequence of bits held one byte per
// bit (each 0 or 1). Its base2 text has one character '0' or '1' per bit,
// first bit first; keys order bytewise, a proper prefix before its extensions.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
  // Keys are copied and moved at every step of an index rewrite: in place,
  // here, as one fixed-size copy of the inline bytes (a heap key's pointer
  // and capacity lie within them); only a heap key's bits are copied out of
  // line.
  SpatialKey(const SpatialKey& other) : size_(other.size_) {
    if (other.on_heap()) {
      copy_heap(other);
    } else {
      std::memcpy(inline_, other.inline_, kInline);
    }
  }
  SpatialKey(SpatialKey&& other) noexcept : size_(other.size_) {
    std::memcpy(inline_, other.inline_, kInline);
    other.size_ = 0;
  }
  SpatialKey& operator=(const SpatialKey& other) {
    if (this == &other) return *this;
    if (on_heap() || other.on_heap()) return assign_heap(other);
    std::memcpy(inline_, other.inline_, kInline);
    size_ = other.size_;
    return *this;
  }
  SpatialKey& operator=(SpatialKey&& other) noexcept {
    if (this == &other) return *this;
    release();
    size_ = other.size_;
    std::memcpy(inline_, other.inline_, kInline);
    other.size_ = 0;
    return *this;
  }
  ~SpatialKey() { release(); }

  static Result<SpatialKey, SpatialKeyParseError> from_base2(std::string_view text);
  // Bits computed by the caller, one byte per bit. Any element other than 0
  // or 1 is a bug and panics: a key's text must stay '0'/'1' only.
  static SpatialKey from_bits(std::span<const uint8_t> bits);

  void push(bool bit);

  std::span<const uint8_t> bits() const { return {data(), size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  std::string to_base2() const;
  // Writes size() characters to `out`.
  void write_base2(char* out) const;

  std::string debug() const { return debug_string(*this); }
  // SpatialKey(101)
  void fmt_debug(Formatter& f) const;

  friend bool operator==(const SpatialKey& a, const SpatialKey& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }
  // Bytewise; a proper prefix first.
  friend std::strong_ordering operator<=>(const SpatialKey& a, const SpatialKey& b) {
    const size_t common = a.size_ < b.size_ ? a.size_ : b.size_;
    const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.size_ <=> b.size_;
  }

 private:
  // Keys up to this many bits are held in place; longer ones on the heap.
  static constexpr size_t kInline = 32;

  bool on_heap() const { return size_ > kInline; }
  const uint8_t* data() const { return on_heap() ? heap_.data : inline_; }
  uint8_t* data() { return on_heap() ? heap_.data : inline_; }
  // Room for `size` bits, contents undefined; the key must be empty.
  void allocate(size_t size);
  void release() {
    if (on_heap()) delete[] heap_.data;
    size_ = 0;
  }
  // The copy of a heap key's bits, into a buffer of this key's size_.
  void copy_heap(const SpatialKey& other);
  // Copy assignment where either key is on the heap.
  SpatialKey& assign_heap(const SpatialKey& other);

  struct Heap {
    uint8_t* data;
    size_t capacity;
  };
  static_assert(sizeof(Heap) <= kInline);
  // Zeroed by default, so that whole copies never read unset bytes.
  union {
    uint8_t inline_[kInline] = {};
    Heap heap_;
  };
  // On the heap exactly when above kInline.
  size_t size_ = 0;
};

}  // namespace kelvora
