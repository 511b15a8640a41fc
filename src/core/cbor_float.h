// IEEE 754 half and single precision, the narrower float forms of CBOR.
#pragma once

#include <cstdint>
#include <optional>

namespace kelvora::cbor {

// Half and single precision to double (exact, NaN payloads kept).
double half_to_double(uint16_t bits);
double single_to_double(uint32_t bits);
// The narrower encoding of v when it holds v exactly (payload included).
std::optional<uint16_t> double_to_half(double v);
std::optional<uint32_t> double_to_single(double v);

}  // namespace kelvora::cbor
