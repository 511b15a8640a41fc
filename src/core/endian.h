// Little- and big-endian integer access on unaligned bytes, and a bounds-
// checked reader for binary containers.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/bytes.h"

namespace kelvora {

// The caller guarantees sizeof(T) readable bytes at p. The memcpy is what permits any alignment; a
// cast pointer would not.
template <std::integral T>
inline T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  return v;
}

// Bytes 12 34 read as uint16_t give 0x1234: a little-endian host first loads 0x3412, then swaps
// it.
template <std::integral T>
inline T load_be(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) v = std::byteswap(v);
  return v;
}

template <std::integral T>
inline void store_le(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

template <std::integral T>
inline void store_be(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

// Appends v to a growable buffer.
template <std::integral T>
inline void put_le(std::vector<uint8_t>& out, T v) {
  // T comes from the argument, so its type sets how many bytes are appended: a uint16_t adds two.
  // The pointer is taken after resize, which may move the buffer.
  size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le(out.data() + at, v);
}

template <std::integral T>
inline void put_be(std::vector<uint8_t>& out, T v) {
  size_t at = out.size();
  out.resize(at + sizeof(T));
  store_be(out.data() + at, v);
}

inline void put_bytes(std::vector<uint8_t>& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

// The bit pattern is stored unchanged, so negative zero and NaN payloads survive.
inline void put_f32_le(std::vector<uint8_t>& out, float f) { put_le(out, std::bit_cast<uint32_t>(f)); }
inline void put_f64_le(std::vector<uint8_t>& out, double f) { put_le(out, std::bit_cast<uint64_t>(f)); }

// Reads integers and byte runs from a view; every read checks the bytes that
// remain and returns nullopt (consuming nothing) when they do not suffice.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  size_t position() const { return pos_; }
  // Cannot wrap below zero, because pos_ stays at or below data_.size().
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  ByteView rest() const { return data_.subspan(pos_); }

  template <std::integral T>
  std::optional<T> read_le() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  template <std::integral T>
  std::optional<T> read_be() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = load_be<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }

  std::optional<float> read_f32_le() {
    // A short read has already left pos_ alone, so passing on the nullopt consumes nothing.
    auto v = read_le<uint32_t>();
    if (!v) return std::nullopt;
    return std::bit_cast<float>(*v);
  }

  std::optional<double> read_f64_le() {
    auto v = read_le<uint64_t>();
    if (!v) return std::nullopt;
    return std::bit_cast<double>(*v);
  }

  std::optional<ByteView> take(size_t n) {
    // Comparing n with what remains, rather than pos_ + n with the size, keeps a huge n from
    // overflowing past the check. Zero succeeds even at the end and gives an empty view.
    if (remaining() < n) return std::nullopt;
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  ByteView data_;
  // Offset of the next unread byte. It advances only after a check against remaining(), which
  // keeps it within data_; a new read method must check first too.
  size_t pos_ = 0;
};

}  // namespace kelvora
