// ErrorValue: an error of any family kept by value behind a shared immutable
// pointer, so that an error wrapping another keeps its source without
// including the source's header. The source renders and compares as itself.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/debug.h"

namespace kelvora {

// An error family: it renders its display text and compares by value.
template <class E>
concept ErrorFamilyValue = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
} && std::equality_comparable<E>;

class ErrorValue {
 public:
  ErrorValue() = default;
  template <class E>
    requires(!std::is_same_v<std::remove_cvref_t<E>, ErrorValue> && ErrorFamilyValue<std::remove_cvref_t<E>>)
  ErrorValue(E&& error)  // NOLINT(google-explicit-constructor): any error converts into a held one
      : held_(std::make_shared<const Held<std::remove_cvref_t<E>>>(std::forward<E>(error))) {}

  // False for no error.
  explicit operator bool() const { return held_ != nullptr; }

  // The held error when it is an E; null otherwise.
  template <class E>
  const E* get() const {
    if (held_ == nullptr || held_->tag() != &kTag<E>) return nullptr;
    return &static_cast<const Held<E>&>(*held_).error;
  }

  // The held error's own texts; empty for no error.
  std::string display() const { return held_ != nullptr ? held_->display() : std::string(); }
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const {
    if (held_ != nullptr) held_->fmt_debug(f);
  }

  // Equal when both hold nothing, or errors of one family that are equal.
  friend bool operator==(const ErrorValue& a, const ErrorValue& b) {
    if (a.held_.get() == b.held_.get()) return true;
    if (a.held_ == nullptr || b.held_ == nullptr || a.held_->tag() != b.held_->tag()) return false;
    return a.held_->equals(*b.held_);
  }

 private:
  // One address per family tells the held type without RTTI.
  template <class E>
  static constexpr char kTag = 0;

  struct Base {
    virtual ~Base() = default;
    virtual const void* tag() const = 0;
    virtual std::string display() const = 0;
    virtual void fmt_debug(Formatter& f) const = 0;
    // `other` holds the same family.
    virtual bool equals(const Base& other) const = 0;
  };

  template <class E>
  struct Held final : Base {
    template <class A>
    explicit Held(A&& a) : error(std::forward<A>(a)) {}
    const void* tag() const override { return &kTag<E>; }
    std::string display() const override { return error.display(); }
    // An error with no debug form of its own renders as its quoted text.
    void fmt_debug(Formatter& f) const override {
      if constexpr (detail::MemberDebug<E> || detail::AdlDebug<E>) {
        write_debug(f, error);
      } else {
        write_debug(f, error.display());
      }
    }
    bool equals(const Base& other) const override { return error == static_cast<const Held&>(other).error; }
    E error;
  };

  std::shared_ptr<const Base> held_;
};

}  // namespace kelvora
