// Joins the values of a message: texts as they are, integers in decimal.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace kelvora::text {

namespace detail {
inline void append(std::string& out, std::string_view value) { out.append(value); }
template <std::integral I>
void append(std::string& out, I value) {
  out.append(std::to_string(value));
}
}  // namespace detail

template <class... Values>
std::string cat(const Values&... values) {
  std::string out;
  (detail::append(out, values), ...);
  return out;
}

}  // namespace kelvora::text
