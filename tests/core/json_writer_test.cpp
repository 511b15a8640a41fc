// The shared JSON text writer: string escapes, the two float notations side
// by side, and the commas of nested arrays and objects, read back by an
// independent parser.
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvora::json {
namespace json_writer_test {

std::string as_json_string(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

TEST(JsonWriter, StringEscapes) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      // DEL and UTF-8 sequences are written as they are.
      {"\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(as_json_string(c.text), c.want) << c.want;

  // Every ASCII byte reads back as itself.
  std::string all;
  for (int b = 0; b < 0x80; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(nlohmann::json::parse(as_json_string(all)).get<std::string>(), all);
}

TEST(JsonWriter, IntegersAndBothFloatNotations) {
  std::string ints;
  append_int(ints, std::numeric_limits<int64_t>::min());
  ints.push_back(' ');
  append_uint(ints, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ints, "-9223372036854775808 18446744073709551615");

  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* number;      // std::to_chars' shortest form
    const char* fractional;  // always a fraction or an exponent
  } cases[] = {
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {1.0, "1", "1.0"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {1e15, "1e+15", "1000000000000000.0"},
      {1e16, "1e+16", "1e16"},
      {123456.789, "123456.789", "123456.789"},
      {0.00001, "1e-05", "0.00001"},
      {1.5e-7, "1.5e-07", "1.5e-7"},
      {1e300, "1e+300", "1e300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324", "5e-324"},
      {std::nan(""), "null", "null"},
      {-inf, "null", "null"},
  };
  for (const auto& c : cases) {
    std::string number, fractional;
    append_number(number, c.v);
    append_fractional(fractional, c.v);
    EXPECT_EQ(number, c.number) << c.fractional;
    EXPECT_EQ(fractional, c.fractional) << c.number;
  }
  // A float keeps its own shortest digits, plain up to 13 integer digits.
  std::string floats;
  Writer w(floats);
  w.begin_array().fractional(0.1f).fractional(1e12f).fractional(1e13f).fractional(std::nanf("")).end_array();
  EXPECT_EQ(floats, "[0.1,1000000000000.0,1e13,null]");
}

TEST(JsonWriter, CommasOfNestedValues) {
  std::string out = "prefix:";  // appended after what the string holds, without a comma
  Writer w(out);
  w.begin_object();
  w.key("a").begin_array().integer(-1).unsigned_integer(2).begin_object().key("b").begin_array().end_array().end_object();
  w.begin_array().end_array().null().boolean(true).end_array();
  w.key("c").begin_object().end_object();
  w.key("d").string("x").key("e").raw("{\"f\":1}").key("g").number(0.5);
  w.end_object();
  const std::string want = R"({"a":[-1,2,{"b":[]},[],null,true],"c":{},"d":"x","e":{"f":1},"g":0.5})";
  EXPECT_EQ(out, "prefix:" + want);
  EXPECT_EQ(nlohmann::json::parse(want).dump(), want);

  // Top-level scalars one after another form a comma-separated list.
  std::string list;
  Writer(list).string("a").integer(1).boolean(false);
  EXPECT_EQ(list, R"("a",1,false)");
}

}  // namespace json_writer_test
}  // namespace kelvora::json
