// UTF-8 character decoding and encoding, and Unicode White_Space trimming.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::utf8 {

// Decodes the well-formed character at s[i] (i < s.size()) into `cp`;
// returns its length in bytes, or 0 when the bytes there are not one
// (stray continuation, truncated or overlong sequence, surrogate, value
// above U+10FFFF), leaving `cp` unchanged.
size_t decode(std::string_view s, size_t i, char32_t& cp);

// The value of environment variable `name`; nullopt when it is unset or not
// valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Appends the encoding of a scalar value.
void append(char32_t cp, std::string& out);

// Unicode White_Space: U+0009..000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);

// Without leading / trailing / both White_Space characters. Trimming stops
// at bytes that are not well-formed UTF-8.
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);

}  // namespace kelvora::utf8
