// The JSON reader of SQL options and parameters: a push reader over
// nlohmann's SAX parser that keeps how each number was written and says
// where in the text a failure happened. Only the readers' own .cpp files
// include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvora::sql::json {

// A failure of the reader: its message and the line and column (both
// 1-based) of the last character it had read.
struct JsonError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;

  // "{message} at line {line} column {column}".
  std::string display() const;
};

// A number as the text wrote it.
struct Number {
  enum class Kind {
    Negative,     // an integer below zero within the signed 64-bit range
    NonNegative,  // an integer from zero within the unsigned 64-bit range
    BigInteger,   // an integer outside both ranges
    Fraction,     // written with a fraction or an exponent
  };
  Kind kind = Kind::NonNegative;
  int64_t negative = 0;
  uint64_t non_negative = 0;
  // The nearest double; infinite when the value is beyond its range.
  double nearest = 0;
  // The text as written, for BigInteger and Fraction; valid during the event.
  std::string_view text;
};

// A value as a type message shows it: "integer `-1`", "floating point `1.5`",
// "boolean `true`", "string \"a\"".
std::string describe(const Number& n);
std::string describe(bool b);
std::string describe(std::string_view string);
// "invalid type: {what}, expected {expected}".
std::string invalid_type(std::string_view what, std::string_view expected);

namespace detail {

// A number that overflows a double, which the parser refuses: the reader
// replaces it by "0" and spaces and reads the text again.
struct Patch {
  size_t offset = 0;
  std::string_view original;
};

// `text` with every number that overflows a double replaced as above, and
// where; none when there is no such number.
std::optional<std::pair<std::string, std::vector<Patch>>> patch_overflows(std::string_view text);

// A reader failure at byte `offset` of `text`.
JsonError error_at(std::string_view text, size_t offset, std::string message);
// The parser's own message without its exception prefix.
std::string parser_message(const nlohmann::detail::exception& e);

// An input iterator over a text that records how far the parser has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    *reached_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_;
  const char** reached_;
};

// The SAX interface nlohmann calls, passing each event to `Handler` with the
// number forms above. A handler's event returns false to stop the reader
// after it set its message with fail().
template <class Handler>
class Sax {
 public:
  Sax(Handler& handler, std::string_view text, const char** reached, const std::vector<Patch>& patches)
      : handler_(handler), text_(text), reached_(reached), patches_(patches) {}

  bool null() { return handler_.on_null(); }
  bool boolean(bool v) { return handler_.on_bool(v); }
  bool number_integer(int64_t v) {
    // Only a text with a '-' comes here; "-0" is zero.
    if (v == 0) return number(Number{Number::Kind::NonNegative, 0, 0, 0.0, {}});
    return number(Number{Number::Kind::Negative, v, 0, static_cast<double>(v), {}});
  }
  bool number_unsigned(uint64_t v) {
    // A replaced number reads as "0" followed by a space.
    if (next_patch_ < patches_.size() && offset() == patches_[next_patch_].offset + 2) {
      return number(overflowing(patches_[next_patch_++].original));
    }
    return number(Number{Number::Kind::NonNegative, 0, v, static_cast<double>(v), {}});
  }
  bool number_float(double v, const std::string& s) { return number(written(v, s)); }
  bool string(std::string& s) { return handler_.on_string(s); }
  bool binary(nlohmann::json::binary_t&) { return false; }  // text JSON has none
  bool start_object(size_t) { return handler_.on_start_object(); }
  bool key(std::string& k) { return handler_.on_key(k); }
  bool end_object() { return handler_.on_end_object(); }
  bool start_array(size_t) { return handler_.on_start_array(); }
  bool end_array() { return handler_.on_end_array(); }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
    overflow_ = e.id == 406;
    parse_error_ = error_at(text_, position, parser_message(e));
    return false;
  }

  // How far the parser has read.
  size_t offset() const { return static_cast<size_t>(*reached_ - text_.data()); }
  // Where the last event's token ends: a number is known only once the
  // character after it has been read.
  size_t event_end() const { return offset() - (number_lookahead_ && offset() == number_read_ ? 1 : 0); }
  // The parser's own failure, when it stopped the reader.
  std::optional<JsonError>& parse_failure() { return parse_error_; }
  // Whether that failure is a number beyond a double's range.
  bool overflow() const { return overflow_; }

 private:
  bool number(const Number& n) {
    number_read_ = offset();
    number_lookahead_ =
        number_read_ > 0 && std::string_view("0123456789+-.eE").find(text_[number_read_ - 1]) == std::string_view::npos;
    return handler_.on_number(n);
  }
  Number written(double v, std::string_view s) const {
    const bool integer = s.find_first_of(".eE") == std::string_view::npos;
    return Number{integer ? Number::Kind::BigInteger : Number::Kind::Fraction, 0, 0, v, s};
  }
  Number overflowing(std::string_view original) const {
    const double inf = std::numeric_limits<double>::infinity();
    return written(original.starts_with('-') ? -inf : inf, original);
  }

  Handler& handler_;
  std::string_view text_;
  const char** reached_;
  const std::vector<Patch>& patches_;
  size_t next_patch_ = 0;
  std::optional<JsonError> parse_error_;
  bool overflow_ = false;
  // Where the parser was at the last number, and whether it had read past it.
  size_t number_read_ = 0;
  bool number_lookahead_ = false;
};

template <class Handler>
bool read_once(Handler& handler, std::string_view text, const std::vector<Patch>& patches, bool& overflow,
               std::optional<JsonError>& error) {
  const char* reached = text.data();
  Sax<Handler> sax(handler, text, &reached, patches);
  const bool ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &reached),
                                            CountingIterator(text.data() + text.size(), &reached), &sax);
  if (ok) return true;
  overflow = sax.overflow();
  error = sax.parse_failure() ? std::move(*sax.parse_failure())
                              : error_at(text, sax.event_end(), std::move(handler.failure()));
  return false;
}

}  // namespace detail

// The base of a handler: the message of the failure it stops the reader with.
class HandlerBase {
 public:
  std::string& failure() { return failure_; }

 protected:
  bool fail(std::string message) {
    failure_ = std::move(message);
    return false;
  }

 private:
  std::string failure_;
};

// Reads `text`, exactly one JSON value with white space around it, into a
// fresh Handler: on_null, on_bool, on_number(Number), on_string, on_key,
// on_start_object, on_end_object, on_start_array and on_end_array, each
// returning false after fail() to stop. Returns the handler that saw every
// event, or where and why the text or the handler refused.
template <class Handler>
std::pair<Handler, std::optional<JsonError>> read(std::string_view text) {
  Handler handler;
  std::optional<JsonError> error;
  bool overflow = false;
  if (detail::read_once(handler, text, {}, overflow, error)) return {std::move(handler), std::nullopt};
  if (!overflow) return {std::move(handler), std::move(error)};
  // Numbers beyond a double's range are values the handler judges, not
  // syntax: read once more with each replaced and reported as written.
  auto patched = detail::patch_overflows(text);
  if (!patched) return {std::move(handler), std::move(error)};
  handler = Handler();
  bool again = false;
  std::optional<JsonError> second;
  if (detail::read_once(handler, patched->first, patched->second, again, second)) {
    return {std::move(handler), std::nullopt};
  }
  return {std::move(handler), std::move(second)};
}

}  // namespace kelvora::sql::json
