// The base of every error family, and the macros that declare a kind's
// field struct.
//
// A family is a Spec (its `enum class Kind` in declaration order with the
// kinds' names, one struct per kind that carries fields, and `Fields`) and
// the family class deriving from ErrorFamily<Family, Spec>:
//
//   struct ScalarIndexErrorSpec {
//     KELVORA_ERROR_KINDS(Cbor, NotAMap, MissingField);  // Kind, and kKindNames
//     KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));    // Cbor(<error>)
//     KELVORA_ERROR_KIND_STRUCT(MissingField, (std::string, field));  // MissingField { field: "x" }
//     using Fields = std::variant<std::monostate, Cbor, MissingField>;
//   };
//   class ScalarIndexError : public ErrorFamily<ScalarIndexError, ScalarIndexErrorSpec> {
//    public:
//     using ErrorFamily::ErrorFamily;
//     static ScalarIndexError cbor(CanonicalCborError error);  // factories, as the family needs
//     std::string display() const;                               // the family's fixed texts
//     KELVORA_ERROR_FAMILY(ScalarIndexError);                    // copy, move, ==: out of line
//   };
//   // in the .cpp: KELVORA_ERROR_FAMILY_DEFAULTS(ScalarIndexError)
//
// The base holds the kind and its fields (std::monostate for a kind without
// any) and supplies kind(), fields(), get<F>(), source<E>(), debug(),
// fmt_debug() and equality. source<E>() finds the error in a kind's member
// `error` or `source`, also when that member is an ErrorValue or a Box
// holding it. A kind's debug text is its struct's, or its name
// alone for a kind without fields; a family whose debug text differs defines
// its own fmt_debug. A field struct that needs more than members (comments
// on them, a hand-written debug form) is written out with
// KELVORA_ERROR_TUPLE / KELVORA_ERROR_STRUCT inside it. A family may hold context beside its kind (a key, a
// label): the out-of-line == compares it too. A family with a cause accessor
// of its own named source() adds `using ErrorFamily::source;`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/box.h"
#include "core/debug.h"
#include "core/error_value.h"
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

namespace error_detail {

// Whether some field struct of `Fields` is the one of kind `kind`.
template <class Kind, class... F>
constexpr bool has_fields([[maybe_unused]] Kind kind, std::type_identity<std::variant<std::monostate, F...>>) {
  return ((F::kKind == kind) || ...);
}

// `member` when it is an E, or the E it holds: an ErrorValue's error or a
// boxed error; null otherwise.
template <class E, class M>
const E* held(const M& member) {
  if constexpr (std::is_same_v<M, E>) {
    return &member;
  } else if constexpr (std::is_same_v<M, ErrorValue>) {
    return member.template get<E>();
  } else if constexpr (std::is_same_v<M, Box<E>>) {
    return member.get();
  } else {
    return nullptr;
  }
}

// The error of type E that a kind's fields wrap: their member `error` or
// `source`, when it is an E or holds one.
template <class E, class T>
const E* wrapped(const T& fields) {
  if constexpr (requires { fields.error; }) {
    if (const E* e = held<E>(fields.error)) return e;
  }
  if constexpr (requires { fields.source; }) {
    return held<E>(fields.source);
  } else {
    return nullptr;
  }
}

}  // namespace error_detail

template <class Family, class Spec>
class ErrorFamily : public Spec {
 public:
  using Kind = typename Spec::Kind;
  using Fields = typename Spec::Fields;

  // A kind without fields; naming a kind that has fields is a bug.
  explicit ErrorFamily(Kind kind) : kind_(kind) {
    if (error_detail::has_fields(kind, std::type_identity<Fields>{})) {
      panic(std::string(kind_name(kind)) + ": kind needs its fields");
    }
  }
  // The kind whose field struct `fields` is.
  template <class F>
  requires requires { F::kKind; }
  explicit ErrorFamily(F fields) : kind_(F::kKind), fields_(std::move(fields)) {}

  Kind kind() const { return kind_; }
  const Fields& fields() const { return fields_; }
  // The fields of kind F; null for an error of another kind.
  template <class F>
  const F* get() const {
    return std::get_if<F>(&fields_);
  }
  // The wrapped error of type E (the error's source); null when this kind
  // wraps none of that type.
  template <class E>
  const E* source() const {
    return std::visit([](const auto& f) { return error_detail::wrapped<E>(f); }, fields_);
  }

  static std::string_view kind_name(Kind kind) { return Spec::kKindNames[static_cast<size_t>(kind)]; }

  std::string debug() const { return debug_string(static_cast<const Family&>(*this)); }
  void fmt_debug(Formatter& f) const { fmt_kind_fields(f, kind_name(kind_), fields_); }

  friend bool operator==(const ErrorFamily& a, const ErrorFamily& b) {
    return a.kind_ == b.kind_ && a.fields_ == b.fields_;
  }

 private:
  Kind kind_;
  Fields fields_;
};

// Inside a Spec: `enum class Kind { a, b, ... }` and `kKindNames`, the
// kinds' names in the same order.
#define KELVORA_ERROR_KINDS(...)   \
  enum class Kind { __VA_ARGS__ }; \
  static constexpr std::string_view kKindNames[] = {KELVORA_FOR_EACH(KELVORA_DETAIL_NAME, __VA_ARGS__)}

// Inside a family class: copy, move, destruction and equality defined out of
// line (KELVORA_ERROR_FAMILY_DEFAULTS in the family's .cpp), so that includers
// do not each compile the members of the variant of kinds.
#define KELVORA_ERROR_FAMILY(Name)  \
  Name(const Name&);                \
  Name(Name&&) noexcept;            \
  Name& operator=(const Name&);     \
  Name& operator=(Name&&) noexcept; \
  ~Name();                          \
  friend bool operator==(const Name&, const Name&)

#define KELVORA_ERROR_FAMILY_DEFAULTS(Name)         \
  Name::Name(const Name&) = default;                \
  Name::Name(Name&&) noexcept = default;            \
  Name& Name::operator=(const Name&) = default;     \
  Name& Name::operator=(Name&&) noexcept = default; \
  Name::~Name() = default;                          \
  bool operator==(const Name&, const Name&) = default;

// The member list of a debug form: KELVORA_DEBUG_STRUCT(Name, a, b) renders
// "Name { a: .., b: .. }", KELVORA_DEBUG_TUPLE(Name, a, b) "Name(.., ..)".
// Both also declare member-wise equality.
#define KELVORA_DEBUG_STRUCT(Name, ...)                                                        \
  void fmt_debug(::kelvora::Formatter& f) const {                                              \
    f.debug_struct(#Name) KELVORA_FOR_EACH(KELVORA_DETAIL_STRUCT_FIELD, __VA_ARGS__).finish(); \
  }                                                                                            \
  friend bool operator==(const Name&, const Name&) = default

#define KELVORA_DEBUG_TUPLE(Name, ...)                                                       \
  void fmt_debug(::kelvora::Formatter& f) const {                                            \
    f.debug_tuple(#Name) KELVORA_FOR_EACH(KELVORA_DETAIL_TUPLE_FIELD, __VA_ARGS__).finish(); \
  }                                                                                          \
  friend bool operator==(const Name&, const Name&) = default

// A kind's field struct: the kind it stands for (kKind, the enumerator of the
// struct's name) and its debug form.
#define KELVORA_ERROR_STRUCT(Name, ...)     \
  static constexpr Kind kKind = Kind::Name; \
  KELVORA_DEBUG_STRUCT(Name, __VA_ARGS__)

#define KELVORA_ERROR_TUPLE(Name, ...)      \
  static constexpr Kind kKind = Kind::Name; \
  KELVORA_DEBUG_TUPLE(Name, __VA_ARGS__)

// A kind's field struct in one declaration: members as (type, name) or
// (type, name, initial value), in debug order. KELVORA_ERROR_KIND_STRUCT(TooLong,
// (uint64_t, len), (uint64_t, max)) is struct TooLong with TooLong { len: ..,
// max: .. } as its debug form; KELVORA_ERROR_KIND_TUPLE renders TooLong(.., ..).
#define KELVORA_ERROR_KIND_STRUCT(Name, ...)                                                          \
  struct Name {                                                                                       \
    KELVORA_FOR_EACH(KELVORA_DETAIL_MEMBER, __VA_ARGS__)                                              \
    static constexpr Kind kKind = Kind::Name;                                                         \
    void fmt_debug(::kelvora::Formatter& f) const {                                                   \
      f.debug_struct(#Name) KELVORA_FOR_EACH(KELVORA_DETAIL_PAIR_STRUCT_FIELD, __VA_ARGS__).finish(); \
    }                                                                                                 \
    friend bool operator==(const Name&, const Name&) = default;                                       \
  }
#define KELVORA_ERROR_KIND_TUPLE(Name, ...)                                                         \
  struct Name {                                                                                     \
    KELVORA_FOR_EACH(KELVORA_DETAIL_MEMBER, __VA_ARGS__)                                            \
    static constexpr Kind kKind = Kind::Name;                                                       \
    void fmt_debug(::kelvora::Formatter& f) const {                                                 \
      f.debug_tuple(#Name) KELVORA_FOR_EACH(KELVORA_DETAIL_PAIR_TUPLE_FIELD, __VA_ARGS__).finish(); \
    }                                                                                               \
    friend bool operator==(const Name&, const Name&) = default;                                     \
  }

#define KELVORA_DETAIL_MEMBER(pair) KELVORA_DETAIL_MEMBER_ pair
#define KELVORA_DETAIL_MEMBER_(type, name, ...) type name __VA_OPT__(= __VA_ARGS__);
#define KELVORA_DETAIL_PAIR_STRUCT_FIELD(pair) KELVORA_DETAIL_PAIR_STRUCT_FIELD_ pair
#define KELVORA_DETAIL_PAIR_STRUCT_FIELD_(type, name, ...) .field(#name, name)
#define KELVORA_DETAIL_PAIR_TUPLE_FIELD(pair) KELVORA_DETAIL_PAIR_TUPLE_FIELD_ pair
#define KELVORA_DETAIL_PAIR_TUPLE_FIELD_(type, name, ...) .field(name)

#define KELVORA_DETAIL_STRUCT_FIELD(x) .field(#x, x)
#define KELVORA_DETAIL_TUPLE_FIELD(x) .field(x)
#define KELVORA_DETAIL_NAME(x) #x,

// KELVORA_FOR_EACH(m, a, b, c) expands to m(a) m(b) m(c) (up to 256 items).
#define KELVORA_FOR_EACH(macro, ...) __VA_OPT__(KELVORA_DETAIL_EXPAND(KELVORA_DETAIL_FOR_EACH(macro, __VA_ARGS__)))
#define KELVORA_DETAIL_FOR_EACH(macro, first, ...) \
  macro(first) __VA_OPT__(KELVORA_DETAIL_FOR_EACH_AGAIN KELVORA_DETAIL_PARENS(macro, __VA_ARGS__))
#define KELVORA_DETAIL_FOR_EACH_AGAIN() KELVORA_DETAIL_FOR_EACH
#define KELVORA_DETAIL_PARENS ()
#define KELVORA_DETAIL_EXPAND(...) \
  KELVORA_DETAIL_EXPAND4(KELVORA_DETAIL_EXPAND4(KELVORA_DETAIL_EXPAND4(KELVORA_DETAIL_EXPAND4(__VA_ARGS__))))
#define KELVORA_DETAIL_EXPAND4(...) \
  KELVORA_DETAIL_EXPAND3(KELVORA_DETAIL_EXPAND3(KELVORA_DETAIL_EXPAND3(KELVORA_DETAIL_EXPAND3(__VA_ARGS__))))
#define KELVORA_DETAIL_EXPAND3(...) \
  KELVORA_DETAIL_EXPAND2(KELVORA_DETAIL_EXPAND2(KELVORA_DETAIL_EXPAND2(KELVORA_DETAIL_EXPAND2(__VA_ARGS__))))
#define KELVORA_DETAIL_EXPAND2(...) \
  KELVORA_DETAIL_EXPAND1(KELVORA_DETAIL_EXPAND1(KELVORA_DETAIL_EXPAND1(KELVORA_DETAIL_EXPAND1(__VA_ARGS__))))
#define KELVORA_DETAIL_EXPAND1(...) __VA_ARGS__

}  // namespace kelvora
