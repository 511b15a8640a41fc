// Message texts: fmt("a {} b {}", x, y) replaces each "{}" in turn by the
// next argument (texts as they are, integers in decimal); and the text forms
// the decoders check or write (UTF-8, base64).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace kelvora::mcap {

namespace detail {
inline void append_arg(std::string& out, std::string_view v) { out.append(v); }
inline void append_arg(std::string& out, const char* v) { out.append(v); }
inline void append_arg(std::string& out, const std::string& v) { out.append(v); }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append_arg(std::string& out, T v) {
  out.append(std::to_string(v));
}
}  // namespace detail

template <class... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  size_t from = 0;
  auto one = [&](const auto& arg) {
    const size_t at = pattern.find("{}", from);
    if (at == std::string_view::npos) return;
    out.append(pattern.substr(from, at - from));
    detail::append_arg(out, arg);
    from = at + 2;
  };
  (one(args), ...);
  out.append(pattern.substr(from));
  return out;
}

// "0x" and two lowercase hexadecimal digits.
inline std::string hex_byte(uint8_t b) {
  constexpr char kDigits[] = "0123456789abcdef";
  return std::string{'0', 'x', kDigits[b >> 4], kDigits[b & 15]};
}

// RFC 4648 base64 with "=" padding.
std::string base64(ByteView bytes);

// True when `s` is well-formed UTF-8.
bool is_utf8(std::string_view s);

}  // namespace kelvora::mcap
