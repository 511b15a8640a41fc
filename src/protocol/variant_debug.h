// The debug form of a value held as one of several named alternatives:
// Name(value), with the name of the alternative the variant holds.
#pragma once

#include <array>
#include <string_view>
#include <variant>

#include "core/debug.h"

namespace kelvora {

// `names` in the variant's alternative order.
template <class... T>
void fmt_alternative(Formatter& f, const std::array<std::string_view, sizeof...(T)>& names,
                     const std::variant<T...>& v) {
  std::visit([&](const auto& value) { f.debug_tuple(names[v.index()]).field(value).finish(); }, v);
}

}  // namespace kelvora
