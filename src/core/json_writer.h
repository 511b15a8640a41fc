// Compact JSON text, written straight into a string: strings with the short
// escapes, integers, floats in one of two shortest-digit notations, and
// arrays and objects whose commas a Writer places. Nothing is reordered or
// validated: callers choose key order and pass well-formed UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvora::json {

// `text` as a JSON string, quotes included: '"' and '\\' escaped, \b \f \n
// \r \t by their short escapes, the other bytes below 0x20 as \u00XX (lowercase
// hex), every other byte as it is.
void append_string(std::string& out, std::string_view text);

// Decimal digits.
void append_int(std::string& out, int64_t v);
void append_uint(std::string& out, uint64_t v);

// The shortest digits that read back as `v`, as std::to_chars writes them:
// plain or scientific, whichever is shorter ("1", "0.5", "1e+300", "1e-07");
// null when not finite.
void append_number(std::string& out, double v);

// The shortest digits that read back as `v`, always with a fraction or an
// exponent: plain while the decimal point stays within 16 digits (13 for a
// float) of the start or five places after it ("0.0", "0.1", "1e16",
// "1.5e-7"); null when not finite.
void append_fractional(std::string& out, double v);
void append_fractional(std::string& out, float v);

// Appends one value (a scalar, or an array or object built member by member)
// to a string, writing the comma before every member but the first.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }
  // An object member's key; its value follows.
  Writer& key(std::string_view k) {
    separate();
    append_string(out_, k);
    out_.push_back(':');
    return *this;
  }

  Writer& string(std::string_view v) { return scalar([&] { append_string(out_, v); }); }
  Writer& integer(int64_t v) { return scalar([&] { append_int(out_, v); }); }
  Writer& unsigned_integer(uint64_t v) { return scalar([&] { append_uint(out_, v); }); }
  Writer& number(double v) { return scalar([&] { append_number(out_, v); }); }
  Writer& fractional(double v) { return scalar([&] { append_fractional(out_, v); }); }
  Writer& fractional(float v) { return scalar([&] { append_fractional(out_, v); }); }
  Writer& boolean(bool v) { return scalar([&] { out_.append(v ? "true" : "false"); }); }
  Writer& null() { return scalar([&] { out_.append("null"); }); }
  // A value that is JSON text already.
  Writer& raw(std::string_view json) { return scalar([&] { out_.append(json); }); }

  std::string& out() { return out_; }

 private:
  // A comma when a member or element came before at this level.
  void separate() {
    if (after_value_) out_.push_back(',');
    after_value_ = false;
  }
  template <class F>
  Writer& scalar(F&& write) {
    if (after_value_) out_.push_back(',');
    write();
    after_value_ = true;
    return *this;
  }
  Writer& open(char c) {
    separate();
    out_.push_back(c);
    return *this;
  }
  Writer& close(char c) {
    out_.push_back(c);
    after_value_ = true;
    return *this;
  }

  std::string& out_;
  // A value ends just before the write position: the next member needs a comma.
  bool after_value_ = false;
};

}  // namespace kelvora::json
