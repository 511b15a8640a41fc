// Hexadecimal text of bytes (lowercase on output; either case on input).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace kelvora::hex {

std::string encode(ByteView data);

// Strict: an even number of hex digits and nothing else; nullopt otherwise.
std::optional<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace kelvora::hex
