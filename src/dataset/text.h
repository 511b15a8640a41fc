// Joins message pieces: texts as they are, integers in decimal.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace kelvora::text {

namespace detail {
inline void append(std::string& out, std::string_view piece) { out.append(piece); }
template <std::integral I>
void append(std::string& out, I value) {
  out.append(std::to_string(value));
}
}  // namespace detail

template <class... Pieces>
std::string cat(const Pieces&... pieces) {
  std::string out;
  (detail::append(out, pieces), ...);
  return out;
}

}  // namespace kelvora::text
