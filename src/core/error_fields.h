// Errors whose kinds carry their fields as one struct per kind, held in a
// std::variant whose first alternative, std::monostate, stands for every
// kind without fields. Each struct renders its kind's debug form (name and
// fields) itself.
#pragma once

#include <string_view>
#include <type_traits>
#include <variant>

#include "core/debug.h"
#include "core/panic.h"

namespace kelvora {

// The struct's debug form, or `kind_name` for a kind without fields.
template <class... F>
void fmt_kind_fields(Formatter& f, std::string_view kind_name, const std::variant<std::monostate, F...>& fields) {
  std::visit(
      [&]<class T>(const T& value) {
        if constexpr (std::is_same_v<T, std::monostate>) {
          f.write(kind_name);
        } else {
          write_debug(f, value);
        }
      },
      fields);
}

// The fields of kind F, which the caller knows the error to be of; an error
// made without its kind's fields is a bug.
template <class F, class... A>
const F& kind_fields(const std::variant<A...>& fields) {
  const F* f = std::get_if<F>(&fields);
  if (f == nullptr) panic("error kind made without its fields");
  return *f;
}

}  // namespace kelvora
