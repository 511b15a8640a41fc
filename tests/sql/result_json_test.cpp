// The result JSON: floats in their shortest digits with a fraction or an
// exponent, escapes, and the whole text of a result byte for byte.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sql/execute.h"
#include "sql/result_json.h"

namespace kelvora {
namespace result_json_test {

// Checks the JSON writer from single numbers up to a whole query result. The two helpers append
// one number to an empty string, which isolates the formatting of doubles and floats; a seeded
// random run then parses the written doubles again and compares their bits. The last tests write
// complete results and compare the text exactly, or its beginning where the rest is the plan's own
// text.
std::string json_double(double v) {
  std::string out;
  sql::append_json_double(out, v);
  return out;
}

std::string json_float(float v) {
  std::string out;
  sql::append_json_float(out, v);
  return out;
}

TEST(SqlResultJson, FloatsInShortestDigits) {
  const double inf = std::numeric_limits<double>::infinity();
  // Plain digits run up to 1e15 and down to 0.00001 in these cases; 1e16 and 0.000001 take an
  // exponent. Negative zero keeps its sign. JSON has no notation for NaN or the infinities, so
  // they become null.
  const struct {
    double v;
    const char* want;
  } doubles[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {3.0, "3.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {1e300, "1e300"},
      {-1e300, "-1e300"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : doubles) EXPECT_EQ(json_double(c.v), c.want) << c.want;

  // Floats are shortened at their own precision: 0.1f gives "0.1" here, but seventeen digits once
  // widened to double, as in the table above. The exponent also starts earlier, at 1e13 where a
  // double still has plain digits.
  const struct {
    float v;
    const char* want;
  } floats[] = {
      {0.1f, "0.1"},   {0.0f, "0.0"},  {1e10f, "10000000000.0"},         {1e13f, "1e13"},
      {-0.5f, "-0.5"}, {1e-6f, "1e-6"}, {std::nanf(""), "null"}, {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : floats) EXPECT_EQ(json_float(c.v), c.want) << c.want;
}

// Every finite double reads back bit for bit and reads as a float, not an
// integer.
TEST(SqlResultJson, FloatsReadBackExactly) {
  // The fixed seed gives the same sequence on each run, so a failing value can be reproduced.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    // For every third value the mask keeps the sign and the 52 fraction bits, and the exponent
    // field is set to 1000 through 1079. With the bias of 1023 this means magnitudes from 2^-23 to
    // just under 2^57.
    uint64_t bits = rng();
    // Every third value has a small exponent, where the plain notation is
    // used.
    if (i % 3 == 0) bits = (bits & 0x800FFFFFFFFFFFFFull) | (uint64_t{1000 + (bits % 80)} << 52);
    const double v = std::bit_cast<double>(bits);
    // Random bits may form a NaN or an infinity, which are written as null and cannot be read
    // back.
    if (!std::isfinite(v)) continue;
    const std::string text = json_double(v);
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    // Bits are compared instead of values, because 0.0 == -0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)), bits) << text;
  }
}

TEST(SqlResultJson, ResultTextByteForByte) {
  QueryResult r;
  r.columns = {{"n", true, SqlDataType::Int},    {"id", false, SqlDataType::UInt},  {"f", true, SqlDataType::Float},
               {"b", true, SqlDataType::Bool},   {"s", true, SqlDataType::String}, {"ts", true, SqlDataType::Timestamp},
               {"_score", true, SqlDataType::Score}};
  ResultBatch first;
  first.len = 2;
  // Values are stored by column: each inner list is one column, in the order of r.columns, and
  // holds as many values as len has rows.
  first.columns = {
      {SqlValue::int_(-5), SqlValue::null()},
      {SqlValue::uint(std::numeric_limits<uint64_t>::max()), SqlValue::uint(0)},
      {SqlValue::float_(0.0), SqlValue::float_(1e300)},
      {SqlValue::bool_(true), SqlValue::bool_(false)},
      {SqlValue::string("q\"b\\c/\n\t\b\f\r\x01\x1f\x7f é"), SqlValue::string("")},
      {SqlValue::int_(std::numeric_limits<int64_t>::min()), SqlValue::int_(0)},
      {SqlValue::float_(static_cast<double>(0.1f)), SqlValue::null()},
  };
  ResultBatch second;
  second.len = 1;
  second.columns = {{SqlValue::int_(7)},
                    {SqlValue::uint(3)},
                    {SqlValue::float_(std::nan(""))},
                    {SqlValue::null()},
                    {SqlValue::string("x")},
                    {SqlValue::null()},
                    {SqlValue::float_(-std::numeric_limits<double>::infinity())}};
  r.batches = {first, second};
  r.plan.manifest = "m";
  r.plan.source = "scalar-anchor-union";
  r.requests = 12;
  r.bytes = 3456;
  r.selection_us = 7;
  r.materialization_us = 8;
  r.total_us = 15;
  EXPECT_EQ(sql::write_result_json(r),
            R"({"columns":[{"name":"n","data_type":"int","nullable":true},)"
            R"({"name":"id","data_type":"uint","nullable":false},{"name":"f","data_type":"float","nullable":true},)"
            R"({"name":"b","data_type":"bool","nullable":true},{"name":"s","data_type":"string","nullable":true},)"
            R"({"name":"ts","data_type":"timestamp","nullable":true},)"
            R"({"name":"_score","data_type":"score","nullable":true}],)"
            R"("batches":[{"columns":[[-5,null],[18446744073709551615,0],[0.0,1e300],[true,false],)"
            "[\"q\\\"b\\\\c/\\n\\t\\b\\f\\r\\u0001\\u001f\x7f \xc3\xa9\",\"\"],"
            R"([-9223372036854775808,0],[0.10000000149011612,null]],"len":2},)"
            R"({"columns":[[7],[3],[null],[null],["x"],[null],[null]],"len":1}],)"
            R"("explain":)" + r.plan.write_json() +
                R"(,"reads":{"requests":12,"bytes":3456},)"
                R"("timings":{"selection_us":7,"materialization_us":8,"total_us":15}})");
}

TEST(SqlResultJson, VectorsAndEmptyResults) {
  std::string out;
  // Elements are formatted as floats, so 0.1f stays "0.1", and a NaN element becomes null without
  // affecting its neighbours.
  sql::append_sql_value(out, SqlValue::vector({0.5f, 0.1f, std::nanf(""), -0.0f, 3.0f}));
  EXPECT_EQ(out, "[0.5,0.1,null,-0.0,3.0]");
  out.clear();
  sql::append_sql_value(out, SqlValue::vector({}));
  EXPECT_EQ(out, "[]");

  QueryResult empty;
  empty.columns = {{"_anchor", false, SqlDataType::UInt}};
  const std::string text = sql::write_result_json(empty);
  // Only the beginning is compared, since the plan's text and the timings follow. A result without
  // batches still names its columns.
  EXPECT_TRUE(text.starts_with(R"({"columns":[{"name":"_anchor","data_type":"uint","nullable":false}],)"
                               R"("batches":[],"explain":{)"))
      << text;
}

}  // namespace result_json_test
}  // namespace kelvora
