// The debug-text writer: renders records, enums and errors in the compact
// form ("Name { a: 1, b: \"x\" }") or the alternate form (one field per line,
// indented four spaces per level). Values opt in with a member
//   void fmt_debug(Formatter& f) const;
// or a free function fmt_debug(Formatter&, const T&) found by ADL.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/box.h"
#include "core/result.h"

namespace kelvora {

// A sink refused a write; rendering stopped there.
struct FmtError {
  friend bool operator==(const FmtError&, const FmtError&) = default;
};

// Destination of rendered text. write() returns false to refuse.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual bool write(std::string_view text) = 0;
};

class StringSink final : public TextSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool write(std::string_view text) override {
    out_.append(text);
    return true;
  }

 private:
  std::string& out_;
};

enum class DebugHex { None, Lower, Upper };

struct DebugOptions {
  bool alternate = false;
  DebugHex hex = DebugHex::None;
};

class DebugStruct;
class DebugTuple;
class DebugList;

class Formatter {
 public:
  explicit Formatter(TextSink& sink, DebugOptions options = {}) : sink_(&sink), options_(options) {}

  bool alternate() const { return options_.alternate; }
  DebugHex hex() const { return options_.hex; }
  // False once the sink refused a write; every later write is a no-op.
  bool ok() const { return !failed_; }

  // Writes text, indenting each new line to the current nesting level.
  bool write(std::string_view text);

  DebugStruct debug_struct(std::string_view name);
  DebugTuple debug_tuple(std::string_view name);
  DebugList debug_list();

  // Primitive renderings.
  void write_text_quoted(std::string_view text);
  void write_unsigned(unsigned __int128 v);
  void write_signed(__int128 v);
  void write_float(double v);
  void write_bool(bool v) { write(v ? "true" : "false"); }

 private:
  friend class DebugStruct;
  friend class DebugTuple;
  friend class DebugList;

  TextSink* sink_;
  DebugOptions options_;
  int indent_ = 0;
  bool on_newline_ = false;
  bool failed_ = false;
};

// Shortest round-trip decimal text of a float as debug text renders it
// ("1.0", "0.5", "1e16", "NaN").
std::string format_float_debug(double v);
// Appends the debug-escaped form of text (without quotes): as it stands in
// double quotes, bytes that are not UTF-8 as \xNN.
void escape_debug_text(std::string_view text, std::string& out);
// Appends the debug-escaped form of the character `cp`, a Unicode scalar
// value (without quotes): as it stands in single quotes, so '\'' is escaped
// and '"' is not.
void escape_debug_char(char32_t cp, std::string& out);

template <class T>
void write_debug(Formatter& f, const T& value);

namespace detail {

template <class T>
concept MemberDebug = requires(const T& v, Formatter& f) { v.fmt_debug(f); };

template <class T>
concept AdlDebug = requires(const T& v, Formatter& f) { fmt_debug(f, v); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
struct IsPointerLike : std::false_type {};
template <class T>
struct IsPointerLike<Box<T>> : std::true_type {};
template <class T>
struct IsPointerLike<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsPointerLike<std::shared_ptr<T>> : std::true_type {};

}  // namespace detail

class DebugStruct {
 public:
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    begin_field(name);
    write_debug(*f_, value);
    end_field();
    return *this;
  }
  // A field whose value renders through a callback.
  template <class Fn>
    requires std::invocable<Fn&, Formatter&>
  DebugStruct& field_with(std::string_view name, Fn&& fn) {
    begin_field(name);
    fn(*f_);
    end_field();
    return *this;
  }
  void finish();

 private:
  friend class Formatter;
  explicit DebugStruct(Formatter& f) : f_(&f) {}
  void begin_field(std::string_view name);
  void end_field();
  Formatter* f_;
  bool has_fields_ = false;
};

class DebugTuple {
 public:
  template <class T>
  DebugTuple& field(const T& value) {
    begin_field();
    write_debug(*f_, value);
    end_field();
    return *this;
  }
  template <class Fn>
    requires std::invocable<Fn&, Formatter&>
  DebugTuple& field_with(Fn&& fn) {
    begin_field();
    fn(*f_);
    end_field();
    return *this;
  }
  void finish();

 private:
  friend class Formatter;
  DebugTuple(Formatter& f, bool empty_name) : f_(&f), empty_name_(empty_name) {}
  void begin_field();
  void end_field();
  Formatter* f_;
  size_t fields_ = 0;
  bool empty_name_;
};

class DebugList {
 public:
  template <class T>
  DebugList& entry(const T& value) {
    begin_entry();
    write_debug(*f_, value);
    end_entry();
    return *this;
  }
  template <class Fn>
    requires std::invocable<Fn&, Formatter&>
  DebugList& entry_with(Fn&& fn) {
    begin_entry();
    fn(*f_);
    end_entry();
    return *this;
  }
  template <class R>
  DebugList& entries(const R& range) {
    for (const auto& v : range) entry(v);
    return *this;
  }
  void finish();

 private:
  friend class Formatter;
  explicit DebugList(Formatter& f) : f_(&f) {}
  void begin_entry();
  void end_entry();
  Formatter* f_;
  bool has_entries_ = false;
};

// Renders any supported value. Order of preference: member fmt_debug, ADL
// fmt_debug, then the built-in renderings of text, numbers, options, pairs,
// pointers and ranges (byte strings render as lists of decimal numbers).
template <class T>
void write_debug(Formatter& f, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::MemberDebug<U>) {
    value.fmt_debug(f);
  } else if constexpr (detail::AdlDebug<U>) {
    fmt_debug(f, value);
  } else if constexpr (std::is_same_v<U, bool>) {
    f.write_bool(value);
  } else if constexpr (std::is_same_v<U, char>) {
    static_assert(!std::is_same_v<U, char>, "render characters as text");
  } else if constexpr (std::is_integral_v<U> || std::is_same_v<U, __int128> ||
                       std::is_same_v<U, unsigned __int128>) {
    if constexpr (std::is_signed_v<U> || std::is_same_v<U, __int128>) {
      f.write_signed(static_cast<__int128>(value));
    } else {
      f.write_unsigned(static_cast<unsigned __int128>(value));
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    f.write_float(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    f.write_text_quoted(std::string_view(value));
  } else if constexpr (detail::IsOptional<U>::value) {
    if (value.has_value()) {
      f.debug_tuple("Some").field(*value).finish();
    } else {
      f.write("None");
    }
  } else if constexpr (detail::IsPair<U>::value) {
    f.debug_tuple("").field(value.first).field(value.second).finish();
  } else if constexpr (detail::IsPointerLike<U>::value) {
    write_debug(f, *value);
  } else if constexpr (std::ranges::input_range<U>) {
    f.debug_list().entries(value).finish();
  } else {
    static_assert(sizeof(U) == 0, "type has no debug rendering");
  }
}

// Renders into a sink; fails only when the sink refuses a write.
template <class T>
Result<void, FmtError> debug_to(TextSink& sink, const T& value, DebugOptions options = {}) {
  Formatter f(sink, options);
  write_debug(f, value);
  if (!f.ok()) return std::unexpected(FmtError{});
  return {};
}

// Compact debug text.
template <class T>
std::string debug_string(const T& value) {
  std::string out;
  StringSink sink(out);
  (void)debug_to(sink, value, {});
  return out;
}

// Alternate (pretty) debug text.
template <class T>
std::string debug_string_alt(const T& value) {
  std::string out;
  StringSink sink(out);
  (void)debug_to(sink, value, {.alternate = true});
  return out;
}

}  // namespace kelvora
