#include "sql/adapter.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/echo.h"
#include "sql/json_reader.h"

namespace kelvora::sql::adapter {
namespace {

using json::Number;

// The least magnitude a double rounds from to an infinite float:
// half a unit in the last place above the greatest finite float.
constexpr double kFloatOverflow = 0x1.ffffffp+127;

SqlError refused(const char* text) { return SqlError::binding(text); }

// A number element: Int, UInt or Float by how it is written.
Result<SqlValue, SqlError> number_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Negative: return SqlValue::int_(n.negative);
    case Number::Kind::NonNegative:
      if (n.non_negative <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return SqlValue::int_(static_cast<int64_t>(n.non_negative));
      }
      return SqlValue::uint(n.non_negative);
    case Number::Kind::BigInteger: return std::unexpected(refused("integer parameter exceeds i64/u64"));
    case Number::Kind::Fraction:
      if (!std::isfinite(n.nearest)) return std::unexpected(refused("finite numeric parameter required"));
      return SqlValue::float_(n.nearest);
  }
  return std::unexpected(refused("unsupported SQL parameter value"));
}

// One element of a Vector: the float nearest to the number's double.
Result<float, SqlError> vector_element(const Number& n) {
  if (!std::isfinite(n.nearest)) return std::unexpected(refused("vector elements must be numbers"));
  if (std::fabs(n.nearest) >= kFloatOverflow) return std::unexpected(refused("vector elements must be finite f32"));
  return static_cast<float>(n.nearest);
}

// The decimal digits after at most one leading sign, when `text` is such.
template <class Int>
std::optional<Int> decimal(std::string_view text, bool negative_allowed) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || (negative_allowed && digits[0] == '-'))) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // A '+' is not for from_chars; a '-' is.
  if (text[0] == '+') text.remove_prefix(1);
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A member of a tagged integer object: its text when it is a string.
using Member = std::optional<std::string>;

Result<SqlValue, SqlError> tagged_value(size_t members, const Member& type, const Member& value) {
  if (members != 2) return std::unexpected(refused("unsupported SQL parameter value"));
  if (!value) return std::unexpected(refused("integer tag requires a decimal string"));
  if (type == "int") {
    if (auto v = decimal<int64_t>(*value, true)) return SqlValue::int_(*v);
    return std::unexpected(refused("invalid i64 parameter"));
  }
  if (type == "uint") {
    if (auto v = decimal<uint64_t>(*value, false)) return SqlValue::uint(*v);
    return std::unexpected(refused("invalid u64 parameter"));
  }
  return std::unexpected(refused("only int/uint parameter tags are supported"));
}

// Reads the params array, mapping each element as its events arrive; the
// first element that cannot be mapped is kept and reported only once the
// reader has accepted the whole text. Containers below an element's own are
// only walked, for the reader's checks.
class ParamsHandler : public json::HandlerBase {
 public:
  SqlParams values;
  std::optional<SqlError> first_error;

  bool on_null() {
    if (depth_ == 0) return not_a_sequence("null");
    if (depth_ == 1) return element(SqlValue::null());
    if (depth_ == 2) container_scalar(std::nullopt);
    return true;
  }
  bool on_bool(bool v) {
    if (depth_ == 0) return not_a_sequence(json::describe(v));
    if (depth_ == 1) return element(SqlValue::bool_(v));
    if (depth_ == 2) container_scalar(std::nullopt);
    return true;
  }
  bool on_string(std::string& v) {
    if (depth_ == 0) return not_a_sequence(json::describe(v));
    if (depth_ == 1) return element(SqlValue::string(std::move(v)));
    if (depth_ == 2) container_scalar(std::move(v));
    return true;
  }
  bool on_number(const Number& n) {
    if (depth_ == 0) return not_a_sequence(json::describe(n));
    if (depth_ == 1) return element(number_value(n));
    if (depth_ == 2 && in_array_) {
      if (skipping() || vector_error_) return true;
      auto f = vector_element(n);
      if (f) {
        vector_.push_back(*f);
      } else {
        vector_error_ = std::move(f.error());
      }
    } else if (depth_ == 2) {
      container_scalar(std::nullopt);
    }
    return true;
  }
  bool on_start_array() {
    if (depth_ == 2) container_scalar(std::nullopt);
    if (++depth_ == 2) {
      in_array_ = true;
      vector_.clear();
      vector_error_.reset();
    }
    return true;
  }
  bool on_end_array() {
    if (--depth_ == 1) {
      if (!vector_error_) return element(SqlValue::vector(std::move(vector_)));
      if (!skipping()) first_error = std::move(vector_error_);
    }
    return true;
  }
  bool on_start_object() {
    if (depth_ == 0) return not_a_sequence("map");
    if (depth_ == 2) container_scalar(std::nullopt);
    keys_.emplace_back();
    if (++depth_ == 2) {
      in_array_ = false;
      members_ = 0;
      type_ = {};
      value_ = {};
    }
    return true;
  }
  bool on_key(std::string& k) {
    if (!keys_.back().insert(k).second) return fail("duplicate field " + echo_quoted(k));
    if (depth_ == 2) {
      ++members_;
      member_ = k == "type" ? &type_ : k == "value" ? &value_ : nullptr;
    }
    return true;
  }
  bool on_end_object() {
    keys_.pop_back();
    if (--depth_ == 1) return element(tagged_value(members_, type_, value_));
    return true;
  }

 private:
  bool not_a_sequence(std::string_view what) { return fail(json::invalid_type(what, "a sequence")); }
  // Whether an earlier element already failed: later ones are not mapped.
  bool skipping() const { return first_error.has_value(); }
  bool element(SqlValue v) {
    if (!skipping()) values.push_back(std::move(v));
    return true;
  }
  bool element(Result<SqlValue, SqlError>&& v) {
    if (!v) {
      if (!skipping()) first_error = std::move(v.error());
      return true;
    }
    return element(std::move(*v));
  }
  // A value directly inside an element's array or object: `text` when it
  // is a string.
  void container_scalar(std::optional<std::string> text) {
    if (in_array_) {
      if (!vector_error_) vector_error_ = refused("vector elements must be numbers");
    } else if (member_ != nullptr) {
      *member_ = std::move(text);
    }
  }

  // 0 before the array, 1 inside it, 2 inside an element's container.
  size_t depth_ = 0;
  bool in_array_ = false;
  std::vector<float> vector_;
  std::optional<SqlError> vector_error_;
  size_t members_ = 0;
  Member type_;
  Member value_;
  Member* member_ = nullptr;
  // The keys of each open object, for the reader's repeated-key check.
  std::vector<std::unordered_set<std::string>> keys_;
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The parameters of a vector query, `[[n, n, ...]]` with plain JSON numbers,
// read without the general reader and giving what it gives. Anything else,
// and every number the general reader would refuse, widen or patch, is left
// to it (none).
std::optional<SqlParams> single_vector(std::string_view text) {
  size_t i = 0;
  const size_t end = text.size();
  const auto skip = [&] {
    while (i < end && json_space(text[i])) ++i;
  };
  const auto take = [&](char c) {
    skip();
    if (i == end || text[i] != c) return false;
    ++i;
    return true;
  };
  if (!take('[') || !take('[')) return std::nullopt;
  std::vector<float> values;
  while (true) {
    skip();
    const size_t start = i;
    if (i < end && text[i] == '-') ++i;
    if (i == end || !digit(text[i])) return std::nullopt;
    if (text[i] == '0') {
      ++i;
    } else {
      while (i < end && digit(text[i])) ++i;
    }
    bool fraction = false;
    if (i < end && text[i] == '.') {
      ++i;
      if (i == end || !digit(text[i])) return std::nullopt;
      while (i < end && digit(text[i])) ++i;
      fraction = true;
    }
    if (i < end && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < end && (text[i] == '+' || text[i] == '-')) ++i;
      if (i == end || !digit(text[i])) return std::nullopt;
      while (i < end && digit(text[i])) ++i;
      fraction = true;
    }
    const char* first = text.data() + start;
    const char* last = text.data() + i;
    Number n;
    if (fraction) {
      // The nearest double, as the general reader's parser takes it; a
      // value beyond a double's range is its overflow path.
      double d = 0;
      const auto [at, ec] = std::from_chars(first, last, d);
      if (ec != std::errc() || at != last) return std::nullopt;
      n = Number{Number::Kind::Fraction, 0, 0, d, std::string_view(first, i - start)};
    } else if (*first == '-') {
      int64_t v = 0;
      const auto [at, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || at != last) return std::nullopt;
      n = v == 0 ? Number{Number::Kind::NonNegative, 0, 0, 0.0, {}}
                 : Number{Number::Kind::Negative, v, 0, static_cast<double>(v), {}};
    } else {
      uint64_t v = 0;
      const auto [at, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || at != last) return std::nullopt;
      n = Number{Number::Kind::NonNegative, 0, v, static_cast<double>(v), {}};
    }
    auto f = vector_element(n);
    if (!f) return std::nullopt;
    values.push_back(*f);
    skip();
    if (i < end && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < end && text[i] == ']') {
      ++i;
      break;
    }
    return std::nullopt;
  }
  if (!take(']')) return std::nullopt;
  skip();
  if (i != end) return std::nullopt;
  SqlParams out;
  out.push_back(SqlValue::vector(std::move(values)));
  return out;
}

}  // namespace

Result<SqlParams, SqlError> parse_params(std::string_view text) {
  if (auto fast = single_vector(text)) return std::move(*fast);
  auto [handler, error] = json::read<ParamsHandler>(text);
  if (error) return std::unexpected(SqlError::binding("SQL parameters: " + error->display()));
  if (handler.first_error) return std::unexpected(std::move(*handler.first_error));
  return std::move(handler.values);
}

}  // namespace kelvora::sql::adapter
