// Expected debug texts of error variants, for tables of one row per variant.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/debug.h"

namespace kelvora::test {

// The compact and alternate debug texts a value should render as.
struct ExpectedDebug {
  std::string compact;
  std::string alt;
};

// A variant with named fields whose values render on one line each:
// named("Name", {{"a", "1"}}) is `Name { a: 1 }`, with one field per line,
// indented four spaces and ending in a comma, in the alternate form.
inline ExpectedDebug named(std::string_view name, const std::vector<std::pair<std::string, std::string>>& fields) {
  ExpectedDebug e{std::string(name) + " { ", std::string(name) + " {\n"};
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) e.compact += ", ";
    e.compact += fields[i].first + ": " + fields[i].second;
    e.alt += "    " + fields[i].first + ": " + fields[i].second + ",\n";
  }
  e.compact += " }";
  e.alt += "}";
  return e;
}

// A variant with one unnamed field rendering on one line: `Name(value)`.
inline ExpectedDebug tuple(std::string_view name, std::string_view value) {
  return {std::string(name) + "(" + std::string(value) + ")",
          std::string(name) + "(\n    " + std::string(value) + ",\n)"};
}

// A value's debug texts beside the expected ones; the display text too when
// one is expected.
struct DebugRow {
  std::string want_compact;
  std::string want_alt;
  std::string want_display;  // empty: not checked
  std::string compact;
  std::string alt;
  std::string display;
};

// `alt` empty: the value has no fields and both forms agree.
template <class T>
DebugRow debug_row(const T& value, std::string compact, std::string alt = {}, std::string display = {}) {
  if (alt.empty()) alt = compact;
  std::string shown;
  if constexpr (requires { value.display(); }) {
    if (!display.empty()) shown = value.display();
  }
  return {std::move(compact), std::move(alt), std::move(display), debug_string(value), debug_string_alt(value),
          std::move(shown)};
}

inline void expect_debug_rows(const std::vector<DebugRow>& rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i) + ": " + rows[i].want_compact);
    EXPECT_EQ(rows[i].compact, rows[i].want_compact);
    EXPECT_EQ(rows[i].alt, rows[i].want_alt);
    EXPECT_EQ(rows[i].display, rows[i].want_display);
  }
}

// A variant without fields.
inline ExpectedDebug unit(std::string_view name) { return {std::string(name), std::string(name)}; }

// `text` between double quotes; for texts that need no escaping.
inline std::string q(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Row i holds an error of the kind declared at position i, rendering in both
// forms as expected.
template <class E>
void expect_variant_table(const std::vector<std::pair<E, ExpectedDebug>>& rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [error, want] = rows[i];
    SCOPED_TRACE("row " + std::to_string(i) + ": " + want.compact);
    EXPECT_EQ(static_cast<size_t>(error.kind()), i);
    EXPECT_EQ(debug_string(error), want.compact);
    EXPECT_EQ(debug_string_alt(error), want.alt);
  }
}

}  // namespace kelvora::test
