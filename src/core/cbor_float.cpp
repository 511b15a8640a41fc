#include "core/cbor_float.h"

#include <bit>

namespace kelvora::cbor {

namespace {

// Widens an IEEE 754 binary format with `E` exponent and `M` mantissa bits to
// double bits.
template <int E, int M>
uint64_t widen_bits(uint64_t bits) {
  constexpr uint64_t kExpMax = (uint64_t{1} << E) - 1;
  constexpr int kBias = (1 << (E - 1)) - 1;
  uint64_t sign = (bits >> (E + M)) & 1;
  uint64_t exp = (bits >> M) & kExpMax;
  uint64_t mant = bits & ((uint64_t{1} << M) - 1);
  uint64_t out;
  if (exp == kExpMax) {
    out = (uint64_t{0x7ff} << 52) | (mant << (52 - M));
  } else if (exp == 0) {
    if (mant == 0) {
      out = 0;
    } else {
      // Subnormal: normalise so the leading one sits just above the mantissa.
      int e = 1 - kBias;
      while ((mant & (uint64_t{1} << M)) == 0) {
        mant <<= 1;
        --e;
      }
      mant &= (uint64_t{1} << M) - 1;
      out = (static_cast<uint64_t>(e + 1023) << 52) | (mant << (52 - M));
    }
  } else {
    out = (static_cast<uint64_t>(static_cast<int>(exp) - kBias + 1023) << 52) | (mant << (52 - M));
  }
  return out | (sign << 63);
}

// The bits of v in the narrower format when it holds v exactly.
template <int E, int M>
std::optional<uint64_t> narrow_bits(double v) {
  constexpr uint64_t kExpMax = (uint64_t{1} << E) - 1;
  constexpr int kBias = (1 << (E - 1)) - 1;
  constexpr uint64_t kDropped = (uint64_t{1} << (52 - M)) - 1;
  uint64_t b = std::bit_cast<uint64_t>(v);
  uint64_t sign = b >> 63;
  uint64_t exp = (b >> 52) & 0x7ff;
  uint64_t mant = b & ((uint64_t{1} << 52) - 1);
  uint64_t out;
  if (exp == 0x7ff) {
    if ((mant & kDropped) != 0) return std::nullopt;
    out = (kExpMax << M) | (mant >> (52 - M));
  } else if (exp == 0) {
    if (mant != 0) return std::nullopt;  // double subnormals are below every narrower format
    out = 0;
  } else {
    int e = static_cast<int>(exp) - 1023;
    if (e > kBias) return std::nullopt;
    if (e >= 1 - kBias) {
      if ((mant & kDropped) != 0) return std::nullopt;
      out = (static_cast<uint64_t>(e + kBias) << M) | (mant >> (52 - M));
    } else {
      // Subnormal in the narrow format.
      int shift = 53 - kBias - M - e;
      if (shift >= 64) return std::nullopt;
      uint64_t full = mant | (uint64_t{1} << 52);
      if ((full & ((uint64_t{1} << shift) - 1)) != 0) return std::nullopt;
      out = full >> shift;
    }
  }
  return out | (sign << (E + M));
}

}  // namespace

double half_to_double(uint16_t bits) { return std::bit_cast<double>(widen_bits<5, 10>(bits)); }
double single_to_double(uint32_t bits) { return std::bit_cast<double>(widen_bits<8, 23>(bits)); }

std::optional<uint16_t> double_to_half(double v) {
  auto b = narrow_bits<5, 10>(v);
  if (!b) return std::nullopt;
  return static_cast<uint16_t>(*b);
}

std::optional<uint32_t> double_to_single(double v) {
  auto b = narrow_bits<8, 23>(v);
  if (!b) return std::nullopt;
  return static_cast<uint32_t>(*b);
}

}  // namespace kelvora::cbor
