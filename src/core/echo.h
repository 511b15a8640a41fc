// Input echoed in an error text, bounded whatever the input's size: a short
// value whole, a long one as its first bytes and its length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvora {

// Values of at most this many bytes are echoed whole.
inline constexpr size_t kEchoWhole = 256;
// Bytes kept of a longer value (less where a character would be split).
inline constexpr size_t kEchoPrefix = 64;

// "`value`", or for a value longer than kEchoWhole "of N bytes beginning
// `prefix…`", to follow the noun that names the value ("unknown field ",
// "ref name ").
std::string echo_quoted(std::string_view value);

// The value itself, or for a longer one "prefix… (N bytes)": for texts that
// quote the value their own way or not at all.
std::string echo_bare(std::string_view value);

}  // namespace kelvora
