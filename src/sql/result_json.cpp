#include "sql/result_json.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "sql/execute.h"
#include "sql/plan.h"

namespace kelvora::sql {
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
void append_shortest(std::string& out, F v, int max_int_digits) {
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

void append_integer(std::string& out, auto v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

void append_json_double(std::string& out, double v) { append_shortest(out, v, 16); }

void append_json_float(std::string& out, float v) { append_shortest(out, v, 13); }

void append_sql_value(std::string& out, const SqlValue& v) {
  switch (v.tag()) {
    case SqlValue::Tag::Null: out += "null"; return;
    case SqlValue::Tag::Int: append_integer(out, v.as_int()); return;
    case SqlValue::Tag::UInt: append_integer(out, v.as_uint()); return;
    case SqlValue::Tag::Float: append_json_double(out, v.as_float()); return;
    case SqlValue::Tag::Bool: out += v.as_bool() ? "true" : "false"; return;
    case SqlValue::Tag::String: append_json_string(out, v.as_string()); return;
    case SqlValue::Tag::Vector: {
      out.push_back('[');
      bool first = true;
      for (float f : v.as_vector()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_float(out, f);
      }
      out.push_back(']');
      return;
    }
  }
}

std::string write_result_json(const QueryResult& r) {
  // A first guess of the size: a few bytes a cell; the buffer grows past it.
  size_t cells = 0;
  for (const ResultBatch& b : r.batches) cells += b.columns.size() * b.len;
  std::string out;
  out.reserve(1024 + cells * 8);
  out += "{\"columns\":[";
  for (size_t i = 0; i < r.columns.size(); ++i) {
    const ResultColumn& c = r.columns[i];
    if (i != 0) out.push_back(',');
    out += "{\"name\":";
    append_json_string(out, c.name);
    out += ",\"data_type\":";
    append_json_string(out, sql_data_type_name(c.data_type));
    out += c.nullable ? ",\"nullable\":true}" : ",\"nullable\":false}";
  }
  out += "],\"batches\":[";
  for (size_t b = 0; b < r.batches.size(); ++b) {
    const ResultBatch& batch = r.batches[b];
    if (b != 0) out.push_back(',');
    out += "{\"columns\":[";
    for (size_t c = 0; c < batch.columns.size(); ++c) {
      if (c != 0) out.push_back(',');
      out.push_back('[');
      for (size_t i = 0; i < batch.columns[c].size(); ++i) {
        if (i != 0) out.push_back(',');
        append_sql_value(out, batch.columns[c][i]);
      }
      out.push_back(']');
    }
    out += "],\"len\":";
    append_integer(out, batch.len);
    out.push_back('}');
  }
  out += "],\"explain\":";
  out += r.plan.write_json();
  out += ",\"reads\":{\"requests\":";
  append_integer(out, r.requests);
  out += ",\"bytes\":";
  append_integer(out, r.bytes);
  out += "},\"timings\":{\"selection_us\":";
  append_integer(out, r.selection_us);
  out += ",\"materialization_us\":";
  append_integer(out, r.materialization_us);
  out += ",\"total_us\":";
  append_integer(out, r.total_us);
  out += "}}";
  return out;
}

}  // namespace kelvora::sql
