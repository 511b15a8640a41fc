// Facts of the CBOR wire form that the writers and every reader of raw bytes
// share: the nesting limit and the argument of a head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/bytes.h"
#include "core/endian.h"

namespace kelvora::cbor {

// Deepest nesting of arrays, maps and tags any reader or writer accepts.
inline constexpr size_t kMaxNesting = 256;

// Returned by read_head_argument for a reserved `info` or a short argument.
inline constexpr size_t kBadHeadArgument = SIZE_MAX;

// Reads the argument of a head whose initial byte's low five bits are `info`,
// from the bytes that follow that byte (`p` up to `end`): `info` itself below
// 24, else the 1, 2, 4 or 8 big-endian bytes at `p`. Returns how many bytes
// it read, or kBadHeadArgument when `info` is 28..31 or the bytes run short.
[[gnu::always_inline]] inline size_t read_head_argument(const uint8_t* p, const uint8_t* end, uint8_t info, uint64_t& arg) {
  if (info < 24) {
    arg = info;
    return 0;
  }
  if (info > 27) return kBadHeadArgument;
  const size_t width = size_t{1} << (info - 24);
  if (static_cast<size_t>(end - p) < width) return kBadHeadArgument;
  switch (width) {
    case 1: arg = *p; break;
    case 2: arg = load_be<uint16_t>(p); break;
    case 4: arg = load_be<uint32_t>(p); break;
    default: arg = load_be<uint64_t>(p); break;
  }
  return width;
}

// The next head as the plain readers take it, advancing `p`: major type 7
// gives its initial byte as `arg` and consumes only that byte (its one-byte
// forms are the only ones they read). False at the end, on a reserved
// `info` or a short argument.
[[gnu::always_inline]] inline bool read_plain_head(const uint8_t*& p, const uint8_t* end, uint8_t& major, uint64_t& arg) {
  if (p == end) return false;
  const uint8_t initial = *p++;
  major = initial >> 5;
  if (major == 7) {
    arg = initial;
    return true;
  }
  const size_t used = read_head_argument(p, end, initial & 0x1f, arg);
  if (used == kBadHeadArgument) return false;
  p += used;
  return true;
}

// Whether every byte is below 0x80; most keys and texts are ASCII.
inline bool is_ascii(ByteView b) {
  const uint8_t* p = b.data();
  size_t n = b.size();
  uint64_t high = 0;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    high |= w;
  }
  for (; n > 0; --n, ++p) high |= *p;
  return (high & 0x8080808080808080ull) == 0;
}

}  // namespace kelvora::cbor
