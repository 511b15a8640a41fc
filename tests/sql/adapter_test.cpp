// The params JSON of a statement read into typed values.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/debug.h"
#include "sql/adapter.h"

namespace kelvora {
namespace adapter_test {

using sql::adapter::parse_params;

// Reads the JSON text of a statement's parameters with parse_params and compares the typed values
// or the refusal. One group of tests covers the mapping of numbers, strings, vectors and tagged
// integers, another holds the quick reading of a lone vector to the general reader, and two cover
// refusals. These come in two stages: the text must first be well-formed JSON with an array on
// top, with errors that name a position, and then the elements are judged in order, with errors
// that do not. The function here turns either outcome into one line for failure messages.
std::string shown(const Result<SqlParams, SqlError>& r) {
  if (!r) return r.error().display();
  std::string out;
  for (const SqlValue& v : *r) out += (out.empty() ? "" : ", ") + debug_string(v);
  return "[" + out + "]";
}

// A number's spelling decides its kind: plain digits give an integer, a fraction or exponent gives
// a float, so 100 is an int and 1e2 a float. Integers up to 2^63 - 1 are signed and those from
// 2^63 to 2^64 - 1 unsigned. A value too small for a double, such as 1e-400, becomes zero and is
// accepted. Inside a vector all numbers become f32, so 2^64 is fine there although it is refused
// as a lone integer. Tagged integers may carry a plus sign and leading zeros, and their two keys
// may come in either order.
TEST(SqlParams, ElementsMapByKindAndNumbersByTheirText) {
  const struct {
    const char* text;
    SqlParams values;
  } cases[] = {
      {"[]", {}},
      {" [ ] \n", {}},
      {"[1, -1, 9223372036854775808, 18446744073709551615]",
       {SqlValue::int_(1), SqlValue::int_(-1), SqlValue::uint(9223372036854775808u), SqlValue::uint(UINT64_MAX)}},
      {"[9223372036854775807, -9223372036854775808, 0, -0]",
       {SqlValue::int_(INT64_MAX), SqlValue::int_(INT64_MIN), SqlValue::int_(0), SqlValue::int_(0)}},
      {"[1.0, 100, 1e2, -2.5E-1]",
       {SqlValue::float_(1.0), SqlValue::int_(100), SqlValue::float_(100.0), SqlValue::float_(-0.25)}},
      {"[1e-400]", {SqlValue::float_(0.0)}},
      {R"([null, true, false, "a\"b", ""])",
       {SqlValue::null(), SqlValue::bool_(true), SqlValue::bool_(false), SqlValue::string("a\"b"),
        SqlValue::string("")}},
      {"[[], [1, -2.5, 0.1, 3e38], [18446744073709551616]]",
       {SqlValue::vector({}), SqlValue::vector({1.0f, -2.5f, 0.1f, 3e38f}),
        SqlValue::vector({18446744073709551616.0f})}},
      {R"([{"type": "uint", "value": "18446744073709551615"}, {"value": "-9223372036854775808", "type": "int"},
          {"type": "int", "value": "+5"}, {"type": "uint", "value": "+007"}, {"type": "int", "value": "5"}])",
       {SqlValue::uint(UINT64_MAX), SqlValue::int_(INT64_MIN), SqlValue::int_(5), SqlValue::uint(7),
        SqlValue::int_(5)}},
  };
  // ASSERT stops before the dereference below, which needs a value to be present.
  for (const auto& c : cases) {
    const auto got = parse_params(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().display();
    EXPECT_EQ(*got, c.values) << c.text << "\n" << shown(got);
  }
}

TEST(SqlParams, OneVectorReadsAsTheGeneralReaderReadsIt) {
  // A lone vector ("[[...]]") has its own quick reading; followed by a
  // second parameter it takes the general reader. Both give the same value
  // or the same refusal.
  const char* elements[] = {
      "0", "-0", "-0.0", "0.1", "1.5E+3", "-2.5e-1", "1e-310", "1e-400", "3.4028235e38", "3.40282356e38",
      "1e39", "1e400", "-1e400", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "123456789012345678901234567890", "00", "01", "1.", ".5", "+1", "1e", "- 1",
      "0.30000000000000004", "16777217", "true", "\"1\"", "[1]",
  };
  // The list leans on borders where two readers could differ. 16777217 is 2^24 + 1 and has no
  // exact f32. 3.40282356e38 lies above the largest f32 yet still rounds down to it, while 1e39
  // overflows f32 and 1e400 even a double. Spellings such as 01, 1., .5 and +1 are not JSON
  // numbers.
  for (const char* e : elements) {
    // Each element is tried alone, in the middle with a line break and spaces around it, and first
    // of two, so that both separators and both ends of the vector are exercised.
    for (const std::string& body : {std::string(e), std::string(" 1 ,\n") + e + " , -3 ", std::string(e) + ", 2"}) {
      const std::string alone = "[[" + body + "]]";
      const auto quick = parse_params(alone);
      // The trailing 7 makes this a list of two parameters, which rules out the quick reading; the
      // vector in front of it is the same.
      const auto general = parse_params("[[" + body + "], 7]");
      if (!general) {
        ASSERT_FALSE(quick.has_value()) << alone;
        // The same refusal, except that a reader failure names its place.
        if (general.error().display().find(" at line ") == std::string::npos) {
          // Errors that name a place are left out of this comparison because the two texts end
          // differently, so their columns and wording may differ. That both readers refuse has
          // already been checked.
          EXPECT_EQ(quick.error(), general.error()) << alone;
        }
        continue;
      }
      ASSERT_TRUE(quick.has_value()) << alone << ": " << quick.error().display();
      ASSERT_EQ(quick->size(), 1u) << alone;
      // Only the first values are compared, since the general result also holds the 7.
      EXPECT_EQ(quick->front(), general->front()) << alone << "\n" << shown(quick) << " vs " << shown(general);
    }
  }
  // White space inside the brackets of an empty vector must not turn it into something else.
  EXPECT_EQ(parse_params(" [ [ ] ] ").value(), (SqlParams{SqlValue::vector({})}));
}

// For a tagged object the number of fields comes first, then whether the value is a string, then
// the tag's name: a float tag with the number 5 is refused for its value, and with the text "5"
// for its tag. Tags are case-sensitive. In vectors, 1e39 is a number that overflows f32, whereas
// 1e400 is past a double and counts as no number. The value 3.4028235677973366e38 sits halfway
// between the largest f32 and 2^128 and rounds up to infinity, so it is refused.
TEST(SqlParams, ElementRefusalsCarryNoPrefixOrPosition) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[18446744073709551616]", "integer parameter exceeds i64/u64"},
      {"[-9223372036854775809]", "integer parameter exceeds i64/u64"},
      {"[1e400]", "finite numeric parameter required"},
      {"[-1.5e400]", "finite numeric parameter required"},
      {"[[1e39]]", "vector elements must be finite f32"},
      {"[[3.4028235677973366e38]]", "vector elements must be finite f32"},
      {"[[1e400]]", "vector elements must be numbers"},
      {R"([[1, "2"]])", "vector elements must be numbers"},
      {"[[1, [2]]]", "vector elements must be numbers"},
      {"[[null]]", "vector elements must be numbers"},
      {"[[{}]]", "vector elements must be numbers"},
      {R"([{"type": "uint", "value": 5}])", "integer tag requires a decimal string"},
      {R"([{"type": "float", "value": 5}])", "integer tag requires a decimal string"},
      {R"([{"type": "float", "value": "5"}])", "only int/uint parameter tags are supported"},
      {R"([{"type": "INT", "value": "5"}])", "only int/uint parameter tags are supported"},
      {R"([{"type": ["int"], "value": "5"}])", "only int/uint parameter tags are supported"},
      {R"([{"kind": "int", "value": "5"}])", "only int/uint parameter tags are supported"},
      {R"([{"type": "int", "value": " 5"}])", "invalid i64 parameter"},
      {R"([{"type": "int", "value": "9223372036854775808"}])", "invalid i64 parameter"},
      {R"([{"type": "int", "value": "+-5"}])", "invalid i64 parameter"},
      {R"([{"type": "int", "value": "1.0"}])", "invalid i64 parameter"},
      {R"([{"type": "int", "value": ""}])", "invalid i64 parameter"},
      {R"([{"type": "uint", "value": "-0"}])", "invalid u64 parameter"},
      {R"([{"type": "uint", "value": "18446744073709551616"}])", "invalid u64 parameter"},
      {R"([{"type": "int"}])", "unsupported SQL parameter value"},
      {R"([{}])", "unsupported SQL parameter value"},
      {R"([{"type": "int", "value": "1", "note": "x"}])", "unsupported SQL parameter value"},
      // The first bad element decides.
      {R"([1, {"type": "int"}, 1e400, [true]])", "unsupported SQL parameter value"},
      {"[[true, 1e39], 18446744073709551616]", "vector elements must be numbers"},
  };
  for (const auto& c : cases) {
    const auto got = parse_params(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // Comparing whole errors, and not a substring, is what shows that no prefix or position was
    // added.
    EXPECT_EQ(got.error(), SqlError::binding(c.error)) << c.text << "\n" << got.error().display();
  }
  // A number too long for a double is still an integer by its text.
  EXPECT_EQ(parse_params("[1" + std::string(400, '0') + "]").error(),
            SqlError::binding("integer parameter exceeds i64/u64"));
  // One followed by 400 zeros is far past the double range of about 1.8e308, so unlike 2^64 it
  // cannot be turned into a vector element.
  EXPECT_EQ(parse_params("[[-1" + std::string(400, '0') + "]]").error(),
            SqlError::binding("vector elements must be numbers"));
}

// The whole text is read before an element is looked at, so 1e400 followed by broken JSON reports
// the broken JSON. A repeated key is a reader error too, even deep inside a vector; its position
// is the last character of the second key, column 23 in the first such case.
TEST(SqlParams, ReaderRefusalsComeFirstWithAPosition) {
  const struct {
    std::string text;
    // Only the beginning of the message that follows the fixed prefix. The remainder, such as what
    // the reader last read, is left open.
    std::string start;
  } cases[] = {
      {"", "syntax error while parsing value - unexpected end of input"},
      {"   ", "syntax error while parsing value - unexpected end of input"},
      {"{}", "invalid type: map, expected a sequence"},
      {R"({"type": "int", "value": "1"})", "invalid type: map, expected a sequence"},
      {"1", "invalid type: integer `1`, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {"[1] [2]", "syntax error while parsing value - unexpected '['; expected end of input"},
      {"[1,]", "syntax error while parsing value"},
      {"[1", "syntax error while parsing array - unexpected end of input"},
      // The text is refused before any element is judged.
      {"[1e400, ", "syntax error while parsing value - unexpected end of input"},
      {"[18446744073709551616, {", "syntax error while parsing object key - unexpected end of input"},
      {R"([{"type": "int", "type": "uint", "value": "1"}])", "duplicate field `type` at line 1 column 23"},
      {R"([[{"a": 1, "a": 2}]])", "duplicate field `a`"},
      {"[1e400, 1e400x]", "syntax error while parsing"},
  };
  for (const auto& c : cases) {
    const auto got = parse_params(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    const std::string display = got.error().display();
    EXPECT_EQ(got.error().kind(), SqlError::Kind::Binding);
    EXPECT_TRUE(display.starts_with("SQL binding: SQL parameters: " + c.start)) << c.text << "\n" << display;
    // Each of these texts is a single line, so the line number is 1 even for empty input, and the
    // column is left unchecked.
    EXPECT_NE(display.find(" at line 1 column "), std::string::npos) << c.text << "\n" << display;
  }
}

}  // namespace adapter_test
}  // namespace kelvora
