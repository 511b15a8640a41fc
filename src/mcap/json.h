// Compact JSON text for decoded messages: strings, exact integers, doubles in
// their shortest round-trip form (NaN and the infinities as null), and the
// standard base64 of byte payloads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace kelvora::mcap::json {

void write_string(std::string& out, std::string_view s);
void write_number(std::string& out, double v);
void write_int(std::string& out, int64_t v);
void write_uint(std::string& out, uint64_t v);

// RFC 4648 base64 with "=" padding.
std::string base64(ByteView bytes);

// True when `s` is well-formed UTF-8.
bool is_utf8(std::string_view s);

}  // namespace kelvora::mcap::json
