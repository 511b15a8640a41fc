// Errors as values: Result<T, E> and the KV_TRY propagation macro.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace kelvora {

template <class T, class E>
using Result = std::expected<T, E>;

namespace detail {

// Carries an error out of KV_TRY; converts into the caller's Result type when
// the caller's error type is constructible from it. It refers to the error in
// KV_TRY's local result, which lives until the caller's return value is
// built, so the error is moved once, straight into that value.
template <class E>
struct ErrorPropagator {
  E&& error;

  template <class T, class E2>
    requires std::is_constructible_v<E2, E&&>
  operator std::expected<T, E2>() && {  // NOLINT(google-explicit-constructor)
    return std::expected<T, E2>(std::unexpect, std::move(error));
  }

  template <class E2>
    requires std::is_constructible_v<E2, E&&>
  operator std::unexpected<E2>() && {  // NOLINT(google-explicit-constructor)
    return std::unexpected<E2>(std::in_place, std::move(error));
  }
};

}  // namespace detail
}  // namespace kelvora

// Evaluates a Result expression; on error returns it from the enclosing
// function (converted to that function's error type), otherwise yields the
// value. An lvalue argument is copied, never moved from.
#define KV_TRY(...)                                                              \
  ({                                                                             \
    auto kv_try_result_ = (__VA_ARGS__);                                         \
    if (!kv_try_result_.has_value()) [[unlikely]]                                \
      return ::kelvora::detail::ErrorPropagator<                                 \
          std::remove_cvref_t<decltype(kv_try_result_.error())>>{                \
          std::move(kv_try_result_).error()};                                    \
    std::move(kv_try_result_).value();                                           \
  })
