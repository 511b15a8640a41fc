// Facts of the CBOR wire form that the writers and every reader of raw bytes
// share: the nesting limit and the argument of a head.
#pragma once

#include <cstddef>
#include <cstdint>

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
inline size_t read_head_argument(const uint8_t* p, const uint8_t* end, uint8_t info, uint64_t& arg) {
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

}  // namespace kelvora::cbor
