#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kelvora::json {
namespace {

// Lays out shortest digits d1..dn (value d1.d2..dn x 10^exp10) in plain
// notation while the decimal point stays within `max_int_digits` digits of
// the start or five places after it, else as d1[.d2..dn]e<exp>.
void lay_out(std::string& out, std::string_view digits, int exp10, int max_int_digits) {
  const int length = static_cast<int>(digits.size());
  // The value is digits x 10^k, and 10^(kk-1) <= value < 10^kk.
  const int kk = exp10 + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= max_int_digits) {
    out.append(digits);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out.append(digits.substr(0, static_cast<size_t>(kk)));
    out.push_back('.');
    out.append(digits.substr(static_cast<size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    char buf[8];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, kk - 1).ptr);
  }
}

template <class F>
void append_shortest_fractional(std::string& out, F v, int max_int_digits) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
  char buf[40];
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  size_t n = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  // Shortest digits carry no trailing zero but for zero itself.
  while (n > 1 && digits[n - 1] == '0') --n;
  int exp10 = 0;
  ++p;  // 'e'
  if (p != end && *p == '+') ++p;
  std::from_chars(p, end, exp10);
  lay_out(out, std::string_view(digits, n), exp10, max_int_digits);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t plain = 0;  // start of the run of bytes written as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

void append_int(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_fractional(std::string& out, double v) { append_shortest_fractional(out, v, 16); }

void append_fractional(std::string& out, float v) { append_shortest_fractional(out, v, 13); }

}  // namespace kelvora::json
