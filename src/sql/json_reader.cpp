/*
 * Words the reader's type errors, maps byte offsets to line and column, and rewrites a text whose
 * numbers overflow a double so that it can be parsed. read() calls patch_overflows only after the
 * parser has stopped at such a number, then parses the patched text, where Sax recognises each
 * replacement by its offset. This depends on a patch keeping the text's length, so that offsets
 * mean the same in both texts.
 */
#include "sql/json_reader.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "core/echo.h"
namespace kelvora::sql::json {

std::string JsonError::display() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Negative: return "integer `" + std::to_string(n.negative) + "`";
    case Number::Kind::NonNegative: return "integer `" + std::to_string(n.non_negative) + "`";
    // The value fits no 64-bit field, so the message shows the written text, a view that must
    // still be valid here.
    case Number::Kind::BigInteger: return "integer " + echo_quoted(n.text);
    case Number::Kind::Fraction: return "floating point " + echo_quoted(n.text);
  }
  return {};
}

std::string describe(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string describe(std::string_view string) { return "string \"" + echo_bare(string) + "\""; }

std::string invalid_type(std::string_view what, std::string_view expected) {
  return "invalid type: " + std::string(what) + ", expected " + std::string(expected);
}

namespace detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is exactly one JSON number.
bool is_json_number(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone: in `012` i stops at 1, short of the size, and the final
  // comparison refuses it.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The nearest double of a JSON number, whatever the process's locale.
double nearest_double(std::string_view s) {
  // Created once and kept; with it '.' is the decimal point even where the process's locale uses a
  // comma.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod_l needs a terminated string, which a view into the text is not.
  const std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<std::pair<std::string, std::vector<Patch>>> patch_overflows(std::string_view text) {
  std::string patched(text);
  std::vector<Patch> patches;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !is_digit(c)) continue;
    size_t end = i;
    while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
    const std::string_view token = text.substr(i, end - i);
    // Only a whole number is replaced, so that the text stays as valid or
    // as invalid as it was; such a number has at least five characters.
    if (is_json_number(token) && std::isinf(nearest_double(token))) {
      // `1e999` becomes a 0 and four spaces, five bytes as before. Sax also relies on the space
      // after the 0 to spot the replacement.
      patched.replace(i, token.size(), "0" + std::string(token.size() - 1, ' '));
      // token views the caller's text, not the patched copy, so moving `patched` leaves it valid.
      patches.push_back(Patch{i, token});
    }
    // The loop's own step then lands on the first character after the token.
    i = end - 1;
  }
  if (patches.empty()) return std::nullopt;
  return std::pair{std::move(patched), std::move(patches)};
}

JsonError error_at(std::string_view text, size_t offset, std::string message) {
  offset = std::min(offset, text.size());
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, offset - line_start};
}

std::string parser_message(const nlohmann::detail::exception& e) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: …":
  // the position is ours to give.
  std::string_view what = e.what();
  // Each prefix is cut only when found, so a message of another shape comes back whole.
  if (const size_t tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
  if (what.starts_with("parse error")) {
    if (const size_t colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

}  // namespace detail
}  // namespace kelvora::sql::json
